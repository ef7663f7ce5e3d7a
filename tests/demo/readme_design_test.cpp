// The README's quelm-design session, run as written against the example
// layout and a database made by the demo: every output it shows is what the
// tool prints for the demo's own data.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <quelm/core/SecurityServices.h>
#include <quelm/platform/vcl/Shell.h>
#include "DemoTestSupport.h"
#include "demo/DemoApp.h"
#include "tools/design/DesignTool.h"
#include "tests/support/TestSupport.h"

namespace quelm {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& p) { return test_support::ReadTextFile(p.string()); }

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A command line's words, with "..." quoting.
std::vector<std::string> Words(const std::string& command) {
  std::vector<std::string> words;
  std::string word;
  bool quoted = false, any = false;
  for (const char c : command) {
    if (c == '"') {
      quoted = !quoted;
      any = true;
    } else if (c == ' ' && !quoted) {
      if (any) words.push_back(word);
      word.clear();
      any = false;
    } else {
      word += c;
      any = true;
    }
  }
  if (any) words.push_back(word);
  return words;
}

// Whether `actual` reads as `shown`, where a line of only "..." in `shown`
// stands for any number of lines.
bool Matches(const std::vector<std::string>& shown, std::size_t i, const std::vector<std::string>& actual,
             std::size_t j) {
  if (i == shown.size()) return j == actual.size();
  if (shown[i].find_first_not_of(' ') != std::string::npos && shown[i].substr(shown[i].find_first_not_of(' ')) == "...") {
    for (std::size_t k = j; k <= actual.size(); ++k)
      if (Matches(shown, i + 1, actual, k)) return true;
    return false;
  }
  return j < actual.size() && shown[i] == actual[j] && Matches(shown, i + 1, actual, j + 1);
}

TEST(ReadmeDesignSession, PrintsWhatTheToolPrintsForTheDemosData) {
  const std::string readme = ReadFile(fs::path(QUELM_SOURCE_DIR) / "README.md");
  const std::string begin = "<!-- design:session -->\n```\n", end = "```\n<!-- /design:session -->";
  const auto from = readme.find(begin), to = readme.find(end);
  ASSERT_NE(from, std::string::npos);
  ASSERT_NE(to, std::string::npos);
  const std::vector<std::string> session = SplitLines(readme.substr(from + begin.size(), to - from - begin.size()));

  // The session's folder: the example layout, and a database as the demo
  // makes it on its first start.
  const fs::path dir = demo_testing::FreshDbPath("readme_design_") + ".d";
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::copy_file(fs::path(QUELM_SOURCE_DIR) / "examples/design/TEmployeesForm.layout", dir / "TEmployeesForm.layout");
  PrepareDemoDatabase((dir / "quelm-demo.db").string(), std::string("readme-Secret-1"),
                      std::make_shared<TzelSecurityServices>());
  const fs::path cwd = fs::current_path();
  fs::current_path(dir);

  int commands = 0;
  for (std::size_t i = 0; i < session.size();) {
    ASSERT_EQ(session[i].rfind("$ quelm-design ", 0), 0u) << "not a quelm-design command: " << session[i];
    std::string command = session[i].substr(2);
    std::vector<std::string> shown;
    for (++i; i < session.size() && session[i].rfind("$ ", 0) != 0; ++i) shown.push_back(session[i]);
    const std::string echoExit = "; echo \"exit $?\"";
    const bool withExit = command.size() > echoExit.size() && command.ends_with(echoExit);
    if (withExit) command.resize(command.size() - echoExit.size());
    std::vector<std::string> args = Words(command);
    args.erase(args.begin());
    std::ostringstream out, err;
    std::istringstream in;  // no keys: a window is drawn once and cancelled by the input's end
    TRecordingLauncher launcher;
    const int status = RunDesignTool(args, {in, out, err, launcher});
    std::string printed = out.str() + err.str();
    if (withExit) printed += "exit " + std::to_string(status) + "\n";
    else EXPECT_EQ(status, 0) << command << "\n" << printed;
    std::vector<std::string> lines = SplitLines(printed);
    while (!lines.empty() && lines.back().empty()) lines.pop_back();  // the blank line after a window
    EXPECT_TRUE(Matches(shown, 0, lines, 0)) << "$ " << command << "\nprints\n" << printed;
    ++commands;
  }
  EXPECT_GE(commands, 4);
  fs::current_path(cwd);
}

}  // namespace
}  // namespace quelm
