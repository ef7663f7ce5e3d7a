// Escaping and the caption allow-list.
#include <gtest/gtest.h>

#include <quelm/platform/iw/IWHtml.h>

namespace quelm {
namespace {

TEST(Markup, EscapesEveryCharacterThatCouldLeaveTextOrAnAttribute) {
  EXPECT_EQ(HtmlEscape("<a href='x'>\"&\"</a>"), "&lt;a href=&#39;x&#39;&gt;&quot;&amp;&quot;&lt;/a&gt;");
  EXPECT_EQ(HtmlEscape("plain äöü"), "plain äöü");
}

struct TCaseRow {
  const char* Caption;
  const char* Html;
};

TEST(Markup, OnlyTheAllowListTakesEffectInCaptions) {
  const TCaseRow rows[] = {
      {"anna", "anna"},
      {"<span style=\"background-color:blue\">anna</span>", "<span class=\"iw-hl\">anna</span>"},
      // The designer wraps an already highlighted caption once more.
      {"<span style=\"background-color:blue\"><span style=\"background-color:blue\">x</span></span>",
       "<span class=\"iw-hl\"><span class=\"iw-hl\">x</span></span>"},
      {"<img src=\"/files/disable.gif\"> Set policy type as enable/disable",
       "<img src=\"/files/disable.gif\" alt=\"\" class=\"iw-capimg\"> Set policy type as enable/disable"},
      {"<img src=\"/files/a_b-c.1.gif\">", "<img src=\"/files/a_b-c.1.gif\" alt=\"\" class=\"iw-capimg\">"},
      // Everything else is text.
      {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"<img src=x onerror=alert(1)>", "&lt;img src=x onerror=alert(1)&gt;"},
      {"<img src=\"/files/x.gif\" onerror=\"alert(1)\">", "&lt;img src=&quot;/files/x.gif&quot; onerror=&quot;alert(1)&quot;&gt;"},
      {"<img src=\"/files/../x.gif\">", "&lt;img src=&quot;/files/../x.gif&quot;&gt;"},
      {"<img src=\"/files/a/b.gif\">", "&lt;img src=&quot;/files/a/b.gif&quot;&gt;"},
      {"<img src=\"/files/.gif\">", "&lt;img src=&quot;/files/.gif&quot;&gt;"},
      {"<img src=\"http://evil/x.gif\">", "&lt;img src=&quot;http://evil/x.gif&quot;&gt;"},
      {"<span style=\"color:red\">x</span>", "&lt;span style=&quot;color:red&quot;&gt;x&lt;/span&gt;"},
      {"<SPAN STYLE=\"background-color:blue\">x</SPAN>",
       "&lt;SPAN STYLE=&quot;background-color:blue&quot;&gt;x&lt;/SPAN&gt;"},
      // Unbalanced highlight tags show as text; the balanced pair still works.
      {"<span style=\"background-color:blue\">open", "&lt;span style=&quot;background-color:blue&quot;&gt;open"},
      {"close</span>", "close&lt;/span&gt;"},
      {"<span style=\"background-color:blue\">a</span></span>", "<span class=\"iw-hl\">a</span>&lt;/span&gt;"},
      {"<span style=\"background-color:blue\"><b>x</b></span>", "<span class=\"iw-hl\">&lt;b&gt;x&lt;/b&gt;</span>"},
  };
  for (const TCaseRow& row : rows) EXPECT_EQ(RenderCaptionMarkup(row.Caption), row.Html) << row.Caption;
}

TEST(Markup, TextFromDataStaysTextInsideACaption) {
  const char* texts[] = {
      "<span style=\"background-color:blue\">x</span>",
      "<img src=\"/files/user.gif\">",
      "</span>",
      "&lt;b&gt; & &amp; &#39;",
      "<script>alert(1)</script>",
      "plain äöü",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    // Between the highlight tags, as a page marks the selected item.
    const std::string caption =
        "<span style=\"background-color:blue\">" + CaptionText(text) + "</span>";
    const std::string html = RenderCaptionMarkup(caption);
    EXPECT_EQ(html, "<span class=\"iw-hl\">" + HtmlEscape(text) + "</span>");
    EXPECT_EQ(CaptionPlainText(caption), text);
  }
  // A reference typed as text is left to mean its character; a bare '&' is text.
  EXPECT_EQ(RenderCaptionMarkup("a &lt; b & c &nbsp;"), "a &lt; b &amp; c &amp;nbsp;");
}

TEST(Markup, PlainTextDropsOnlyAllowListedTags) {
  EXPECT_EQ(CaptionPlainText("<span style=\"background-color:blue\">anna</span>"), "anna");
  EXPECT_EQ(CaptionPlainText("<img src=\"/files/hide.gif\"> Hide"), " Hide");
  EXPECT_EQ(CaptionPlainText("<b>x</b>"), "<b>x</b>");
}

TEST(Markup, UrlsAndColoursForStylesAndImages) {
  for (const char* ok : {"/files/user.gif", "/a-b_c.png"}) EXPECT_TRUE(IsSafeLocalUrl(ok)) << ok;
  for (const char* bad : {"", "/", "//evil/x.gif", "http://x/y.gif", "javascript:alert(1)", "/x\".gif", "/x y.gif",
                          "/\\evil/x.gif", "data:image/gif;base64,R0lGOD"})
    EXPECT_FALSE(IsSafeLocalUrl(bad)) << bad;
  for (const char* ok : {"#fff", "#D5E4F8", "blue"}) EXPECT_TRUE(IsSafeCssColor(ok)) << ok;
  for (const char* bad : {"", "#ff", "#gggggg", "red;x:y", "rgb(1,2,3)", "blue}"}) EXPECT_FALSE(IsSafeCssColor(bad)) << bad;
}

}  // namespace
}  // namespace quelm
