// Files of the tests: one fresh database path per running test, in the
// build's scratch folder, so test programs run side by side never share a
// file.
// Thread safety: call from the thread that runs the test.
#pragma once

#include <string>
#include <string_view>

namespace quelm::test_support {

// The scratch folder of the tests ($QUELM_TEST_TMP, else the system's
// temporary folder), created if missing.
std::string TestTempDir();

// "<scratch>/<prefix><suite>_<test>.db" ($QUELM_TEST_BACKEND and '_' before
// it when set), with any file of that name and its
// -wal and -shm companions removed. The prefix tells the test programs
// apart; '/' of parameterised names becomes '_'.
// REQUIRES: called while a test runs (it names the file after it).
std::string FreshDbPath(std::string_view prefix);

// The bytes of the file at `path`; "" when it cannot be read.
std::string ReadTextFile(const std::string& path);

// The start tag ("<input ... >") of the element of `html` whose id is `id`,
// "" when there is none.
std::string OpeningTag(const std::string& html, std::string_view id);

}  // namespace quelm::test_support
