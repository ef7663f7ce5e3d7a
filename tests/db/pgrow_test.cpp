// The PostgreSQL store's values as text, without a server: what a row the
// server sent reads as, and what a value read is written back as.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <quelm/platform/rtl/DB.h>
#include <quelm/platform/rtl/SysUtils.h>

#include "platform/db/internal/PgRow.h"

namespace quelm {
namespace {

// A value the field type holds reads typed and is written back as the text
// the server sent, so a row posted without editing a value keeps it. Text
// the type cannot hold exactly stays text, which is written back as it came.
TEST(PgRow, AValueReadIsWrittenBackAsTheServerWroteIt) {
  struct Case {
    TFieldType Type;
    std::string_view Text;
    TVarType Reads;
  };
  const Case cases[] = {
      {TFieldType::ftLargeint, "-9223372036854775808", TVarType::Integer},
      {TFieldType::ftInteger, "007", TVarType::String},  // not as the server writes it
      {TFieldType::ftBoolean, "t", TVarType::Boolean},
      {TFieldType::ftFloat, "-1.5e-07", TVarType::Float},
      {TFieldType::ftFloat, "NaN", TVarType::Float},
      {TFieldType::ftFloat, "-Infinity", TVarType::Float},
      {TFieldType::ftFloat, "inf", TVarType::String},
      {TFieldType::ftFloat, "12345678901234567890.123456789", TVarType::String},  // finer than a double
      {TFieldType::ftDateTime, "2024-02-29 23:59:59.5", TVarType::DateTime},
      {TFieldType::ftDateTime, "1999-12-31 00:00:00.125", TVarType::DateTime},
      {TFieldType::ftDateTime, "2026-12-24 11:41:34.123456", TVarType::String},  // microseconds
      {TFieldType::ftDateTime, "2024-01-02 03:04:05+01", TVarType::String},
      {TFieldType::ftDateTime, "2024-01-02T03:04:05", TVarType::String},
      {TFieldType::ftDateTime, "infinity", TVarType::String},
      {TFieldType::ftTime, "12:30:00.25", TVarType::DateTime},
      {TFieldType::ftTime, "24:00:00", TVarType::String},
      {TFieldType::ftDate, "0044-03-15 BC", TVarType::String},
      {TFieldType::ftDate, " 2024-01-02", TVarType::String},
  };
  for (const auto& c : cases) {
    const TVariant v = pg::ReadValue(c.Text, c.Type);
    EXPECT_EQ(v.Type(), c.Reads) << c.Text;
    if (c.Type != TFieldType::ftBoolean) {
      EXPECT_EQ(pg::ParamText(v, c.Type), std::string(c.Text)) << c.Text;
    }
  }
}

// The server keeps a numeric as written: a double goes out in its shortest
// form, not with digits the number never had.
TEST(PgRow, AFloatIsSentInTheShortestTextThatReadsTheSame) {
  EXPECT_EQ(pg::ParamText(TVariant(0.1), TFieldType::ftFloat), "0.1");
  EXPECT_EQ(pg::ReadValue("2.50", TFieldType::ftFloat), TVariant(2.5));
  const TDateTime at{EncodeDate(2024, 2, 29).Value + EncodeTime(1, 2, 3, 40).Value};
  EXPECT_EQ(pg::ParamText(TVariant(at), TFieldType::ftDateTime), "2024-02-29 01:02:03.04");
}

TEST(PgRow, ARowWithoutItsShapeVersionOrKeyIsRefusedAndAddsNothing) {
  std::vector<TFieldDef> defs(2);
  defs[0].DataType = TFieldType::ftString;
  defs[1].DataType = TFieldType::ftInteger;
  using Cells = std::vector<pg::TCell>;
  const Cells refused[] = {
      {"(0,1)", "1", "ann"},                   // a cell short
      {"(0,1)", "1", "ann", "2", "extra"},     // a cell over
      {std::nullopt, "1", "ann", "2"},         // no version
      {"(0,1)", std::nullopt, "ann", "2"},     // a NULL rowid
      {"(0,1)", "", "ann", "2"},
      {"(0,1)", "12abc", "ann", "2"},
  };
  TRowBuffer rows;
  for (const Cells& cells : refused) {
    EXPECT_THROW(pg::DecodeRow(cells, true, defs, 0, rows), EDatabaseError) << cells.size();
    EXPECT_EQ(rows.Count(), 0);
  }
  const Cells good = {"(0,1)", "-5", std::string_view("a\0b", 3), std::nullopt};
  const pg::TRowHead head = pg::DecodeRow(good, true, defs, 0, rows);
  EXPECT_EQ(head.Key, -5);
  EXPECT_EQ(head.Ctid, "(0,1)");
  ASSERT_EQ(rows.Count(), 1);
  std::string_view text;
  ASSERT_TRUE(rows.Text(0, 0, text));
  EXPECT_EQ(text, std::string_view("a\0b", 3)) << "a value's length, not up to a NUL";
  EXPECT_TRUE(rows.IsNull(0, 1));
  EXPECT_EQ(pg::DecodeRow(Cells{"(0,2)", "x", "3"}, false, defs, 42, rows).Key, 42);
  EXPECT_EQ(rows.Value(1, 1), TVariant(3));
}

}  // namespace
}  // namespace quelm
