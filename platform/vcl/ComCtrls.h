// The desktop tree view: nodes with text, an image index for the normal and
// the selected state, children, expansion and one selected node.
//
// Invariants: a node's children are in order and each knows its parent;
// deleting a node deletes its descendants (and clears the selection when it
// was among them); the flat list of all nodes (TTreeNodes::Item) is in order
// of insertion, while the sibling order (GetFirstChild, GetNextSibling) is
// what sorting and moving change.
//
// Thread safety: none; see Controls.h. Lifetime: the nodes are owned by the
// tree's TTreeNodes, which is owned by the tree; node pointers stay valid
// until the node is deleted or the tree cleared.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <quelm/platform/vcl/Controls.h>

namespace quelm {

class TTreeNodes;
class TTreeView;

class TTreeNode {
 public:
  TTreeNode(const TTreeNode&) = delete;
  TTreeNode& operator=(const TTreeNode&) = delete;

  const std::string& Text() const { return FText; }
  void SetText(std::string v) { FText = std::move(v); }
  // -1 = no image.
  int ImageIndex() const { return FImageIndex; }
  void SetImageIndex(int v) { FImageIndex = v; }
  int SelectedIndex() const { return FSelectedIndex; }
  void SetSelectedIndex(int v) { FSelectedIndex = v; }

  TTreeNode* Parent() const { return FParent; }
  int Count() const { return static_cast<int>(FChildren.size()); }
  bool HasChildren() const { return !FChildren.empty(); }
  TTreeNode* Item(int index) const;  // REQUIRES: 0 <= index < Count()
  TTreeNode* GetFirstChild() const { return FChildren.empty() ? nullptr : FChildren.front(); }
  TTreeNode* GetNextSibling() const;
  TTreeNode* GetPrevSibling() const;
  // Position among its siblings; depth from the top level (0).
  int Index() const;
  int Level() const;

  bool Expanded() const { return FExpanded; }
  // Expands the node, and with `recursive` its descendants too.
  void Expand(bool recursive);
  void Collapse(bool recursive);

  bool Selected() const;
  void Select();
  // Removes the node and its descendants from the tree and frees them.
  void Delete();
  // Makes the node the last child of `parent` (null: the last top-level
  // node). REQUIRES: `parent` is not the node or one of its descendants;
  // otherwise raises Exception.
  void MoveTo(TTreeNode* parent);
  TTreeNodes& Owner() const { return FOwner; }

 private:
  TTreeNode(TTreeNodes& owner, TTreeNode* parent, std::string text);
  friend class TTreeNodes;
  friend class TTreeView;
  TTreeNodes& FOwner;
  TTreeNode* FParent;
  std::string FText;
  int FImageIndex = -1;
  int FSelectedIndex = -1;
  bool FExpanded = false;
  std::vector<TTreeNode*> FChildren;  // not owned: the TTreeNodes owns every node
};

// All nodes of one tree.
class TTreeNodes {
 public:
  explicit TTreeNodes(TTreeView& tree) : FTree(tree) {}
  ~TTreeNodes();
  TTreeNodes(const TTreeNodes&) = delete;
  TTreeNodes& operator=(const TTreeNodes&) = delete;

  // A new last top-level node.
  TTreeNode* Add(std::string text);
  // A new last child of `parent` (null: a new last top-level node).
  TTreeNode* AddChild(TTreeNode* parent, std::string text);
  void Clear();
  // Every node, in order of insertion.
  int Count() const { return static_cast<int>(FAll.size()); }
  TTreeNode* Item(int index) const;  // REQUIRES: 0 <= index < Count()
  // The first top-level node in sibling order, or null.
  TTreeNode* GetFirstNode() const { return FTop.empty() ? nullptr : FTop.front(); }
  const std::vector<TTreeNode*>& TopLevel() const { return FTop; }
  TTreeView& Tree() const { return FTree; }

 private:
  friend class TTreeNode;
  friend class TTreeView;
  std::vector<TTreeNode*>& SiblingsOf(TTreeNode* parent);
  void Unlink(TTreeNode* node);
  void Forget(TTreeNode* node);  // drops node and descendants from FAll and frees them

  TTreeView& FTree;
  std::vector<std::unique_ptr<TTreeNode>> FAll;  // insertion order; owns every node
  std::vector<TTreeNode*> FTop;
};

class TTreeView : public TControl {
 public:
  explicit TTreeView(TComponent* AOwner);
  ~TTreeView() override;
  static const TClassInfo& StaticClassInfo();
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }

  TTreeNodes& Items() { return *FItems; }
  const TTreeNodes& Items() const { return *FItems; }
  // The selected node, or null.
  TTreeNode* Selected() const { return FSelected; }
  // Raises OnChange when the selection changes (deleting the selected node
  // or clearing the tree clears the selection without it). REQUIRES: node is
  // null or of this tree.
  void SetSelected(TTreeNode* node);
  const TNotifyEvent& OnChange() const { return FOnChange; }
  void SetOnChange(TNotifyEvent v) { FOnChange = std::move(v); }
  void FullExpand();
  void FullCollapse();
  // Sorts siblings by text, at the top level and, with `recursive`, under
  // every node: without regard to the case of A-Z first, then by bytes, so
  // texts that differ only in case keep a fixed order too.
  void AlphaSort(bool recursive = true);
  // The nodes a reader sees: top-level nodes, and the children of expanded
  // nodes, depth first in sibling order.
  std::vector<TTreeNode*> VisibleNodes() const;
  bool CanFocus() const override { return Visible() && Enabled(); }

 private:
  friend class TTreeNodes;
  std::unique_ptr<TTreeNodes> FItems;
  TTreeNode* FSelected = nullptr;
  TNotifyEvent FOnChange;
  std::string FOnChangeName;
};

}  // namespace quelm
