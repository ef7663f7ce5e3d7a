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
