// The core's key look-ups answer what a walk from First to Eof comparing
// AsString() answers, and leave the cursor exactly where that walk leaves it
// (record, Eof, Bof), over every small table of text keys, null and empty
// values included.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/internal/CoreInternal.h"
#include <quelm/platform/rtl/MemDS.h>

namespace quelm {
namespace {

using core_detail::DeleteMatches;
using core_detail::FindFirst;
using core_detail::ForEachMatch;
using core_detail::TKeyValues;

struct TCell {
  bool Null;
  std::string Text;
};
using TTable = std::vector<std::pair<TCell, std::string>>;  // A (maybe null), B

struct TState {
  bool Result = false;
  std::vector<std::string> Rows;  // A|B of every row
  std::vector<int> Visited;
  int RecNo = 0;
  bool Eof = false;
  bool Bof = false;
  bool operator==(const TState&) const = default;
};

std::string Show(const TState& s) {
  std::string out = std::string(s.Result ? "true" : "false") + " rec " + std::to_string(s.RecNo) +
                    (s.Eof ? " eof" : "") + (s.Bof ? " bof" : "") + " rows";
  for (const auto& r : s.Rows) out += " " + r;
  out += " visited";
  for (int v : s.Visited) out += " " + std::to_string(v);
  return out;
}

class KeyScan : public ::testing::Test {
 protected:
  void Fill(const TTable& table) {
    FDs = std::make_unique<TMemDataSet>(nullptr);
    FDs->AddFieldDef("A", TFieldType::ftString, 10);
    FDs->AddFieldDef("B", TFieldType::ftString, 10);
    FDs->Open();
    for (const auto& [a, b] : table) {
      FDs->Append();
      if (!a.Null) FDs->FieldByName("A").SetAsString(a.Text);
      FDs->FieldByName("B").SetAsString(b);
      FDs->Post();
    }
    FDs->Last();  // somewhere other than where the look-ups start
  }

  TState State(bool result, std::vector<int> visited) {
    TState s{result, {}, std::move(visited), FDs->RecNo(), FDs->Eof(), FDs->Bof()};
    // The cursor is recorded above; reading the rows moves it.
    for (int r = 0; r < FDs->RecordCount(); ++r) {
      FDs->SetRecNo(r);
      s.Rows.push_back((FDs->FieldByName("A").IsNull() ? "<null>" : FDs->FieldByName("A").AsString()) + "|" +
                       FDs->FieldByName("B").AsString());
    }
    return s;
  }

  std::vector<TField*> Fields(std::size_t n) {
    std::vector<TField*> f{&FDs->FieldByName("A"), &FDs->FieldByName("B")};
    f.resize(n);
    return f;
  }

  std::unique_ptr<TMemDataSet> FDs;
};

bool Matches(const std::vector<TField*>& fields, const TKeyValues& values) {
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (fields[i]->AsString() != values[i]) return false;
  return true;
}

TEST_F(KeyScan, AgreesWithTheWalkOnEverySmallTable) {
  const std::vector<TCell> as = {{false, "a"}, {false, "b"}, {false, ""}, {true, ""}};
  const std::vector<std::string> bs = {"x", "y"};
  std::vector<std::pair<TCell, std::string>> options;
  for (const auto& a : as)
    for (const auto& b : bs) options.emplace_back(a, b);
  std::vector<TTable> tables{{}};
  for (std::size_t n = 0, from = 0; n < 3; ++n) {
    const std::size_t to = tables.size();
    for (std::size_t t = from; t < to; ++t)
      for (const auto& o : options) {
        TTable next = tables[t];
        next.push_back(o);
        tables.push_back(next);
      }
    from = to;
  }
  const std::vector<TKeyValues> keys = {{"a"}, {""}, {"a", "x"}, {"", "y"}};

  for (const TTable& table : tables) {
    for (const TKeyValues& key : keys) {
      // The walks, literally.
      auto walkFirst = [&] {
        auto f = Fields(key.size());
        for (FDs->First(); !FDs->Eof(); FDs->Next())
          if (Matches(f, key)) return State(true, {});
        return State(false, {});
      };
      auto walkSecond = [&] {  // visits every match, stops at the second
        auto f = Fields(key.size());
        std::vector<int> visited;
        for (FDs->First(); !FDs->Eof(); FDs->Next())
          if (Matches(f, key)) {
            visited.push_back(FDs->RecNo());
            if (visited.size() == 2) return State(true, visited);
          }
        return State(false, visited);
      };
      auto walkDelete = [&] {
        auto f = Fields(key.size());
        bool removed = false;
        FDs->First();
        while (!FDs->Eof()) {
          if (Matches(f, key)) {
            FDs->Delete();
            removed = true;
          } else {
            FDs->Next();
          }
        }
        return State(removed, {});
      };
      struct TCase {
        const char* Name;
        std::function<TState()> Walk, Fast;
      };
      const std::vector<TCase> cases = {
          {"find first", walkFirst, [&] { return State(FindFirst(*FDs, Fields(key.size()), key), {}); }},
          {"visit until the second", walkSecond,
           [&] {
             std::vector<int> visited;
             const bool stopped = ForEachMatch(*FDs, Fields(key.size()), {key}, [&] {
               visited.push_back(FDs->RecNo());
               return visited.size() == 2;
             });
             return State(stopped, visited);
           }},
          {"delete", walkDelete, [&] { return State(DeleteMatches(*FDs, Fields(key.size()), key), {}); }},
      };
      for (const TCase& c : cases) {
        for (const bool indexed : {false, true}) {
          Fill(table);
          const TState expected = c.Walk();
          Fill(table);
          // Look-ups repeated often enough build the dataset's key indexes,
          // which then answer instead of a scan: the answer must not change.
          for (int i = 0; indexed && i < 10; ++i) {
            FDs->Locate("A", TVariant(std::string("b")));
            FDs->Locate("A;B", TVariant({TVariant(std::string("b")), TVariant(std::string("x"))}));
          }
          FDs->Last();
          const TState got = c.Fast();
          std::string rows;
          for (const auto& [a, b] : table) rows += " " + (a.Null ? std::string("<null>") : a.Text) + "|" + b;
          ASSERT_EQ(got, expected) << c.Name << (indexed ? " (indexed)" : "") << ", key " << key[0]
                                   << (key.size() > 1 ? "," + key[1] : "") << ", table" << rows << "\n got "
                                   << Show(got) << "\nwant " << Show(expected);
        }
      }
    }
  }
}

TEST_F(KeyScan, SeveralAlternativesVisitTheUnionInRecordOrder) {
  Fill({{{false, "a"}, "x"}, {{false, "b"}, "x"}, {{false, "c"}, "x"}, {{false, "b"}, "y"}, {{false, "a"}, "y"}});
  std::vector<int> visited;
  EXPECT_FALSE(ForEachMatch(*FDs, Fields(1), {{"b"}, {"a"}, {"b"}}, [&] {
    visited.push_back(FDs->RecNo());
    return false;
  }));
  EXPECT_EQ(visited, (std::vector<int>{0, 1, 3, 4}));
  EXPECT_TRUE(FDs->Eof());
  EXPECT_EQ(FDs->RecNo(), 4);
}

}  // namespace
}  // namespace quelm
