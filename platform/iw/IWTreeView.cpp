#include <quelm/platform/iw/IWTreeView.h>

#include <algorithm>
#include <unordered_set>

#include <quelm/platform/iw/IWHtml.h>
#include "platform/iw/IWRender.h"

namespace quelm {

// ---------------------------------------------------------------------------
// TIWTreeViewItem

const TClassInfo& TIWTreeViewItem::StaticClassInfo() {
  static const TClassInfo info =
      TClassBuilder<TIWTreeViewItem>("TIWTreeViewItem", &TPersistent::StaticClassInfo()).Build();
  return info;
}

TIWTreeViewItem::TIWTreeViewItem(TIWTreeView& tree, std::int64_t id, TIWTreeViewItem* parent)
    : FTree(tree), FId(id), FParent(parent) {}

bool TIWTreeViewItem::HasChildren() const {
  for (const auto& item : FTree.Items())
    if (item->FParent == this) return true;
  return false;
}

// ---------------------------------------------------------------------------
// TIWTreeViewItems

TIWTreeViewItems::TIWTreeViewItems(TIWTreeView& tree) : FTree(tree) {}
TIWTreeViewItems::~TIWTreeViewItems() = default;

TIWTreeViewItem* TIWTreeViewItems::Item(int index) const {
  if (index < 0 || index >= Count())
    throw EListError("Tree item index out of bounds (" + std::to_string(index) + ")");
  return FItems[static_cast<std::size_t>(index)].get();
}

TIWTreeViewItem* TIWTreeViewItems::Add(TIWTreeViewItem* parent) {
  if (parent != nullptr && &parent->FTree != &FTree) throw Exception("The parent item belongs to another tree");
  std::unique_ptr<TIWTreeViewItem> item(new TIWTreeViewItem(FTree, FNextId++, parent));
  item->FIndex = Count();
  FItems.push_back(std::move(item));
  return FItems.back().get();
}

void TIWTreeViewItems::Delete(int index) { Remove(Item(index)); }

void TIWTreeViewItems::Remove(TIWTreeViewItem* item) {
  if (item == nullptr || &item->FTree != &FTree || item->FIndex >= Count() ||
      FItems[static_cast<std::size_t>(item->FIndex)].get() != item)
    throw Exception("The item does not belong to this tree");
  // The item and its descendants: children always come after their parent in
  // the flat list, so one forward pass finds every generation.
  std::vector<TIWTreeViewItem*> removed{item};
  std::unordered_set<const TIWTreeViewItem*> gone{item};
  for (int i = item->FIndex + 1; i < Count(); ++i) {
    TIWTreeViewItem* candidate = FItems[static_cast<std::size_t>(i)].get();
    if (gone.count(candidate->FParent) != 0) {
      removed.push_back(candidate);
      gone.insert(candidate);
    }
  }
  FTree.ItemsRemoved(removed);
  const int from = item->FIndex;
  std::erase_if(FItems, [&](const std::unique_ptr<TIWTreeViewItem>& p) { return gone.count(p.get()) != 0; });
  Renumber(from);
}

void TIWTreeViewItems::Clear() {
  std::vector<TIWTreeViewItem*> removed;
  for (const auto& p : FItems) removed.push_back(p.get());
  FTree.ItemsRemoved(removed);
  FItems.clear();
}

TIWTreeViewItem* TIWTreeViewItems::FindById(std::int64_t id) const {
  for (const auto& p : FItems)
    if (p->FId == id) return p.get();
  return nullptr;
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
          .Event(
              "OnTreeItemClick",
              [](TIWTreeView& t, const std::string& h, TComponent& root) {
                t.FOnTreeItemClick = ResolveMethod<void(TObject*, TIWTreeViewItem*)>(root, h);
                t.FOnTreeItemClickName = h;
              },
              [](const TIWTreeView& t) { return t.FOnTreeItemClickName; })
          .Creatable()
          .Build();
  return info;
}

TIWTreeView::TIWTreeView(TComponent* AOwner) : TIWControl(AOwner), FItems(*this) {}

TIWTreeView::~TIWTreeView() {
  FSelectedItem = nullptr;
  FItems.Clear();
}

void TIWTreeView::SetSelectedItem(TIWTreeViewItem* item) {
  if (item != nullptr && &item->TreeView() != this) throw Exception("The item belongs to another tree");
  FSelectedItem = item;
}

void TIWTreeView::ItemsRemoved(const std::vector<TIWTreeViewItem*>& removed) {
  for (TIWTreeViewItem* item : removed) {
    if (item == FSelectedItem) FSelectedItem = nullptr;
    if (item->Id() == FSelectedItemId) FSelectedItemId = -1;
  }
}

namespace {

std::string ItemImage(const std::string& preferred, const std::string& fallback) {
  return preferred.empty() ? fallback : preferred;
}

}  // namespace

void TIWTreeView::Render(TIWRenderContext& ctx) const {
  const std::string id = ctx.IdOf(*this);
  const bool live = Showing() && ShowingEnabled();
  const std::string size = std::to_string(FItemImageSize);

  // Children of each item, in Items order.
  std::vector<std::vector<const TIWTreeViewItem*>> children(static_cast<std::size_t>(FItems.Count()));
  std::vector<const TIWTreeViewItem*> roots;
  for (const auto& p : FItems) {
    if (p->Parent() == nullptr) roots.push_back(p.get());
    else children[static_cast<std::size_t>(p->Parent()->Index())].push_back(p.get());
  }

  std::string html = "<div id=\"" + HtmlEscape(id) + "\" class=\"iw-tree" + (live ? "" : " iw-disabled") + "\"";
  if (live) html += " data-iw-tree=\"1\"";
  html += ">";
  auto img = [&](const std::string& url, const char* cls) {
    if (!IsSafeLocalUrl(url)) return std::string();
    return "<img class=\"" + std::string(cls) + "\" src=\"" + HtmlEscape(url) + "\" alt=\"\" width=\"" + size +
           "\" height=\"" + size + "\">";
  };
  // Iterative walk: deep trees must not exhaust the stack.
  struct TFrame {
    const std::vector<const TIWTreeViewItem*>* List;
    std::size_t Next;
  };
  std::vector<TFrame> stack{{&roots, 0}};
  std::string expanded;
  for (const auto& p : FItems)
    if (p->Expanded() && !children[static_cast<std::size_t>(p->Index())].empty()) {
      if (!expanded.empty()) expanded += ',';
      expanded += std::to_string(p->Id());
    }
  html += "<input type=\"hidden\" name=\"" + HtmlEscape(id) + "\" value=\"" + expanded + "\">";
  html += "<ul class=\"iw-tree-list\">";
  while (!stack.empty()) {
    TFrame& top = stack.back();
    if (top.Next >= top.List->size()) {
      stack.pop_back();
      html += "</ul>";
      if (!stack.empty()) html += "</li>";
      continue;
    }
    const TIWTreeViewItem* item = (*top.List)[top.Next++];
    const auto& kids = children[static_cast<std::size_t>(item->Index())];
    const std::string itemId = id + "-i" + std::to_string(item->Id());
    std::string cls = "iw-item";
    if (!kids.empty()) cls += item->Expanded() ? " iw-parent iw-expanded" : " iw-parent iw-collapsed";
    if (item->Id() == FSelectedItemId) cls += " iw-selected";
    html += "<li id=\"" + HtmlEscape(itemId) + "\" class=\"" + cls + "\" data-iw-id=\"" + std::to_string(item->Id()) +
            "\" data-iw-name=\"" + HtmlEscape(item->Name()) + "\">";
    if (!kids.empty()) {
      html += "<span class=\"iw-toggle\" data-iw-toggle=\"1\"></span>";
      html += img(ItemImage(item->ExpandedImageFile(), item->ImageFile()), "iw-img-expanded");
      html += img(ItemImage(item->CollapsedImageFile(), item->ImageFile()), "iw-img-collapsed");
    } else {
      html += "<span class=\"iw-leaf\"></span>";
      html += img(item->ImageFile(), "iw-img");
    }
    html += "<a href=\"#\" class=\"iw-caption\"";
    if (live) html += " data-iw-item=\"" + std::to_string(item->Id()) + "\"";
    html += '>';
    html += RenderCaptionMarkup(item->Caption());
    html += "</a>";
    if (IsSafeCssColor(item->FontColor()))
      ctx.RuleSelector("#" + itemId + ">.iw-caption", "color:" + item->FontColor() + ";");
    if (kids.empty()) {
      html += "</li>";
    } else {
      html += "<ul class=\"iw-tree-list\">";
      stack.push_back({&kids, 0});
    }
  }
  html += "</div>";
  ctx.Write(html);
  ctx.Rule(id, BaseStyle());
  if (ctx.Current() != nullptr)
    for (const auto& p : FItems) ctx.Current()->Items.push_back(p->Caption());
  if (live) {
    ctx.AddField(id, expanded);
    ctx.MarkInput(*this);
  }
}

void TIWTreeView::ApplySubmit(TIWSubmitContext& ctx) {
  const std::string* v = ctx.Find(Name());
  if (v == nullptr) return;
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
  for (const auto& p : FItems) p->SetExpanded(open.count(p->Id()) != 0);
}

bool TIWTreeView::HasEvent(std::string_view eventName) const { return eventName == "click"; }

bool TIWTreeView::DoEvent(std::string_view eventName, std::string_view param) {
  if (!HasEvent(eventName)) return false;
  std::int64_t id = 0;
  try {
    id = StrToInt(param);
  } catch (const EConvertError&) {
    return true;  // a forged id clicks nothing
  }
  TIWTreeViewItem* item = FItems.FindById(id);
  if (item != nullptr && FOnTreeItemClick) FOnTreeItemClick(this, item);
  return true;
}

}  // namespace quelm
