// An application's own control, written against the installed headers only:
// it renders through TIWHtmlWriter, takes its clicks and its posted value
// back, and cannot write outside text unescaped or an event attribute.
#include <gtest/gtest.h>

#include <string>

#include <quelm/platform/iw/IWApplication.h>
#include <quelm/platform/iw/IWControls.h>
#include <quelm/platform/iw/IWForm.h>
#include <quelm/platform/iw/IWHtmlWriter.h>
#include <quelm/platform/iw/TestHost.h>
#include <quelm/platform/rtl/SysUtils.h>
#include "tests/support/TestSupport.h"

namespace quelm {
namespace {

// A counter button.
class TCounter : public TIWControl {
 public:
  using TIWControl::TIWControl;
  std::string Label = "Count <b>me</b>";
  int Clicks = 0;
  std::string BadAttr;    // an attribute name to try, when set
  std::string BadStyle;   // declarations to try, when set

  void RenderHtml(TIWHtmlWriter& out) const override {
    out.Markup("<button type=\"button\"");
    out.Attr("id", out.Id());
    out.Attr("title", "\"quoted\" & <angled>");
    if (!BadAttr.empty()) out.Attr(BadAttr, "x");
    out.ClickAttr();
    out.Markup(">");
    out.Text(Label + " " + std::to_string(Clicks));
    out.Markup("</button>");
    out.Style("font-style:italic;");
    if (!BadStyle.empty()) out.Style(BadStyle);
  }
  bool HasEvent(std::string_view eventName) const override { return eventName == "click"; }
  bool DoEvent(std::string_view eventName, std::string_view) override {
    if (!HasEvent(eventName)) return false;
    ++Clicks;
    return true;
  }
};

// A text box that keeps what the page posts.
class TNote : public TIWControl {
 public:
  using TIWControl::TIWControl;
  std::string Note = "first";
  void RenderHtml(TIWHtmlWriter& out) const override {
    out.Markup("<input");
    out.Attr("id", out.Id());
    out.Attr("name", Name());
    out.Attr("value", Note);
    out.Markup(">");
    out.TakesValue(Note);
  }
  void ApplySubmit(TIWSubmitContext& ctx) override {
    if (const std::string* v = ctx.Find(Name())) Note = *v;
  }
};

struct TCounterPage {
  TIWTestHost host;
  TIWAppForm* form = new TIWAppForm(host.Application());
  TCounter* counter = new TCounter(form);
  TNote* note = new TNote(form);
  TCounterPage() {
    note->SetName("note");
    counter->SetName("counter");
    counter->SetLeft(10);
    counter->SetTop(20);
    counter->SetWidth(120);
    counter->SetHeight(30);
  }
};

TEST(CustomControl, RendersEscapedAndPlacedAndTakesItsClicksAndValue) {
  TCounterPage page;
  page.host.ShowForm(*page.form);
  const std::string& html = page.host.LastHtml();
  const std::string tag = test_support::OpeningTag(html, "counter");
  EXPECT_NE(tag.find(" title=\"&quot;quoted&quot; &amp; &lt;angled&gt;\""), std::string::npos) << tag;
  EXPECT_NE(tag.find("data-iw-click"), std::string::npos) << tag;
  EXPECT_NE(html.find("Count &lt;b&gt;me&lt;/b&gt; 0"), std::string::npos);
  EXPECT_EQ(html.find("<b>me"), std::string::npos);
  const auto rule = html.find("#counter{");
  ASSERT_NE(rule, std::string::npos);
  const std::string body = html.substr(rule, html.find('}', rule) - rule);
  EXPECT_NE(body.find("left:10px"), std::string::npos) << body;
  EXPECT_NE(body.find("font-style:italic;"), std::string::npos) << body;

  page.host.Click("counter");
  page.host.Click("counter");
  EXPECT_EQ(page.counter->Clicks, 2);
  EXPECT_NE(page.host.LastHtml().find("Count &lt;b&gt;me&lt;/b&gt; 2"), std::string::npos);

  EXPECT_EQ(page.host.Field("note"), "first");
  page.host.Type("note", "kept");
  page.host.Click("counter");
  EXPECT_EQ(page.note->Note, "kept");
}

TEST(CustomControl, ADisabledOneTakesNeitherClicksNorValues) {
  TCounterPage page;
  page.counter->SetEnabled(false);
  page.note->SetEnabled(false);
  page.host.ShowForm(*page.form);
  EXPECT_ANY_THROW(page.host.Type("note", "typed"));
  EXPECT_EQ(test_support::OpeningTag(page.host.LastHtml(), "counter").find("data-iw-click"), std::string::npos);
  EXPECT_ANY_THROW(page.host.Click("counter"));
  EXPECT_EQ(page.counter->Clicks, 0);
}

TEST(CustomControl, RefusesEventAttributesAndStylesThatLeaveTheRule) {
  const struct {
    const char* Attr;
    const char* Style;
  } rows[] = {
      {"onclick", ""}, {"ONload", ""}, {"a b", ""}, {"x\"", ""}, {"", "}body{display:none"}, {"", "</style>"},
      {"", "color:\\7d"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.Attr) + row.Style);
    TCounterPage page;
    page.counter->BadAttr = row.Attr;
    page.counter->BadStyle = row.Style;
    page.host.ShowForm(*page.form);
    EXPECT_EQ(page.host.LastStatus(), 500);
    EXPECT_EQ(page.host.LastHtml().find("display:none"), std::string::npos);
  }
}

}  // namespace
}  // namespace quelm
