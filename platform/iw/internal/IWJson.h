// Internal to the web layer: every JSON text it writes, the answers that the
// page script (resources/web/iwpage.js) reads. The controls and the request
// cycle hand plain values to these functions; one writer (nlohmann-json, in
// IWJson.cpp alone) turns them into text. Besides what JSON requires, <, >
// and & are written as \u003c, \u003e and \u0026, so that no answer holds
// markup as written; bytes that are not valid UTF-8 are written as U+FFFD.
//
// Thread safety: pure functions of their arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quelm {

// One row of a tree patch. A row that is, with every row below it, as the
// browser holds it is its key alone; otherwise the entry says what changed of
// the row itself and, when the rows below it changed, gives them as entries.
struct TIWTreeEntry {
  enum class TOwn {
    Same,     // the row itself as the browser holds it
    Moved,    // only its position, its set's size and its name changed
    Changed,  // its own markup is sent anew (Html)
  };
  std::int64_t Key = 0;
  bool Whole = true;  // the key alone: nothing of it or below it changed
  TOwn Own = TOwn::Same;
  int PosInSet = 0, SetSize = 0;  // for Moved
  std::string Name;               // for Moved
  std::string Html;               // for Changed
  bool ChildrenChanged = false;   // Children replace the rows below it
  std::vector<TIWTreeEntry> Children;
};

// Patches nest no deeper than this many rows: the writer's recursion stays
// far from the end of a request thread's stack. A tree whose rows sent go
// deeper is answered whole instead.
constexpr int kMaxTreePatchDepth = 1000;

// What changed of one tree's rows, for an answer in place.
struct TIWTreePatch {
  std::string Tree;                 // the tree's element id
  long long Before = 0, After = 0;  // rows not sent above and below
  int Top = 0;                      // the first row the box shows
  std::int64_t Focus = -1;          // the root a type-ahead found; -1: none
  std::string Open;                 // the expanded items' ids, comma-separated
  std::vector<TIWTreeEntry> Items;
  std::string Css;  // the colour rules the rows sent need
};

// One control (or piece of the page) whose rendering changed.
struct TIWFragmentUpdate {
  std::string Id;
  std::string Html;
  std::string Css;
};

// {"reload":true}: the browser loads the page whole; from `url` (the
// address of the form to show, a new entry of the browser's history) when
// given, else from where it is.
std::string ReloadJson(std::string_view url = {});
// {"error":message}
std::string ErrorJson(std::string_view message);
// The answer to an event posted in the background: the new page's serial
// (none for a key-up, which keeps the page's), the controls whose rendering
// changed and the trees' patches; and, when the event made one, the address
// of a file for the browser to save.
std::string UpdateJson(std::optional<std::uint64_t> serial, const std::vector<TIWFragmentUpdate>& updates,
                       const std::vector<TIWTreePatch>& trees, std::string_view download = {});

}  // namespace quelm
