// Controls: what each class publishes, layout errors, and the data-aware
// controls' reading and writing of fields.
#include <gtest/gtest.h>

#include <quelm/platform/iw/IWApplication.h>
#include <quelm/platform/iw/IWControls.h>
#include <quelm/platform/iw/IWDBControls.h>
#include <quelm/platform/iw/IWForm.h>
#include <quelm/platform/iw/IWTreeView.h>
#include <quelm/platform/iw/TestHost.h>
#include <quelm/platform/rtl/DB.h>
#include <quelm/platform/rtl/MemDS.h>
#include "tests/support/TestSupport.h"

namespace quelm {
namespace {

TEST(Controls, EachClassPublishesWhatItHas) {
  RegisterIWClasses();
  struct TRow {
    const char* ClassName;
    std::vector<std::string> Has;
    std::vector<std::string> HasNot;
  };
  const TRow rows[] = {
      {"TIWLabel", {"Caption", "Enabled", "Visible", "Font", "Left"}, {"ReadOnly", "RawText", "TabVisible"}},
      {"TIWEdit", {"Text", "ReadOnly", "Enabled", "Visible", "PasswordPrompt", "AutoComplete", "OnAsyncKeyUp"},
       {"RawText", "Caption"}},
      {"TIWDBEdit", {"ReadOnly", "DataSource", "DataField", "Enabled"}, {"TabVisible"}},
      {"TIWButton", {"Caption", "Confirmation", "OnClick", "Enabled"}, {"ReadOnly"}},
      {"TIWRadioGroup", {"Items", "ItemIndex", "Editable", "RawText", "OnClick"}, {"ReadOnly"}},
      {"TIWTabPage", {"Title", "Visible", "Enabled"}, {"TabVisible"}},
      {"TIWTabControl", {"ActivePage"}, {"TabVisible"}},
      {"TIWTreeView", {"OnTreeItemClick", "Visible", "Enabled"}, {"ReadOnly", "RawText"}},
      {"TIWDBCheckBox", {"ValueChecked", "ValueUnchecked", "DataField", "Caption"}, {"ReadOnly"}},
      {"TIWDBLabel", {"DataSource", "DataField", "Caption"}, {"ReadOnly"}},
      {"TIWImageFile", {"ImageFile", "Visible"}, {"Caption"}},
      {"TIWContainerLayout", {"Name"}, {"Enabled", "Visible", "ReadOnly"}},
  };
  for (const TRow& row : rows) {
    const TClassInfo* info = FindClass(row.ClassName);
    ASSERT_NE(info, nullptr) << row.ClassName;
    ASSERT_TRUE(info->Create) << row.ClassName;
    for (const auto& p : row.Has) EXPECT_TRUE(info->HasProperty(p)) << row.ClassName << "." << p;
    for (const auto& p : row.HasNot) EXPECT_FALSE(info->HasProperty(p)) << row.ClassName << "." << p;
  }
}

class TLayoutProbe : public TIWAppForm {
 public:
  explicit TLayoutProbe(TIWApplication& app) : TIWAppForm(app) {
    RegisterHandler("Known", &TLayoutProbe::Known);
  }
  void Known(TObject*) {}
  using TIWAppForm::LoadLayout;
  using TIWAppForm::LoadLayoutFromText;
};

TEST(Controls, LayoutErrorsNameTheirLineAndColumn) {
  TIWApplication app;
  struct TRow {
    const char* Text;
    int Line;
    const char* Needle;
  };
  const TRow rows[] = {
      {"object F: TIWAppForm\n  object b: TIWButton\n    OnClick = Unknown\n  end\nend\n", 3, "Unknown"},
      {"object F: TIWAppForm\n  object b: TIWNoSuchControl\n  end\nend\n", 2, "TIWNoSuchControl"},
      {"object F: TIWAppForm\n  Nonsense = 1\nend\n", 2, "Nonsense"},
  };
  for (const TRow& row : rows) {
    auto* form = new TLayoutProbe(app);
    try {
      form->LoadLayoutFromText(row.Text, "probe");
      ADD_FAILURE() << "no error for: " << row.Text;
    } catch (const EParserError& e) {
      EXPECT_EQ(e.Line, row.Line) << e.what();
      EXPECT_GT(e.Column, 0);
      EXPECT_NE(std::string(e.what()).find(row.Needle), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("probe"), std::string::npos) << e.what();
    }
  }
  auto* form = new TLayoutProbe(app);
  EXPECT_THROW(form->LoadLayout("NoSuchLayout"), Exception);
  form->LoadLayoutFromText("object F: TIWAppForm\n  object b: TIWButton\n    OnClick = known\n  end\nend\n", "probe");
  EXPECT_TRUE(form->FindControl<TIWButton>("b")->OnClick());
}

// What a box tells the browser's password manager: a password box that
// says nothing is taken for a new password, never filled with a stored one.
TEST(Controls, AnEditSaysWhatItHoldsToTheBrowser) {
  TIWTestHost host;
  auto* form = new TLayoutProbe(host.Application());
  const struct {
    const char* Name;
    bool Password;
    const char* AutoComplete;
    const char* Attribute;  // as rendered; "" = none
  } rows[] = {
      {"edText", false, "", ""},
      {"edSecret", true, "", " autocomplete=\"new-password\""},
      {"edUser", false, "username", " autocomplete=\"username\""},
      {"edCurrent", true, "current-password", " autocomplete=\"current-password\""},
      {"edOdd", false, "x\" onfocus=\"y", " autocomplete=\"x&quot; onfocus=&quot;y\""},
  };
  for (const auto& row : rows) {
    auto* edit = new TIWEdit(form);
    edit->SetName(row.Name);
    edit->SetPasswordPrompt(row.Password);
    edit->SetAutoComplete(row.AutoComplete);
  }
  host.ShowForm(*form);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Name);
    const std::string tag = test_support::OpeningTag(host.LastHtml(), row.Name);
    ASSERT_FALSE(tag.empty());
    if (*row.Attribute == '\0') {
      EXPECT_EQ(tag.find("autocomplete"), std::string::npos) << tag;
    } else {
      EXPECT_NE(tag.find(row.Attribute), std::string::npos) << tag;
    }
  }
}

// A caption names the edit it stands beside: the nearest one to its right on
// its row in the same container, never one past another caption or on the
// next row, nor a control that is not an edit.
// The rule a page's style gives the element of that id.
std::string RuleOf(const std::string& html, const std::string& id) {
  const std::string open = "#" + id + "{";
  const auto at = html.find(open);
  if (at == std::string::npos) return {};
  return html.substr(at + open.size(), html.find('}', at) - at - open.size());
}

TEST(Controls, AnchorsKeepAControlsDistanceToTheEdgesOfItsParent) {
  TIWTestHost host;
  auto* form = new TLayoutProbe(host.Application());
  form->LoadLayoutFromText(R"(object F: TIWAppForm
  Width = 600
  Height = 400
  object body: TIWRegion
    Left = 20
    Top = 10
    Width = 560
    Height = 380
    BorderWidth = 1
    Anchors = [akLeft, akTop, akRight, akBottom]
    object grows: TIWTreeView
      Left = 8
      Top = 8
      Width = 300
      Height = 340
      Anchors = [akLeft, akTop, akRight, akBottom]
    end
    object corner: TIWButton
      Left = 470
      Top = 342
      Width = 80
      Height = 25
      Anchors = [akRight, akBottom]
    end
    object middle: TIWLabel
      Left = 315
      Top = 8
      Width = 40
      Height = 16
      Anchors = [akTop]
    end
    object fixed: TIWLabel
      Left = 8
      Top = 360
      Width = 40
      Height = 16
    end
  end
end
)",
                           "Anchored");
  form->Show();
  host.Render();
  const std::string& html = host.LastHtml();
  // The position and size come first in a control's rule.
  auto placed = [&html](const std::string& id, const std::string& css) {
    EXPECT_TRUE(RuleOf(html, id).starts_with(css)) << id << ": " << RuleOf(html, id);
  };
  // The page fills the window, and is at least the form's size.
  EXPECT_EQ(RuleOf(html, "iw-page"), "--iw-shift:24px;min-width:600px;height:max(400px + var(--iw-shift),100vh);");
  // At the parent's own size each stands where the layout puts it: the
  // region's room is 558 x 378 inside its border. A form without a header
  // band shows its messages above its controls, which stand lower by their
  // room.
  placed("body", "left:20px;width:calc(100% - 40px);top:calc(10px + var(--iw-shift));"
            "height:calc(100% - 20px - var(--iw-shift));");
  placed("grows", "left:8px;width:calc(100% - 258px);top:8px;height:calc(100% - 38px);");
  placed("corner", "left:calc(100% - 88px);width:80px;top:calc(100% - 36px);height:25px;");
  placed("middle", "left:calc(50% + 36px);width:40px;top:8px;height:16px;");
  placed("fixed", "left:8px;width:40px;top:360px;height:16px;");
  // Read from the layout's set; {akLeft, akTop} is no anchoring at all.
  EXPECT_EQ(form->FindControl<TIWButton>("corner")->Anchors(), (TAnchors{TAnchorKind::akRight, TAnchorKind::akBottom}));
  EXPECT_FALSE(form->FindControl<TIWLabel>("fixed")->Anchored());
}

TEST(Controls, TheMessagesStandUnderTheHeaderBandAndWhatIsUnderItStandsLower) {
  TIWTestHost host;
  auto* form = new TLayoutProbe(host.Application());
  form->LoadLayoutFromText(R"(object F: TIWAppForm
  Width = 400
  Height = 300
  object band: TIWRegion
    Left = 24
    Top = 16
    Width = 300
    Height = 25
    BorderWidth = 1
    Anchors = [akLeft, akTop, akRight]
    object lbTitle: TIWLabel
      Heading = true
      Left = 4
      Top = 4
      Caption = "Title"
    end
  end
  object body: TIWRegion
    Left = 24
    Top = 40
    Width = 300
    Height = 200
    BorderWidth = 1
  end
  object aside: TIWLabel
    Left = 340
    Top = 16
    Caption = "beside the band"
  end
end
)",
                           "Messages");
  form->Show();
  EXPECT_EQ(form->HeaderBand(), form->FindControl<TIWRegion>("band"));
  host.Application().SetStatus("Saved.");
  host.Render();
  std::string html = host.LastHtml();
  // Under the band, as wide as it and anchored as it is, framed at its sides.
  EXPECT_EQ(RuleOf(html, "iw-messages"),
            "left:24px;width:calc(100% - 100px);top:40px;border-left:1px solid #000000;"
            "border-right:1px solid #000000;min-height:25px;");
  EXPECT_TRUE(RuleOf(html, "body").starts_with("left:24px;width:300px;top:calc(40px + var(--iw-shift));"));
  EXPECT_TRUE(RuleOf(html, "aside").starts_with("left:340px;top:16px;"));
  // In the page's order right after the band: read before the body.
  const auto band = html.find("id=\"band\""), messages = html.find("id=\"iw-messages\""),
             body = html.find("id=\"body\"");
  EXPECT_LT(band, messages);
  EXPECT_LT(messages, body);
  EXPECT_NE(html.find("<span id=\"iw-status\">Saved.</span>"), std::string::npos);
  // An alert takes the status line's place: one message at a time.
  host.Application().SetAlert("Not saved.");
  host.Render();
  html = host.LastHtml();
  EXPECT_NE(html.find("role=\"alert\">Not saved.</div>"), std::string::npos);
  EXPECT_NE(html.find("<span id=\"iw-status\"></span>"), std::string::npos);
}

TEST(Controls, CaptionsAreTheLabelsOfTheEditsBesideThem) {
  TIWTestHost host;
  auto* form = new TLayoutProbe(host.Application());
  form->LoadLayoutFromText(R"(object F: TIWAppForm
  object lbHead: TIWLabel
    Left = 4
    Top = 0
    Caption = "Band"
    Heading = true
  end
  object r: TIWRegion
    Left = 0
    Top = 20
    Width = 400
    Height = 200
    object lbName: TIWLabel
      Left = 8
      Top = 10
      Caption = "Name"
    end
    object edFar: TIWEdit
      Left = 300
      Top = 10
    end
    object edName: TIWEdit
      Left = 100
      Top = 12
    end
    object lbAlone: TIWLabel
      Left = 8
      Top = 40
      Caption = "Alone"
    end
    object lbFirst: TIWLabel
      Left = 8
      Top = 70
      Caption = "First"
    end
    object lbSecond: TIWLabel
      Left = 60
      Top = 70
      Caption = "Second"
    end
    object edSecond: TIWEdit
      Left = 120
      Top = 70
    end
    object lbGo: TIWLabel
      Left = 8
      Top = 100
      Caption = "Go"
    end
    object btGo: TIWButton
      Left = 60
      Top = 100
    end
  end
  object edOutside: TIWEdit
    Left = 100
    Top = 30
  end
end
)",
                           "probe");
  host.ShowForm(*form);
  const std::string& html = host.LastHtml();
  struct TRow {
    const char* Label;
    const char* For;  // nullptr: written as plain text
  };
  const TRow rows[] = {{"lbName", "edName"}, {"lbAlone", nullptr}, {"lbFirst", nullptr},
                       {"lbSecond", "edSecond"}, {"lbGo", nullptr}};
  for (const TRow& row : rows) {
    const std::string id = std::string(row.Label);
    if (row.For != nullptr)
      EXPECT_NE(html.find("<label id=\"" + id + "\" for=\"" + row.For + "\""), std::string::npos) << id;
    else
      EXPECT_NE(html.find("<span id=\"" + id + "\""), std::string::npos) << id;
  }
  EXPECT_NE(html.find("<h1 id=\"lbHead\" class=\"iw-label iw-heading\">Band</h1>"), std::string::npos);
  EXPECT_NE(html.find("<main class=\"iw-main\">"), std::string::npos);
}

// A form with data-aware controls over an in-memory table.
class DBControlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto* form = new TIWAppForm(host.Application());
    table = new TMemDataSet(form);
    table->AddFieldDef("Name", TFieldType::ftString);
    table->AddFieldDef("Pwd", TFieldType::ftString);
    table->AddFieldDef("Active", TFieldType::ftBoolean);
    table->AddFieldDef("Count", TFieldType::ftInteger);
    table->AddFieldDef("Flag", TFieldType::ftString);
    table->Open();
    table->Append();
    table->FieldByName("Name").SetAsString("anna<b>");
    table->FieldByName("Pwd").SetAsString("stored-secret");
    table->FieldByName("Active").SetAsBoolean(true);
    table->FieldByName("Count").SetAsInteger(0);
    table->FieldByName("Flag").SetAsString("T");
    table->Post();
    source = new TDataSource(form);
    source->SetDataSet(table);
    auto bind = [&](auto* c, const char* name, const char* field) {
      c->SetName(name);
      c->SetDataSource(source);
      c->SetDataField(field);
      return c;
    };
    edName = bind(new TIWDBEdit(form), "edName", "Name");
    edPwd = bind(new TIWDBEdit(form), "edPwd", "pwd");  // field names ignore case
    edPwd->SetPasswordPrompt(true);
    lbCount = bind(new TIWDBLabel(form), "lbCount", "Count");
    cbActive = bind(new TIWDBCheckBox(form), "cbActive", "Active");
    cbCount = bind(new TIWDBCheckBox(form), "cbCount", "Count");
    cbFlag = bind(new TIWDBCheckBox(form), "cbFlag", "Flag");
    auto* ok = new TIWButton(form);
    ok->SetName("btOK");
    host.ShowForm(*form);
  }
  void TickAllAndPost(bool checked, const std::string& name, const std::string& pwd) {
    host.Type("edName", name);
    host.Type("edPwd", pwd);
    for (const char* cb : {"cbActive", "cbCount", "cbFlag"}) host.Check(cb, checked);
    host.Click("btOK");
  }
  TIWTestHost host;
  TMemDataSet* table;
  TDataSource* source;
  TIWDBEdit* edName;
  TIWDBEdit* edPwd;
  TIWDBLabel* lbCount;
  TIWDBCheckBox *cbActive, *cbCount, *cbFlag;
};

TEST_F(DBControlsTest, ShowTheCurrentRecordAndNeverTheStoredPassword) {
  EXPECT_EQ(host.Text("edName"), "anna<b>");
  EXPECT_NE(host.LastHtml().find("value=\"anna&lt;b&gt;\""), std::string::npos);
  EXPECT_EQ(host.Text("lbCount"), "0");
  EXPECT_EQ(host.LastHtml().find("stored-secret"), std::string::npos);
  EXPECT_EQ(host.Field("cbActive"), "on");
  EXPECT_EQ(host.Field("cbCount"), "");
  EXPECT_EQ(host.Field("cbFlag"), "on");
}

TEST_F(DBControlsTest, PostedValuesAreWrittenOnlyInEditOrInsertState) {
  TickAllAndPost(false, "changed", "new-secret");
  EXPECT_EQ(table->State(), TDataSetState::dsBrowse);  // never put into edit by the controls
  EXPECT_EQ(table->FieldByName("Name").AsString(), "anna<b>");
  EXPECT_TRUE(table->FieldByName("Active").AsBoolean());

  table->Edit();
  host.Render();
  TickAllAndPost(false, "ben", "");
  EXPECT_EQ(table->FieldByName("Name").AsString(), "ben");
  EXPECT_EQ(table->FieldByName("Pwd").AsString(), "stored-secret");  // an empty password box changes nothing
  EXPECT_FALSE(table->FieldByName("Active").AsBoolean());
  EXPECT_EQ(table->FieldByName("Count").AsInteger(), 0);
  EXPECT_EQ(table->FieldByName("Flag").AsString(), "false");
  TickAllAndPost(true, "ben", "new-secret");
  EXPECT_EQ(table->FieldByName("Pwd").AsString(), "new-secret");
  EXPECT_TRUE(table->FieldByName("Active").AsBoolean());
  EXPECT_EQ(table->FieldByName("Count").AsInteger(), 1);
  EXPECT_EQ(table->FieldByName("Flag").AsString(), "true");
  EXPECT_EQ(host.Text("lbCount"), "1");
}

TEST_F(DBControlsTest, TextFieldsCountAsCheckedForTheCheckedValueOrATrueLikeText) {
  table->Edit();
  const std::pair<const char*, bool> rows[] = {{"T", true},  {"true", true},  {"TRUE", true}, {"1", true},
                                               {"yes", true}, {"false", false}, {"F", false},  {"0", false},
                                               {"", false},   {"on", true}};
  cbFlag->SetValueChecked("on");
  for (const auto& [text, checked] : rows) {
    table->FieldByName("Flag").SetAsString(text);
    host.Render();
    EXPECT_EQ(host.Field("cbFlag") == "on", checked) << text;
  }
  table->FieldByName("Flag").Clear();
  host.Render();
  EXPECT_EQ(host.Field("cbFlag"), "");
}

TEST_F(DBControlsTest, ADestroyedDataSourceIsForgotten) {
  delete source;
  EXPECT_EQ(edName->DataSource(), nullptr);
  EXPECT_EQ(cbFlag->DataSource(), nullptr);
  edName->SetText("own text");
  host.Render();
  EXPECT_EQ(host.Text("edName"), "own text");
}

}  // namespace
}  // namespace quelm
