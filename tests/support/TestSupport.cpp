#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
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
  // The PostgreSQL run of a program is a second process with the same test
  // names, started beside the first.
  const char* backend = std::getenv("QUELM_TEST_BACKEND");
  std::string name = (backend != nullptr && *backend != '\0' ? std::string(backend) + "_" : std::string()) +
                     std::string(prefix) + info->test_suite_name() + "_" + info->name();
  for (char& c : name)
    if (c == '/') c = '_';
  const std::string path = (std::filesystem::path(TestTempDir()) / (name + ".db")).string();
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
  return path;
}

}  // namespace quelm::test_support
