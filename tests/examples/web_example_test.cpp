// The web example as its user runs it: started with an administrator
// password in the environment, it serves its sign-in page, signs admin in,
// and stops cleanly on SIGTERM.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>

#include "tests/support/LoopbackHttp.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/TestSupport.h"

namespace quelm {
namespace {

using test_support::TWebSession;
using test_support::UrlEncode;

const char* const kPassword = "example-Admin-9";

// The example under test, with its standard output on a pipe.
class TExample {
 public:
  explicit TExample(const std::string& database)
      : FProcess({Binary(), "--port", "0", database}, {std::string("QUELM_EXAMPLE_ADMIN_PASSWORD=") + kPassword}) {}
  // The port from "Listening on http://127.0.0.1:PORT/", or 0 if it ends first.
  std::uint16_t WaitForPort() {
    const std::regex listening(R"(Listening on http://127\.0\.0\.1:(\d+)/)");
    std::smatch m;
    for (std::optional<std::string> line; (line = FProcess.ReadLine());)
      if (std::regex_search(*line, m, listening)) return static_cast<std::uint16_t>(std::stoi(m[1]));
    return 0;
  }
  // Sends SIGTERM; the exit status, or -1 when it had to be killed.
  int Stop() { return FProcess.Stop(std::chrono::seconds(10), SIGTERM); }

 private:
  static std::string Binary() {
    const char* binary = std::getenv("QUELM_EXAMPLE_WEB");
    return binary != nullptr && *binary != '\0' ? binary : QUELM_EXAMPLE_WEB_BUILT;
  }
  test_support::TPeerProcess FProcess;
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
