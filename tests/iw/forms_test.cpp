// The request cycle through the headless test host: layouts, events, values,
// refusals, replays, errors, releases and asynchronous updates.
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <vector>

#include <quelm/platform/iw/IWApplication.h>
#include <quelm/platform/iw/IWControls.h>
#include <quelm/platform/iw/IWForm.h>
#include <quelm/platform/rtl/Log.h>
#include <quelm/platform/iw/IWTreeView.h>
#include <quelm/platform/iw/TestHost.h>
#include "tests/iw/sample_form.h"
#include "tests/support/HostForm.h"

namespace quelm {
namespace {

using test::TIWSampleForm;
using TOutcome = TIWResponse::TOutcome;

class FormsTest : public ::testing::Test {
 protected:
  TIWTestHost host;
  TIWSampleForm& form = host.Show<TIWSampleForm>();
};

TEST_F(FormsTest, LayoutBuildsTheFormAndBindsItsHandlers) {
  EXPECT_EQ(form.Created, 1);
  EXPECT_EQ(form.Title(), "Sample <page>");
  EXPECT_EQ(form.Width(), 600);
  EXPECT_EQ(form.lbResult->Font().Name(), "Tahoma");
  EXPECT_EQ(form.lbResult->Parent(), form.FindControl<TIWRegion>("IWRegion1"));
  EXPECT_EQ(form.tabs->PageCount(), 2);
  EXPECT_EQ(host.ActiveForm(), &form);
  EXPECT_EQ(form.Renders, 1);
  EXPECT_EQ(host.Text("lbResult"), "nothing yet");
  EXPECT_THROW(form.FindControl<TIWButton>("lbResult"), EInvalidCast);
  EXPECT_THROW(form.FindControl<TIWButton>("btNothing"), Exception);
}

TEST_F(FormsTest, ClickAppliesTypedValuesRunsTheHandlerAndRenders) {
  host.Type("edName", "anna");
  host.Click("btHello");
  EXPECT_EQ(form.Clicks, 1);
  EXPECT_EQ(host.LastOutcome(), TOutcome::Rendered);
  EXPECT_EQ(host.Text("lbResult"), "Hello anna");
  EXPECT_NE(host.LastHtml().find(">Hello anna<"), std::string::npos);
  EXPECT_EQ(form.Renders, 2);
}

TEST_F(FormsTest, TreeItemClickIdentifiesTheItemByItsId) {
  host.ClickTreeItem("tvItems", 2);  // the second "anna"
  ASSERT_NE(form.Clicked, nullptr);
  EXPECT_EQ(form.Clicked->Index(), 2);
  EXPECT_EQ(host.Text("lbResult"), "clicked anna at 2");
  EXPECT_NE(host.LastHtml().find("iw-selected"), std::string::npos);

  // After a removal the rendered ids still name the same item.
  form.tvItems->Items().Delete(0);  // anna and its child "read"
  host.Render();
  TIWTreeViewItem* second = form.tvItems->Items().Item(1);
  host.ClickTreeItem(*second);
  EXPECT_EQ(form.Clicked, second);
  EXPECT_EQ(host.Text("lbResult"), "clicked anna at 1");
}

TEST_F(FormsTest, TreeItemClickByKeysNamesOneItemFromItsRootDown) {
  host.ClickTreeItem("tvItems", {"anna", "read"});
  EXPECT_EQ(host.Text("lbResult"), "clicked read at 3");
  host.ClickTreeItem("tvItems", "ben");
  EXPECT_EQ(host.Text("lbResult"), "clicked ben at 1");
  // A key names a root only; a path must name exactly one item.
  EXPECT_THROW(host.ClickTreeItem("tvItems", "read"), EIWRefused);
  EXPECT_THROW(host.ClickTreeItem("tvItems", "anna"), EIWRefused);  // two roots anna
  EXPECT_THROW(host.ClickTreeItem("tvItems", {"ben", "read"}), EIWRefused);
  EXPECT_THROW(host.ClickTreeItem("tvNone", "ben"), EIWRefused);
  EXPECT_EQ(host.Text("lbResult"), "clicked ben at 1");
}

TEST_F(FormsTest, TreeRendersNestedItemsAndKeepsWhatTheBrowserExpanded) {
  TIWTreeViewItem* anna = form.tvItems->Items().Item(0);
  anna->SetExpandedImageFile("/files/open.gif");
  anna->SetCollapsedImageFile("/files/closed.gif");
  host.Render();
  const std::string& html = host.LastHtml();
  const std::size_t li = html.find("data-iw-id=\"" + std::to_string(anna->Id()) + "\"");
  ASSERT_NE(li, std::string::npos);
  EXPECT_NE(html.rfind("iw-collapsed", li), std::string::npos);
  // An item with children shows both images; its child is nested inside it.
  EXPECT_LT(html.find("/files/open.gif", li), html.find(">read<", li));
  EXPECT_LT(html.find("/files/closed.gif", li), html.find(">read<", li));
  EXPECT_LT(html.find(">read<", li), html.find(">ben<", li));

  host.ExpandTreeItem(*anna, true);
  host.Click("btHello");
  EXPECT_TRUE(anna->Expanded());
  EXPECT_FALSE(form.tvItems->Items().Item(1)->Expanded());
  host.ExpandTreeItem(*anna, false);
  host.Click("btHello");
  EXPECT_FALSE(anna->Expanded());
}

TEST_F(FormsTest, ConfirmationIsAskedInTheBrowser) {
  form.btDelete->SetEnabled(true);
  host.Render();
  EXPECT_NE(host.LastHtml().find("id=\"btDelete\" class=\"iw-button\" data-iw-click=\"1\" data-iw-confirm=\"Are you sure?\""),
            std::string::npos);
}

TEST_F(FormsTest, TheDefaultAndCancelButtonsAreNamedOnThePageEscaped) {
  EXPECT_EQ(host.LastHtml().find("data-iw-default"), std::string::npos);  // none by default
  EXPECT_EQ(host.LastHtml().find("data-iw-cancel"), std::string::npos);
  form.SetDefaultButton("btOK\"><x");
  form.SetCancelButton("btCancel");
  host.Render();
  EXPECT_NE(host.LastHtml().find("<div id=\"iw-page\" class=\"iw-page\" data-iw-default=\"btOK&quot;&gt;&lt;x\" "
                                 "data-iw-cancel=\"btCancel\" data-iw-form=\"1\">"),
            std::string::npos);
}

TEST_F(FormsTest, RefusesEventsOfControlsNotOfferedEnabledAndVisible) {
  EXPECT_THROW(host.Click("btDelete"), EIWRefused);  // disabled
  EXPECT_THROW(host.Click("btHidden"), EIWRefused);  // invisible
  EXPECT_EQ(form.Clicks, 0);

  // A forged post straight to the application fares no better.
  for (const char* control : {"btDelete", "btHidden", "btNothing"}) {
    TIWRequest req{TIWRequest::TKind::Submit, host.PageFields()};
    req.Fields.push_back({"__event", control});
    EXPECT_EQ(host.Send(req).Status, 403) << control;
  }
  EXPECT_EQ(form.Clicks, 0);

  // Enabled in code is not enough: the page must have offered it.
  form.btDelete->SetEnabled(true);
  TIWRequest req{TIWRequest::TKind::Submit, host.PageFields()};
  req.Fields.push_back({"__event", "btDelete"});
  EXPECT_EQ(host.Send(req).Status, 403);
  host.Render();
  host.Click("btDelete");
  EXPECT_EQ(form.Clicks, 1);
}

TEST_F(FormsTest, AnEventTheControlLacksIsRefusedBeforeAnyValueIsApplied) {
  struct {
    TIWRequest::TKind Kind;
    const char* Control;
    const char* Type;
  } cases[] = {
      {TIWRequest::TKind::Submit, "btHello", "dblclick"},
      {TIWRequest::TKind::Submit, "edName", "click"},
      {TIWRequest::TKind::Async, "tvItems", "keyup"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Control);
    TIWRequest req{c.Kind, host.PageFields()};
    std::erase_if(req.Fields, [](const auto& f) { return f.first == "edName" || f.first == "tvItems"; });
    req.Fields.push_back({"edName", "changed"});
    req.Fields.push_back({"tvItems", std::to_string(form.tvItems->Items().Item(0)->Id())});
    req.Fields.push_back({"__event", c.Control});
    req.Fields.push_back({"__type", c.Type});
    EXPECT_EQ(host.Send(req).Status, 403);
    EXPECT_EQ(form.edName->Text(), "");
    EXPECT_FALSE(form.tvItems->Items().Item(0)->Expanded());
  }
  EXPECT_EQ(form.Clicks + form.KeyUps, 0);
}

TEST_F(FormsTest, ControlsInsideADisabledOrHiddenContainerAreNotOffered) {
  form.FindControl<TIWRegion>("IWRegion1")->SetEnabled(false);
  host.Render();
  EXPECT_FALSE(host.Enabled("btHello"));
  EXPECT_THROW(host.Click("btHello"), EIWRefused);
  EXPECT_THROW(host.Type("edName", "x"), EIWRefused);
  form.FindControl<TIWRegion>("IWRegion1")->SetEnabled(true);
  form.FindControl<TIWTabPage>("tabA")->SetVisible(false);
  host.Render();
  EXPECT_FALSE(host.Visible("lbOnA"));
  EXPECT_EQ(host.Text("tabs"), "Second");
}

TEST_F(FormsTest, TokenMissingOrWrongIsRefused) {
  auto fields = host.PageFields();
  fields.push_back({"__event", "btHello"});
  auto without = fields;
  std::erase_if(without, [](const auto& f) { return f.first == "__token"; });
  auto wrong = fields;
  for (auto& f : wrong)
    if (f.first == "__token") f.second[0] = f.second[0] == 'a' ? 'b' : 'a';
  for (const auto& bad : {without, wrong}) {
    for (auto kind : {TIWRequest::TKind::Submit, TIWRequest::TKind::Async}) {
      TIWResponse r = host.Send({kind, bad});
      EXPECT_EQ(r.Status, 403);
      EXPECT_EQ(r.Outcome, TOutcome::Refused);
    }
  }
  EXPECT_EQ(form.Clicks, 0);
}

TEST_F(FormsTest, ANewSessionIdComesWithANewToken) {
  auto before = host.PageFields();
  before.push_back({"__event", "btHello"});
  form.FindControl<TIWButton>("btFail")->SetOnClick([&](TObject*) { form.WebApplication().RequestNewSessionId(); });
  host.Click("btFail");
  EXPECT_TRUE(host.Application().TakeNewSessionIdRequest());
  EXPECT_FALSE(host.Application().TakeNewSessionIdRequest());
  EXPECT_EQ(host.Send({TIWRequest::TKind::Submit, before}).Status, 403);
  host.Click("btHello");  // the page rendered after sign-in carries the new token
  EXPECT_EQ(form.Clicks, 1);
}

TEST_F(FormsTest, PostOfAnOldPageDoesNotReplayItsEvent) {
  auto oldPage = host.PageFields();
  oldPage.push_back({"__event", "btHello"});
  host.Click("btHello");
  ASSERT_EQ(form.Clicks, 1);
  TIWResponse r = host.Send({TIWRequest::TKind::Submit, oldPage});
  EXPECT_EQ(r.Outcome, TOutcome::Replayed);
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(form.Clicks, 1);
  // The old page's values are not applied either.
  form.edName->SetText("kept");
  auto stale = oldPage;
  stale.push_back({"edName", "overwritten"});
  host.Send({TIWRequest::TKind::Submit, stale});
  EXPECT_EQ(form.edName->Text(), "kept");
}

TEST_F(FormsTest, AUsersErrorIsAnAlertAboveTheFormAsTheUserLeftIt) {
  host.Type("edName", "x<y>");
  auto failed = host.PageFields();
  failed.push_back({"__event", "btFail"});
  host.Click("btFail");
  EXPECT_EQ(host.LastOutcome(), TOutcome::Alerted);
  EXPECT_EQ(host.LastStatus(), 200);
  EXPECT_EQ(host.LastMessage(), "Duplicate user name");
  EXPECT_NE(host.LastHtml().find("<div id=\"iw-alert\" class=\"iw-alert\" role=\"alert\">Duplicate user name</div>"),
            std::string::npos);
  EXPECT_EQ(host.ActiveForm(), &form);
  EXPECT_EQ(host.Text("lbResult"), "half done");
  EXPECT_EQ(host.Field("edName"), "x<y>");  // what was typed is on the page again
  // Resending the failed post (a reload) runs nothing.
  form.lbResult->SetCaption("after");
  EXPECT_EQ(host.Send({TIWRequest::TKind::Submit, failed}).Outcome, TOutcome::Replayed);
  EXPECT_EQ(form.lbResult->Caption(), "after");
  // The next action takes the alert away.
  host.Click("btHello");
  EXPECT_EQ(host.Text("lbResult"), "Hello x<y>");
  EXPECT_NE(host.LastHtml().find("<div id=\"iw-alert\" hidden></div>"), std::string::npos);
  // The same through an event of the page: the browser loads the form again.
  host.SetBackgroundPosts(true);
  host.Click("btFail");
  EXPECT_EQ(host.LastOutcome(), TOutcome::Alerted);
  EXPECT_NE(host.LastHtml().find("role=\"alert\">Duplicate user name"), std::string::npos);
}

TEST_F(FormsTest, AnApplicationsStyleSheetFollowsTheLibrarys) {
  host.Application().SetStyleSheet("/files/app.css");
  host.Render();
  EXPECT_NE(host.LastHtml().find("href=\"/files/iw.css\"><link rel=\"stylesheet\" href=\"/files/app.css\">"),
            std::string::npos);
  for (const char* url : {"https://example.com/x.css", "/files/", "/files/../etc", "/files/a\"b.css", "app.css"})
    EXPECT_THROW(host.Application().SetStyleSheet(url), Exception) << url;
  EXPECT_EQ(host.Application().StyleSheet(), "/files/app.css");
}

TEST_F(FormsTest, TheStatusLineSaysWhatTheLastActionDidUntilTheNextOne) {
  form.btHello->SetOnClick([&](TObject*) { host.Application().SetStatus("Said <hello>."); });
  host.Click("btHello");
  EXPECT_NE(host.LastHtml().find("<div class=\"iw-status\" role=\"status\"><span id=\"iw-status\">Said &lt;hello&gt;.</span></div>"),
            std::string::npos);
  host.Render();  // showing the page again is no action
  EXPECT_NE(host.LastHtml().find(">Said &lt;hello&gt;.</span>"), std::string::npos);
  form.btHello->SetOnClick([](TObject*) {});
  host.Click("btHello");
  EXPECT_NE(host.LastHtml().find("<span id=\"iw-status\"></span>"), std::string::npos);
  // An answer in place carries the new text as a piece of its own.
  form.btHello->SetOnClick([&](TObject*) { host.Application().SetStatus("Again."); });
  auto fields = host.PageFields();
  fields.push_back({"__event", "btHello"});
  fields.push_back({"__type", "click"});
  const TIWResponse r = host.Send({TIWRequest::TKind::Event, fields});
  EXPECT_EQ(r.Outcome, TOutcome::Updated);
  EXPECT_NE(r.Body.find("{\"id\":\"iw-status\",\"html\":\"\\u003cspan id=\\\"iw-status\\\"\\u003eAgain."), std::string::npos)
      << r.Body;
  EXPECT_EQ(std::count(r.Updated.begin(), r.Updated.end(), "iw-status"), 0);
}

TEST(FormsErrors, DevelopersErrorsAnswer500AndGoToTheLogDatabaseErrorsShowAFixedText) {
  // Neither the text of an exception not meant for users (a library error
  // with a resource name, a foreign exception) nor the database engine's own
  // (schema names, file paths) reaches the browser; the log keeps it.
  struct TCase {
    std::function<void()> Fail;
    int Status;
  };
  const std::vector<TCase> cases = {
      {[] { throw std::runtime_error("internal detail /etc/secret"); }, 500},
      {[] { throw Exception("internal detail: No layout resource named 'TMainForm'"); }, 500},
      {[] { throw EParserError("internal detail", 3, 7); }, 500},
      {[] { throw EDatabaseError("internal detail: UNIQUE constraint failed: Users.UserName"); }, 200},
  };
  std::vector<std::string> logged;
  LibraryLog().SetSink([&logged](const std::string& line) { logged.push_back(line); });
  for (const TCase& c : cases) {
    LibraryLog().Flush();
    logged.clear();
    TIWTestHost host;
    auto& form = host.Show<TIWSampleForm>();
    form.btHello->SetOnClick([&c](TObject*) { c.Fail(); });
    host.Click("btHello");
    EXPECT_EQ(host.LastOutcome(), TOutcome::Error);
    EXPECT_EQ(host.LastStatus(), c.Status);
    EXPECT_EQ(host.LastHtml().find("internal detail"), std::string::npos);
    EXPECT_EQ(host.LastMessage().find("internal detail"), std::string::npos);
    LibraryLog().Flush();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("internal detail"), std::string::npos);
    EXPECT_EQ(host.ActiveForm(), &form);
    // The same over the asynchronous path.
    form.edName->SetOnAsyncKeyUp([&c](TObject*) { c.Fail(); });
    host.Render();
    host.KeyUp("edName", "a");
    EXPECT_EQ(host.LastOutcome(), TOutcome::Error);
    EXPECT_EQ(host.LastMessage().find("internal detail"), std::string::npos);
  }
  LibraryLog().SetSink({});
}

TEST_F(FormsTest, PostedValuesOfEveryInputKindAreApplied) {
  host.Check("cbFlag", true);
  host.ChooseTab("tabs", 1);
  host.Type("edSecret", "s3cret");
  host.Click("btHello");
  EXPECT_TRUE(form.cbFlag->Checked());
  EXPECT_EQ(form.tabs->ActivePage(), 1);
  EXPECT_EQ(form.edSecret->Text(), "s3cret");
  // A password edit never renders its value, nor does the page record it.
  EXPECT_EQ(host.LastHtml().find("s3cret"), std::string::npos);
  EXPECT_EQ(host.Text("edSecret"), "");
  EXPECT_EQ(host.Field("edSecret"), "");

  host.Check("cbFlag", false);
  host.ChooseRadio("rgKind", 1);  // has OnClick: posts
  EXPECT_FALSE(form.cbFlag->Checked());
  EXPECT_EQ(form.rgKind->ItemIndex(), 1);
  EXPECT_EQ(host.Text("lbResult"), "kind 1");
}

// The page's inputs in another order than the form owns them (a control
// moved into a region renders after the ones created later), and the
// enabled state inherited through two containers.
TEST(FormsOrder, EveryInputTakesItsValueWhateverOrderItWasRenderedIn) {
  TIWTestHost host;
  auto& form = host.Show<test_support::THostForm>();
  auto edit = [&](const char* name) {
    auto* e = new TIWEdit(&form);
    e->SetName(name);
    return e;
  };
  TIWEdit* first = edit("edFirst");
  TIWEdit* second = edit("edSecond");
  TIWEdit* third = edit("edThird");
  auto* outer = new TIWRegion(&form);
  outer->SetName("rgOuter");
  auto* inner = new TIWRegion(&form);
  inner->SetName("rgInner");
  inner->SetParent(outer);
  first->SetParent(inner);
  auto* button = new TIWButton(&form);
  button->SetName("btGo");
  host.Render();

  host.Type("edThird", "3");
  host.Type("edFirst", "1");
  host.Type("edSecond", "2");
  host.Click("btGo");
  EXPECT_EQ(first->Text(), "1");
  EXPECT_EQ(second->Text(), "2");
  EXPECT_EQ(third->Text(), "3");

  outer->SetEnabled(false);
  host.Render();
  EXPECT_TRUE(host.Visible("edFirst"));
  EXPECT_FALSE(host.Enabled("edFirst"));
  EXPECT_THROW(host.Type("edFirst", "x"), EIWRefused);
  outer->SetEnabled(true);
  inner->SetVisible(false);
  host.Render();
  EXPECT_FALSE(host.Visible("edFirst"));
  EXPECT_TRUE(host.Enabled("edSecond"));
}

TEST_F(FormsTest, ForgedValuesLeaveControlsAsTheyWere) {
  form.rgKind->SetItemIndex(0);
  form.tabs->SetActivePage(0);
  host.Render();
  auto fields = host.PageFields();
  std::erase_if(fields, [](const auto& f) { return f.first == "rgKind" || f.first == "tabs"; });
  fields.push_back({"rgKind", "7"});
  fields.push_back({"tabs", "x"});
  fields.push_back({"__event", "btHello"});
  host.Send({TIWRequest::TKind::Submit, fields});
  EXPECT_EQ(form.rgKind->ItemIndex(), 0);
  EXPECT_EQ(form.tabs->ActivePage(), 0);
}

// Text that is not UTF-8 is refused whole, in a click or a key-up: nothing
// is applied and no handler runs.
TEST_F(FormsTest, PostedTextThatIsNotUtf8IsRefusedAndChangesNothing) {
  form.edName->SetText("kept");
  host.Render();
  const std::vector<std::pair<const char*, std::string>> bad = {
      {"overlong slash", "\xc0\xaf"},
      {"overlong NUL", "\xe0\x80\x80"},
      {"surrogate", "\xed\xa0\x80"},
      {"past U+10FFFF", "\xf4\x90\x80\x80"},
      {"cut short", "ab\xe2\x82"},
      {"stray continuation", "\x80"},
  };
  for (const auto& [what, text] : bad) {
    auto fields = host.PageFields();
    std::erase_if(fields, [](const auto& f) { return f.first == "edName"; });
    fields.push_back({"edName", "anna" + text});
    fields.push_back({"__event", "btHello"});
    const TIWResponse r = host.Send({TIWRequest::TKind::Submit, fields});
    EXPECT_EQ(r.Outcome, TOutcome::Alerted) << what;
    EXPECT_EQ(r.Message, "The form contains text that is not valid UTF-8; nothing was saved.") << what;
    host.Render();
  }
  auto async = host.PageFields();
  async.push_back({"__event", "edName"});
  async.push_back({"__type", "keyup"});
  async.push_back({"edName\xff", "x"});
  EXPECT_EQ(host.Send({TIWRequest::TKind::Async, async}).Outcome, TOutcome::Error) << "a name, asynchronously";
  EXPECT_EQ(form.Clicks, 0);
  EXPECT_EQ(form.KeyUps, 0);
  EXPECT_EQ(form.edName->Text(), "kept");
  host.Type("edName", "Grüße, 日本, 🙂");  // well-formed text of every length passes
  host.Click("btHello");
  EXPECT_EQ(form.Clicks, 1);
  EXPECT_EQ(form.edName->Text(), "Grüße, 日本, 🙂");
}

TEST_F(FormsTest, ARefusalShowsTheControlNameEscapedAndCut) {
  TIWRequest req{TIWRequest::TKind::Submit, host.PageFields()};
  req.Fields.push_back({"__event", std::string("<b>\0", 4) + "x" + std::string(500, 'y')});
  const TIWResponse r = host.Send(req);
  EXPECT_EQ(r.Status, 403);
  EXPECT_EQ(r.Body.find("<b>"), std::string::npos);
  EXPECT_EQ(r.Body.find('\0'), std::string::npos);
  EXPECT_NE(r.Body.find("&lt;b&gt;?x" + std::string(59, 'y') + "...&#39;"), std::string::npos) << r.Body;
}

TEST_F(FormsTest, ValuesOfDisabledOrReadOnlyControlsAreIgnored) {
  form.edName->SetText("server");
  form.edName->SetReadOnly(true);
  form.cbFlag->SetEnabled(false);
  form.rgKind->SetEditable(false);
  host.Render();
  auto fields = host.PageFields();
  fields.push_back({"edName", "forged"});
  fields.push_back({"cbFlag", "on"});
  fields.push_back({"rgKind", "1"});
  fields.push_back({"__event", "btHello"});
  host.Send({TIWRequest::TKind::Submit, fields});
  EXPECT_EQ(form.Clicks, 1);
  EXPECT_EQ(form.edName->Text(), "server");
  EXPECT_FALSE(form.cbFlag->Checked());
  EXPECT_EQ(form.rgKind->ItemIndex(), -1);
  EXPECT_THROW(host.ChooseRadio("rgKind", 0), EIWRefused);
}

TEST_F(FormsTest, AsyncKeyUpRunsItsHandlerAndSendsOnlyChangedControls) {
  host.KeyUp("edName", "a");
  EXPECT_EQ(form.KeyUps, 1);
  EXPECT_EQ(form.edName->Text(), "a");
  EXPECT_EQ(form.Renders, 1);  // no full render
  EXPECT_EQ(host.LastOutcome(), TOutcome::Updated);
  EXPECT_TRUE(host.Enabled("btDelete"));
  host.Click("btDelete");  // offered now, without a new page
  EXPECT_EQ(form.Clicks, 1);

  // The answer lists the changed controls only (the edit, whose text the
  // browser keeps while it has the focus, and the button), as JSON.
  TIWRequest req{TIWRequest::TKind::Async, host.PageFields()};
  std::erase_if(req.Fields, [](const auto& f) { return f.first == "edName"; });
  req.Fields.push_back({"__event", "edName"});
  req.Fields.push_back({"__type", "keyup"});
  req.Fields.push_back({"edName", ""});
  TIWResponse r = host.Send(req);
  EXPECT_EQ(r.ContentType, "application/json");
  EXPECT_EQ(r.Updated, (std::vector<std::string>{"edName", "btDelete"})) << r.Body;
  EXPECT_NE(r.Body.find("\"id\":\"btDelete\""), std::string::npos);
  EXPECT_NE(r.Body.find("disabled"), std::string::npos);
}

TEST_F(FormsTest, AsyncCallsOnlyForOfferedEditsAndTheCurrentPage) {
  auto stale = host.PageFields();
  host.Render();
  TIWRequest old{TIWRequest::TKind::Async, stale};
  old.Fields.push_back({"__event", "edName"});
  old.Fields.push_back({"__type", "keyup"});
  EXPECT_EQ(host.Send(old).Body, "{\"reload\":true,\"url\":\"/?f=1\"}");
  EXPECT_EQ(form.KeyUps, 0);
  form.edName->SetEnabled(false);
  host.Render();
  EXPECT_THROW(host.KeyUp("edName", "x"), EIWRefused);
  TIWRequest click{TIWRequest::TKind::Async, host.PageFields()};
  click.Fields.push_back({"__event", "btHello"});
  click.Fields.push_back({"__type", "click"});
  EXPECT_EQ(host.Send(click).Status, 403);
  EXPECT_EQ(form.Clicks, 0);
}

TEST_F(FormsTest, PagesAreSafeByConstruction) {
  form.lbResult->SetCaption("<script>alert(1)</script>");
  form.edName->SetText("\"><img src=x onerror=alert(1)>");
  form.tvItems->Items().Item(1)->SetCaption("<img src=x onerror=alert(1)>");
  host.Render();
  const std::string& html = host.LastHtml();
  EXPECT_EQ(html.find("<script>alert"), std::string::npos);
  EXPECT_EQ(html.find("<img src=x"), std::string::npos);
  EXPECT_NE(html.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  EXPECT_NE(html.find("&lt;img src=x onerror=alert(1)&gt;"), std::string::npos);
  EXPECT_EQ(html.find("Sample <page>"), std::string::npos);  // the title too
  // No inline script, no inline handlers, no style attributes.
  EXPECT_EQ(html.find("<script>"), std::string::npos);
  EXPECT_EQ(html.find(" onclick"), std::string::npos);
  EXPECT_EQ(html.find(" style="), std::string::npos);
  EXPECT_NE(html.find("<script src=\"/files/iw.js\""), std::string::npos);
  // The allow-listed image of the raw-text radio item takes effect; other
  // markup in it does not.
  EXPECT_NE(html.find("<img src=\"/files/disable.gif\""), std::string::npos);
  EXPECT_NE(html.find("&lt;b&gt;bold?&lt;/b&gt;"), std::string::npos);
}

// A tree item's images are addresses on this server or nothing, whatever the
// program puts there: in the page and in an answer's rows alike.
TEST_F(FormsTest, TreeItemImagesTakeOnlyAddressesOnThisServer) {
  TIWTreeViewItem* anna = form.tvItems->Items().Item(0);  // has a child: both of its images show
  TIWTreeViewItem* ben = form.tvItems->Items().Item(1);
  auto rowImages = [](const std::string& text, const TIWTreeViewItem& item) {
    const std::size_t li = text.find("data-iw-id=\"" + std::to_string(item.Id()) + "\"");
    if (li == std::string::npos) return std::string("(row not sent)");
    const std::size_t caption = text.find("iw-caption", li);
    return text.substr(li, caption - li);
  };
  for (const std::string url : {"http://evil.example/x.gif", "//evil.example/x.gif", "/\\evil.example/x.gif",
                                "javascript:alert(1)", "data:image/gif;base64,R0lGOD", "/x.gif\" onerror=\"alert(1)",
                                "/x.gif onerror=alert(1)"}) {
    SCOPED_TRACE(url);
    anna->SetExpandedImageFile(url);
    anna->SetCollapsedImageFile(url);
    ben->SetImageFile(url);
    host.Render();
    for (const TIWTreeViewItem* item : {anna, ben}) {
      const std::string row = rowImages(host.LastHtml(), *item);
      EXPECT_EQ(row.find("<img"), std::string::npos) << row;
    }
    // The rows changed since: an answer in the background patches them.
    anna->SetExpandedImageFile("/files/open.gif");
    anna->SetCollapsedImageFile("/files/closed.gif");
    ben->SetImageFile("/files/user.gif");
    host.Render();
    anna->SetExpandedImageFile(url);
    anna->SetCollapsedImageFile(url);
    ben->SetImageFile(url);
    host.SetBackgroundPosts(true);
    host.Click("btHello");
    host.SetBackgroundPosts(false);
    for (const char* part : {"evil.example", "javascript:", "data:image", "onerror"})
      EXPECT_EQ(host.LastHtml().find(part), std::string::npos) << part << " in " << host.LastHtml();
    EXPECT_NE(host.LastHtml().find("data-iw-id"), std::string::npos) << "the rows were sent: " << host.LastHtml();
  }
  // A good address still shows.
  ben->SetImageFile("/files/user.gif");
  host.Render();
  EXPECT_NE(rowImages(host.LastHtml(), *ben).find("src=\"/files/user.gif\""), std::string::npos);
}

TEST_F(FormsTest, EveryPageCarriesTheSecurityHeaders) {
  TIWResponse r = host.Send({});
  auto header = [&](const std::string& name) {
    for (const auto& [k, v] : r.Headers)
      if (k == name) return v;
    return std::string();
  };
  const std::string csp = header("Content-Security-Policy");
  for (const char* part : {"default-src 'self'", "script-src 'self';", "object-src 'none'", "frame-ancestors 'none'",
                           "base-uri 'none'", "form-action 'self'", "'nonce-"})
    EXPECT_NE(csp.find(part), std::string::npos) << part;
  EXPECT_EQ(csp.find("unsafe"), std::string::npos);
  EXPECT_EQ(header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(header("Cache-Control"), "no-store");
  EXPECT_EQ(header("Referrer-Policy"), "no-referrer");
  // The page's style element carries the nonce the policy names.
  const std::string nonce = csp.substr(csp.find("'nonce-") + 7, 32);
  EXPECT_NE(r.Body.find("<style nonce=\"" + nonce + "\""), std::string::npos);
}

TEST(FormsRecords, APageIsTheSameWhetherOrNotItsControlsAreRecorded) {
  // A served session keeps no record of what its controls showed; the
  // controls must write the same page without one.
  auto page = [](bool record) {
    TIWApplication app;
    app.SetRecordRenderedPages(record);
    auto* form = new TIWSampleForm(app);
    form->lbResult->SetCaption("shown <text>");
    form->edName->SetText("typed & kept");
    form->Show();
    const std::string body = app.Serve(TIWRequest{}).Body;
    EXPECT_EQ(app.LastPage().Controls.empty(), !record);
    EXPECT_EQ(app.LastPage().Fields.empty(), !record);
    EXPECT_EQ(app.LastPage().Serial, 1u);
    EXPECT_EQ(app.LastPage().FormName, "IWSampleForm");
    // The nonce and the masked token are new at every page.
    return std::regex_replace(body, std::regex("[0-9a-f]{32,}"), "#");
  };
  const std::string recorded = page(true);
  EXPECT_NE(recorded.find(">shown &lt;text&gt;<"), std::string::npos);
  EXPECT_EQ(page(false), recorded);
}

TEST(FormsNonce, EveryPageOfEverySessionHasItsOwnNonce) {
  // Unpredictable only if no two pages share one: not a session's next page,
  // nor another session's first.
  auto nonce = [](TIWApplication& app) {
    const std::string body = app.Serve(TIWRequest{}).Body;
    std::smatch m;
    EXPECT_TRUE(std::regex_search(body, m, std::regex("<style nonce=\"([0-9a-f]{32})\"")));
    return m[1].str();
  };
  TIWApplication a, b;
  (new TIWSampleForm(a))->Show();
  (new TIWSampleForm(b))->Show();
  const std::string first = nonce(a);
  EXPECT_NE(nonce(a), first);
  EXPECT_NE(nonce(b), first);
}

TEST(FormsLookup, APostReachesTheControlThatNowHoldsTheNameItWasRenderedUnder) {
  // Code outside a request may free or rename controls of a page already
  // served; its post then goes to whatever the form now calls by those names.
  for (const bool freed : {true, false}) {
    SCOPED_TRACE(freed ? "freed" : "renamed");
    TIWTestHost host;
    auto& form = host.Show<TIWSampleForm>();
    host.Type("edName", "anna");
    if (freed) {
      delete form.btHello;
      delete form.edName;
    } else {
      form.btHello->SetName("btFormer");
      form.edName->SetName("edFormer");
    }
    auto* edit = new TIWEdit(&form);
    edit->SetName("edName");
    auto* button = new TIWButton(&form);
    button->SetName("btHello");
    int clicks = 0;
    button->SetOnClick([&](TObject*) { ++clicks; });
    host.Click("btHello");
    EXPECT_EQ(clicks, 1);
    EXPECT_EQ(edit->Text(), "anna");
    EXPECT_EQ(form.Clicks, 0);
  }
}

TEST(FormsLifecycle, ReleaseFreesAfterTheRequestAndReturnsToThePreviousForm) {
  TIWTestHost host;
  auto& first = host.Show<TIWSampleForm>();
  bool secondGone = false;
  first.btHello->SetOnClick([&](TObject*) {
    auto* second = new TIWSampleForm(first.WebApplication());
    second->SetName("Second");
    second->btHello->SetOnClick([second](TObject*) {
      second->Release();
      EXPECT_NE(second->WebApplication().ActiveForm(), second);
    });
    struct TWatch : TComponent {
      explicit TWatch(TComponent* o, bool& f) : TComponent(o), Flag(f) {}
      ~TWatch() override { Flag = true; }
      bool& Flag;
    };
    new TWatch(second, secondGone);
    second->Show();
  });
  host.Click("btHello");
  EXPECT_EQ(host.Application().FormCount(), 2);
  EXPECT_EQ(host.Application().LastPage().FormName, "Second");
  host.Click("btHello");  // the second form releases itself
  EXPECT_TRUE(secondGone);
  EXPECT_EQ(host.Application().FormCount(), 1);
  EXPECT_EQ(host.ActiveForm(), &first);
  EXPECT_EQ(host.Application().LastPage().FormName, "IWSampleForm");
}

// A form holding a change it must not leave pending: Back cancels it.
class TPendingForm : public TIWSampleForm {
 public:
  TPendingForm(TIWApplication& app, int& cancels) : TIWSampleForm(app) {
    SetCancelButton("btHello");
    btHello->SetOnClick([this, &cancels](TObject*) {
      ++cancels;
      Release();
    });
  }
  bool StaysOpenBeneath() const override { return false; }
};

TEST(FormsLifecycle, BackAndForwardMoveBetweenTheFormsOfTheSessionAndNeverOutOfIt) {
  TIWTestHost host;
  auto& first = host.Show<TIWSampleForm>();
  auto* second = new TIWSampleForm(host.Application());
  second->Show();
  auto* third = new TIWSampleForm(host.Application());
  third->Show();
  host.Render();
  EXPECT_NE(host.LastHtml().find("data-iw-form=\"" + std::to_string(third->Number()) + "\""), std::string::npos);
  EXPECT_EQ(TIWApplication::PageAddress(*third), "/?f=" + std::to_string(third->Number()));

  // Back two, then Forward one: the forms left are kept for Forward.
  host.GoTo(first.Number());
  EXPECT_EQ(host.ActiveForm(), &first);
  EXPECT_EQ(host.Application().FormCount(), 3);
  host.GoTo(second->Number());
  EXPECT_EQ(host.ActiveForm(), second);
  // An address the session has no form of, or no number, shows the active
  // form: the reload of a page whose form is gone.
  for (const std::int64_t number : {std::int64_t{0}, std::int64_t{-4}, std::int64_t{999}}) {
    host.GoTo(number);
    EXPECT_EQ(host.ActiveForm(), second) << number;
    EXPECT_EQ(host.LastStatus(), 200);
  }
  // Showing a new form drops the forms Forward had: as the browser does.
  host.GoTo(first.Number());
  auto* fourth = new TIWSampleForm(host.Application());
  fourth->Show();
  host.Render();
  EXPECT_EQ(host.Application().FormCount(), 2);
  host.GoTo(3);  // third, freed
  EXPECT_EQ(host.ActiveForm(), fourth);

  // A form with a change pending is cancelled by Back, so Forward finds it gone.
  int cancels = 0;
  auto* pending = new TPendingForm(host.Application(), cancels);
  pending->Show();
  host.Render();
  const std::int64_t pendingNumber = pending->Number();
  host.GoTo(fourth->Number());
  EXPECT_EQ(cancels, 1);
  EXPECT_EQ(host.ActiveForm(), fourth);
  host.GoTo(pendingNumber);
  EXPECT_EQ(host.ActiveForm(), fourth);
  EXPECT_EQ(host.Application().FormCount(), 2);
}

TEST(FormsLifecycle, FactoryGivesASessionWithoutFormsItsFirstForm) {
  int made = 0;
  TIWTestHost host([&](TIWApplication& app) {
    ++made;
    (new TIWSampleForm(app))->Show();
  });
  host.Render();
  EXPECT_EQ(made, 1);
  host.ActiveForm()->Release();
  host.Render();  // the released form is freed; the factory makes another
  EXPECT_EQ(made, 2);
  EXPECT_EQ(host.Application().FormCount(), 1);
}

TEST(FormsLifecycle, ComponentsFindTheirApplicationThroughTheirOwners) {
  TIWApplication app;
  auto* form = new TIWSampleForm(app);
  TComponent nested(nullptr);
  EXPECT_EQ(FindWebApplication(form->lbResult), &app);
  EXPECT_EQ(FindWebApplication(new TComponent(&app.SessionOwner())), &app);
  EXPECT_EQ(FindWebApplication(&nested), nullptr);
  EXPECT_EQ(app.ActiveForm(), nullptr);  // not shown yet
}

TEST(FormsLifecycle, LayoutManagerReferenceIsClearedWhenItGoes) {
  TIWApplication app;
  auto* form = new TIWSampleForm(app);
  auto* layout = new TIWContainerLayout(&app.SessionOwner());
  form->SetLayoutMgr(layout);
  delete layout;
  EXPECT_EQ(form->LayoutMgr(), nullptr);
}

}  // namespace
}  // namespace quelm
