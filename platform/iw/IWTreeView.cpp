#include <quelm/platform/iw/IWTreeView.h>
#include <quelm/platform/iw/InternalFiles.h>

#include <algorithm>
#include <charconv>
#include <new>

#include <quelm/platform/rtl/SysUtils.h>

#include "platform/iw/IWHtml.h"
#include "platform/iw/internal/IWRender.h"
#include "platform/iw/internal/IWTreeRows.h"

namespace quelm {

namespace {

// A tree of at most this many items is sent whole, children of collapsed
// items included; a larger one in windows.
constexpr int kWholeTreeItems = 400;
// Rows sent around the first row a large tree's box shows.
constexpr int kRowsAbove = 20;
constexpr int kRowsBelow = 40;

std::uint64_t HashText(std::string_view s) { return std::hash<std::string_view>{}(s); }

}  // namespace

// ---------------------------------------------------------------------------
// TIWKeyList

int TIWKeyList::Add(const std::string& s) {
  Insert(FCount, s);
  return FCount - 1;
}

void TIWKeyList::Insert(int index, const std::string& s) {
  if (index < 0 || index > FCount) throw EListError("Key list index out of bounds (" + std::to_string(index) + ")");
  FItem.KeysChanging();
  if (FCount == 0) {
    FFirst = s;
  } else if (index == 0) {
    FRest.insert(FRest.begin(), std::move(FFirst));
    FFirst = s;
  } else {
    FRest.insert(FRest.begin() + (index - 1), s);
  }
  ++FCount;
  FItem.KeysChanged();
}

void TIWKeyList::Delete(int index) {
  if (index < 0 || index >= FCount) throw EListError("Key list index out of bounds (" + std::to_string(index) + ")");
  FItem.KeysChanging();
  if (index == 0) {
    if (FRest.empty()) {
      FFirst.clear();
    } else {
      FFirst = std::move(FRest.front());
      FRest.erase(FRest.begin());
    }
  } else {
    FRest.erase(FRest.begin() + (index - 1));
  }
  --FCount;
  FItem.KeysChanged();
}

void TIWKeyList::Clear() {
  FItem.KeysChanging();
  FFirst.clear();
  FRest.clear();
  FCount = 0;
  FItem.KeysChanged();
}

const std::string& TIWKeyList::Strings(int index) const {
  if (index < 0 || index >= FCount) throw EListError("Key list index out of bounds (" + std::to_string(index) + ")");
  return index == 0 ? FFirst : FRest[static_cast<std::size_t>(index - 1)];
}

void TIWKeyList::SetStrings(int index, const std::string& s) {
  if (index < 0 || index >= FCount) throw EListError("Key list index out of bounds (" + std::to_string(index) + ")");
  FItem.KeysChanging();
  (index == 0 ? FFirst : FRest[static_cast<std::size_t>(index - 1)]) = s;
  FItem.KeysChanged();
}

int TIWKeyList::IndexOf(std::string_view s) const {
  for (int i = 0; i < FCount; ++i)
    if (Strings(i) == s) return i;
  return -1;
}

std::string TIWKeyList::Join(std::string_view delimiter) const {
  std::string out;
  for (int i = 0; i < FCount; ++i) {
    if (i > 0) out += delimiter;
    out += Strings(i);
  }
  return out;
}

bool operator==(const TIWKeyList& a, const TStringList& b) {
  if (a.Count() != b.Count()) return false;
  for (int i = 0; i < a.Count(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// ---------------------------------------------------------------------------
// TIWTreeViewItem

TIWTreeViewItem::TIWTreeViewItem(TKey, TIWTreeView& tree, std::int64_t id, TIWTreeViewItem* parent)
    : FTree(&tree), FParent(parent), FId(id), FKeyList(*this) {}

std::string TIWTreeViewItem::Caption() const {
  switch (FCaption) {
    case TCaptionKind::Key:
      return FKeyList.Count() > 0 ? FKeyList[0] : std::string();
    case TCaptionKind::KeyAsText:
      return CaptionText(FKeyList[0]);
    case TCaptionKind::Stored:
      break;
  }
  if (!FHasStoredCaption) return {};
  return FTree->FStoredCaptions.at(this);
}

void TIWTreeViewItem::SetCaption(std::string v) {
  FTree->Touched();
  if (FKeyList.Count() > 0 && v == FKeyList[0]) {
    FCaption = TCaptionKind::Key;
  } else if (FKeyList.Count() > 0 && v.size() > FKeyList[0].size() && v == CaptionText(FKeyList[0])) {
    // (CaptionText only ever lengthens the key.)
    FCaption = TCaptionKind::KeyAsText;
  } else {
    FCaption = TCaptionKind::Stored;
    if (!v.empty()) {
      FTree->FStoredCaptions[this] = std::move(v);
      FHasStoredCaption = true;
      return;
    }
  }
  if (FHasStoredCaption) {
    FTree->FStoredCaptions.erase(this);
    FHasStoredCaption = false;
  }
}

void TIWTreeViewItem::KeysChanging() {
  // A caption told by the key keeps its text while the key changes.
  if (FCaption == TCaptionKind::Stored) return;
  std::string caption = Caption();
  FCaption = TCaptionKind::Stored;
  if (!caption.empty()) {
    FTree->FStoredCaptions[this] = std::move(caption);
    FHasStoredCaption = true;
  }
}

void TIWTreeViewItem::SetExpanded(bool v) {
  if (FExpanded == v) return;
  const bool patch = FTree->ShapeCurrent();
  FExpanded = v;
  FTree->Changed();
  if (patch) FTree->ShapeExpansionChanged(*this);
}

void TIWTreeViewItem::KeysChanged() {
  // The shape holds keys only as the filter's verdict on roots, and Ids of
  // expanded parents, which settling may replace.
  const bool shapeStands =
      FTree->ShapeCurrent() && (FParent != nullptr || !FTree->Filtering()) && (FIdSettled || FChildCount == 0);
  FTree->Changed();
  if (shapeStands) FTree->FShape.Version = FTree->FVersion;
  if (!FIdSettled) FTree->FItems.Settle(*this);
  if (FCaption == TCaptionKind::Stored) SetCaption(Caption());
  if (FParent == nullptr && FKeyList.Count() > 0 && !FTree->FReexpand.empty() &&
      FTree->FReexpand.count(FKeyList[0]) != 0)
    SetExpanded(true);
}

std::string TIWTreeViewItem::Name() const {
  if (FNameNumber >= 0) return FTree->FNamePrefixes[FNamePrefix] + std::to_string(FNameNumber);
  if (!FHasStoredName) return {};
  return FTree->FStoredNames.at(this);
}

void TIWTreeViewItem::SetName(std::string v) {
  FTree->Touched();
  if (FHasStoredName) {
    FTree->FStoredNames.erase(this);
    FHasStoredName = false;
  }
  FNameNumber = -1;
  // Most names are a prefix and a position: kept as those two.
  std::size_t digits = v.size();
  while (digits > 0 && v[digits - 1] >= '0' && v[digits - 1] <= '9') --digits;
  const std::size_t count = v.size() - digits;
  if (count > 0 && count <= 9 && (count == 1 || v[digits] != '0')) {
    int number = 0;
    std::from_chars(v.data() + digits, v.data() + v.size(), number);
    FNamePrefix = FTree->Intern(FTree->FNamePrefixes, v.substr(0, digits));
    FNameNumber = number;
    return;
  }
  if (v.empty()) return;
  FTree->FStoredNames[this] = std::move(v);
  FHasStoredName = true;
}

void TIWTreeViewItem::ForgetStored() {
  if (FHasStoredCaption) FTree->FStoredCaptions.erase(this);
  if (FHasStoredName) FTree->FStoredNames.erase(this);
  FHasStoredCaption = FHasStoredName = false;
}

const std::string& TIWTreeViewItem::FontColor() const { return FTree->FColors[FFontColor]; }
void TIWTreeViewItem::SetFontColor(const std::string& v) {
  FTree->Touched();
  FFontColor = FTree->Intern(FTree->FColors, v);
}
const std::string& TIWTreeViewItem::ImageFile() const { return FTree->FImages[FImage]; }
void TIWTreeViewItem::SetImageFile(const std::string& v) {
  FTree->Touched();
  FImage = FTree->Intern(FTree->FImages, v);
}
const std::string& TIWTreeViewItem::ExpandedImageFile() const { return FTree->FImages[FExpandedImage]; }
void TIWTreeViewItem::SetExpandedImageFile(const std::string& v) {
  FTree->Touched();
  FExpandedImage = FTree->Intern(FTree->FImages, v);
}
const std::string& TIWTreeViewItem::CollapsedImageFile() const { return FTree->FImages[FCollapsedImage]; }
void TIWTreeViewItem::SetCollapsedImageFile(const std::string& v) {
  FTree->Touched();
  FCollapsedImage = FTree->Intern(FTree->FImages, v);
}

const std::string& TIWTreeViewItem::Detail() const { return FTree->FDetails[FDetail]; }

void TIWTreeViewItem::SetDetail(const std::string& v) {
  if (v == Detail()) return;
  // Details are nearly all distinct: appended, not interned.
  if (v.empty()) {
    FDetail = 0;
  } else {
    FDetail = static_cast<std::uint32_t>(FTree->FDetails.size());
    FTree->FDetails.push_back(v);
  }
  FTree->Changed();
}

const std::string& TIWTreeViewItem::Note() const { return FTree->FNotes[FNote]; }
void TIWTreeViewItem::SetNote(const std::string& v) {
  FTree->Touched();
  FNote = FTree->Intern(FTree->FNotes, v);
}

void TIWTreeViewItem::SetDimmed(bool v) {
  FTree->Touched();
  FDimmed = v;
}

void TIWTreeViewItem::SetMarked(bool v) {
  if (FMarked == v) return;
  FMarked = v;
  FTree->Changed();
}

// ---------------------------------------------------------------------------
// TIWTreeViewItems

TIWTreeViewItems::TIWTreeViewItems(TIWTreeView& tree) : FTree(tree) {}
TIWTreeViewItems::~TIWTreeViewItems() = default;

TIWTreeViewItem* TIWTreeViewItems::Item(int index) const {
  if (index < 0 || index >= Count())
    throw EListError("Tree item index out of bounds (" + std::to_string(index) + ")");
  return FItems[static_cast<std::size_t>(index)];
}

TIWTreeViewItem& TIWTreeViewItems::TStore::Add(TIWTreeView& tree, std::int64_t id, TIWTreeViewItem* parent) {
  if (FCount == FChunks.size() * kChunk) FChunks.push_back(std::make_unique_for_overwrite<TSlot[]>(kChunk));
  TSlot& slot = FChunks[FCount / kChunk][FCount % kChunk];
  auto* item = new (slot.Bytes) TIWTreeViewItem(TIWTreeViewItem::TKey(), tree, id, parent);
  ++FCount;
  return *item;
}

void TIWTreeViewItems::TStore::Clear() {
  for (std::size_t i = 0; i < FCount; ++i)
    std::launder(reinterpret_cast<TIWTreeViewItem*>(FChunks[i / kChunk][i % kChunk].Bytes))->~TIWTreeViewItem();
  FCount = 0;
  FChunks.clear();
}

TIWTreeViewItem* TIWTreeViewItems::Add(TIWTreeViewItem* parent) {
  if (parent != nullptr && parent->FTree != &FTree) throw Exception("The parent item belongs to another tree");
  const bool patch = FTree.ShapeCurrent();
  TIWTreeViewItem& item = FStore.Add(FTree, FNextId++, parent);
  item.FIndex = Count();
  FItems.push_back(&item);
  FTree.Changed();
  ++FIdsChanged;
  if (parent != nullptr) ++parent->FChildCount;
  if (patch) FTree.ShapeLeafAdded(item);
  return &item;
}

void TIWTreeViewItems::Delete(int index) { Remove(Item(index)); }

void TIWTreeViewItems::Remove(TIWTreeViewItem* item) {
  if (item == nullptr || item->FTree != &FTree || item->FIndex >= Count() ||
      FItems[static_cast<std::size_t>(item->FIndex)] != item)
    throw Exception("The item does not belong to this tree");
  // The item and its descendants: children always come after their parent in
  // the flat list, so one forward pass finds every generation.
  // A leaf, the common case, goes alone, without a look at the items after it.
  std::vector<TIWTreeViewItem*> removed{item};
  std::unordered_set<const TIWTreeViewItem*> gone;
  if (item->FChildCount > 0) {
    gone.insert(item);
    for (int i = item->FIndex + 1; i < Count(); ++i) {
      TIWTreeViewItem* candidate = FItems[static_cast<std::size_t>(i)];
      if (gone.count(candidate->FParent) != 0) {
        removed.push_back(candidate);
        gone.insert(candidate);
      }
    }
  }
  const bool patch = gone.empty() && FTree.ShapeCurrent();
  FTree.ItemsRemoved(removed);
  FTree.Changed();
  ++FIdsChanged;
  TIWTreeViewItem* parent = item->FParent;
  if (parent != nullptr) --parent->FChildCount;
  for (TIWTreeViewItem* r : removed) r->ForgetStored();
  const int from = item->FIndex;
  if (gone.empty())
    FItems.erase(FItems.begin() + from);
  else
    std::erase_if(FItems, [&](const TIWTreeViewItem* p) { return gone.count(p) != 0; });
  Renumber(from);
  if (patch) FTree.ShapeLeafRemoved(from, parent);
}

void TIWTreeViewItems::Clear() { ClearItems(true); }

void TIWTreeViewItems::ClearItems(bool remember) {
  // Clearing an empty tree keeps the Ids of the items cleared before.
  if (remember && !FItems.empty()) RememberIds();
  FTree.ItemsRemoved(FItems);
  FTree.Changed();
  ++FIdsChanged;
  FInOrder = true;
  FTree.FReexpand.clear();
  for (const TIWTreeViewItem* p : FItems)
    if (p->FParent == nullptr && p->FExpanded && p->FKeyList.Count() > 0) FTree.FReexpand.insert(p->FKeyList[0]);
  FItems.clear();
  FItems.shrink_to_fit();
  FStore.Clear();
  FTree.FStoredCaptions.clear();
  FTree.FStoredNames.clear();
  FTree.FDetails.assign(1, std::string());
}

TIWTreeViewItem* TIWTreeViewItems::FindById(std::int64_t id) const {
  if (FInOrder) {
    // Ids grow with Items order: the item is found by halving.
    auto it = std::lower_bound(FItems.begin(), FItems.end(), id,
                               [](const TIWTreeViewItem* p, std::int64_t v) { return p->FId < v; });
    return it != FItems.end() && (*it)->FId == id ? *it : nullptr;
  }
  // A rebuild that added items between those it gave their Ids back: the Ids
  // sorted once per change.
  if (FByIdMade != FIdsChanged) {
    FById.clear();
    FById.reserve(FItems.size());
    for (const TIWTreeViewItem* p : FItems) FById.emplace_back(p->FId, p->FIndex);
    std::sort(FById.begin(), FById.end());
    FByIdMade = FIdsChanged;
  }
  auto it = std::lower_bound(FById.begin(), FById.end(), std::pair<std::int64_t, int>(id, -1));
  return it != FById.end() && it->first == id ? FItems[static_cast<std::size_t>(it->second)] : nullptr;
}

std::uint64_t TIWTreeViewItems::IdKey(const TIWTreeViewItem& item) {
  // Spread over all bits (the table is probed by the low ones): the same key
  // repeats under many parents, whose ids run in sequence.
  const std::uint64_t parent = item.FParent != nullptr ? static_cast<std::uint64_t>(item.FParent->FId) : 0;
  std::uint64_t h = HashText(item.FKeyList[0]) ^ (parent * 0x9E3779B97F4A7C15ULL);
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDULL;
  h ^= h >> 33;
  h *= 0xC4CEB9FE1A85EC53ULL;
  h ^= h >> 33;
  return h;
}

void TIWTreeViewItems::RememberIds() {
  // Items without a key have nothing to be found by.
  FFormer.clear();
  FFormer.reserve(FItems.size());
  for (const TIWTreeViewItem* p : FItems)
    if (p->FKeyList.Count() > 0) FFormer.push_back({IdKey(*p), p->FId});
  FFormerNext = 0;
  FFormerIndex.clear();
}

std::int64_t TIWTreeViewItems::TakeFormerId(std::uint64_t hash) {
  // A rebuild adds the items in the order they had: the one wanted is nearly
  // always next, or a few further on where items were removed.
  constexpr std::size_t kLookAhead = 4;
  auto take = [&](std::size_t at) {
    const std::int64_t id = FFormer[at].Id;
    FFormer[at].Id = -1;
    FFormerNext = at + 1;
    return id;
  };
  for (std::size_t at = FFormerNext; at < FFormer.size() && at < FFormerNext + kLookAhead; ++at)
    if (FFormer[at].Hash == hash && FFormer[at].Id > 0) return take(at);
  // Elsewhere, if anywhere: by hash. Items of the same parent and key follow
  // one another in a probe sequence in their order, and come back in it.
  if (FFormerIndex.empty()) {
    std::size_t size = 16;
    while (size < FFormer.size() * 2) size <<= 1;
    FFormerIndex.assign(size, 0);
    for (std::size_t i = 0; i < FFormer.size(); ++i) {
      std::size_t slot = static_cast<std::size_t>(FFormer[i].Hash) & (size - 1);
      while (FFormerIndex[slot] != 0) slot = (slot + 1) & (size - 1);
      FFormerIndex[slot] = static_cast<std::uint32_t>(i + 1);
    }
  }
  const std::size_t mask = FFormerIndex.size() - 1;
  for (std::size_t slot = static_cast<std::size_t>(hash) & mask; FFormerIndex[slot] != 0; slot = (slot + 1) & mask) {
    const std::size_t at = FFormerIndex[slot] - 1;
    if (FFormer[at].Hash == hash && FFormer[at].Id > 0) return take(at);
  }
  return 0;
}

void TIWTreeViewItems::ForgetFormerIds() const {
  if (FFormer.empty() && FFormerIndex.empty()) return;
  FFormer = {};
  FFormerIndex = {};
}

void TIWTreeViewItems::Settle(TIWTreeViewItem& item) {
  item.FIdSettled = true;
  if (FFormer.empty() || item.FKeyList.Count() == 0) return;
  const std::int64_t id = TakeFormerId(IdKey(item));
  if (id == 0) return;
  item.FId = id;
  ++FIdsChanged;
  const std::size_t at = static_cast<std::size_t>(item.FIndex);
  if ((at > 0 && FItems[at - 1]->FId >= id) || (at + 1 < FItems.size() && FItems[at + 1]->FId <= id)) FInOrder = false;
}

void TIWTreeViewItems::Renumber(int from) {
  for (int i = std::max(from, 0); i < Count(); ++i) FItems[static_cast<std::size_t>(i)]->FIndex = i;
}

// ---------------------------------------------------------------------------
// TIWTreeView

const TClassInfo& TIWTreeView::StaticClassInfo() {
  static const TClassInfo info =
      TClassBuilder<TIWTreeView>("TIWTreeView", &TIWControl::StaticClassInfo())
          .Integer("ItemImageSize", &TIWTreeView::ItemImageSize, &TIWTreeView::SetItemImageSize, 16)
          .Boolean("ShowFilter", &TIWTreeView::ShowFilter, &TIWTreeView::SetShowFilter, false)
          .Boolean("MultiSelect", &TIWTreeView::MultiSelect, &TIWTreeView::SetMultiSelect, false)
          .String("Title", &TIWTreeView::Title, &TIWTreeView::SetTitle, std::string())
          .Event("OnTreeItemClick", &TIWTreeView::FOnTreeItemClick, &TIWTreeView::FOnTreeItemClickName)
          .Creatable()
          .Build();
  return info;
}

TIWTreeView::TIWTreeView(TComponent* AOwner) : TIWControl(AOwner), FItems(*this) {}

TIWTreeView::~TIWTreeView() {
  FSelectedItem = nullptr;
  FItems.ClearItems(false);
}

void TIWTreeView::SetSelectedItem(TIWTreeViewItem* item) {
  if (item != nullptr && &item->TreeView() != this) throw Exception("The item belongs to another tree");
  FSelectedItem = item;
}

void TIWTreeView::ItemsRemoved(const std::vector<TIWTreeViewItem*>& removed) {
  if (removed.size() == static_cast<std::size_t>(FItems.Count())) FSelection.clear();
  for (TIWTreeViewItem* item : removed) {
    if (item == FSelectedItem) FSelectedItem = nullptr;
    if (item->Id() == FSelectedItemId) FSelectedItemId = -1;
    if (!FSelection.empty()) FSelection.erase(item->Id());
  }
}

void TIWTreeView::SetSelectedItemId(std::int64_t id) {
  FSelectedItemId = id;
  if (!FMultiSelect) return;
  Touched();
  if (id < 0) FSelection.clear();
  else FSelection.insert(id);
}

void TIWTreeView::SetMultiSelect(bool v) {
  Touched();
  FMultiSelect = v;
  FSelection.clear();
  if (v && FSelectedItemId >= 0) FSelection.insert(FSelectedItemId);
}

bool TIWTreeView::IsSelected(const TIWTreeViewItem& item) const {
  return FMultiSelect ? FSelection.count(item.Id()) != 0 : item.Id() == FSelectedItemId;
}

std::vector<TIWTreeViewItem*> TIWTreeView::SelectedItems() const {
  std::vector<TIWTreeViewItem*> items;
  if (!FMultiSelect) {
    if (TIWTreeViewItem* item = FItems.FindById(FSelectedItemId)) items.push_back(item);
    return items;
  }
  // A few items are looked up; many are found in one pass.
  if (FSelection.size() < 64) {
    for (std::int64_t id : FSelection)
      if (TIWTreeViewItem* item = FItems.FindById(id)) items.push_back(item);
    std::sort(items.begin(), items.end(),
              [](const TIWTreeViewItem* a, const TIWTreeViewItem* b) { return a->Index() < b->Index(); });
  } else {
    for (TIWTreeViewItem* item : FItems)
      if (FSelection.count(item->Id()) != 0) items.push_back(item);
  }
  return items;
}

int TIWTreeView::SelectionCount() const {
  return FMultiSelect ? static_cast<int>(FSelection.size()) : FSelectedItemId >= 0 ? 1 : 0;
}

void TIWTreeView::SetItemSelected(TIWTreeViewItem& item, bool selected) {
  if (&item.TreeView() != this) throw Exception("The item belongs to another tree");
  if (!FMultiSelect) return;
  Touched();
  if (selected) FSelection.insert(item.Id());
  else FSelection.erase(item.Id());
}

void TIWTreeView::SetMarkedOnly(bool v) {
  if (FMarkedOnly == v) return;
  FMarkedOnly = v;
  Changed();
}

std::uint16_t TIWTreeView::Intern(std::deque<std::string>& table, const std::string& value) {
  for (std::size_t i = 0; i < table.size(); ++i)
    if (table[i] == value) return static_cast<std::uint16_t>(i);
  if (table.size() >= 0xFFFF) throw Exception("A tree holds at most 65535 distinct images, colours or name prefixes");
  table.push_back(value);
  return static_cast<std::uint16_t>(table.size() - 1);
}

bool TIWTreeView::PassesFilter(const TIWTreeViewItem& item) const {
  if (item.Parent() != nullptr) return true;
  if (FMarkedOnly && !item.FMarked) return false;
  if (!FShowFilter || FFilterText.empty()) return true;
  return (item.KeyList().Count() > 0 && ContainsText(item.KeyList()[0], FFilterText)) ||
         (item.FDetail != 0 && ContainsText(FDetails[item.FDetail], FFilterText));
}

bool TIWTreeView::FoundByDetail(const TIWTreeViewItem& item) const {
  return item.Parent() == nullptr && item.FDetail != 0 && Filtering() &&
         ContainsText(FDetails[item.FDetail], FFilterText) &&
         !(item.KeyList().Count() > 0 && ContainsText(item.KeyList()[0], FFilterText));
}

bool TIWTreeView::ShapeCurrent() const {
  return FShape.Version == FVersion && (FShowFilter ? FShape.Filter == FFilterText : FShape.Filter.empty());
}

void TIWTreeView::AddRowsAbove(const TIWTreeViewItem* item, int delta) const {
  // An item's rows hold its children's while it is expanded; a root's count
  // in the total while the filter passes it.
  for (const TIWTreeViewItem* p = item; p != nullptr && p->FExpanded; p = p->FParent) {
    FShape.Rows[static_cast<std::size_t>(p->FIndex)] += delta;
    if (p->FParent == nullptr && PassesFilter(*p)) FShape.TotalRows += delta;
  }
}

void TIWTreeView::ShapeLeafAdded(const TIWTreeViewItem& item) const {
  TShape& s = FShape;
  const int k = item.FIndex;
  if (const TIWTreeViewItem* parent = item.FParent) {
    // Items are added at the end: the last of its parent's children.
    const auto p = static_cast<std::size_t>(parent->FIndex);
    s.Children.insert(s.Children.begin() + s.ChildStart[p + 1], k);
    for (std::size_t j = p + 1; j < s.ChildStart.size(); ++j) ++s.ChildStart[j];
    if (parent->FExpanded && parent->FChildCount == 1) s.ExpandedStale = true;
  } else {
    s.AllRoots.push_back(k);
    if (PassesFilter(item)) {
      s.Roots.push_back(k);
      s.TotalRows += 1;
    }
  }
  s.ChildStart.push_back(s.ChildStart.back());
  s.Rows.push_back(1);
  AddRowsAbove(item.FParent, 1);
  s.Version = FVersion;
}

void TIWTreeView::ShapeLeafRemoved(int index, const TIWTreeViewItem* parent) const {
  TShape& s = FShape;
  const auto k = static_cast<std::size_t>(index);
  const int rows = s.Rows[k];
  if (parent != nullptr) {
    const auto p = static_cast<std::size_t>(parent->FIndex);
    const auto first = s.Children.begin() + s.ChildStart[p], last = s.Children.begin() + s.ChildStart[p + 1];
    s.Children.erase(std::lower_bound(first, last, index));
    for (std::size_t j = p + 1; j < s.ChildStart.size(); ++j) --s.ChildStart[j];
    if (parent->FExpanded && parent->FChildCount == 0) s.ExpandedStale = true;
  }
  // Before the root goes: whether it counted is told by the roots kept.
  auto root = std::lower_bound(s.Roots.begin(), s.Roots.end(), index);
  if (parent == nullptr && root != s.Roots.end() && *root == index) {
    s.TotalRows -= rows;
    root = s.Roots.erase(root);
  }
  for (; root != s.Roots.end(); ++root) --*root;
  auto any = std::lower_bound(s.AllRoots.begin(), s.AllRoots.end(), index);
  if (parent == nullptr && any != s.AllRoots.end() && *any == index) any = s.AllRoots.erase(any);
  for (; any != s.AllRoots.end(); ++any) --*any;
  for (int& c : s.Children)
    if (c > index) --c;
  s.ChildStart.erase(s.ChildStart.begin() + static_cast<std::ptrdiff_t>(k));
  s.Rows.erase(s.Rows.begin() + static_cast<std::ptrdiff_t>(k));
  AddRowsAbove(parent, -rows);
  s.Version = FVersion;
}

void TIWTreeView::ShapeExpansionChanged(const TIWTreeViewItem& item) const {
  TShape& s = FShape;
  const auto i = static_cast<std::size_t>(item.FIndex);
  int below = 0;
  for (int c = s.ChildStart[i]; c < s.ChildStart[i + 1]; ++c)
    below += s.Rows[static_cast<std::size_t>(s.Children[static_cast<std::size_t>(c)])];
  const int delta = 1 + (item.FExpanded ? below : 0) - s.Rows[i];
  s.Rows[i] += delta;
  if (item.FParent == nullptr) {
    if (PassesFilter(item)) s.TotalRows += delta;
  } else {
    AddRowsAbove(item.FParent, delta);
  }
  if (item.FChildCount > 0) s.ExpandedStale = true;
  s.Version = FVersion;
}

std::string TIWTreeView::ExpandedList() const {
  std::string list;
  for (const TIWTreeViewItem* p : FItems)
    if (p->FExpanded && p->FChildCount > 0) {
      if (!list.empty()) list += ',';
      list += std::to_string(p->Id());
    }
  return list;
}

const TIWTreeView::TShape& TIWTreeView::Shape() const {
  if (ShapeCurrent()) {
    if (FShape.ExpandedStale) {
      FShape.Expanded = ExpandedList();
      FShape.ExpandedStale = false;
    }
    return FShape;
  }
  const std::string filter = FShowFilter ? FFilterText : std::string();
  TShape& shape = FShape;
  // The roots that pass the filter, and the rows they take.
  auto narrow = [&] {
    shape.Roots.clear();
    for (int r : shape.AllRoots)
      if (PassesFilter(*FItems[r])) shape.Roots.push_back(r);
    shape.TotalRows = 0;
    for (int r : shape.Roots) shape.TotalRows += shape.Rows[static_cast<std::size_t>(r)];
    shape.Filter = filter;
  };
  // Only the filter changed (a key typed): the rest of the shape stands.
  if (FShape.Version == FVersion) {
    narrow();
    if (shape.ExpandedStale) {
      shape.Expanded = ExpandedList();
      shape.ExpandedStale = false;
    }
    return shape;
  }
  const int n = FItems.Count();
  // Children of each item in Items order (compressed rows), and the roots.
  shape.ChildStart.assign(static_cast<std::size_t>(n) + 1, 0);
  shape.Children.assign(static_cast<std::size_t>(n), 0);
  shape.AllRoots.clear();
  for (const TIWTreeViewItem* p : FItems)
    if (p->FParent != nullptr) ++shape.ChildStart[static_cast<std::size_t>(p->FParent->FIndex) + 1];
  for (int i = 0; i < n; ++i)
    shape.ChildStart[static_cast<std::size_t>(i) + 1] += shape.ChildStart[static_cast<std::size_t>(i)];
  {
    std::vector<int> fill(shape.ChildStart.begin(), shape.ChildStart.end() - 1);
    for (const TIWTreeViewItem* p : FItems) {
      if (p->FParent != nullptr)
        shape.Children[static_cast<std::size_t>(fill[static_cast<std::size_t>(p->FParent->FIndex)]++)] = p->FIndex;
      else
        shape.AllRoots.push_back(p->FIndex);
    }
  }
  // Rows each root takes in the box: itself and, while expanded, its shown
  // descendants. Children come after their parent, so one backward pass adds
  // them up.
  shape.Rows.assign(static_cast<std::size_t>(n), 1);
  {
    std::vector<int> below(static_cast<std::size_t>(n), 0);
    for (int i = n - 1; i >= 0; --i) {
      const TIWTreeViewItem* p = FItems[i];
      shape.Rows[static_cast<std::size_t>(i)] = 1 + (p->FExpanded ? below[static_cast<std::size_t>(i)] : 0);
      if (p->FParent != nullptr)
        below[static_cast<std::size_t>(p->FParent->FIndex)] += shape.Rows[static_cast<std::size_t>(i)];
    }
  }
  narrow();
  shape.Expanded = ExpandedList();
  shape.ExpandedStale = false;
  shape.Version = FVersion;
  return shape;
}

// ---------------------------------------------------------------------------
// Render, step by step (the steps that need nothing of the tree are in
// platform/iw/internal/IWTreeRows.h)

TIWTreeWindow SelectTreeWindow(const std::vector<int>& roots, const std::vector<int>& rows, long long totalRows,
                               int top, bool whole, int rowsAbove, int rowsBelow) {
  TIWTreeWindow w;
  w.Top = top;
  w.EndRoot = roots.size();
  if (whole) {
    w.After = 0;
    return w;
  }
  if (w.Top > totalRows) w.Top = static_cast<int>(totalRows);
  const long long from = std::max(0, w.Top - rowsAbove), to = static_cast<long long>(w.Top) + rowsBelow;
  auto rowsOf = [&](std::size_t r) { return static_cast<long long>(rows[static_cast<std::size_t>(roots[r])]); };
  long long row = 0;
  std::size_t r = 0;
  while (r < roots.size() && row + rowsOf(r) <= from) row += rowsOf(r++);
  w.FirstRoot = r;
  w.Before = row;
  while (r < roots.size() && row < to) row += rowsOf(r++);
  w.EndRoot = r;
  w.After = totalRows - row;
  return w;
}

std::uint64_t MixHash(std::uint64_t h, std::uint64_t v) {
  h ^= v + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2);
  return h;
}

void AddUpSubtrees(std::vector<TIWTreeRow>& rows) {
  // Backwards, so that the rows below a row are added up before it;
  // children are the rows one level down.
  for (std::size_t k = rows.size(); k-- > 0;) {
    TIWTreeRow& s = rows[k];
    std::uint64_t kids = s.SendsChildren ? 1 : 0;
    int descendants = 0;
    s.ChildRows = 0;
    if (s.SendsChildren) {
      for (std::size_t j = k + 1; j < rows.size() && rows[j].Level > s.Level;
           j += 1 + static_cast<std::size_t>(rows[j].Descendants)) {
        kids = MixHash(kids, rows[j].SubtreeHash);
        ++s.ChildRows;
        descendants += 1 + rows[j].Descendants;
      }
    }
    s.Descendants = descendants;
    s.KidsHash = kids;
    s.SubtreeHash = MixHash(s.OwnHash, kids);
  }
}

std::vector<TIWTreeEntry> TreePatchEntries(const std::vector<TIWTreeRow>& rows, std::vector<std::size_t>& sentHtml) {
  std::vector<TIWTreeEntry> items;
  // The entry lists open, innermost last, each with the children it has yet
  // to take: only the innermost grows, so the others stay where they are.
  struct TOpen {
    std::vector<TIWTreeEntry>* List;
    int Left;
  };
  std::vector<TOpen> open{{&items, -1}};
  for (std::size_t k = 0; k < rows.size(); ++k) {
    const TIWTreeRow& s = rows[k];
    TIWTreeEntry& e = open.back().List->emplace_back();
    e.Key = s.Id;
    bool descend = false;
    if (s.Held && MixHash(s.HeldOwn, s.HeldKids) == s.SubtreeHash) {
      k += static_cast<std::size_t>(s.Descendants);  // the row and all below it as held
    } else {
      e.Whole = false;
      if (!s.Held || s.HeldOwn != s.OwnHash) {
        if (s.Held && s.HeldBody == s.BodyHash) {
          e.Own = TIWTreeEntry::TOwn::Moved;
          e.PosInSet = s.PosInSet;
          e.SetSize = s.SetSize;
          e.Name = s.Name;
        } else {
          e.Own = TIWTreeEntry::TOwn::Changed;
          e.Html = s.Own + "</li>";
          sentHtml.push_back(k);
        }
      }
      if (!s.Held || s.HeldKids != s.KidsHash) {
        e.ChildrenChanged = true;
        descend = s.ChildRows > 0;
      } else {
        k += static_cast<std::size_t>(s.Descendants);
      }
    }
    if (descend) {
      if (static_cast<int>(open.size()) > kMaxTreePatchDepth)
        throw Exception("The tree's rows nest too deep to be patched in place");
      open.push_back({&e.Children, s.ChildRows});
      continue;
    }
    while (open.size() > 1 && --open.back().Left == 0) open.pop_back();
  }
  return items;
}

namespace {

std::string ItemImage(const std::string& preferred, const std::string& fallback) {
  return preferred.empty() ? fallback : preferred;
}

}  // namespace

std::vector<TIWTreeRow> TIWTreeView::SentRows(const TShape& shape, const TIWTreeWindow& window, bool whole) const {
  // In pre-order, iteratively: deep trees must not exhaust the stack.
  struct TFrame {
    const int* Next;
    const int* End;
    int Level;
    int Pos;
    int Size;
  };
  std::vector<TIWTreeRow> rows;
  std::vector<TFrame> stack;
  const std::vector<int>& roots = shape.Roots;
  const int rootCount = static_cast<int>(roots.size());
  for (std::size_t r = window.FirstRoot; r < window.EndRoot; ++r) {
    stack.push_back({&roots[r], &roots[r] + 1, 1, static_cast<int>(r), rootCount});
    while (!stack.empty()) {
      TFrame& f = stack.back();
      if (f.Next == f.End) {
        stack.pop_back();
        continue;
      }
      const int item = *f.Next++;
      const TIWTreeViewItem* p = FItems[item];
      TIWTreeRow& row = rows.emplace_back();
      row.Item = item;
      row.Id = p->Id();
      row.Level = f.Level;
      row.PosInSet = ++f.Pos;
      row.SetSize = f.Size;
      row.SendsChildren = p->FChildCount > 0 && (whole || p->FExpanded);
      if (row.SendsChildren) {
        const int* b = shape.Children.data() + shape.ChildStart[static_cast<std::size_t>(item)];
        const int* e = shape.Children.data() + shape.ChildStart[static_cast<std::size_t>(item) + 1];
        stack.push_back({b, e, row.Level + 1, 0, static_cast<int>(e - b)});
      }
    }
  }
  return rows;
}

void TIWTreeView::WriteRowMarkup(TIWTreeRow& s, const std::string& id, bool live) const {
  const TIWTreeViewItem* item = FItems[s.Item];
  const std::string size = std::to_string(FItemImageSize);
  std::string cls = "iw-item";
  if (item->FFontColor != 0 && IsSafeCssColor(FColors[item->FFontColor]))
    cls += " iw-fc" + std::to_string(item->FFontColor);
  const bool parent = item->FChildCount > 0;
  if (parent) cls += item->FExpanded ? " iw-parent iw-expanded" : " iw-parent iw-collapsed";
  const bool selected = IsSelected(*item);
  if (selected) cls += " iw-selected";
  if (item->FDimmed) cls += " iw-dimmed";
  if (item->FMarked) cls += " iw-marked";
  std::string& h = s.Own;
  h = "<li id=\"" + HtmlEscape(id + "-i" + std::to_string(item->Id())) + "\" class=\"" + cls +
      "\" role=\"treeitem\" tabindex=\"-1\" aria-level=\"" + std::to_string(s.Level) + "\"";
  std::uint64_t body = HashText(h);
  h += " aria-setsize=\"" + std::to_string(s.SetSize) + "\" aria-posinset=\"" + std::to_string(s.PosInSet) + "\"";
  std::size_t from = h.size();
  if (parent) h += item->FExpanded ? " aria-expanded=\"true\"" : " aria-expanded=\"false\"";
  if (selected || FMultiSelect) h += selected ? " aria-selected=\"true\"" : " aria-selected=\"false\"";
  h += " data-iw-id=\"" + std::to_string(item->Id()) + "\"";
  body = MixHash(body, HashText(std::string_view(h).substr(from)));
  s.Name = item->Name();
  h += " data-iw-name=\"" + HtmlEscape(s.Name) + "\"";
  from = h.size();
  if (parent && !s.SendsChildren) h += " data-iw-lazy=\"1\"";
  h += '>';
  auto img = [&](const std::string& url, const char* imgClass) {
    if (!IsSafeLocalUrl(url)) return std::string();
    return "<img class=\"" + std::string(imgClass) + "\" src=\"" + HtmlEscape(gInternalFiles.AddressOf(url)) +
           "\" alt=\"\" width=\"" + size +
           "\" height=\"" + size + "\">";
  };
  if (parent) {
    // Its sign is drawn, not read: aria-expanded says as much.
    h += "<span class=\"iw-toggle\" data-iw-toggle=\"1\" aria-hidden=\"true\"></span>";
    h += img(ItemImage(item->ExpandedImageFile(), item->ImageFile()), "iw-img-expanded");
    h += img(ItemImage(item->CollapsedImageFile(), item->ImageFile()), "iw-img-collapsed");
  } else {
    h += "<span class=\"iw-leaf\"></span>";
    h += img(item->ImageFile(), "iw-img");
  }
  // A caption is a name typed by somebody: set apart from its row, so that
  // right-to-left letters or direction controls in it reorder nothing else.
  h += "<a class=\"iw-caption\" dir=\"auto\"";
  if (live) h += " data-iw-item=\"" + std::to_string(item->Id()) + "\"";
  h += '>';
  h += RenderCaptionMarkup(item->Caption());
  h += "</a>";
  WriteRowNotes(*item, h);
  s.OwnHash = HashText(h);
  s.BodyHash = MixHash(body, HashText(std::string_view(h).substr(from)));
}

void TIWTreeView::WriteRowNotes(const TIWTreeViewItem& item, std::string& h) const {
  // After the caption, so that what selects and names the item stays its
  // caption; inside the row, so that they are read as part of its name.
  // A detail is a name, set apart in its own direction as the caption is.
  if (FoundByDetail(item))
    h += " <span class=\"iw-detail\" dir=\"auto\">" + HtmlEscape(FDetails[item.FDetail]) + "</span>";
  if (item.FNote != 0) h += " <span class=\"iw-note\">" + HtmlEscape(FNotes[item.FNote]) + "</span>";
}

std::string TIWTreeView::ColourRules(const std::string& id, const std::vector<TIWTreeRow>& rows,
                                     const std::vector<std::size_t>* only) const {
  // Caption colours are classes, one rule per distinct colour of the tree,
  // so that a row that comes again with another colour, or none, shows it
  // whatever rules the page took before. A colour index names the same
  // colour for the tree's whole life.
  std::vector<bool> sent(FColors.size(), false);
  std::string css;
  auto use = [&](const TIWTreeRow& row) {
    const std::uint16_t colour = FItems[row.Item]->FFontColor;
    if (colour == 0 || sent[colour] || !IsSafeCssColor(FColors[colour])) return;
    sent[colour] = true;
    css += "#" + id + " .iw-fc" + std::to_string(colour) + ">.iw-caption{color:" + FColors[colour] + ";}\n";
  };
  if (only == nullptr)
    for (const TIWTreeRow& row : rows) use(row);
  else
    for (std::size_t k : *only) use(rows[k]);
  return css;
}

std::uint64_t TIWTreeView::WindowHash(const std::vector<TIWTreeRow>& rows, const TIWTreeWindow& window) const {
  // The rows' order, counts and expanded items.
  std::uint64_t h = MixHash(MixHash(MixHash(static_cast<std::uint64_t>(window.Before), static_cast<std::uint64_t>(window.After)),
                                    static_cast<std::uint64_t>(Shape().Roots.size())),
                            HashText(Shape().Expanded));
  for (const TIWTreeRow& s : rows)
    if (s.Level == 1) h = MixHash(h, s.SubtreeHash);
  if (FSeekFound >= 0) h = MixHash(h, ~FHeldWindow);  // a found root is always answered
  return h;
}

void TIWTreeView::WriteRows(TIWRenderContext& ctx, const std::string& id, const std::vector<TIWTreeRow>& rows,
                            const TIWTreeWindow& window, bool whole, bool live) const {
  // What the browser manages itself (expanded items, scroll position, the
  // filter's text) stays out of the comparison of renderings.
  ctx.SkipBegin();
  const std::string label = FTitle.empty() ? Name() : FTitle;
  std::string body = "<input type=\"hidden\" name=\"" + HtmlEscape(id) + "\" value=\"" + Shape().Expanded + "\">";
  if (FShowFilter)
    body += "<input type=\"search\" class=\"iw-tree-filter\" name=\"" + HtmlEscape(id) + ":filter\" value=\"" +
            HtmlEscape(FFilterText) + "\" aria-label=\"" + HtmlEscape("Filter " + label) + "\" aria-controls=\"" +
            HtmlEscape(id) + "-box\" placeholder=\"Filter\" autocomplete=\"off\" spellcheck=\"false\"" +
            (live ? "" : " disabled") + ">";
  body += "<div class=\"iw-tree-box\" id=\"" + HtmlEscape(id) + "-box\" data-iw-top=\"" + std::to_string(window.Top) +
          "\" data-iw-before=\"" + std::to_string(window.Before) + "\" data-iw-after=\"" +
          std::to_string(window.After) + "\"" + (whole ? "" : " data-iw-windowed=\"1\"") +
          "><ul class=\"iw-tree-list\" role=\"tree\"" + (FMultiSelect ? " aria-multiselectable=\"true\"" : "") +
          " aria-label=\"" + HtmlEscape(label) + "\">";
  // Closing tags in pre-order: after a row, close the groups it ends.
  std::vector<std::pair<int, int>> open;  // (level, children left)
  for (const TIWTreeRow& s : rows) {
    body += s.Own;
    if (s.SendsChildren && s.ChildRows > 0) {
      body += "<ul class=\"iw-tree-list\" role=\"group\">";
      open.emplace_back(s.Level, s.ChildRows);
      continue;
    }
    body += "</li>";
    while (!open.empty() && --open.back().second == 0) {
      body += "</ul></li>";
      open.pop_back();
    }
  }
  body += "</ul></div>";
  ctx.Write(body);
  ctx.SkipEnd();
  ctx.PageCss(ColourRules(id, rows, nullptr));
}

void TIWTreeView::WritePatch(TIWRenderContext& ctx, const std::string& id, std::vector<TIWTreeRow>& rows,
                             const TIWTreeWindow& window) const {
  for (TIWTreeRow& s : rows) {
    auto held = FHeld.find(s.Id);
    if (held == FHeld.end()) continue;
    s.Held = true;
    s.HeldOwn = held->second.Own;
    s.HeldBody = held->second.Body;
    s.HeldKids = held->second.Kids;
  }
  TIWTreePatch patch;
  std::vector<std::size_t> sentHtml;
  patch.Items = TreePatchEntries(rows, sentHtml);
  patch.Tree = id;
  patch.Before = window.Before;
  patch.After = window.After;
  patch.Top = window.Top;
  patch.Focus = FSeekFound;
  FSeekFound = -1;
  patch.Open = Shape().Expanded;
  patch.Css = ColourRules(id, rows, &sentHtml);
  ctx.Patches.push_back(std::move(patch));
  ctx.PatchedControls.push_back(Name());
}

void TIWTreeView::Render(TIWRenderContext& ctx) const {
  const std::string id = ctx.IdOf(*this);
  const bool live = Showing() && ShowingEnabled();
  const bool whole = FItems.Count() <= kWholeTreeItems;
  // The rebuild, if there was one, is over: its items have their Ids.
  FItems.ForgetFormerIds();
  const TShape& shape = Shape();
  // A partial answer of a tree whose rows, selection and window are as the
  // last render left them sends nothing, and so needs none of the steps.
  TRenderKey key{id,     FVersion,   FLook,   FSelectedItemId, FTopRow,     FShownRows,
                 shape.Filter, live, whole, Showing(),       FShowFilter, FItemImageSize};
  const bool same = ctx.Partial && FSeekFound < 0 && key == FRendered;
  FRendered = std::move(key);
  TIWTreeWindow window;
  std::vector<TIWTreeRow> rows;
  std::uint64_t windowHash = FHeldWindow;
  if (!same) {
    // A box grown with the window gets rows enough to fill it.
    window = SelectTreeWindow(shape.Roots, shape.Rows, shape.TotalRows, FTopRow, whole, kRowsAbove,
                              std::max(kRowsBelow, FShownRows + kRowsAbove));
    rows = SentRows(shape, window, whole);
    for (TIWTreeRow& row : rows) WriteRowMarkup(row, id, live);
    AddUpSubtrees(rows);
    windowHash = WindowHash(rows, window);
  }

  std::string html = "<div id=\"" + HtmlEscape(id) + "\" class=\"iw-tree" + (live ? "" : " iw-disabled") +
                     (FShowFilter ? " iw-has-filter" : "") + "\"";
  if (live) html += " data-iw-tree=\"1\"";
  // Disabled, a large tree still loads the rows it is scrolled to.
  if (!live && !whole && Showing()) {
    html += " data-iw-view=\"1\"";
    ctx.MarkViewable(*this);
  }
  html += ">";
  ctx.Write(html);
  ctx.Rule(id, BaseStyle());
  const bool sent = !ctx.Partial || windowHash != FHeldWindow;
  if (!ctx.Partial) {
    WriteRows(ctx, id, rows, window, whole, live);
  } else {
    // The same cut as a whole page's, so that the two compare equal.
    ctx.SkipBegin();
    ctx.SkipEnd();
    if (sent) WritePatch(ctx, id, rows, window);
  }
  if (sent) {
    FHeld.clear();
    for (const TIWTreeRow& s : rows) FHeld[s.Id] = {s.OwnHash, s.BodyHash, s.KidsHash};
    FHeldWindow = windowHash;
  }
  ctx.Write("</div>");
  if (ctx.RecordItems && ctx.Current() != nullptr)
    for (const TIWTreeViewItem* p : FItems) ctx.Current()->Items.push_back(p->Caption());
  if (live) {
    ctx.AddField(id, shape.Expanded);
    ctx.MarkInput(*this);
  }
}

void TIWTreeView::ApplySubmit(TIWSubmitContext& ctx) {
  if (const std::string* filter = ctx.Find(Name() + ":filter"); filter != nullptr && FShowFilter)
    FFilterText = filter->substr(0, 200);
  ApplyView(ctx);
  if (const std::string* seek = ctx.Find(Name() + ":seek"); seek != nullptr && !seek->empty()) {
    std::int64_t from = -1;
    if (const std::string* f = ctx.Find(Name() + ":from")) {
      try {
        from = StrToInt(*f);
      } catch (const EConvertError&) {
        // From the first root.
      }
    }
    Seek(seek->substr(0, 200), from);
  }
}

void TIWTreeView::ApplyView(TIWSubmitContext& ctx) {
  if (const std::string* top = ctx.Find(Name() + ":top")) {
    try {
      SetTopRow(static_cast<int>(std::clamp<long long>(StrToInt(*top), 0, 1 << 30)));
    } catch (const EConvertError&) {
      // A forged position moves nothing.
    }
  }
  if (const std::string* rows = ctx.Find(Name() + ":rows")) {
    try {
      FShownRows = static_cast<int>(std::clamp<long long>(StrToInt(*rows), 1, kMostRowsShown));
    } catch (const EConvertError&) {
      // A forged count changes nothing.
    }
  }
  const std::string* v = ctx.Find(Name());
  // Most posts bring the expanded items back as they were rendered.
  if (v != nullptr && *v != Shape().Expanded) ApplyExpanded(*v);
}

void TIWTreeView::Seek(const std::string& text, std::int64_t fromId) {
  const TShape& shape = Shape();
  const std::vector<int>& roots = shape.Roots;
  if (roots.empty()) return;
  std::size_t start = 0;
  if (const TIWTreeViewItem* from = FItems.FindById(fromId)) {
    while (from->Parent() != nullptr) from = from->Parent();
    auto at = std::find(roots.begin(), roots.end(), from->Index());
    if (at != roots.end()) start = static_cast<std::size_t>(at - roots.begin()) + 1;
  }
  for (std::size_t k = 0; k < roots.size(); ++k) {
    const std::size_t r = (start + k) % roots.size();
    const TIWTreeViewItem* root = FItems[roots[r]];
    if (root->KeyList().Count() == 0 || !StartsText(root->KeyList()[0], text)) continue;
    long long row = 0;
    for (std::size_t q = 0; q < r; ++q) row += shape.Rows[static_cast<std::size_t>(roots[q])];
    SetTopRow(static_cast<int>(std::min<long long>(row, 1 << 30)));
    FSeekFound = root->Id();
    return;
  }
}

void TIWTreeView::ApplyExpanded(const std::string& posted) {
  const std::string* v = &posted;
  TStringList ids;
  ids.Split(*v, ',');
  // A set: a forged post may name a great many ids, and each item is looked up.
  std::unordered_set<std::int64_t> open;
  for (const std::string& s : ids) {
    try {
      open.insert(StrToInt(s));
    } catch (const EConvertError&) {
      // A forged entry names no item.
    }
  }
  // Those no longer open, then those opened: a look-up per item posted, not
  // per item of the tree.
  for (TIWTreeViewItem* p : FItems)
    if (p->FExpanded && open.count(p->Id()) == 0) p->SetExpanded(false);
  for (std::int64_t id : open)
    if (TIWTreeViewItem* p = FItems.FindById(id)) p->SetExpanded(true);
}

bool TIWTreeView::HasEvent(std::string_view eventName) const {
  return eventName == "click" || eventName == "view" ||
         (FMultiSelect && (eventName == "toggle" || eventName == "extend"));
}

std::vector<std::int64_t> TIWTreeView::ShownRange(const TIWTreeViewItem& item) const {
  // The rows shown, in pre-order: the roots that pass the filter and the
  // children of expanded items.
  const TShape& shape = Shape();
  const TIWTreeViewItem* anchor = FItems.FindById(FAnchorId);
  std::vector<std::int64_t> range;
  bool inside = false;
  std::vector<int> stack(shape.Roots.rbegin(), shape.Roots.rend());
  while (!stack.empty()) {
    const TIWTreeViewItem* p = FItems[stack.back()];
    stack.pop_back();
    const bool end = p == anchor || p == &item;
    if (inside || end) range.push_back(p->Id());
    if (end && (inside || anchor == &item)) return range;
    if (end) inside = true;
    if (p->FExpanded)
      for (const int* c = shape.Children.data() + shape.ChildStart[static_cast<std::size_t>(p->FIndex) + 1];
           c-- != shape.Children.data() + shape.ChildStart[static_cast<std::size_t>(p->FIndex)];)
        stack.push_back(*c);
  }
  return {item.Id()};  // the anchor is not shown
}

bool TIWTreeView::DoEvent(std::string_view eventName, std::string_view param) {
  if (!HasEvent(eventName)) return false;
  // A view request (scroll, expansion, filter) only brings the rows; what it
  // posted was applied before.
  if (eventName == "view") return true;
  std::int64_t id = 0;
  try {
    id = StrToInt(param);
  } catch (const EConvertError&) {
    return true;  // a forged id clicks nothing
  }
  TIWTreeViewItem* item = FItems.FindById(id);
  if (item == nullptr) return true;
  if (FMultiSelect) {
    Touched();  // the rows that say they are selected
    if (eventName == "extend") {
      const std::vector<std::int64_t> range = ShownRange(*item);
      FSelection.clear();
      FSelection.insert(range.begin(), range.end());
      if (range.size() == 1) FAnchorId = id;
    } else {
      if (eventName == "click") FSelection.clear();
      if (eventName == "toggle" && FSelection.erase(id) != 0) {
        // Taken out; the current item is no longer one of the selection.
        if (FSelectedItemId == id) FSelectedItemId = -1;
      } else {
        FSelection.insert(id);
      }
      FAnchorId = id;
    }
  }
  if (FOnTreeItemClick) FOnTreeItemClick(this, item);
  return true;
}

}  // namespace quelm
