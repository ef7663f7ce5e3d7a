// The steps of an answer in place, each alone: the JSON the page script
// reads, the roots a tree's window sends, a patch's entries against what the
// browser holds, and the fragments sent; and a tree too deep to patch.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <quelm/platform/iw/IWForm.h>
#include <quelm/platform/iw/IWTreeView.h>
#include <quelm/platform/iw/TestHost.h>
#include "platform/iw/internal/IWJson.h"
#include "platform/iw/internal/IWRender.h"
#include "platform/iw/internal/IWTreeRows.h"

namespace quelm {
namespace {

TEST(AnswerJson, IsWrittenInOneFormWithMarkupEscapedAndBadBytesReplaced) {
  EXPECT_EQ(ReloadJson(), "{\"reload\":true}");
  EXPECT_EQ(ReloadJson("/?f=2"), "{\"reload\":true,\"url\":\"/?f=2\"}");
  EXPECT_EQ(ErrorJson("Say \"no\"\n\x01"), "{\"error\":\"Say \\\"no\\\"\\n\\u0001\"}");
  EXPECT_EQ(ErrorJson("caf\xc3\xa9 \xff"), "{\"error\":\"caf\xc3\xa9 \xef\xbf\xbd\"}");

  TIWTreeEntry moved;
  moved.Key = 6;
  moved.Whole = false;
  moved.Own = TIWTreeEntry::TOwn::Moved;
  moved.PosInSet = 2;
  moved.SetSize = 3;
  moved.Name = "tv<1>";
  TIWTreeEntry kept;
  kept.Key = 8;
  TIWTreeEntry changed;
  changed.Key = 7;
  changed.Whole = false;
  changed.Own = TIWTreeEntry::TOwn::Changed;
  changed.Html = "<li>&</li>";
  changed.ChildrenChanged = true;
  changed.Children = {kept};
  TIWTreeEntry emptied;
  emptied.Key = 9;
  emptied.Whole = false;
  emptied.ChildrenChanged = true;
  TIWTreePatch patch;
  patch.Tree = "tvUsers";
  patch.Before = 1;
  patch.After = 2;
  patch.Top = 3;
  patch.Focus = 4;
  patch.Open = "4,7";
  TIWTreeEntry first;
  first.Key = 5;
  patch.Items = {first, moved, changed, emptied};
  patch.Css = "#tvUsers .iw-fc1>.iw-caption{color:#00F;}\n";
  EXPECT_EQ(UpdateJson(12, {{"lbName", "<span id=\"lbName\">A</span>", ""}}, {patch}),
            "{\"serial\":\"12\",\"updates\":[{\"id\":\"lbName\",\"html\":\"\\u003cspan id=\\\"lbName\\\"\\u003eA"
            "\\u003c/span\\u003e\",\"css\":\"\"}],\"trees\":[{\"tree\":\"tvUsers\",\"before\":1,\"after\":2,"
            "\"top\":3,\"focus\":4,\"open\":\"4,7\",\"items\":[5,{\"k\":6,\"a\":[2,3,\"tv\\u003c1\\u003e\"]},"
            "{\"k\":7,\"h\":\"\\u003cli\\u003e\\u0026\\u003c/li\\u003e\",\"c\":[8]},{\"k\":9,\"c\":[]}],"
            "\"css\":\"#tvUsers .iw-fc1\\u003e.iw-caption{color:#00F;}\\n\"}]}");
  // A key-up keeps the page's serial; a patch without a found root says none.
  patch.Focus = -1;
  patch.Items.clear();
  EXPECT_EQ(UpdateJson(std::nullopt, {}, {patch}),
            "{\"updates\":[],\"trees\":[{\"tree\":\"tvUsers\",\"before\":1,\"after\":2,\"top\":3,\"open\":\"4,7\","
            "\"items\":[],\"css\":\"#tvUsers .iw-fc1\\u003e.iw-caption{color:#00F;}\\n\"}]}");
}

TEST(TreeWindow, SendsTheRootsWhoseRowsMeetTheRowsAroundTheTop) {
  // Five roots taking 1, 10, 1, 1 and 1 rows (the second expanded).
  const std::vector<int> roots{0, 1, 2, 3, 4};
  const std::vector<int> rows{1, 10, 1, 1, 1};
  struct TCase {
    int Top;
    bool Whole;
    std::size_t First, End;
    long long Before, After;
    int ShownTop;
  } cases[] = {
      {0, true, 0, 5, 0, 0, 0},     // sent whole, wherever the box stands
      {9, true, 0, 5, 0, 0, 9},
      {0, false, 0, 2, 0, 3, 0},    // rows 0..2: the first root and the one expanded
      {3, false, 1, 2, 1, 3, 3},    // rows 2..5 lie in the expanded root
      {12, false, 2, 5, 11, 0, 12}, // rows 11..14: the last three
      {99, false, 4, 5, 13, 0, 14}, // past the end: the last row
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Top);
    const TIWTreeWindow w = SelectTreeWindow(roots, rows, 14, c.Top, c.Whole, 1, 2);
    EXPECT_EQ(w.FirstRoot, c.First);
    EXPECT_EQ(w.EndRoot, c.End);
    EXPECT_EQ(w.Before, c.Before);
    EXPECT_EQ(w.After, c.After);
    EXPECT_EQ(w.Top, c.ShownTop);
  }
}

// Root A with child B, then root C, as a render sends them, each row held by
// the browser as it is.
std::vector<TIWTreeRow> HeldRows() {
  std::vector<TIWTreeRow> rows(3);
  const int levels[] = {1, 2, 1};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    rows[i].Id = static_cast<std::int64_t>(i) + 10;
    rows[i].Level = levels[i];
    rows[i].OwnHash = 100 + i;
    rows[i].BodyHash = 200 + i;
    rows[i].Own = "<li>" + std::to_string(i);
    rows[i].Name = "tv" + std::to_string(i);
  }
  rows[0].SendsChildren = true;
  AddUpSubtrees(rows);
  for (TIWTreeRow& r : rows) {
    r.Held = true;
    r.HeldOwn = r.OwnHash;
    r.HeldBody = r.BodyHash;
    r.HeldKids = r.KidsHash;
  }
  return rows;
}

TEST(TreePatch, EachRowSaysOnlyWhatChangedOfItAndBelowIt) {
  std::vector<std::size_t> html;
  std::vector<TIWTreeRow> rows = HeldRows();
  EXPECT_EQ(rows[0].Descendants, 1);
  EXPECT_EQ(rows[0].ChildRows, 1);
  std::vector<TIWTreeEntry> e = TreePatchEntries(rows, html);
  ASSERT_EQ(e.size(), 2u);  // A stands for B as well
  EXPECT_TRUE(e[0].Whole && e[1].Whole);
  EXPECT_EQ(e[1].Key, 12);
  EXPECT_TRUE(html.empty());

  // C moved: only where it stands and its name.
  rows[2].HeldOwn = 1;
  e = TreePatchEntries(rows, html);
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[1].Own, TIWTreeEntry::TOwn::Moved);
  EXPECT_EQ(e[1].Name, "tv2");
  EXPECT_FALSE(e[1].ChildrenChanged);

  // B's own markup changed: A says its rows below changed, and B is sent.
  rows = HeldRows();
  rows[1].HeldOwn = rows[1].HeldBody = 1;
  rows[0].HeldKids = 1;
  e = TreePatchEntries(rows, html);
  ASSERT_EQ(e.size(), 2u);
  EXPECT_FALSE(e[0].Whole);
  EXPECT_EQ(e[0].Own, TIWTreeEntry::TOwn::Same);
  ASSERT_TRUE(e[0].ChildrenChanged);
  ASSERT_EQ(e[0].Children.size(), 1u);
  EXPECT_EQ(e[0].Children[0].Own, TIWTreeEntry::TOwn::Changed);
  EXPECT_EQ(e[0].Children[0].Html, "<li>1</li>");
  EXPECT_EQ(html, std::vector<std::size_t>{1});
  EXPECT_TRUE(e[1].Whole);

  // Nothing held: every row in full.
  html.clear();
  for (TIWTreeRow& r : rows) r.Held = false;
  e = TreePatchEntries(rows, html);
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].Own, TIWTreeEntry::TOwn::Changed);
  EXPECT_EQ(e[0].Children.size(), 1u);
  EXPECT_TRUE(e[1].ChildrenChanged && e[1].Children.empty());  // a leaf's empty group
  EXPECT_EQ(html, (std::vector<std::size_t>{0, 1, 2}));
}

TEST(TreePatch, RowsNestedDeeperThanAPatchMayGoAreRefused) {
  std::vector<TIWTreeRow> rows(kMaxTreePatchDepth + 2);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    rows[i].Level = static_cast<int>(i) + 1;
    rows[i].SendsChildren = i + 1 < rows.size();
  }
  AddUpSubtrees(rows);
  std::vector<std::size_t> html;
  EXPECT_THROW(TreePatchEntries(rows, html), Exception);
  rows.resize(kMaxTreePatchDepth);
  rows.back().SendsChildren = false;
  AddUpSubtrees(rows);
  EXPECT_EQ(TreePatchEntries(rows, html).size(), 1u);
}

TEST(ChangedFragments, SendsWhatDiffersOrIsAskedForAndNotWhatItsParentCarries) {
  auto body = [](std::vector<std::string> own) {
    TIWRenderedBody b;
    b.Html = "<div id=\"a\"><p id=\"b\"></p></div><p id=\"c\"></p><p id=\"d\"></p>";
    auto at = [&](const char* tag) { return b.Html.find(tag); };
    b.Fragments = {{"a", "", -1, at("<div id=\"a\"")}, {"b", "", 0, at("<p id=\"b\"")},
                   {"c", "", -1, at("<p id=\"c\"")}, {"d", "", -1, at("<p id=\"d\"")}};
    b.Fragments[0].End = b.Fragments[2].Begin;
    b.Fragments[1].End = at("</div>");
    b.Fragments[2].End = b.Fragments[3].Begin;
    b.Fragments[3].End = b.Html.size();
    b.Own = std::move(own);
    b.FragmentCss = {"#a{}", "#b{}", "", ""};
    return b;
  };
  const TIWRenderedBody before = body({"a", "b", "c", "d"});
  const TIWRenderedBody now = body({"A", "B", "c", "d"});
  auto none = [](const TIWFragment&) { return false; };
  auto d = [](const TIWFragment& f) { return f.Name == "d"; };
  EXPECT_EQ(ChangedFragments(before, before, none), std::vector<std::size_t>{});
  EXPECT_EQ(ChangedFragments(before, now, d), (std::vector<std::size_t>{0, 3}));
  const TIWFragmentUpdate a = FragmentUpdate(now, 0);
  EXPECT_EQ(a.Html, "<div id=\"a\"><p id=\"b\"></p></div>");
  EXPECT_EQ(a.Css, "#a{}#b{}");  // its child's rules with it
}

// One chain of `depth` items, each the child of the one before, all
// expanded.
class TChainForm : public TIWAppForm {
 public:
  TChainForm(TIWApplication& app, int depth) : TIWAppForm(app) {
    SetName("ChainForm");
    tvChain = new TIWTreeView(this);
    tvChain->SetName("tvChain");
    tvChain->SetOnTreeItemClick([this](TObject*, TIWTreeViewItem* item) { tvChain->SetSelectedItemId(item->Id()); });
    TIWTreeViewItem* parent = nullptr;
    for (int i = 0; i < depth; ++i) {
      parent = tvChain->Items().Add(parent);
      parent->SetCaption("level " + std::to_string(i));
      parent->KeyList().Add("L" + std::to_string(i));
      parent->SetExpanded(true);
    }
    DoCreate();
  }
  TIWTreeView* tvChain;
};

TEST(TreePatch, ATreeTooDeepToPatchIsLoadedWhole) {
  for (const int depth : {300, kMaxTreePatchDepth + 100}) {
    SCOPED_TRACE(depth);
    TIWTestHost host;
    TChainForm& form = host.Show<TChainForm>(depth);
    const TIWTreeViewItem& deepest = *form.tvChain->Items()[depth - 1];
    host.SetBackgroundPosts(true);
    TIWRequest click{TIWRequest::TKind::Event, host.PageFields()};
    click.Fields.insert(click.Fields.end(),
                        {{"__event", "tvChain"}, {"__type", "click"}, {"__param", std::to_string(deepest.Id())}});
    const TIWResponse r = host.Send(click);
    if (depth <= kMaxTreePatchDepth) {
      EXPECT_EQ(r.Outcome, TIWResponse::TOutcome::Updated);
      EXPECT_NE(r.Body.find("aria-selected"), std::string::npos);
    } else {
      EXPECT_EQ(r.Outcome, TIWResponse::TOutcome::Replayed);
      EXPECT_EQ(r.Body, ReloadJson(TIWApplication::PageAddress(form)));
      EXPECT_NE(host.Render().find("aria-selected=\"true\" data-iw-id=\"" + std::to_string(deepest.Id())),
                std::string::npos);
    }
  }
}

}  // namespace
}  // namespace quelm
