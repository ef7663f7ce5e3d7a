// quelm-audit: arguments, the JSON lines it writes, and its failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <quelm/core/AuditLog.h>
#include <quelm/core/AuditWriter.h>
#include "tools/audit/AuditExport.h"
#include "tests/core/CoreTestSupport.h"

namespace quelm {
namespace {

using testing_support::SQLiteSecurityDb;

struct TRun {
  int Code;
  std::string Out;
  std::string Err;
};

TRun Export(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  const int code = RunAuditExport(args, out, err);
  return {code, out.str(), err.str()};
}

class AuditExport : public SQLiteSecurityDb {
 protected:
  void Insert(const std::string& time, const std::string& subject, const std::string& details) {
    FConnection->Query("INSERT INTO \"AuditLog\" (\"Time\", \"UserName\", \"Address\", \"Action\", \"Subject\", "
                       "\"Details\") VALUES (?, 'admin', '10.0.0.1', 'UserAdded', ?, ?)",
                       {time, subject, details});
  }
};

TEST_F(AuditExport, WritesOneJsonObjectPerEntryOldestFirst) {
  Insert("2026-12-23T08:00:00.000Z", "anna", "");
  Insert("2026-12-24T08:30:00.000Z", "bo\"b\n", std::string("caf\xC3\xA9 \xFF"));
  const TRun r = Export({"--db", FPath});
  ASSERT_EQ(r.Code, 0) << r.Err;
  EXPECT_EQ(r.Out,
            "{\"seq\":1,\"time\":\"2026-12-23T08:00:00.000Z\",\"user\":\"admin\",\"address\":\"10.0.0.1\","
            "\"action\":\"UserAdded\",\"subject\":\"anna\",\"details\":\"\"}\n"
            "{\"seq\":2,\"time\":\"2026-12-24T08:30:00.000Z\",\"user\":\"admin\",\"address\":\"10.0.0.1\","
            "\"action\":\"UserAdded\",\"subject\":\"bo\\\"b\\n\",\"details\":\"caf\xC3\xA9 \xEF\xBF\xBD\"}\n");
}

TEST_F(AuditExport, WritesCsvUnderAHeaderWhenAsked) {
  Insert("2026-12-23T08:00:00.000Z", "anna", "");
  Insert("2026-12-24T08:30:00.000Z", "-2+3", "line one\nand \"two\", more");
  const TRun r = Export({"--db", FPath, "--format", "csv"});
  ASSERT_EQ(r.Code, 0) << r.Err;
  EXPECT_EQ(r.Out,
            "seq,time,user,address,action,subject,details\r\n"
            "1,2026-12-23T08:00:00.000Z,admin,10.0.0.1,UserAdded,anna,\r\n"
            // Quoted where a cell holds a comma, a quote or a line break;
            // one a spreadsheet would compute, kept as text.
            "2,2026-12-24T08:30:00.000Z,admin,10.0.0.1,UserAdded,\"'-2+3\",\"line one\nand \"\"two\"\", more\"\r\n");
  EXPECT_EQ(Export({"--db", FPath, "--format", "jsonl"}).Out, Export({"--db", FPath}).Out);
}

// Line and paragraph separators and the bidirectional controls are written
// as escapes, so a line of the output neither breaks nor reads reversed in a
// viewer; the text they stand for is unchanged.
TEST(AuditEntryJson, WritesSeparatorsAndDirectionControlsAsEscapes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a\xE2\x80\xA8" "b", "a\\u2028b"},          {"\xE2\x80\xA9", "\\u2029"},
      {"\xE2\x80\x8E\xE2\x80\x8F", "\\u200e\\u200f"}, {"x\xE2\x80\xAEgpj.exe", "x\\u202egpj.exe"},
      {"\xE2\x80\xAA\xE2\x80\xAC", "\\u202a\\u202c"}, {"\xE2\x81\xA6\xE2\x81\xA9", "\\u2066\\u2069"},
      {"\xD8\x9C", "\\u061c"},
      // Neighbours stay as they are: U+2027, U+202F, U+2065, U+206A, an accent.
      {"\xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA\xC3\xA9", "\xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA\xC3\xA9"},
  };
  for (const auto& [subject, written] : cases) {
    TzelAuditEntry e;
    e.Subject = subject;
    const std::string line = AuditEntryJson(e);
    EXPECT_NE(line.find("\"subject\":\"" + written + "\""), std::string::npos) << line;
  }
}

TEST_F(AuditExport, SinceKeepsEntriesAtOrAfterTheTime) {
  Insert("2026-12-24T08:29:59.999Z", "a", "");
  Insert("2026-12-24T08:30:00.000Z", "b", "");
  Insert("2026-12-25T00:00:00.000Z", "c", "");
  struct TCase {
    std::string Since;
    int Lines;
  };
  for (const TCase& c : std::vector<TCase>{{"2026-12-24", 3},
                                           {"2026-12-24T08:30", 2},
                                           {"2026-12-24T08:30:00Z", 2},
                                           {"2026-12-24 08:30:00.001", 1},
                                           {"2026-12-24T23:59:59.999", 1},
                                           {"2024-02-29", 3},  // a leap day
                                           {"2026-12-26", 0}}) {
    const TRun r = Export({"--db", FPath, "--since", c.Since});
    EXPECT_EQ(r.Code, 0) << c.Since << ": " << r.Err;
    EXPECT_EQ(std::count(r.Out.begin(), r.Out.end(), '\n'), c.Lines) << c.Since;
  }
}

TEST_F(AuditExport, RefusesBadArgumentsAndUnreadableDatabases) {
  struct TCase {
    std::vector<std::string> Args;
    int Code;
  };
  const std::string missing = FPath + ".missing";
  FConnection->ExecuteScript("DROP TABLE \"AuditLog\";");
  for (const TCase& c : std::vector<TCase>{{{}, 2},
                                           {{"--db"}, 2},
                                           {{"--db", FPath, "--since", "yesterday"}, 2},
                                           {{"--db", FPath, "--since", "2026-13"}, 2},
                                           // The shape of a time, but no day of the calendar or time of day.
                                           {{"--db", FPath, "--since", "2026-99-99"}, 2},
                                           {{"--db", FPath, "--since", "2026-02-31T25:61"}, 2},
                                           {{"--db", FPath, "--since", "2026-02-29"}, 2},
                                           {{"--db", FPath, "--since", "2026-04-31"}, 2},
                                           {{"--db", FPath, "--since", "2026-00-10"}, 2},
                                           {{"--db", FPath, "--since", "2026-12-24T24:00"}, 2},
                                           {{"--db", FPath, "--since", "2026-12-24T23:60Z"}, 2},
                                           {{"--db", FPath, "--since", "2026-12-24T23:59:60"}, 2},
                                           {{"--db", FPath, "--verbose"}, 2},
                                           {{"--db", FPath, "--format", "xml"}, 2},
                                           {{"--db", missing}, 1},
                                           {{"--db", FPath}, 1}}) {
    const TRun r = Export(c.Args);
    EXPECT_EQ(r.Code, c.Code) << ::testing::PrintToString(c.Args);
    EXPECT_TRUE(r.Out.empty());
    EXPECT_FALSE(r.Err.empty());
    if (c.Args.size() == 4 && c.Args[2] == "--since") {
      EXPECT_EQ(r.Err.rfind("quelm-audit: --since '" + c.Args[3] + "' is not a UTC time", 0), 0) << r.Err;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(missing));  // opened read-only, never created
}

}  // namespace
}  // namespace quelm
