// The web example as its user runs it: started with an administrator
// password in the environment, it serves its sign-in page, signs admin in,
// and stops cleanly on SIGTERM.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/LoopbackHttp.h"
#include "tests/support/TestSupport.h"

extern char** environ;

namespace quelm {
namespace {

using test_support::TWebSession;
using test_support::UrlEncode;

const char* const kPassword = "example-Admin-9";

// The example under test, with its standard output on a pipe.
class TExample {
 public:
  explicit TExample(const std::string& database) {
    const char* binary = std::getenv("QUELM_EXAMPLE_WEB");
    const std::string path = binary != nullptr && *binary != '\0' ? binary : QUELM_EXAMPLE_WEB_BUILT;
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.push_back(std::string("QUELM_EXAMPLE_ADMIN_PASSWORD=") + kPassword);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = {path, "--port", "0", database};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&FPid, path.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    FOut = out[0];
    if (rc != 0) throw std::runtime_error("cannot start " + path);
  }
  ~TExample() {
    if (FPid > 0) {
      kill(FPid, SIGKILL);
      waitpid(FPid, nullptr, 0);
    }
    if (FOut >= 0) close(FOut);
  }
  // The port from "Listening on http://127.0.0.1:PORT/", or 0 if it ends first.
  std::uint16_t WaitForPort() {
    std::string text;
    char buf[256];
    const std::regex listening(R"(Listening on http://127\.0\.0\.1:(\d+)/)");
    std::smatch m;
    while (!std::regex_search(text, m, listening)) {
      const ssize_t n = read(FOut, buf, sizeof buf);
      if (n <= 0) return 0;
      text.append(buf, static_cast<std::size_t>(n));
    }
    return static_cast<std::uint16_t>(std::stoi(m[1]));
  }
  // Sends SIGTERM; the exit status, or -1 when it had to be killed.
  int Stop() {
    kill(FPid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      if (waitpid(FPid, &status, WNOHANG) == FPid) {
        FPid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      usleep(20000);
    }
    return -1;
  }

 private:
  pid_t FPid = -1;
  int FOut = -1;
};

TEST(WebExample, ServesItsSignInPageSignsInAndStopsOnSigterm) {
  TExample example(test_support::FreshDbPath("web_example_"));
  const std::uint16_t port = example.WaitForPort();
  ASSERT_NE(port, 0) << "the example did not start";

  TWebSession browser(port);
  ASSERT_EQ(browser.Get().Status, 200);
  EXPECT_NE(browser.Page.find("Sign In"), std::string::npos);
  EXPECT_NE(test_support::OpeningTag(browser.Page, "edUser").find(" autocomplete=\"username\""), std::string::npos);
  EXPECT_NE(test_support::OpeningTag(browser.Page, "edPassword").find(" autocomplete=\"current-password\""),
            std::string::npos);

  browser.Post("btLogin", {}, "&edUser=admin&edPassword=" + UrlEncode("wrong-password"));
  EXPECT_NE(browser.Page.find("Unknown user name or wrong password."), std::string::npos);

  browser.Post("btLogin", {}, "&edUser=admin&edPassword=" + UrlEncode(kPassword));
  ASSERT_EQ(browser.Status, 200);
  EXPECT_NE(browser.Page.find("Signed in as admin"), std::string::npos);
  EXPECT_NE(browser.Page.find("Users and Permissions"), std::string::npos);

  EXPECT_EQ(example.Stop(), 0);
}

}  // namespace
}  // namespace quelm
