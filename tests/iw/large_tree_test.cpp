// Large trees and answers that carry only what changed: the window of rows a
// tree sends, its filter, the patches of background answers, and the rules
// every background post follows.
#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <quelm/platform/iw/IWControls.h>
#include <quelm/platform/iw/IWForm.h>
#include <quelm/platform/iw/IWHtml.h>
#include <quelm/platform/iw/IWTreeView.h>
#include <quelm/platform/iw/TestHost.h>
#include "platform/iw/internal/Compression.h"

namespace quelm {
namespace {

using TOutcome = TIWResponse::TOutcome;

// A page with one tree of `roots` roots ("U0000", "U0001", ...), each with
// one child "read", and two buttons.
class TBigTreeForm : public TIWAppForm {
 public:
  TBigTreeForm(TIWApplication& app, int roots) : TIWAppForm(app) {
    SetName("BigTreeForm");
    tvBig = new TIWTreeView(this);
    tvBig->SetName("tvBig");
    tvBig->SetBounds(8, 8, 200, 200);
    tvBig->SetShowFilter(true);
    tvBig->SetOnTreeItemClick([this](TObject*, TIWTreeViewItem* item) {
      if (TIWTreeViewItem* old = tvBig->Items().FindById(tvBig->SelectedItemId())) old->SetFontColor("#0000FF");
      tvBig->SetSelectedItem(item);
      tvBig->SetSelectedItemId(item->Id());
      item->SetFontColor("#FFFFFF");
      ++Clicks;
    });
    Fill(roots);
    btRebuild = new TIWButton(this);
    btRebuild->SetName("btRebuild");
    btRebuild->SetOnClick([this, roots](TObject*) { Fill(roots, Rebuild.Leaf, Rebuild.Extra); });
    btOff = new TIWButton(this);
    btOff->SetName("btOff");
    btOff->SetEnabled(false);
    btOff->SetOnClick([this](TObject*) { ++Clicks; });
    btHidden = new TIWButton(this);
    btHidden->SetName("btHidden");
    btHidden->SetVisible(false);
    btHidden->SetOnClick([this](TObject*) { ++Clicks; });
    DoCreate();
  }
  // The tree cleared and built again; root `leaf` without its child, and a
  // root "U<extra>x" after root `extra`.
  void Fill(int roots, int leaf = -1, int extra = -1) {
    tvBig->Items().Clear();
    auto add = [this](const std::string& name, bool child) {
      TIWTreeViewItem* root = tvBig->Items().Add();
      root->SetCaption(CaptionText(name));
      root->KeyList().Add(name);
      root->SetName("tvBig" + std::to_string(root->Index()));
      if (!child) return;
      TIWTreeViewItem* read = tvBig->Items().Add(root);
      read->SetCaption("read");
      read->KeyList().Add("read");
    };
    for (int i = 0; i < roots; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "U%04d", i);
      add(name, i != leaf);
      if (i == extra) add(std::string(name) + "x", true);
    }
  }
  struct {
    int Leaf = -1, Extra = -1;
  } Rebuild;
  TIWTreeView* tvBig;
  TIWButton* btRebuild;
  TIWButton* btOff;
  TIWButton* btHidden;
  int Clicks = 0;
};

class LargeTreeTest : public ::testing::Test {
 protected:
  TIWTestHost host;
  TBigTreeForm& form = host.Show<TBigTreeForm>(2000);

  TIWResponse Event(const std::string& control, const std::string& type, const std::string& param,
                    std::vector<std::pair<std::string, std::string>> extra = {}) {
    TIWRequest r{TIWRequest::TKind::Event, host.PageFields()};
    r.Fields.emplace_back("__event", control);
    r.Fields.emplace_back("__type", type);
    r.Fields.emplace_back("__param", param);
    for (auto& f : extra) {
      std::erase_if(r.Fields, [&](const auto& g) { return g.first == f.first; });
      r.Fields.push_back(std::move(f));
    }
    return host.Send(r);
  }
  std::string Root(int i) const { return std::to_string(form.tvBig->Items()[2 * i]->Id()); }
  std::string Child(int i) const { return std::to_string(form.tvBig->Items()[2 * i + 1]->Id()); }
  static bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
};

TEST_F(LargeTreeTest, ALargeTreeSendsTheRowsAroundItsBoxWithTheWholeTreesMeasure) {
  const std::string& page = host.LastHtml();
  EXPECT_TRUE(Has(page, "role=\"tree\""));
  EXPECT_TRUE(Has(page, "data-iw-item=\"" + Root(0) + "\">U0000</a>"));
  EXPECT_TRUE(Has(page, "aria-level=\"1\" aria-setsize=\"2000\" aria-posinset=\"1\""));
  EXPECT_FALSE(Has(page, "data-iw-item=\"" + Root(1500) + "\""));
  EXPECT_FALSE(Has(page, "data-iw-item=\"" + Child(0) + "\""));  // collapsed: children come on expanding
  EXPECT_TRUE(Has(page, "data-iw-lazy=\"1\""));
  std::smatch after;
  ASSERT_TRUE(std::regex_search(page, after, std::regex("data-iw-before=\"0\" data-iw-after=\"(\\d+)\"")));
  EXPECT_GT(std::stoi(after[1]), 1800);
  EXPECT_LT(page.size(), 60000u);

  // Scrolled far down: the rows there, the count of rows above them.
  TIWResponse r = Event("tvBig", "view", "", {{"tvBig:top", "1500"}});
  ASSERT_EQ(r.Outcome, TOutcome::Updated);
  EXPECT_TRUE(Has(r.Body, "\"k\":" + Root(1500))) << r.Body.substr(0, 300);
  EXPECT_TRUE(Has(r.Body, "aria-posinset=\\\"1501\\\""));
  EXPECT_TRUE(Has(r.Body, "\"before\":1480,"));  // the window begins a little above
  EXPECT_EQ(form.tvBig->TopRow(), 1500);

  // A box grown with the window shows more rows: it gets them, up to a bound.
  r = Event("tvBig", "view", "", {{"tvBig:top", "1500"}, {"tvBig:rows", "90"}});
  EXPECT_EQ(form.tvBig->ShownRows(), 90);
  EXPECT_TRUE(Has(r.Body, "\"k\":" + Root(1609)));
  EXPECT_FALSE(Has(r.Body, Root(1610)));
  r = Event("tvBig", "view", "", {{"tvBig:top", "1500"}, {"tvBig:rows", "100000"}});
  EXPECT_EQ(form.tvBig->ShownRows(), TIWTreeView::kMostRowsShown);
  Event("tvBig", "view", "", {{"tvBig:top", "1500"}, {"tvBig:rows", "x"}});
  EXPECT_EQ(form.tvBig->ShownRows(), TIWTreeView::kMostRowsShown);
  Event("tvBig", "view", "", {{"tvBig:top", "1500"}, {"tvBig:rows", "20"}});

  // Expanded: its child comes, and the rows below it move down one.
  r = Event("tvBig", "view", "", {{"tvBig", Root(1500)}, {"tvBig:top", "1500"}});
  EXPECT_TRUE(form.tvBig->Items()[3000]->Expanded());
  EXPECT_TRUE(Has(r.Body, "\"k\":" + Child(1500)));
  EXPECT_TRUE(Has(r.Body, "\"open\":\"" + Root(1500) + "\""));
  EXPECT_EQ(form.Clicks, 0);
}

TEST_F(LargeTreeTest, AClickIsAnsweredWithTheRowsItChangedOnly) {
  host.SetBackgroundPosts(true);
  host.ClickTreeItem("tvBig", "U0002");
  host.ClickTreeItem("tvBig", "U0003");
  EXPECT_EQ(form.Clicks, 2);
  TIWResponse r = Event("tvBig", "click", Root(5));
  ASSERT_EQ(r.Outcome, TOutcome::Updated);
  // U0003 loses its highlight, U0005 gains it; every other row is named by
  // its id alone.
  EXPECT_TRUE(Has(r.Body, "{\"k\":" + Root(3) + ",\"h\":"));
  EXPECT_TRUE(Has(r.Body, "{\"k\":" + Root(5) + ",\"h\":"));
  EXPECT_FALSE(Has(r.Body, "{\"k\":" + Root(2) + ","));
  EXPECT_TRUE(Has(r.Body, "," + Root(4) + ","));
  EXPECT_TRUE(Has(r.Body, "aria-selected=\\\"true\\\""));
  EXPECT_LT(r.Body.size(), 3000u);
  EXPECT_EQ(host.Application().LastPage().Serial, std::stoull(std::regex_replace(r.Body, std::regex("^\\{\"serial\":\"(\\d+)\".*"), "$1")));

  // Nothing changed: nothing but the new serial.
  r = Event("tvBig", "view", "");
  EXPECT_TRUE(Has(r.Body, "\"updates\":[],\"trees\":[]")) << r.Body.substr(0, 200);
}

// An answer leaves out a tree that nothing changed; a change made between
// requests to any part of a row's markup, the selection or the window is
// sent all the same.
TEST_F(LargeTreeTest, AnUnchangedTreeIsLeftOutAndEveryChangeOfItsRowsIsSent) {
  host.SetBackgroundPosts(true);
  TIWTreeView& tree = *form.tvBig;
  const std::string u0003 = Root(3);
  struct {
    const char* Name;
    std::function<void()> Change;
    std::string Sent;  // in the answer
  } const cases[] = {
      {"a caption", [&] { tree.Items()[6]->SetCaption("U0003 again"); }, "U0003 again"},
      {"a colour", [&] { tree.Items()[6]->SetFontColor("#00FF00"); }, "color:#00FF00"},
      {"a name", [&] { tree.Items()[6]->SetName("renamed"); }, "renamed"},
      {"an image", [&] { tree.Items()[6]->SetImageFile("/files/other.gif"); }, "/files/other.gif"},
      {"the selection", [&] { tree.SetSelectedItemId(tree.Items()[6]->Id()); }, "aria-selected"},
      {"the window", [&] { tree.SetTopRow(1500); }, "\"k\":" + Root(1500)},
  };
  for (const auto& c : cases) {
    TIWResponse r = Event("tvBig", "view", "");
    EXPECT_TRUE(Has(r.Body, "\"trees\":[]")) << c.Name << ": " << r.Body.substr(0, 200);
    c.Change();
    r = Event("tvBig", "view", "");
    EXPECT_TRUE(Has(r.Body, c.Sent)) << c.Name << ": " << r.Body.substr(0, 300);
  }
  EXPECT_EQ(Root(3), u0003);
}

TEST_F(LargeTreeTest, ARebuildIsComparedWithTheRowsTheBrowserHolds) {
  // Rows sent whole ("h") and rows only renumbered ("a").
  auto count = [](const std::string& body, const std::string& what) {
    int n = 0;
    for (std::size_t at = body.find(what); at != std::string::npos; at = body.find(what, at + 1)) ++n;
    return n;
  };
  auto rowsSent = [&](const std::string& body) { return count(body, "\"h\":"); };
  const std::string u0005 = Root(5), u0007 = Root(7), u0008 = Root(8), u0009 = Root(9);
  Event("tvBig", "click", u0005);

  // The same rows again: nothing to send, and every item keeps its Id.
  TIWResponse r = Event("btRebuild", "click", "");
  ASSERT_EQ(r.Outcome, TOutcome::Updated);
  EXPECT_EQ(Root(7), u0007);
  EXPECT_EQ(Child(7), std::to_string(form.tvBig->Items()[15]->Id()));
  // The rebuild removed the selection: that row alone comes again.
  EXPECT_EQ(form.tvBig->SelectedItemId(), -1);
  EXPECT_EQ(rowsSent(r.Body), 1) << r.Body.substr(0, 400);
  EXPECT_TRUE(Has(r.Body, "{\"k\":" + u0005 + ",\"h\":"));
  EXPECT_LT(r.Body.size(), 1500u);
  r = Event("btRebuild", "click", "");
  EXPECT_TRUE(Has(r.Body, "\"trees\":[]")) << r.Body.substr(0, 300);

  // U0007 loses its child: its row, and the names of the rows after it,
  // which count the items before them.
  form.Rebuild.Leaf = 7;
  r = Event("btRebuild", "click", "");
  EXPECT_EQ(rowsSent(r.Body), 1) << r.Body.substr(0, 400);
  EXPECT_TRUE(Has(r.Body, "{\"k\":" + u0007 + ",\"h\":"));
  EXPECT_TRUE(Has(r.Body, "{\"k\":" + u0008 + ",\"a\":[9,2000,\"tvBig15\"]}"));
  EXPECT_EQ(count(r.Body, "\"a\":"), 32);  // the roots from U0008 to the window's end (U0039)
  EXPECT_LT(r.Body.size(), 3000u);

  // A root added among them: a new Id, the rows after it renumbered, and a
  // click still finds its item by Id.
  form.Rebuild = {-1, 2};
  r = Event("btRebuild", "click", "");
  const TIWTreeViewItem* added = form.tvBig->Items()[6];
  EXPECT_EQ(added->KeyList()[0], "U0002x");
  EXPECT_TRUE(Has(r.Body, "{\"k\":" + std::to_string(added->Id()) + ",\"h\":"));
  EXPECT_EQ(Root(1), std::to_string(form.tvBig->Items()[2]->Id()));
  EXPECT_EQ(std::to_string(form.tvBig->Items()[20]->Id()), u0009);
  Event("tvBig", "click", u0009);
  EXPECT_EQ(form.tvBig->SelectedItem(), form.tvBig->Items()[20]);
  Event("tvBig", "click", std::to_string(added->Id()));
  EXPECT_EQ(form.tvBig->SelectedItem(), added);
}

TEST_F(LargeTreeTest, ADisabledTreeScrollsThroughAllItsRowsAndTakesNothingElse) {
  form.tvBig->SetEnabled(false);
  host.Render();
  EXPECT_TRUE(Has(host.LastHtml(), "data-iw-view=\"1\""));
  EXPECT_FALSE(Has(host.LastHtml(), "data-iw-item="));

  // Scrolled and expanded: the rows come, still without a click of their own.
  TIWResponse r = Event("tvBig", "view", "", {{"tvBig:top", "1500"}, {"tvBig", Root(1500)}});
  ASSERT_EQ(r.Outcome, TOutcome::Updated) << r.Body;
  EXPECT_TRUE(Has(r.Body, "{\"k\":" + Root(1500) + ","));
  EXPECT_TRUE(Has(r.Body, "{\"k\":" + Child(1500) + ","));
  EXPECT_FALSE(Has(r.Body, "data-iw-item"));
  // A filter or a type-ahead is the enabled tree's.
  r = Event("tvBig", "view", "", {{"tvBig:filter", "U0001"}, {"tvBig:seek", "U0002"}});
  EXPECT_EQ(form.tvBig->FilterText(), "");
  EXPECT_EQ(form.tvBig->TopRow(), 1500);

  for (const char* type : {"click", "change"}) {
    r = Event("tvBig", type, Root(3));
    EXPECT_EQ(r.Status, 403) << type;
  }
  EXPECT_EQ(form.Clicks, 0);

  // Hidden, it shows nothing and is not viewed either.
  form.tvBig->SetVisible(false);
  host.Render();
  EXPECT_EQ(Event("tvBig", "view", "", {{"tvBig:top", "10"}}).Status, 403);
}

TEST_F(LargeTreeTest, BackgroundPostsKeepTheRulesOfAWholePost) {
  const auto oldPage = host.PageFields();
  Event("tvBig", "view", "");  // spends the page's serial
  struct {
    const char* Name;
    std::string Control, Type;
    bool Stale = false, NoToken = false;
    int Status;
  } const cases[] = {
      {"a disabled button", "btOff", "click", false, false, 403},
      {"an invisible button", "btHidden", "click", false, false, 403},
      {"no such control", "btNone", "click", false, false, 403},
      {"a key release is not an event", "tvBig", "keyup", false, false, 403},
      {"several selected in a tree of one selection", "tvBig", "toggle", false, false, 403},
      {"no session token", "tvBig", "click", false, true, 403},
      {"an old serial", "tvBig", "click", true, false, 200},
  };
  for (const auto& c : cases) {
    TIWRequest r{TIWRequest::TKind::Event, c.Stale ? oldPage : host.PageFields()};
    if (c.NoToken) std::erase_if(r.Fields, [](const auto& f) { return f.first == "__token"; });
    r.Fields.emplace_back("__event", c.Control);
    r.Fields.emplace_back("__type", c.Type);
    r.Fields.emplace_back("__param", Root(1));
    TIWResponse answer = host.Send(r);
    EXPECT_EQ(answer.Status, c.Status) << c.Name;
    if (c.Stale) {
      EXPECT_EQ(answer.Body, "{\"reload\":true,\"url\":\"/?f=1\"}") << c.Name;
    }
  }
  EXPECT_EQ(form.Clicks, 0);
}

TEST_F(LargeTreeTest, TheFilterNarrowsRootsByKeyIgnoringCaseAndLeavesItemsAlone) {
  TIWTreeViewItem* u1234 = form.tvBig->Items()[2 * 1234];
  u1234->SetCaption("<span style=\"background-color:blue\">U1234</span>");  // markup is not matched
  TIWResponse r = Event("tvBig", "view", "", {{"tvBig:filter", "u123"}});
  // U1230 .. U1239: ten roots, numbered among themselves.
  EXPECT_TRUE(Has(r.Body, "aria-setsize=\\\"10\\\""));
  EXPECT_FALSE(Has(r.Body, "\"k\":" + Root(123) + ","));
  EXPECT_TRUE(Has(r.Body, Root(1234)));
  EXPECT_FALSE(Has(r.Body, "\"k\":" + Root(124) + ","));
  EXPECT_EQ(form.tvBig->Items().Count(), 4000);
  EXPECT_EQ(u1234->Index(), 2468);
  r = Event("tvBig", "view", "", {{"tvBig:filter", "span"}});
  EXPECT_TRUE(Has(r.Body, "\"items\":[]"));
  r = Event("tvBig", "view", "", {{"tvBig:filter", ""}});
  EXPECT_TRUE(Has(r.Body, "aria-setsize=\\\"2000\\\""));

  // A plain tree has no filter box and takes no filter.
  form.tvBig->SetShowFilter(false);
  host.Render();
  EXPECT_FALSE(Has(host.LastHtml(), "iw-tree-filter"));
  Event("tvBig", "view", "", {{"tvBig:filter", "u123"}});
  EXPECT_TRUE(form.tvBig->PassesFilter(*form.tvBig->Items()[0]));
}

TEST_F(LargeTreeTest, TheFilterFindsARootByItsDetailWhichItThenShowsBesideItsCaption) {
  TIWTreeViewItems& items = form.tvBig->Items();
  items[2 * 1234]->SetDetail("Carla Diaz");
  items[2 * 7]->SetDetail("Carlos <Ruiz>");
  items[2 * 1500]->SetDetail("Someone Else");
  TIWResponse r = Event("tvBig", "view", "", {{"tvBig:filter", "CARL"}});
  EXPECT_TRUE(Has(r.Body, "aria-setsize=\\\"2\\\""));
  EXPECT_TRUE(Has(r.Body, "iw-detail\\\" dir=\\\"auto\\\"\\u003eCarla Diaz\\u003c/span"));
  EXPECT_TRUE(Has(r.Body, "Carlos \\u0026lt;Ruiz\\u0026gt;"));  // text, not markup
  // Found by its key, a row shows no detail; nor does a child.
  r = Event("tvBig", "view", "", {{"tvBig:filter", "u1234"}});
  EXPECT_TRUE(Has(r.Body, "aria-setsize=\\\"1\\\""));
  EXPECT_FALSE(Has(r.Body, "iw-detail"));
  EXPECT_FALSE(form.tvBig->FoundByDetail(*items[2 * 1234]));
  EXPECT_FALSE(form.tvBig->FoundByDetail(*items[2 * 1234 + 1]));
  // A rebuild drops the details with the items.
  host.Click("btRebuild");
  EXPECT_EQ(form.tvBig->Items()[2 * 1234]->Detail(), "");
}

TEST_F(LargeTreeTest, NotesDimmedAndMarkedRowsAndTheMarkedOnlyView) {
  TIWTreeViewItems& items = form.tvBig->Items();
  items[2 * 3]->SetDimmed(true);
  items[2 * 3]->SetNote("(disabled)");
  items[2 * 5]->SetMarked(true);
  items[2 * 1999]->SetMarked(true);
  host.Render();
  const std::string& page = host.LastHtml();
  const std::string row3 = page.substr(page.find("data-iw-name=\"tvBig6\""));
  EXPECT_TRUE(Has(page, "class=\"iw-item iw-parent iw-collapsed iw-dimmed\""));
  EXPECT_EQ(row3.find("U0003</a> <span class=\"iw-note\">(disabled)</span>"), row3.find("U0003</a>"));
  EXPECT_TRUE(Has(page, "iw-marked"));
  form.tvBig->SetMarkedOnly(true);
  TIWResponse r = Event("tvBig", "view", "");
  EXPECT_TRUE(Has(r.Body, "aria-setsize=\\\"2\\\""));
  EXPECT_TRUE(Has(r.Body, Root(1999)));
  // With a filter as well: the marked roots that pass it.
  r = Event("tvBig", "view", "", {{"tvBig:filter", "u19"}});
  EXPECT_TRUE(Has(r.Body, "\"items\":[{\"k\":" + Root(1999) + ",\"a\":[1,1,"));
  items[2 * 1999]->SetMarked(false);
  r = Event("tvBig", "view", "", {{"tvBig:filter", "u19"}});
  EXPECT_TRUE(Has(r.Body, "\"items\":[]"));
}

// A tree that takes several items at once; its handler only records what it
// was called with, as the tree keeps the selection itself.
class MultiSelectTree : public LargeTreeTest {
 protected:
  void SetUp() override {
    form.tvBig->SetMultiSelect(true);
    form.tvBig->SetOnTreeItemClick([this](TObject*, TIWTreeViewItem* item) { Called.push_back(item); });
    host.Render();
  }
  TIWTreeViewItem& RootItem(int i) const { return *form.tvBig->Items()[2 * i]; }
  void Click(int i, TIWTestHost::TClickKey key = TIWTestHost::TClickKey::None) { host.ClickTreeItem(RootItem(i), key); }
  // The selected items, by caption.
  std::vector<std::string> Selected() const {
    std::vector<std::string> out;
    for (const TIWTreeViewItem* item : form.tvBig->SelectedItems()) out.push_back(item->Caption());
    return out;
  }
  std::vector<TIWTreeViewItem*> Called;
};

TEST_F(MultiSelectTree, AClickSelectsOneCtrlTogglesShiftSelectsTheRowsShownFromTheAnchor) {
  using K = TIWTestHost::TClickKey;
  Click(10);
  Click(12, K::Ctrl);
  EXPECT_EQ(Selected(), (std::vector<std::string>{"U0010", "U0012"}));
  Click(10, K::Ctrl);  // taken out again; the anchor now
  EXPECT_EQ(Selected(), (std::vector<std::string>{"U0012"}));
  EXPECT_FALSE(form.tvBig->IsSelected(RootItem(10)));
  Click(13, K::Shift);  // U0010 .. U0013: the anchor's row is among them
  EXPECT_EQ(Selected(), (std::vector<std::string>{"U0010", "U0011", "U0012", "U0013"}));
  // An expanded row's children are rows shown; the anchor stays.
  host.ExpandTreeItem(RootItem(11), true);
  Click(12, K::Shift);
  EXPECT_EQ(Selected(), (std::vector<std::string>{"U0010", "U0011", "read", "U0012"}));
  // Upwards, and within the roots the filter lets through.
  Event("tvBig", "view", "", {{"tvBig:filter", "u000"}});
  host.Render();
  Click(8);
  Click(2, K::Shift);
  EXPECT_EQ(Selected(), (std::vector<std::string>{"U0002", "U0003", "U0004", "U0005", "U0006", "U0007", "U0008"}));
  // The anchor filtered away: the item alone, and the anchor from then on.
  Event("tvBig", "view", "", {{"tvBig:filter", "u001"}});
  host.Render();
  Click(15, K::Shift);
  EXPECT_EQ(Selected(), (std::vector<std::string>{"U0015"}));
  Click(17, K::Shift);
  EXPECT_EQ(Selected(), (std::vector<std::string>{"U0015", "U0016", "U0017"}));
  EXPECT_EQ(form.tvBig->SelectionCount(), 3);
  // The handler ran with each item acted on.
  EXPECT_EQ(Called.size(), 9u);
  EXPECT_EQ(Called.back(), &RootItem(17));
}

TEST_F(MultiSelectTree, ThePageSaysWhichRowsAreSelectedAndTheSelectionEndsWithItsItems) {
  using K = TIWTestHost::TClickKey;
  Click(1);
  Click(3, K::Ctrl);
  const std::string& page = host.LastHtml();
  EXPECT_TRUE(Has(page, "role=\"tree\" aria-multiselectable=\"true\""));
  const std::regex selected("id=\"tvBig-i(\\d+)\"[^>]*aria-selected=\"true\"");
  std::set<std::string> ids;
  for (auto it = std::sregex_iterator(page.begin(), page.end(), selected); it != std::sregex_iterator(); ++it)
    ids.insert((*it)[1].str());
  EXPECT_EQ(ids, (std::set<std::string>{Root(1), Root(3)}));
  EXPECT_TRUE(Has(page, "id=\"tvBig-i" + Root(2) + "\""));
  EXPECT_NE(page.find("aria-selected=\"false\" data-iw-id=\"" + Root(2) + "\""), std::string::npos);

  // A background answer brings the row a toggle selected, and the one it
  // took out.
  TIWResponse r = Event("tvBig", "toggle", Root(2));
  EXPECT_TRUE(Has(r.Body, "aria-selected=\\\"true\\\" data-iw-id=\\\"" + Root(2) + "\\\"")) << r.Body;
  r = Event("tvBig", "toggle", Root(2));
  EXPECT_TRUE(Has(r.Body, "aria-selected=\\\"false\\\" data-iw-id=\\\"" + Root(2) + "\\\"")) << r.Body;
  host.Render();

  // A removed item leaves the selection; a rebuild ends it; so does -1.
  const std::int64_t u5 = RootItem(5).Id();
  form.tvBig->Items().Remove(&RootItem(3));
  EXPECT_EQ(Selected(), (std::vector<std::string>{"U0001"}));
  form.tvBig->SetSelectedItemId(u5);
  EXPECT_EQ(Selected(), (std::vector<std::string>{"U0001", "U0005"}));
  form.tvBig->SetSelectedItemId(-1);
  EXPECT_EQ(form.tvBig->SelectionCount(), 0);
  Click(4);
  host.Click("btRebuild");
  EXPECT_EQ(form.tvBig->SelectionCount(), 0);
}

TEST_F(LargeTreeTest, TypeAheadPastTheRowsSentMovesTheBoxToTheRootFound) {
  TIWResponse r = Event("tvBig", "view", "", {{"tvBig:seek", "u17"}, {"tvBig:from", Root(3)}});
  EXPECT_TRUE(Has(r.Body, "\"focus\":" + Root(1700) + ","));
  EXPECT_EQ(form.tvBig->TopRow(), 1700);
  EXPECT_TRUE(Has(r.Body, "{\"k\":" + Root(1700) + ","));
  // From U1700 on, the next one; past the last, round to the first.
  r = Event("tvBig", "view", "", {{"tvBig:seek", "u17"}, {"tvBig:from", Child(1700)}});
  EXPECT_TRUE(Has(r.Body, "\"focus\":" + Root(1701) + ","));
  r = Event("tvBig", "view", "", {{"tvBig:seek", "u0000"}, {"tvBig:from", Root(1999)}});
  EXPECT_TRUE(Has(r.Body, "\"focus\":" + Root(0) + ","));
  r = Event("tvBig", "view", "", {{"tvBig:seek", "nobody"}});
  EXPECT_FALSE(Has(r.Body, "\"focus\""));
}

TEST_F(LargeTreeTest, TheFocusPostedComesBackWithTheNextWholePage) {
  Event("tvBig", "click", Root(2), {{"__focus", "tvBig-i" + Root(2)}});
  host.Render();
  EXPECT_TRUE(Has(host.LastHtml(), "data-iw-focus=\"tvBig-i" + Root(2) + "\""));
  Event("tvBig", "click", Root(3), {{"__focus", "x\"><b>"}});  // no id a page could have
  host.Render();
  EXPECT_FALSE(Has(host.LastHtml(), "data-iw-focus"));
}

// The shape a tree keeps between renders (each item's children and rows,
// the roots the filter passes, the expanded items) is patched for a leaf
// added or removed and an item expanded or collapsed, narrowed again for a
// new filter, and made anew for anything else: along a random run of
// changes, the rows sent and the measure of the box are those of a shape
// made anew.
TEST_F(LargeTreeTest, RowsAfterEveryChangeAreThoseOfTheShapeMadeAnew) {
  TIWTreeView& tree = *form.tvBig;
  auto rows = [&] {
    const std::string page = host.Render();
    const std::size_t from = page.find("name=\"tvBig\" value=");
    return page.substr(from, page.find("</ul></div>", from) - from);
  };
  auto afresh = [&] {
    // A parent removed with its child is a change no patch covers, so the
    // next shape is made anew; the items left are those shown above.
    TIWTreeViewItem* parent = tree.Items().Add();
    tree.Items().Add(parent);
    tree.Items().Remove(parent);
    return rows();
  };
  // Just over the size sent whole, and changes mostly near the top, so that
  // they meet one another and the rows sent.
  form.Fill(210);
  std::mt19937 random(20270104);
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  for (int step = 0; step < 1500; ++step) {
    const int count = tree.Items().Count();
    TIWTreeViewItem* item = tree.Items()[pick(pick(4) == 0 ? count : std::min(count, 40))];
    const std::string key = "U" + std::to_string(pick(3000));
    switch (pick(8)) {
      case 0: tree.Items().Add(item)->KeyList().Add(key); break;  // a leaf, perhaps under a leaf
      case 1: tree.Items().Add()->KeyList().Add(key); break;
      case 2:
        if (!item->HasChildren()) tree.Items().Remove(item);
        break;
      case 3: tree.Items().Remove(item); break;  // with whatever is below it
      case 4: item->SetExpanded(!item->Expanded()); break;
      case 5: tree.SetTopRow(pick(30)); break;
      case 6: tree.SetFilterText(pick(2) == 0 ? "" : "U1"); break;
      case 7: item->KeyList().SetStrings(0, key); break;
    }
    // Patches meet one another over a few renders before a shape made anew
    // is compared.
    const std::string patched = rows();
    if (pick(4) == 0) {
      ASSERT_EQ(patched, afresh()) << "step " << step;
    }
  }
}

TEST(TreeItemStorage, CaptionsAndNamesKeptAsFactsReadBackAsSet) {
  TIWTreeView tree(nullptr);
  tree.SetName("tvT");
  TIWTreeViewItem* item = tree.Items().Add();
  item->SetCaption(CaptionText("a<b"));
  item->KeyList().Add("a<b");
  EXPECT_EQ(item->Caption(), "a&lt;b");
  item->KeyList().SetStrings(0, "other");  // the caption keeps its text
  EXPECT_EQ(item->Caption(), "a&lt;b");
  EXPECT_EQ(item->KeyList()[0], "other");
  item->SetCaption("other");
  EXPECT_EQ(item->Caption(), "other");
  for (const char* name : {"tvT12", "tvT012", "tvT0", "x", "", "tvT99999999999", "7"}) {
    item->SetName(name);
    EXPECT_EQ(item->Name(), name);
  }
  EXPECT_EQ(item->KeyList(), (TStringList{"other"}));
  item->KeyList().Insert(0, "first");
  EXPECT_EQ(item->KeyList().Join(","), "first,other");
  item->KeyList().Delete(0);
  EXPECT_EQ(item->KeyList().Join(","), "other");
  EXPECT_THROW(item->KeyList().Delete(1), EListError);
}

TEST(TreeRebuild, RootsOfTheSameKeyStayExpandedAcrossClear) {
  TIWTreeView tree(nullptr);
  auto add = [&](const std::string& key) {
    TIWTreeViewItem* root = tree.Items().Add();
    root->SetCaption(key);
    root->KeyList().Add(key);
    tree.Items().Add(root)->KeyList().Add("child");
    return root;
  };
  add("anna")->SetExpanded(true);
  add("ben");
  tree.Items().Clear();
  EXPECT_TRUE(add("anna")->Expanded());
  EXPECT_FALSE(add("ben")->Expanded());
}

TEST(TreeRebuild, ItemsOfTheSameParentAndKeyTakeBackTheirIds) {
  TIWTreeView tree(nullptr);
  auto add = [&](TIWTreeViewItem* parent, const std::string& key) {
    TIWTreeViewItem* item = tree.Items().Add(parent);
    item->KeyList().Add(key);
    return item;
  };
  TIWTreeViewItem* anna = add(nullptr, "anna");
  const std::int64_t annaId = anna->Id(), readId = add(anna, "read")->Id(), twiceId = add(anna, "read")->Id();
  const std::int64_t benId = add(nullptr, "ben")->Id(), benReadId = add(tree.Items()[3], "read")->Id();
  tree.Items().Clear();
  tree.Items().Clear();  // an empty tree cleared forgets nothing

  TIWTreeViewItem* ben = add(nullptr, "ben");
  TIWTreeViewItem* carl = add(nullptr, "carl");
  anna = add(nullptr, "anna");
  EXPECT_EQ(ben->Id(), benId);
  EXPECT_EQ(anna->Id(), annaId);
  EXPECT_GT(carl->Id(), benReadId);  // new key: a new Id
  // Repeated keys come back in order; a key under another parent is another item.
  EXPECT_EQ(add(anna, "read")->Id(), readId);
  EXPECT_EQ(add(anna, "read")->Id(), twiceId);
  const std::int64_t third = add(anna, "read")->Id();
  const std::int64_t carlRead = add(carl, "read")->Id();
  const std::int64_t ids[] = {ben->Id(), carl->Id(), anna->Id(), readId, twiceId, third, carlRead};
  EXPECT_EQ(std::set<std::int64_t>(std::begin(ids), std::end(ids)).size(), 7u);
  for (TIWTreeViewItem* item : tree.Items()) EXPECT_EQ(tree.Items().FindById(item->Id()), item);
  EXPECT_EQ(tree.Items().FindById(benReadId), nullptr);

  // An item removed and added again within the rebuild gets a new Id: an Id
  // is never shared.
  tree.Items().Remove(ben);
  EXPECT_NE(add(nullptr, "ben")->Id(), benId);
}

// The common rebuild adds the same items in the same order; one that departs
// from it part way (a new item, one gone, repeated keys) still gives each
// remaining item its Id.
TEST(TreeRebuild, IdsComeBackInTheSameOrderAndAfterADeparture) {
  TIWTreeView tree(nullptr);
  auto add = [&](TIWTreeViewItem* parent, const std::string& key) {
    TIWTreeViewItem* item = tree.Items().Add(parent);
    item->KeyList().Add(key);
    return item;
  };
  const std::vector<std::string> keys = {"a", "b", "a", "c", "d", "a"};
  auto build = [&](const std::vector<std::string>& roots) {
    std::vector<std::pair<std::string, std::int64_t>> ids;
    for (const std::string& k : roots) {
      TIWTreeViewItem* root = add(nullptr, k);
      ids.emplace_back(k, root->Id());
      ids.emplace_back(k + "/x", add(root, "x")->Id());
    }
    return ids;
  };
  const auto first = build(keys);
  tree.Items().Clear();
  EXPECT_EQ(build(keys), first);

  // "c" gone, "new" before "d": the items before, after and the repeats keep
  // theirs, in order.
  tree.Items().Clear();
  const auto second = build({"a", "b", "a", "new", "d", "a"});
  for (std::size_t i : {0u, 1u, 2u, 3u, 4u, 5u, 8u, 9u, 10u, 11u}) EXPECT_EQ(second[i], first[i]) << i;
  EXPECT_NE(second[6].second, first[6].second);
  for (TIWTreeViewItem* item : tree.Items()) EXPECT_EQ(tree.Items().FindById(item->Id()), item);
}

std::string Inflate(const std::string& data, int windowBits) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, windowBits), Z_OK);
  std::string out(1 << 20, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(out.size() - z.avail_out);
  inflateEnd(&z);
  return out;
}

TEST(Compression, TheCodingFollowsAcceptEncodingAndRoundTrips) {
  struct {
    const char* Header;
    const char* Coding;
  } const cases[] = {
      {"gzip, deflate, br", "gzip"}, {"deflate", "deflate"},  {"gzip;q=0, deflate", "deflate"},
      {"br", ""},                    {"", ""},                {"*", "gzip"},
      {"*;q=0", ""},                 {"GZIP;q=0.5", "gzip"},  {"gzip;q=0.1, deflate;q=0.9", "deflate"},
      {"gzip;q=zz", ""},             {"identity", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ChooseContentCoding(c.Header), c.Coding) << c.Header;

  std::string page;
  for (int i = 0; i < 2000; ++i) page += "<li class=\"iw-item\">user" + std::to_string(i) + "</li>";
  const std::string gz = CompressBody(page, "gzip");
  const std::string zl = CompressBody(page, "deflate");
  EXPECT_LT(gz.size(), page.size() / 5);
  EXPECT_EQ(Inflate(gz, 15 + 16), page);
  EXPECT_EQ(Inflate(zl, 15), page);
  EXPECT_TRUE(IsCompressibleType("text/html; charset=utf-8"));
  EXPECT_TRUE(IsCompressibleType("application/json"));
  EXPECT_FALSE(IsCompressibleType("image/gif"));
}

TEST(PageToken, EachPageCarriesTheTokenMaskedAnew) {
  TIWTestHost host;
  host.Show<TBigTreeForm>(3);
  auto token = [&]() {
    std::smatch m;
    std::regex_search(host.LastHtml(), m, std::regex("name=\"__token\" value=\"([0-9a-f]+)\""));
    return m[1].str();
  };
  const std::string first = token();
  host.Render();
  const std::string second = token();
  EXPECT_NE(first, second);
  EXPECT_EQ(host.LastHtml().find(host.Application().Token()), std::string::npos);
  for (const std::string& t : {second, host.Application().Token()}) {
    auto fields = host.PageFields();
    for (auto& f : fields)
      if (f.first == "__token") f.second = t;
    fields.emplace_back("__event", "tvBig");
    fields.emplace_back("__type", "view");
    EXPECT_EQ(host.Send({TIWRequest::TKind::Event, fields}).Status, 200);
  }
  auto forged = host.PageFields();
  for (auto& f : forged)
    if (f.first == "__token") f.second = std::string(second.size(), 'a');
  forged.emplace_back("__event", "tvBig");
  forged.emplace_back("__type", "view");
  EXPECT_EQ(host.Send({TIWRequest::TKind::Event, forged}).Status, 403);
}

}  // namespace
}  // namespace quelm
