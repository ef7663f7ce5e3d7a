#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace quelm::test_support {

std::string TestTempDir() {
  const char* env = std::getenv("QUELM_TEST_TMP");
  const std::filesystem::path dir = env != nullptr ? env : std::filesystem::temp_directory_path();
  std::filesystem::create_directories(dir);
  return dir.string();
}

std::string FreshDbPath(std::string_view prefix) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (info == nullptr) throw std::logic_error("FreshDbPath outside a running test");
  // The PostgreSQL run and the background-post run of a program are further
  // processes with the same test names, started beside the first: each gets
  // files of its own.
  std::string name;
  const char* backend = std::getenv("QUELM_TEST_BACKEND");
  if (backend != nullptr && *backend != '\0') name += std::string(backend) + "_";
  const char* background = std::getenv("QUELM_TEST_BACKGROUND_POSTS");
  if (background != nullptr && *background != '\0') name += "bg_";
  name += std::string(prefix) + info->test_suite_name() + "_" + info->name();
  for (char& c : name)
    if (c == '/') c = '_';
  const std::string path = (std::filesystem::path(TestTempDir()) / (name + ".db")).string();
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
  return path;
}

std::string ReadTextFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string OpeningTag(const std::string& html, std::string_view id) {
  const std::size_t at = html.find(" id=\"" + std::string(id) + "\"");
  if (at == std::string::npos) return {};
  const std::size_t open = html.rfind('<', at), close = html.find('>', at);
  if (open == std::string::npos || close == std::string::npos) return {};
  return html.substr(open, close - open + 1);
}

}  // namespace quelm::test_support
