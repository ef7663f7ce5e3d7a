// Internal to the web layer: the steps of a tree's render that depend on
// nothing but their arguments (TIWTreeView::Render runs them in turn): which
// roots a render sends, how the rows sent add up below each row, and what a
// patch says of each row against what the browser holds.
//
// Thread safety: pure functions of their arguments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/iw/internal/IWJson.h"

namespace quelm {

// The roots a render sends, [FirstRoot, EndRoot) of the roots that pass the
// filter, and the rows the box has above and below them that are not sent.
struct TIWTreeWindow {
  std::size_t FirstRoot = 0, EndRoot = 0;
  long long Before = 0, After = 0;
  int Top = 0;  // the first row the box shows, within the tree's rows
};

// A tree sent whole (`whole`) sends every root; a larger one the roots whose
// rows meet `rowsAbove` rows above and `rowsBelow` rows below row `top`.
// `rows[i]` is how many rows item i takes with its shown descendants and
// `totalRows` the sum over `roots`.
TIWTreeWindow SelectTreeWindow(const std::vector<int>& roots, const std::vector<int>& rows, long long totalRows,
                               int top, bool whole, int rowsAbove, int rowsBelow);

// One row a render sends: an item, where it stands, and how many of the rows
// after it (in pre-order) are its descendants.
struct TIWTreeRow {
  int Item = 0;         // the item's position in Items
  std::int64_t Id = 0;  // its Id
  int Level = 0;        // 1 for a root
  int PosInSet = 0, SetSize = 0;
  bool SendsChildren = false;  // its children follow
  int Descendants = 0;
  int ChildRows = 0;  // rows among the descendants that are its children
  std::string Name;   // the item's name, as data-iw-name gives it
  std::string Own;    // its markup without its children and closing tag
  // Own's hash, the same without the row's position, set size and name
  // (which change for rows after one added or removed), and those of the
  // rows below.
  std::uint64_t OwnHash = 0, BodyHash = 0, KidsHash = 0, SubtreeHash = 0;
  // What the browser holds of the row, when it was sent before.
  bool Held = false;
  std::uint64_t HeldOwn = 0, HeldBody = 0, HeldKids = 0;
};

// The hash of two hashes, as every step of a tree's render combines them.
std::uint64_t MixHash(std::uint64_t h, std::uint64_t v);

// Fills Descendants, ChildRows, KidsHash and SubtreeHash of rows given in
// pre-order with their own hashes set.
void AddUpSubtrees(std::vector<TIWTreeRow>& rows);

// The entries of a patch of `rows` (in pre-order, with what the browser
// holds of each): a row held as it is with everything below it is its key
// alone; a changed row says whether it moved only or has new markup, and
// gives the rows below when they changed. `sentHtml` receives the positions
// in `rows` of the rows whose markup is sent. Raises Exception when the
// entries would nest deeper than kMaxTreePatchDepth.
std::vector<TIWTreeEntry> TreePatchEntries(const std::vector<TIWTreeRow>& rows, std::vector<std::size_t>& sentHtml);

}  // namespace quelm
