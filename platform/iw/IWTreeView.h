// The tree view: one flat, ordered list of items, roots and children alike.
//
// Adding an item, root or child, appends it at the end of Items; its position
// there is its Index. Removing an item removes its descendants with it and
// shifts the later items down. SelectedItem (and the tree's own record of the
// selection, SelectedItemId) becomes none when its item is removed or the
// items are cleared.
//
// In the page, items are nested lists under their parents; expanding and
// collapsing happen in the browser. Captions are markup through the
// allow-list (RenderCaptionMarkup): the highlight span and /files/ images
// take effect, anything else shows as text. A click on an item posts the page
// and runs OnTreeItemClick with the item; the item is identified by its Id,
// a serial number unique within the tree for its whole life (names repeat,
// positions shift).
//
// Thread safety and lifetime: as every control (IWControls.h). Items are
// owned by the tree's Items list; a pointer to an item is valid until that
// item is removed or the items are cleared.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <quelm/platform/iw/IWControls.h>

namespace quelm {

class TIWTreeView;
class TIWTreeViewItem;

using TIWTreeItemClickEvent = std::function<void(TObject* Sender, TIWTreeViewItem* ATreeViewItem)>;

class TIWTreeViewItem : public TPersistent {
 public:
  static const TClassInfo& StaticClassInfo();
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }

  TIWTreeView& TreeView() const { return FTree; }
  // Unique within the tree, never reused; assigned when the item is added.
  std::int64_t Id() const { return FId; }
  // The item's position in the tree's Items.
  int Index() const { return FIndex; }
  TIWTreeViewItem* Parent() const { return FParent; }
  bool HasChildren() const;

  // Markup, rendered through the allow-list.
  const std::string& Caption() const { return FCaption; }
  void SetCaption(std::string v) { FCaption = std::move(v); }
  // The item's identifier as the program names it (e.g. tree name + index);
  // rendered as a data attribute, never relied upon to be unique.
  const std::string& Name() const { return FName; }
  void SetName(std::string v) { FName = std::move(v); }
  // Colour of the caption text; "" = the tree's default.
  const std::string& FontColor() const { return FFontColor; }
  void SetFontColor(std::string v) { FFontColor = std::move(v); }
  // The image beside the caption, and the two images an item with children
  // shows when expanded and collapsed (each falls back to ImageFile when
  // empty). URLs on this server only; others are not rendered.
  const std::string& ImageFile() const { return FImageFile; }
  void SetImageFile(std::string v) { FImageFile = std::move(v); }
  const std::string& ExpandedImageFile() const { return FExpandedImageFile; }
  void SetExpandedImageFile(std::string v) { FExpandedImageFile = std::move(v); }
  const std::string& CollapsedImageFile() const { return FCollapsedImageFile; }
  void SetCollapsedImageFile(std::string v) { FCollapsedImageFile = std::move(v); }
  // Whether the item's children are shown. The browser toggles it, and the
  // state is posted back with the next submit so a new page keeps it.
  bool Expanded() const { return FExpanded; }
  void SetExpanded(bool v) { FExpanded = v; }
  // The item's keys (entry 0 is what it stands for); lives with the item.
  TStringList& KeyList() { return FKeyList; }
  const TStringList& KeyList() const { return FKeyList; }
  // An integer for the program's own use (the designer's policy kind);
  // -1 until set.
  int Data() const { return FData; }
  void SetData(int v) { FData = v; }

 private:
  friend class TIWTreeViewItems;
  TIWTreeViewItem(TIWTreeView& tree, std::int64_t id, TIWTreeViewItem* parent);
  TIWTreeView& FTree;
  std::int64_t FId;
  int FIndex = 0;
  TIWTreeViewItem* FParent;
  std::string FCaption, FName, FFontColor, FImageFile, FExpandedImageFile, FCollapsedImageFile;
  bool FExpanded = false;
  TStringList FKeyList;
  int FData = -1;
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
  std::vector<std::unique_ptr<TIWTreeViewItem>>::const_iterator begin() const { return FItems.begin(); }
  std::vector<std::unique_ptr<TIWTreeViewItem>>::const_iterator end() const { return FItems.end(); }

 private:
  void Renumber(int from);
  TIWTreeView& FTree;
  std::vector<std::unique_ptr<TIWTreeViewItem>> FItems;
  std::int64_t FNextId = 1;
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
  // selected item is marked in the page (class "selected").
  std::int64_t SelectedItemId() const { return FSelectedItemId; }
  void SetSelectedItemId(std::int64_t id) { FSelectedItemId = id; }

  // Image size in pixels (both sides) for item images.
  int ItemImageSize() const { return FItemImageSize; }
  void SetItemImageSize(int v) { FItemImageSize = v; }

  const TIWTreeItemClickEvent& OnTreeItemClick() const { return FOnTreeItemClick; }
  void SetOnTreeItemClick(TIWTreeItemClickEvent v) { FOnTreeItemClick = std::move(v); }

  void Render(TIWRenderContext& ctx) const override;
  void ApplySubmit(TIWSubmitContext& ctx) override;
  bool DoEvent(std::string_view eventName, std::string_view param) override;
  bool HasEvent(std::string_view eventName) const override;

 private:
  friend class TIWTreeViewItems;
  void ItemsRemoved(const std::vector<TIWTreeViewItem*>& removed);
  TIWTreeViewItems FItems;
  TIWTreeViewItem* FSelectedItem = nullptr;
  std::int64_t FSelectedItemId = -1;
  int FItemImageSize = 16;
  TIWTreeItemClickEvent FOnTreeItemClick;
  std::string FOnTreeItemClickName;
};

}  // namespace quelm
