// Names come from data: in the trees they must show as text even when they
// look like the markup that captions allow (the highlight span, a /files/
// image), and keys must stay the plain names.
#include "SecurityPagesSupport.h"

#include <quelm/platform/iw/IWHtml.h>

namespace quelm::security_test {
namespace {

class SecurityMarkupNames : public SecurityPages {};

TEST_F(SecurityMarkupNames, NamesThatLookLikeAllowedMarkupShowAsText) {
  const std::string image = "<img src=\"/files/user.gif\">";
  const std::string span = "<span style=\"background-color:blue\">x</span>";
  const std::string entity = "a&lt;b";
  AddUser(image);
  AddUser(span);
  AddUser(entity);
  AddPermission("read");
  TIWSecDlgForm& form = Open();

  ASSERT_EQ(form.tvUsers->Items().Count(), 3);
  for (int i = 0; i < 3; ++i) {
    const TIWTreeViewItem& item = *form.tvUsers->Items()[i];
    // What a reader sees is the name itself, whatever it looks like.
    EXPECT_EQ(CaptionPlainText(item.Caption()), item.KeyList()[0]);
  }
  EXPECT_EQ(form.tvUsers->Items()[0]->KeyList()[0], image);
  // No allow-listed image or highlight comes from the names: the only <img>
  // tags on the page are the tree's own item images (one per item) and the
  // header image, and no span of the names takes effect before a click.
  const std::string& html = FHost.LastHtml();
  EXPECT_EQ(html.find("<img src=\"/files/user.gif\"> "), std::string::npos);
  EXPECT_NE(html.find("&lt;img src="), std::string::npos);
  EXPECT_NE(html.find("a&amp;lt;b"), std::string::npos);

  // Selecting, then selecting another, keeps the names as text: the
  // highlight wraps the name, the restore puts back the plain name.
  FHost.ClickTreeItem("tvUsers", image);
  FHost.ClickTreeItem("tvUsers", span);
  EXPECT_EQ(CaptionPlainText(form.tvUsers->Items()[0]->Caption()), image);
  EXPECT_EQ(CaptionPlainText(form.tvUsers->Items()[1]->Caption()), span);
  EXPECT_EQ(form.tvUsers->Items()[1]->Caption(), Highlighted(CaptionText(span)));
}

// A name that holds right-to-left letters or a direction control (U+202E
// here, which would show "admin" for "nimda" and carry on into what
// follows) is set apart in its own direction.
TEST_F(SecurityMarkupNames, ANameWithDirectionControlsIsSetApartFromItsRow) {
  const std::string reversing = "\xE2\x80\xAE" "nimda";
  AddUser(reversing);
  Open();
  const std::string& html = FHost.LastHtml();
  const std::size_t name = html.find(reversing + "</a>");
  ASSERT_NE(name, std::string::npos);
  const std::size_t anchor = html.rfind("<a ", name);
  ASSERT_NE(anchor, std::string::npos);
  EXPECT_NE(html.substr(anchor, name - anchor).find(" dir=\"auto\""), std::string::npos)
      << html.substr(anchor, name - anchor);
}

}  // namespace
}  // namespace quelm::security_test
