// Repeated events folded per key: the first of a period written, the rest
// counted and handed back once, when the period is over.
#include <gtest/gtest.h>

#include <quelm/platform/rtl/RepeatTally.h>
#include <quelm/platform/rtl/SysUtils.h>

namespace quelm {
namespace {

using namespace std::chrono_literals;
using TTime = TRepeatTally::TTime;

TEST(RepeatTally, WritesTheFirstOfAPeriodAndHandsBackTheCountOfTheRestOnce) {
  TRepeatTally tally(60s, 10);
  const TTime t0{1h};
  std::vector<TRepeatTally::TFolded> due;
  EXPECT_TRUE(tally.Note("a", t0, due));
  for (int i = 1; i <= 5; ++i) EXPECT_FALSE(tally.Note("a", t0 + i * 10s, due)) << i;
  EXPECT_TRUE(tally.Note("b", t0 + 20s, due)) << "each key has its own period";
  EXPECT_TRUE(due.empty());

  // The period over, the next event of the key is written, and the count of
  // the last one is handed back with it.
  EXPECT_TRUE(tally.Note("a", t0 + 61s, due));
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].Key, "a");
  EXPECT_EQ(due[0].Count, 5);
  EXPECT_EQ(due[0].First, t0 + 10s);
  EXPECT_EQ(due[0].Last, t0 + 50s);
  due.clear();
  EXPECT_TRUE(tally.Note("a", t0 + 122s, due));
  EXPECT_TRUE(due.empty()) << "nothing counted since";
}

TEST(RepeatTally, AKeyThatWentQuietIsHandedBackByTheNextEventOfAnyKey) {
  TRepeatTally tally(60s, 10);
  const TTime t0{1h};
  std::vector<TRepeatTally::TFolded> due;
  tally.Note("quiet", t0, due);
  tally.Note("quiet", t0 + 1s, due);
  tally.Note("quiet", t0 + 2s, due);
  // Within two periods, whatever key comes, the count is handed back.
  EXPECT_TRUE(tally.Note("other", t0 + 121s, due));
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].Key, "quiet");
  EXPECT_EQ(due[0].Count, 2);
  EXPECT_EQ(tally.Count(), 1u) << "the quiet key is no longer tracked";
}

TEST(RepeatTally, BeyondItsKeysAnEventIsWrittenNeverLost) {
  TRepeatTally tally(60s, 2);
  const TTime t0{1h};
  std::vector<TRepeatTally::TFolded> due;
  EXPECT_TRUE(tally.Note("a", t0, due));
  EXPECT_TRUE(tally.Note("b", t0, due));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(tally.Note("c", t0 + 1s, due)) << "no room: written each time";
  EXPECT_EQ(tally.Count(), 2u);
  EXPECT_FALSE(tally.Note("a", t0 + 1s, due)) << "tracked keys still fold";
  EXPECT_THROW(TRepeatTally(0s, 1), Exception);
  EXPECT_THROW(TRepeatTally(1s, 0), Exception);
}

}  // namespace
}  // namespace quelm
