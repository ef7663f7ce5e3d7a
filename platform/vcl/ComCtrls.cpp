#include <quelm/platform/vcl/ComCtrls.h>

#include <algorithm>

namespace quelm {

// ---------------------------------------------------------------------------
// TTreeNode

TTreeNode::TTreeNode(TTreeNodes& owner, TTreeNode* parent, std::string text)
    : FOwner(owner), FParent(parent), FText(std::move(text)) {}

TTreeNode* TTreeNode::Item(int index) const {
  if (index < 0 || index >= Count()) throw EListError("Tree node index out of bounds (" + std::to_string(index) + ")");
  return FChildren[static_cast<std::size_t>(index)];
}

TTreeNode* TTreeNode::GetNextSibling() const {
  const auto& s = FOwner.SiblingsOf(FParent);
  auto it = std::find(s.begin(), s.end(), this);
  return (it == s.end() || it + 1 == s.end()) ? nullptr : *(it + 1);
}

TTreeNode* TTreeNode::GetPrevSibling() const {
  const auto& s = FOwner.SiblingsOf(FParent);
  auto it = std::find(s.begin(), s.end(), this);
  return (it == s.end() || it == s.begin()) ? nullptr : *(it - 1);
}

int TTreeNode::Index() const {
  const auto& s = FOwner.SiblingsOf(FParent);
  return static_cast<int>(std::find(s.begin(), s.end(), this) - s.begin());
}

int TTreeNode::Level() const {
  int level = 0;
  for (TTreeNode* p = FParent; p != nullptr; p = p->FParent) ++level;
  return level;
}

void TTreeNode::Expand(bool recursive) {
  FExpanded = true;
  if (recursive)
    for (TTreeNode* c : FChildren) c->Expand(true);
}

void TTreeNode::Collapse(bool recursive) {
  FExpanded = false;
  if (recursive)
    for (TTreeNode* c : FChildren) c->Collapse(true);
}

bool TTreeNode::Selected() const { return FOwner.FTree.Selected() == this; }

void TTreeNode::Select() { FOwner.FTree.SetSelected(this); }

void TTreeNode::Delete() {
  FOwner.Unlink(this);
  FOwner.Forget(this);
}

void TTreeNode::MoveTo(TTreeNode* parent) {
  for (TTreeNode* p = parent; p != nullptr; p = p->FParent)
    if (p == this) throw Exception("A tree node cannot be moved below itself");
  if (parent != nullptr && &parent->FOwner != &FOwner) throw Exception("A tree node cannot move to another tree");
  FOwner.Unlink(this);
  FParent = parent;
  FOwner.SiblingsOf(parent).push_back(this);
}

// ---------------------------------------------------------------------------
// TTreeNodes

TTreeNodes::~TTreeNodes() = default;

std::vector<TTreeNode*>& TTreeNodes::SiblingsOf(TTreeNode* parent) {
  return parent == nullptr ? FTop : parent->FChildren;
}

TTreeNode* TTreeNodes::Add(std::string text) { return AddChild(nullptr, std::move(text)); }

TTreeNode* TTreeNodes::AddChild(TTreeNode* parent, std::string text) {
  if (parent != nullptr && &parent->FOwner != this) throw Exception("The parent node belongs to another tree");
  FAll.push_back(std::unique_ptr<TTreeNode>(new TTreeNode(*this, parent, std::move(text))));
  TTreeNode* node = FAll.back().get();
  SiblingsOf(parent).push_back(node);
  return node;
}

void TTreeNodes::Clear() {
  FTree.FSelected = nullptr;
  FTop.clear();
  FAll.clear();
}

TTreeNode* TTreeNodes::Item(int index) const {
  if (index < 0 || index >= Count()) throw EListError("Tree node index out of bounds (" + std::to_string(index) + ")");
  return FAll[static_cast<std::size_t>(index)].get();
}

void TTreeNodes::Unlink(TTreeNode* node) {
  auto& s = SiblingsOf(node->FParent);
  s.erase(std::remove(s.begin(), s.end(), node), s.end());
}

void TTreeNodes::Forget(TTreeNode* node) {
  std::vector<TTreeNode*> doomed{node};
  for (std::size_t i = 0; i < doomed.size(); ++i)
    for (TTreeNode* c : doomed[i]->FChildren) doomed.push_back(c);
  for (TTreeNode* d : doomed)
    if (FTree.FSelected == d) FTree.FSelected = nullptr;
  std::erase_if(FAll, [&](const std::unique_ptr<TTreeNode>& n) {
    return std::find(doomed.begin(), doomed.end(), n.get()) != doomed.end();
  });
}

// ---------------------------------------------------------------------------
// TTreeView

const TClassInfo& TTreeView::StaticClassInfo() {
  static const TClassInfo info =
      TClassBuilder<TTreeView>("TTreeView", &TControl::StaticClassInfo())
          .Event("OnChange", &TTreeView::FOnChange, &TTreeView::FOnChangeName)
          .Creatable()
          .Build();
  return info;
}

TTreeView::TTreeView(TComponent* AOwner) : TControl(AOwner), FItems(std::make_unique<TTreeNodes>(*this)) {}

TTreeView::~TTreeView() = default;

void TTreeView::SetSelected(TTreeNode* node) {
  if (node != nullptr && &node->Owner() != FItems.get()) throw Exception("The node belongs to another tree");
  if (node == FSelected) return;
  FSelected = node;
  if (FOnChange) FOnChange(this);
}

void TTreeView::FullExpand() {
  for (TTreeNode* n : FItems->FTop) n->Expand(true);
}

void TTreeView::FullCollapse() {
  for (TTreeNode* n : FItems->FTop) n->Collapse(true);
}

void TTreeView::AlphaSort(bool recursive) {
  auto byText = [](const TTreeNode* a, const TTreeNode* b) {
    const std::string la = LowerCase(a->Text()), lb = LowerCase(b->Text());
    return la != lb ? la < lb : a->Text() < b->Text();
  };
  std::stable_sort(FItems->FTop.begin(), FItems->FTop.end(), byText);
  if (!recursive) return;
  for (const auto& n : FItems->FAll) std::stable_sort(n->FChildren.begin(), n->FChildren.end(), byText);
}

std::vector<TTreeNode*> TTreeView::VisibleNodes() const {
  std::vector<TTreeNode*> out;
  auto walk = [&](auto& self, const std::vector<TTreeNode*>& level) -> void {
    for (TTreeNode* n : level) {
      out.push_back(n);
      if (n->Expanded()) self(self, n->FChildren);
    }
  };
  walk(walk, FItems->FTop);
  return out;
}

}  // namespace quelm
