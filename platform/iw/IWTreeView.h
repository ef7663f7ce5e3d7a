// The tree view: one flat, ordered list of items, roots and children alike.
//
// Adding an item, root or child, appends it at the end of Items; its position
// there is its Index. Removing an item removes its descendants with it and
// shifts the later items down. SelectedItem (and the tree's own record of the
// selection, SelectedItemId) becomes none when its item is removed or the
// items are cleared.
//
// Items are kept compactly, for trees of a hundred thousand items: plain
// records in one chunked array owned by the tree (no component object per
// item), images and colours as indices into a small table of the tree's
// distinct values, and a caption or name that is the item's key (or the key
// as text) or the tree's name plus the item's position stored as that fact
// rather than as a copy.
//
// In the page the tree follows the WAI-ARIA tree pattern: one tab stop, items
// with their level, position and set size, arrow keys that move the focus and
// Enter or Space that click. Captions are markup through the allow-list
// (RenderCaptionMarkup): the highlight span and /files/ images take effect,
// anything else shows as text; each caption is set apart in its own
// direction (dir="auto"), so that what a name holds reorders nothing around
// it. A click on an item posts it and runs
// OnTreeItemClick with the item; the item is identified by its Id, unique
// among the tree's items (names repeat, positions shift). An item added after
// the items were cleared takes back, once its first key is set, the Id the
// cleared item of the same parent and key had, so that a rebuilt tree
// compares with what the page shows row by row. A small tree is sent whole; a large one sends the roots around what
// its box shows (the box keeps the height of all rows) and an item's children
// once it is expanded, and answers a scroll, an expansion or a filter with
// the rows that changed. With ShowFilter, a search box inside the tree's frame
// narrows the roots to those whose key (entry 0 of KeyList) or Detail (a
// user's full name, say) contains the typed text, ASCII letter case aside; a
// root found by its Detail alone shows it beside its caption. MarkedOnly
// narrows the roots to the marked ones as well. Items, indices and the
// selection are untouched by either.
//
// With MultiSelect several items can be selected at once: in the page a
// Ctrl-click or Space adds an item to the selection or takes it out, a
// Shift-click or Shift+arrow selects the rows shown from the anchor (the
// item clicked or toggled last) to the item, and a plain click or Enter
// selects the item alone. The tree keeps that set itself, and runs
// OnTreeItemClick with the item acted on once the set has changed
// (IsSelected then tells whether it is now selected). The tree is marked
// aria-multiselectable, every row with its aria-selected.
//
// Thread safety and lifetime: as every control (IWControls.h). Items are
// owned by the tree; a pointer to an item is valid until that item is
// removed or the items are cleared.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <quelm/platform/iw/IWControls.h>

namespace quelm {

class TIWTreeView;
class TIWTreeViewItem;
struct TIWTreeRow;
struct TIWTreeWindow;

using TIWTreeItemClickEvent = std::function<void(TObject* Sender, TIWTreeViewItem* ATreeViewItem)>;
template <>
struct THandlerSignature<void(TObject*, TIWTreeViewItem*)> {
  static constexpr std::string_view Text = "void(TObject* Sender, TIWTreeViewItem* ATreeViewItem)";
};

// The keys of one tree item, in order; entry 0 is what the item stands for.
// Holds its first entry in place, since nearly every item has exactly one.
// Lifetime: part of its item.
class TIWKeyList {
 public:
  int Count() const { return FCount; }
  int Add(const std::string& s);
  // REQUIRES (Delete, Strings, SetStrings): 0 <= index < Count(); Insert:
  // 0 <= index <= Count(); otherwise raises EListError.
  void Insert(int index, const std::string& s);
  void Delete(int index);
  void Clear();
  const std::string& Strings(int index) const;
  const std::string& operator[](int index) const { return Strings(index); }
  void SetStrings(int index, const std::string& s);
  int IndexOf(std::string_view s) const;  // exact comparison; -1 when absent
  std::string Join(std::string_view delimiter) const;
  friend bool operator==(const TIWKeyList& a, const TStringList& b);

 private:
  friend class TIWTreeViewItem;
  explicit TIWKeyList(TIWTreeViewItem& item) : FItem(item) {}
  void Changed();
  TIWTreeViewItem& FItem;
  std::string FFirst;
  std::vector<std::string> FRest;
  int FCount = 0;
};

class TIWTreeViewItem {
 public:
  TIWTreeViewItem(const TIWTreeViewItem&) = delete;
  TIWTreeViewItem& operator=(const TIWTreeViewItem&) = delete;

  TIWTreeView& TreeView() const { return *FTree; }
  // Unique among the tree's items; assigned when the item is added, and
  // replaced, when its first key is set, by the Id of the item of the same
  // parent and key that the last Clear removed (if there was one).
  std::int64_t Id() const { return FId; }
  // The item's position in the tree's Items.
  int Index() const { return FIndex; }
  TIWTreeViewItem* Parent() const { return FParent; }
  bool HasChildren() const { return FChildCount > 0; }
  int ChildCount() const { return FChildCount; }

  // Markup, rendered through the allow-list.
  std::string Caption() const;
  void SetCaption(std::string v);
  // The item's identifier as the program names it (e.g. tree name + index);
  // rendered as a data attribute, never relied upon to be unique.
  std::string Name() const;
  void SetName(std::string v);
  // Colour of the caption text; "" = the tree's default.
  const std::string& FontColor() const;
  void SetFontColor(const std::string& v);
  // The image beside the caption, and the two images an item with children
  // shows when expanded and collapsed (each falls back to ImageFile when
  // empty). URLs on this server only; others are not rendered.
  const std::string& ImageFile() const;
  void SetImageFile(const std::string& v);
  const std::string& ExpandedImageFile() const;
  void SetExpandedImageFile(const std::string& v);
  const std::string& CollapsedImageFile() const;
  void SetCollapsedImageFile(const std::string& v);
  // Whether the item's children are shown. The browser toggles it and posts
  // the state back, so a new page keeps it; a rebuild (the items cleared and
  // added again) keeps it for roots of the same key.
  bool Expanded() const { return FExpanded; }
  void SetExpanded(bool v);
  // The item's keys (entry 0 is what it stands for); lives with the item.
  TIWKeyList& KeyList() { return FKeyList; }
  const TIWKeyList& KeyList() const { return FKeyList; }
  // An integer for the program's own use (the designer's policy kind);
  // -1 until set.
  int Data() const { return FData; }
  void SetData(int v) { FData = v; }
  // Another name the item is known by (a user's full name, a group's
  // description), "" for none: the filter finds a root by it as well.
  const std::string& Detail() const;
  void SetDetail(const std::string& v);
  // A short text shown after the caption and read out with it, as part of
  // the item's name ("(disabled)"), "" for none. Plain text.
  const std::string& Note() const;
  void SetNote(const std::string& v);
  // Shown in grey: the item stands for something switched off.
  bool Dimmed() const { return FDimmed; }
  void SetDimmed(bool v);
  // Marked out (bold, with a bar beside it); see the tree's MarkedOnly.
  bool Marked() const { return FMarked; }
  void SetMarked(bool v);

 private:
  friend class TIWTreeViewItems;
  friend class TIWTreeView;
  friend class TIWKeyList;
  enum class TCaptionKind : std::uint8_t { Stored, Key, KeyAsText };
  class TKey {
    friend class TIWTreeViewItems;
    TKey() = default;
  };

 public:
  // Items are made by their tree only (TIWTreeViewItems::Add).
  TIWTreeViewItem(TKey, TIWTreeView& tree, std::int64_t id, TIWTreeViewItem* parent);

 private:
  void KeysChanging();
  void KeysChanged();
  void ForgetStored();

  TIWTreeView* FTree;
  TIWTreeViewItem* FParent;
  std::int64_t FId;
  TIWKeyList FKeyList;
  int FIndex = 0;
  int FChildCount = 0;
  int FData = -1;
  int FNameNumber = -1;  // >= 0: the name is the prefix FNamePrefix + this number
  std::uint32_t FDetail = 0;  // index into the tree's details; 0 = none
  std::uint16_t FImage = 0, FExpandedImage = 0, FCollapsedImage = 0, FFontColor = 0, FNamePrefix = 0, FNote = 0;
  TCaptionKind FCaption = TCaptionKind::Key;
  bool FExpanded = false;
  bool FDimmed = false;
  bool FMarked = false;
  bool FHasStoredCaption = false;
  bool FHasStoredName = false;
  bool FIdSettled = false;  // its first key was set: the Id stays
};

// The flat list of a tree's items.
class TIWTreeViewItems {
 public:
  explicit TIWTreeViewItems(TIWTreeView& tree);
  ~TIWTreeViewItems();
  TIWTreeViewItems(const TIWTreeViewItems&) = delete;
  TIWTreeViewItems& operator=(const TIWTreeViewItems&) = delete;

  int Count() const { return static_cast<int>(FItems.size()); }
  // REQUIRES: 0 <= index < Count(); otherwise raises EListError.
  TIWTreeViewItem* Item(int index) const;
  TIWTreeViewItem* operator[](int index) const { return Item(index); }
  // Appends a new item, a root when `parent` is null.
  // REQUIRES: `parent` is null or an item of this tree; otherwise raises
  // Exception.
  TIWTreeViewItem* Add(TIWTreeViewItem* parent = nullptr);
  // Removes the item at `index` (REQUIRES: in range, else EListError) or the
  // given item (REQUIRES: of this tree), with all its descendants.
  void Delete(int index);
  void Remove(TIWTreeViewItem* item);
  void Clear();
  // The item of that Id, or null.
  TIWTreeViewItem* FindById(std::int64_t id) const;
  std::vector<TIWTreeViewItem*>::const_iterator begin() const { return FItems.begin(); }
  std::vector<TIWTreeViewItem*>::const_iterator end() const { return FItems.end(); }

 private:
  friend class TIWTreeViewItem;
  friend class TIWTreeView;
  void Renumber(int from);
  // The Ids of the items a Clear removed, in their order, by the hash of
  // parent Id and key, each given back once; kept until the tree is next
  // rendered.
  struct TFormerId {
    std::uint64_t Hash = 0;
    std::int64_t Id = 0;  // -1: given back already
  };
  void ClearItems(bool remember);
  void RememberIds();
  std::int64_t TakeFormerId(std::uint64_t hash);
  void ForgetFormerIds() const;
  static std::uint64_t IdKey(const TIWTreeViewItem& item);
  void Settle(TIWTreeViewItem& item);
  TIWTreeView& FTree;
  // The items, in chunks of many: stable addresses at one allocation per
  // chunk rather than per few items. Removed items stay until Clear.
  class TStore {
   public:
    TStore() = default;
    TStore(const TStore&) = delete;
    TStore& operator=(const TStore&) = delete;
    ~TStore() { Clear(); }
    TIWTreeViewItem& Add(TIWTreeView& tree, std::int64_t id, TIWTreeViewItem* parent);
    void Clear();

   private:
    static constexpr std::size_t kChunk = 1024;
    struct alignas(TIWTreeViewItem) TSlot {
      unsigned char Bytes[sizeof(TIWTreeViewItem)];
    };
    std::vector<std::unique_ptr<TSlot[]>> FChunks;
    std::size_t FCount = 0;
  };
  TStore FStore;
  std::vector<TIWTreeViewItem*> FItems;
  std::int64_t FNextId = 1;
  mutable std::vector<TFormerId> FFormer;
  // Where the next item added is likely to be among FFormer; and, made at the
  // first item that is not there, positions + 1 in FFormer by hash (open
  // addressing, a power of two in size).
  std::size_t FFormerNext = 0;
  mutable std::vector<std::uint32_t> FFormerIndex;
  // Whether Ids grow with Items order (FindById halves Items then); else
  // FindById uses FById, the Ids sorted, made again after a change.
  bool FInOrder = true;
  std::uint64_t FIdsChanged = 0;
  mutable std::uint64_t FByIdMade = ~std::uint64_t{0};
  mutable std::vector<std::pair<std::int64_t, int>> FById;
};

class TIWTreeView : public TIWControl {
 public:
  explicit TIWTreeView(TComponent* AOwner);
  ~TIWTreeView() override;
  static const TClassInfo& StaticClassInfo();
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }

  TIWTreeViewItems& Items() { return FItems; }
  const TIWTreeViewItems& Items() const { return FItems; }
  // The identifier the tree is rendered under in the page (its Name), from
  // which programs form item names.
  const std::string& HTMLName() const { return Name(); }

  // REQUIRES (SetSelectedItem): null or an item of this tree.
  TIWTreeViewItem* SelectedItem() const { return FSelectedItem; }
  void SetSelectedItem(TIWTreeViewItem* item);
  // The tree's own record of the selection: an item Id, -1 for none. The
  // selected item is marked in the page (class "iw-selected", aria-selected).
  // In a MultiSelect tree it is the current item of the selection: setting
  // it adds that item to the selection, and -1 clears the selection.
  std::int64_t SelectedItemId() const { return FSelectedItemId; }
  void SetSelectedItemId(std::int64_t id);

  // Several items selected at once (see above); off by default.
  bool MultiSelect() const { return FMultiSelect; }
  void SetMultiSelect(bool v);
  // Whether the item is selected: in the selection of a MultiSelect tree,
  // else the item of SelectedItemId.
  bool IsSelected(const TIWTreeViewItem& item) const;
  // The items selected, in Items order, and how many there are.
  std::vector<TIWTreeViewItem*> SelectedItems() const;
  int SelectionCount() const;
  // MultiSelect: adds the item to the selection or takes it out.
  // REQUIRES: an item of this tree.
  void SetItemSelected(TIWTreeViewItem& item, bool selected);

  // Image size in pixels (both sides) for item images.
  int ItemImageSize() const { return FItemImageSize; }
  void SetItemImageSize(int v) { FItemImageSize = v; }
  // The search box inside the tree's frame; off by default.
  bool ShowFilter() const { return FShowFilter; }
  void SetShowFilter(bool v) { FShowFilter = v; }
  // The text the roots are narrowed by ("" = all), as typed in the box.
  const std::string& FilterText() const { return FFilterText; }
  void SetFilterText(std::string v) { FFilterText = std::move(v); }
  // Only marked roots are shown (Marked); off by default.
  bool MarkedOnly() const { return FMarkedOnly; }
  void SetMarkedOnly(bool v);
  // The tree's name for assistive technology (and its filter box's); "" =
  // the control's name.
  const std::string& Title() const { return FTitle; }
  void SetTitle(std::string v) { FTitle = std::move(v); }
  // The first row the tree's box shows, as the browser last reported it;
  // a new page of the form opens the box there.
  int TopRow() const { return FTopRow; }
  void SetTopRow(int v) { FTopRow = v < 0 ? 0 : v; }
  // How many rows the tree's box shows, as the browser last reported it (the
  // box grows with the window when the tree is anchored); a large tree sends
  // at least that many rows below TopRow. 0 until reported.
  int ShownRows() const { return FShownRows; }
  // The most a report is taken for: a forged count cannot make the tree send
  // more.
  static constexpr int kMostRowsShown = 400;
  // Whether an item passes the filter and MarkedOnly (roots only are
  // narrowed).
  bool PassesFilter(const TIWTreeViewItem& item) const;
  // Whether a root passes the filter by its Detail and not by its key: the
  // row then shows its Detail beside its caption.
  bool FoundByDetail(const TIWTreeViewItem& item) const;

  const TIWTreeItemClickEvent& OnTreeItemClick() const { return FOnTreeItemClick; }
  void SetOnTreeItemClick(TIWTreeItemClickEvent v) { FOnTreeItemClick = std::move(v); }

  void Render(TIWRenderContext& ctx) const override;
  // Takes what the browser shows of the tree: expanded items, the first row
  // its box shows and how many it shows, and the filter's text; and a type-ahead the browser could
  // not answer from the rows it holds (the next root after a given item
  // whose key starts with the typed text, letter case aside), which moves the
  // box to that root.
  void ApplySubmit(TIWSubmitContext& ctx) override;
  // A large tree shown disabled still loads the rows its box is scrolled to
  // and the children of items expanded: it takes those, nothing else.
  void ApplyView(TIWSubmitContext& ctx) override;
  // "click" (param: an item Id) runs OnTreeItemClick, and so, in a
  // MultiSelect tree, do "toggle" and "extend" (the item added or taken out,
  // the rows from the anchor to the item); "view" (a scroll, an expansion, a
  // filter typed) runs nothing: the answer brings the rows.
  bool DoEvent(std::string_view eventName, std::string_view param) override;
  bool HasEvent(std::string_view eventName) const override;

 private:
  friend class TIWTreeViewItems;
  friend class TIWTreeViewItem;
  // What the browser holds of the rows, per item sent: the hash of its own
  // row, of the same without its position, set size and name, and of all
  // rows sent below it.
  struct THeld {
    std::uint64_t Own = 0, Body = 0, Kids = 0;
  };
  void ItemsRemoved(const std::vector<TIWTreeViewItem*>& removed);
  // The rows shown from the anchor to `item`, both included, in the order
  // shown; `item` alone when the anchor is not shown.
  std::vector<std::int64_t> ShownRange(const TIWTreeViewItem& item) const;
  void ApplyExpanded(const std::string& posted);
  void Seek(const std::string& text, std::int64_t fromId);
  std::uint16_t Intern(std::deque<std::string>& table, const std::string& value);
  TIWTreeViewItems FItems;
  TIWTreeViewItem* FSelectedItem = nullptr;
  std::int64_t FSelectedItemId = -1;
  int FItemImageSize = 16;
  bool FShowFilter = false;
  bool FMarkedOnly = false;
  bool FMultiSelect = false;
  // MultiSelect: the selected items' Ids, and the item clicked or toggled
  // last, from which Shift selects.
  std::unordered_set<std::int64_t> FSelection;
  std::int64_t FAnchorId = -1;
  std::string FFilterText;
  std::string FTitle;
  int FTopRow = 0;
  int FShownRows = 0;
  // The root a type-ahead past the rows sent found, to be focused once sent.
  mutable std::int64_t FSeekFound = -1;
  // Distinct image URLs, colours and notes (entry 0 is ""), and name
  // prefixes; the items' details (entry 0 is ""), kept until Clear.
  std::deque<std::string> FImages{std::string()}, FColors{std::string()}, FNamePrefixes{std::string()},
      FNotes{std::string()};
  std::vector<std::string> FDetails{std::string()};
  std::unordered_map<const TIWTreeViewItem*, std::string> FStoredCaptions, FStoredNames;
  // Keys of the roots that were expanded when the items were last cleared.
  std::unordered_set<std::string> FReexpand;
  // The tree's shape as last rendered (children of each item, the roots and
  // those that pass the filter, rows per item, the expanded items), so that
  // a render costs what the window shows. A leaf added or removed and an
  // item expanded or collapsed are patched into it, at the cost of moving the
  // entries after them; a new filter narrows the roots again, and only that;
  // any other change of the items (a parent removed, a root's key while the
  // filter narrows) has it made again.
  struct TShape {
    std::uint64_t Version = ~std::uint64_t{0};
    std::string Filter;
    std::vector<int> ChildStart, Children, AllRoots, Roots, Rows;
    long long TotalRows = 0;
    std::string Expanded;
    bool ExpandedStale = false;  // Expanded is to be listed again
  };
  void Changed() { ++FVersion; }
  bool Filtering() const { return FShowFilter && !FFilterText.empty(); }
  // Whether FShape stands for the items as they are.
  bool ShapeCurrent() const;
  // The patches, each made right after its change to a current shape.
  void ShapeLeafAdded(const TIWTreeViewItem& item) const;
  void ShapeLeafRemoved(int index, const TIWTreeViewItem* parent) const;
  void ShapeExpansionChanged(const TIWTreeViewItem& item) const;
  // Adds `delta` to the rows of `item` and of its ancestors that show it.
  void AddRowsAbove(const TIWTreeViewItem* item, int delta) const;
  std::string ExpandedList() const;
  // An item's caption, name, colour, image, note or look changed, or the
  // selection of a MultiSelect tree: its rows' markup.
  void Touched() { ++FLook; }
  const TShape& Shape() const;
  // The steps of Render: the rows the window sends, each row's markup, the
  // colour rules of rows, what the browser's copy of the rows is compared
  // by, and the rows written whole or as a patch.
  std::vector<TIWTreeRow> SentRows(const TShape& shape, const TIWTreeWindow& window, bool whole) const;
  void WriteRowMarkup(TIWTreeRow& row, const std::string& id, bool live) const;
  // The texts after a row's caption: its Detail when the filter found it by
  // that, and its Note.
  void WriteRowNotes(const TIWTreeViewItem& item, std::string& h) const;
  std::string ColourRules(const std::string& id, const std::vector<TIWTreeRow>& rows,
                          const std::vector<std::size_t>* only) const;
  std::uint64_t WindowHash(const std::vector<TIWTreeRow>& rows, const TIWTreeWindow& window) const;
  void WriteRows(TIWRenderContext& ctx, const std::string& id, const std::vector<TIWTreeRow>& rows,
                 const TIWTreeWindow& window, bool whole, bool live) const;
  void WritePatch(TIWRenderContext& ctx, const std::string& id, std::vector<TIWTreeRow>& rows,
                  const TIWTreeWindow& window) const;
  std::uint64_t FVersion = 0;
  std::uint64_t FLook = 0;
  // What the last render was made of: the tree's element id, its shape and
  // its items' markup, the selection, the window and how it was shown.
  struct TRenderKey {
    std::string Id;
    std::uint64_t Version = ~std::uint64_t{0}, Look = 0;
    std::int64_t Selected = -1;
    int Top = 0, ShownRows = 0;
    std::string Filter;
    bool Live = false, Whole = false, Showing = false, ShowFilter = false;
    int ImageSize = 0;
    bool operator==(const TRenderKey&) const = default;
  };
  mutable TRenderKey FRendered;
  mutable TShape FShape;
  mutable std::unordered_map<std::int64_t, THeld> FHeld;
  mutable std::uint64_t FHeldWindow = 0;  // the rows' order, counts and expanded items
  TIWTreeItemClickEvent FOnTreeItemClick;
  std::string FOnTreeItemClickName;
};

}  // namespace quelm
