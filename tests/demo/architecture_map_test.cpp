// ARCHITECTURE.md is the map of the tree: this keeps it from going stale.
// Every path it names must exist, and every function named in a row of its
// jobs' table must be defined in one of the files that row names.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"

namespace quelm {
namespace {

namespace fs = std::filesystem;

const fs::path kRoot(QUELM_SOURCE_DIR);

std::string Map() { return test_support::ReadTextFile((kRoot / "ARCHITECTURE.md").string()); }

std::vector<std::string> All(const std::string& text, const std::regex& re, int group = 0) {
  std::vector<std::string> found;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
    found.push_back((*it)[group].str());
  return found;
}

// Paths of source files and folders, such as core/AuditLog.cpp or
// `platform/rtl`: a word with a slash, not an address or a CMake target.
const std::regex kPath(R"((?:^|[\s`(|])((?:[a-z_]+/)+[A-Za-z_.]*[A-Za-z_])(?=[\s`),|.:]|$))");

TEST(ArchitectureMap, EveryPathItNamesExists) {
  const std::string map = Map();
  std::vector<std::string> missing;
  for (const std::string& p : All(map, kPath, 1))
    if (!fs::exists(kRoot / p)) missing.push_back(p);
  EXPECT_TRUE(missing.empty()) << "ARCHITECTURE.md names paths that are not in the tree: " << ::testing::PrintToString(missing);
}

TEST(ArchitectureMap, EachJobsFunctionIsDefinedInTheFilesItsRowNames) {
  const std::string map = Map();
  const auto start = map.find("## Where each job lives");
  ASSERT_NE(start, std::string::npos);
  std::istringstream rows(map.substr(start, map.find("\n## ", start + 1) - start));
  int checked = 0;
  for (std::string row; std::getline(rows, row);) {
    if (row.rfind("| ", 0) != 0 || row.find(".cpp") == std::string::npos) continue;
    std::string text;
    for (const std::string& f : All(row, std::regex(R"(((?:[a-z_]+/)+[A-Za-z_]+\.(?:cpp|h)))"), 1))
      text += test_support::ReadTextFile((kRoot / f).string());
    // `TzelAuditLog::Write` or `RecordFailure`: its last name must be
    // defined or declared in the row's files.
    for (const std::string& name : All(row, std::regex(R"(`((?:[A-Za-z_]+::)*([A-Za-z_]+))`)"), 2)) {
      if (name == "PQexecParams") continue;  // libpq's, called there
      EXPECT_NE(text.find(name + "("), std::string::npos) << name << " is not in the files of: " << row;
      ++checked;
    }
  }
  EXPECT_GT(checked, 0) << "the jobs' table was not found or is empty";
}

}  // namespace
}  // namespace quelm
