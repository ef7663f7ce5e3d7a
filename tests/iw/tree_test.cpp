// The tree view's flat item list: positions, removal with descendants,
// selection cleared on removal, and ids that stay unique.
#include <gtest/gtest.h>

#include <set>

#include <quelm/platform/iw/IWTreeView.h>

namespace quelm {
namespace {

class TreeTest : public ::testing::Test {
 protected:
  TIWTreeView tree{nullptr};
  TIWTreeViewItems& items = tree.Items();

  TIWTreeViewItem* Add(const std::string& caption, TIWTreeViewItem* parent = nullptr) {
    TIWTreeViewItem* item = items.Add(parent);
    item->SetCaption(caption);
    item->KeyList().Add(caption);
    return item;
  }
  std::vector<std::string> Captions() const {
    std::vector<std::string> out;
    for (const auto& item : items) out.push_back(item->Caption());
    return out;
  }
};

TEST_F(TreeTest, AddAppendsRootsAndChildrenToOneFlatList) {
  auto* anna = Add("anna");
  auto* ben = Add("ben");
  auto* read = Add("read", anna);  // a child after a later root
  EXPECT_EQ(Captions(), (std::vector<std::string>{"anna", "ben", "read"}));
  EXPECT_EQ(read->Index(), 2);
  EXPECT_EQ(read->Parent(), anna);
  EXPECT_EQ(ben->Parent(), nullptr);
  EXPECT_TRUE(anna->HasChildren());
  EXPECT_FALSE(ben->HasChildren());
  EXPECT_EQ(anna->Data(), -1);
  EXPECT_EQ(items.Item(1), ben);
  EXPECT_THROW(items.Item(3), EListError);
  EXPECT_THROW(items.Item(-1), EListError);
  TIWTreeView other(nullptr);
  EXPECT_THROW(other.Items().Add(anna), Exception);
}

TEST_F(TreeTest, RemovingAnItemTakesItsDescendantsAndShiftsLaterItems) {
  auto* anna = Add("anna");
  Add("ben");
  auto* read = Add("read", anna);
  Add("deep", read);
  auto* carl = Add("carl");
  items.Remove(anna);
  EXPECT_EQ(Captions(), (std::vector<std::string>{"ben", "carl"}));
  EXPECT_EQ(carl->Index(), 1);
  items.Delete(0);
  EXPECT_EQ(carl->Index(), 0);
  EXPECT_THROW(items.Delete(5), EListError);
}

TEST_F(TreeTest, SelectionBecomesNoneWhenItsItemGoes) {
  auto* anna = Add("anna");
  auto* read = Add("read", anna);
  auto* ben = Add("ben");
  tree.SetSelectedItem(read);
  tree.SetSelectedItemId(read->Id());
  items.Remove(ben);
  EXPECT_EQ(tree.SelectedItem(), read);
  items.Remove(anna);  // removes the selected child with its parent
  EXPECT_EQ(tree.SelectedItem(), nullptr);
  EXPECT_EQ(tree.SelectedItemId(), -1);

  auto* again = Add("again");
  tree.SetSelectedItem(again);
  items.Clear();
  EXPECT_EQ(tree.SelectedItem(), nullptr);
  EXPECT_EQ(items.Count(), 0);
}

TEST_F(TreeTest, IdsStayUniqueAcrossRemovalAndRepeatedNames) {
  std::set<std::int64_t> seen;
  for (int round = 0; round < 3; ++round) {
    auto* a = Add("same");
    auto* b = Add("same", a);
    a->SetName(tree.HTMLName() + std::to_string(a->Index()));
    b->SetName(tree.HTMLName() + std::to_string(b->Index()));
    EXPECT_TRUE(seen.insert(a->Id()).second);
    EXPECT_TRUE(seen.insert(b->Id()).second);
    EXPECT_EQ(items.FindById(b->Id()), b);
    const std::int64_t removedId = a->Id();
    items.Remove(a);
    EXPECT_EQ(items.FindById(removedId), nullptr);
  }
  items.Clear();
  EXPECT_TRUE(seen.insert(Add("after clear")->Id()).second);
}

}  // namespace
}  // namespace quelm
