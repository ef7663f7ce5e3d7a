// The text form of components: writing, reading back, and parse errors.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <quelm/platform/rtl/Classes.h>
#include <quelm/platform/rtl/DB.h>
#include <quelm/platform/rtl/MemDS.h>
#include <quelm/platform/rtl/Streaming.h>

namespace quelm {
namespace {

std::vector<std::string> gLoadLog;

class TTestSettings : public TPersistent {
 public:
  static const TClassInfo& StaticClassInfo() {
    static const TClassInfo info = TClassBuilder<TTestSettings>("TTestSettings", &TPersistent::StaticClassInfo())
                                       .String("Color", &TTestSettings::Color, &TTestSettings::SetColor, std::string())
                                       .Integer("Size", &TTestSettings::Size, &TTestSettings::SetSize, 10)
                                       .Build();
    return info;
  }
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }
  const std::string& Color() const { return FColor; }
  void SetColor(const std::string& v) { FColor = v; }
  int Size() const { return FSize; }
  void SetSize(int v) { FSize = v; }

 private:
  std::string FColor;
  int FSize = 10;
};

class TTestItem : public TCollectionItem {
 public:
  explicit TTestItem(TCollection* c) : TCollectionItem(c) {}
  static const TClassInfo& StaticClassInfo() {
    static const TClassInfo info = TClassBuilder<TTestItem>("TTestItem", &TCollectionItem::StaticClassInfo())
                                       .String("Title", &TTestItem::Title, &TTestItem::SetTitle, std::string())
                                       .Integer("Weight", &TTestItem::Weight, &TTestItem::SetWeight, 0)
                                       .Build();
    return info;
  }
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }
  const std::string& Title() const { return FTitle; }
  void SetTitle(const std::string& v) { FTitle = v; }
  int Weight() const { return FWeight; }
  void SetWeight(int v) { FWeight = v; }

 private:
  std::string FTitle;
  int FWeight = 0;
};

enum class TAlign { alNone, alTop, alClient };

class TTestComponent : public TComponent {
 public:
  explicit TTestComponent(TComponent* owner)
      : TComponent(owner), FItems([](TCollection* c) { return new TTestItem(c); }) {}
  ~TTestComponent() override { SetBuddy(nullptr); }

  static const TClassInfo& StaticClassInfo() {
    static const TClassInfo info =
        TClassBuilder<TTestComponent>("TTestComponent", &TComponent::StaticClassInfo())
            .String("Caption", &TTestComponent::Caption, &TTestComponent::SetCaption, std::string())
            .Integer("Count", &TTestComponent::Count, &TTestComponent::SetCount, 0)
            .Boolean("Visible", &TTestComponent::Visible, &TTestComponent::SetVisible, true)
            .Float("Ratio", &TTestComponent::Ratio, &TTestComponent::SetRatio, 1.0)
            .Enum("Align", {"alNone", "alTop", "alClient"}, &TTestComponent::Align, &TTestComponent::SetAlign, 0)
            .Set("Sides", {"sdLeft", "sdTop", "sdRight"}, &TTestComponent::Sides, &TTestComponent::SetSides, 1)
            .Reference<TTestComponent>("Buddy", &TTestComponent::Buddy, &TTestComponent::SetBuddy)
            .Event<TNotifyEvent>("OnClick", &TTestComponent::BindOnClick, &TTestComponent::OnClickName)
            .Object("Lines", [](const TTestComponent& c) { return &c.FLines; }, TPropKind::StringList)
            .Object("Settings", [](const TTestComponent& c) { return &c.FSettings; })
            .Object("Items", [](const TTestComponent& c) { return &c.FItems; })
            .String("Scratch", &TTestComponent::Scratch, &TTestComponent::SetScratch)
            .NotStored()
            .Creatable()
            .Build();
    return info;
  }
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }

  const std::string& Caption() const { return FCaption; }
  void SetCaption(const std::string& v) { FCaption = v; }
  int Count() const { return FCount; }
  void SetCount(int v) {
    if (v < 0) throw Exception("Count cannot be negative");
    FCount = v;
  }
  bool Visible() const { return FVisible; }
  void SetVisible(bool v) { FVisible = v; }
  double Ratio() const { return FRatio; }
  void SetRatio(double v) { FRatio = v; }
  TAlign Align() const { return FAlign; }
  void SetAlign(TAlign v) { FAlign = v; }
  int Sides() const { return FSides; }  // bits: sdLeft 1, sdTop 2, sdRight 4
  void SetSides(int v) { FSides = v; }
  TTestComponent* Buddy() const { return FBuddy; }
  void SetBuddy(TTestComponent* v) {
    if (FBuddy != nullptr) FBuddy->RemoveFreeNotification(this);
    FBuddy = v;
    if (FBuddy != nullptr) FBuddy->FreeNotification(this);
  }
  void BindOnClick(TNotifyEvent handler, const std::string& name) {
    FOnClick = std::move(handler);
    FOnClickName = name;
  }
  const std::string& OnClickName() const { return FOnClickName; }
  const std::string& Scratch() const { return FScratch; }
  void SetScratch(const std::string& v) { FScratch = v; }
  TStringList& Lines() { return FLines; }
  TTestSettings& Settings() { return FSettings; }
  TCollection& Items() { return FItems; }
  TNotifyEvent FOnClick;

  TComponent* GetParentComponent() const override { return FParent; }
  void SetParentComponent(TComponent* p) override { FParent = p; }
  void Notification(TComponent* c, TOperation op) override {
    if (op == TOperation::opRemove && c == FBuddy) FBuddy = nullptr;
    TComponent::Notification(c, op);
  }
  void Loaded() override { gLoadLog.push_back(Name()); }

 private:
  std::string FCaption, FOnClickName, FScratch;
  int FCount = 0;
  bool FVisible = true;
  double FRatio = 1.0;
  TAlign FAlign = TAlign::alNone;
  int FSides = 1;
  TTestComponent* FBuddy = nullptr;
  TComponent* FParent = nullptr;
  TStringList FLines;
  TTestSettings FSettings;
  TCollection FItems;
};

// A root with handlers, like a form: one registered on it, one of another
// signature, and one its class offers.
class TTestForm : public TTestComponent {
 public:
  explicit TTestForm(TComponent* owner) : TTestComponent(owner) {
    RegisterMethod("ButtonClick", TNotifyEvent([this](TObject*) { ++Clicks; }));
    RegisterMethod("UserAdded", std::function<void(TObject*, const std::string&)>([](TObject*, const std::string&) {}));
  }
  static const TClassInfo& StaticClassInfo() {
    static const TClassInfo info = TClassBuilder<TTestForm>("TTestForm", &TTestComponent::StaticClassInfo())
                                       .Handler("FormClick", &TTestForm::FormClick)
                                       .Creatable()
                                       .Build();
    return info;
  }
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }
  int Clicks = 0;
  TObject* FormClickSender = nullptr;

 private:
  void FormClick(TObject* sender) { FormClickSender = sender; }
};

// Handlers have one of the declared signatures; any other does not compile.
static_assert(CHandlerSignature<void(TObject*)>);
static_assert(!CHandlerSignature<void(TObject*, int)>);
static_assert(!CHandlerSignature<int(TObject*)>);

class Streaming : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::once_flag once;
    std::call_once(once, [] {
      RegisterClass(TTestComponent::StaticClassInfo());
      RegisterClass(TTestForm::StaticClassInfo());
    });
    gLoadLog.clear();
  }
};

TEST_F(Streaming, DefaultsAndUnstoredPropertiesAreNotWritten) {
  TTestForm form(nullptr);
  form.SetName("Form1");
  form.SetScratch("not stored");
  EXPECT_EQ(WriteComponentToText(form), "object Form1: TTestForm\nend\n");
  TTestForm unnamed(nullptr);
  EXPECT_EQ(WriteComponentToText(unnamed), "object TTestForm\nend\n");
}

TEST_F(Streaming, RoundTripKeepsEveryKindOfProperty) {
  TTestForm form(nullptr);
  form.SetName("Form1");
  form.SetCaption("Say \"hi\"\\\n\ttab \xC3\xA9");
  form.SetCount(-0 + 42);
  form.SetVisible(false);
  form.SetRatio(0.25);
  form.SetAlign(TAlign::alClient);
  form.SetSides(4 | 1);
  form.Lines().Add("one");
  form.Lines().Add("two, three");
  form.Settings().SetColor("red");
  auto* it = static_cast<TTestItem*>(form.Items().Add());
  it->SetTitle("First");
  it->SetWeight(3);
  form.Items().Add();  // an item with nothing but defaults
  auto* panel = new TTestComponent(&form);
  panel->SetName("Panel1");
  panel->SetParentComponent(&form);
  panel->SetRatio(2.0);
  auto* label = new TTestComponent(&form);  // no parent: nested under the root
  label->SetName("Label1");
  auto* button = new TTestComponent(&form);
  button->SetName("Button1");
  button->SetParentComponent(panel);
  button->SetBuddy(label);
  button->BindOnClick(ResolveMethod<void(TObject*)>(form, "ButtonClick"), "ButtonClick");
  label->SetBuddy(&form);  // a reference to the root itself

  const std::string text = WriteComponentToText(form);
  EXPECT_EQ(text,
            "object Form1: TTestForm\n"
            "  Caption = \"Say \\\"hi\\\"\\\\\\n\\ttab \xC3\xA9\"\n"
            "  Count = 42\n"
            "  Visible = false\n"
            "  Ratio = 0.25\n"
            "  Align = alClient\n"
            "  Sides = [sdLeft, sdRight]\n"
            "  Lines = (\"one\", \"two, three\")\n"
            "  Settings {\n"
            "    Color = \"red\"\n"
            "  }\n"
            "  Items [\n"
            "    item\n"
            "      Title = \"First\"\n"
            "      Weight = 3\n"
            "    end\n"
            "    item\n"
            "    end\n"
            "  ]\n"
            "  object Panel1: TTestComponent\n"
            "    Ratio = 2.0\n"
            "    object Button1: TTestComponent\n"
            "      Buddy = Label1\n"
            "      OnClick = ButtonClick\n"
            "    end\n"
            "  end\n"
            "  object Label1: TTestComponent\n"
            "    Buddy = Form1\n"
            "  end\n"
            "end\n");

  TTestForm copy(nullptr);
  ReadComponentFromText(copy, text);
  EXPECT_EQ(WriteComponentToText(copy), text);
  EXPECT_EQ(copy.Name(), "Form1");
  EXPECT_EQ(copy.Caption(), form.Caption());
  EXPECT_FALSE(copy.Visible());
  EXPECT_EQ(copy.Align(), TAlign::alClient);
  EXPECT_EQ(copy.Sides(), 5);
  EXPECT_EQ(copy.Lines(), form.Lines());
  EXPECT_EQ(copy.Settings().Color(), "red");
  EXPECT_EQ(copy.Settings().Size(), 10);
  ASSERT_EQ(copy.Items().Count(), 2);
  EXPECT_EQ(static_cast<TTestItem*>(copy.Items().GetItem(0))->Title(), "First");
  ASSERT_EQ(copy.ComponentCount(), 3);
  auto* p = dynamic_cast<TTestComponent*>(copy.FindComponent("Panel1"));
  auto* b = dynamic_cast<TTestComponent*>(copy.FindComponent("Button1"));
  auto* l = dynamic_cast<TTestComponent*>(copy.FindComponent("Label1"));
  ASSERT_TRUE(p && b && l);
  EXPECT_EQ(p->GetParentComponent(), &copy);
  EXPECT_EQ(b->GetParentComponent(), p);
  EXPECT_EQ(l->GetParentComponent(), &copy);  // the enclosing component is passed; the control decides
  EXPECT_EQ(b->Owner(), &copy);
  EXPECT_EQ(b->Buddy(), l);
  EXPECT_EQ(l->Buddy(), &copy);
  ASSERT_TRUE(b->FOnClick);
  b->FOnClick(b);
  EXPECT_EQ(copy.Clicks, 1);
  // Loaded: every component read, children before parents, the root last.
  EXPECT_EQ(gLoadLog, (std::vector<std::string>{"Button1", "Panel1", "Label1", "Form1"}));
}

TEST_F(Streaming, AHandlerTheRootsClassOffersBindsToThatRoot) {
  TTestForm form(nullptr);
  ReadComponentFromText(form, "object F: TTestForm\n  object B: TTestComponent\n    OnClick = formCLICK\n  end\nend\n");
  auto* b = dynamic_cast<TTestComponent*>(form.FindComponent("B"));
  ASSERT_TRUE(b != nullptr && b->FOnClick);
  b->FOnClick(b);
  EXPECT_EQ(form.FormClickSender, b);
  EXPECT_NE(WriteComponentToText(form).find("OnClick = formCLICK"), std::string::npos);  // the name as written
}

TEST_F(Streaming, ReadsHandWrittenText) {
  TTestForm form(nullptr);
  auto* existing = new TTestComponent(&form);
  existing->SetName("Keep");
  existing->SetCount(5);
  ReadComponentFromText(form,
                        "# a layout written by hand\n"
                        "object TTestForm\n"
                        "Caption=\"caf\\u00e9 \\u20ac\"   # trailing comment\n"
                        "      Ratio = 3\n"
                        "  visible = FALSE\n"
                        "  Lines = (\n"
                        "    \"a\"\n"
                        "    \"b\",\n"
                        "  )\n"
                        "  Buddy = nil\n"
                        "  Sides = []\n"
                        "  object Keep: TTestComponent\n"
                        "    Caption = \"reused\"\n"
                        "    Sides = [ SDTOP,sdright, ]\n"
                        "  end\n"
                        "  object TTestComponent\n"
                        "  end\n"
                        "end\n");
  EXPECT_EQ(form.Caption(), "caf\xC3\xA9 \xE2\x82\xAC");
  EXPECT_DOUBLE_EQ(form.Ratio(), 3.0);
  EXPECT_FALSE(form.Visible());
  EXPECT_EQ(form.Lines().Join("|"), "a|b");
  ASSERT_EQ(form.ComponentCount(), 2);
  EXPECT_EQ(form.Components(0), existing);
  EXPECT_EQ(form.Sides(), 0);
  EXPECT_EQ(existing->Sides(), 2 | 4);
  EXPECT_EQ(existing->Caption(), "reused");
  EXPECT_EQ(existing->Count(), 5);  // not in the text: untouched
}

TEST_F(Streaming, ParseErrorsCarryLineAndColumn) {
  struct Case {
    const char* Text;
    int Line;
    int Column;
    const char* Message;
  };
  const Case cases[] = {
      {"object F: TTestForm\n  Bogus = 1\nend\n", 2, 3, "Unknown property 'Bogus'"},
      {"object F: TTestForm\n  object X: TNoSuchClass\n  end\nend\n", 2, 13, "Unknown class 'TNoSuchClass'"},
      {"object F: TTestForm\n  Count = \"x\"\nend\n", 2, 11, "Invalid value"},
      {"object F: TTestForm\n  Count = 1.5\nend\n", 2, 11, "Invalid value"},
      {"object F: TTestForm\n  Count = -3\nend\n", 2, 11, "Count cannot be negative"},
      {"object F: TTestForm\n  Count = 99999999999999999999\nend\n", 2, 11, ""},
      {"object F: TTestForm\n  Align = alSideways\nend\n", 2, 11, "Invalid value 'alSideways'"},
      {"object F: TTestForm\n  Visible = maybe\nend\n", 2, 13, "Invalid value 'maybe'"},
      {"object F: TTestForm\n  Sides = sdLeft\nend\n", 2, 11, "Invalid value 'sdLeft'"},
      {"object F: TTestForm\n  Sides = [sdLeft, sdBottom]\nend\n", 2, 20, "Invalid value 'sdBottom' in the set"},
      {"object F: TTestForm\n  Sides = [sdLeft, 3]\nend\n", 2, 20, "Expected a name or ']'"},
      {"object F: TTestForm\n  Sides = [sdLeft\nend\n", 3, 1, "Invalid value 'end' in the set"},
      {"object F: TTestForm\n  Caption = \"abc\nend\n", 2, 13, "Unterminated string"},
      {"object F: TTestForm\n  Caption = \"a\\qb\"\nend\n", 2, 15, "Invalid escape"},
      {"object F: TTestForm\n  Caption = \"\\u12G4\"\nend\n", 2, 14, "Invalid \\u escape"},
      {"object F: TTestForm\n  OnClick = NoSuchHandler\nend\n", 2, 13, "Unknown handler 'NoSuchHandler'"},
      {"object F: TTestForm\n  OnClick = UserAdded\nend\n", 2, 13,
       "Handler 'UserAdded' has the wrong signature: it is void(TObject* Sender, const std::string& Name), the "
       "event's handlers are void(TObject* Sender)"},
      {"object F: TTestForm\n\n  Buddy = Ghost\nend\n", 3, 11, "Unknown component 'Ghost'"},
      {"object F: TTestForm\n  Count = 1\n", 3, 1, "end of text"},
      {"object F: TTestForm\n  Count 1\nend\n", 2, 9, "Expected '='"},
      {"object F: TTestForm\n  Lines = (\"a\" 3)\nend\n", 2, 16, "Expected a string or ')'"},
      {"object F: TTestForm\n  Settings {\n    Nope = 1\n  }\nend\n", 3, 5, "Unknown property 'Nope' of TTestSettings"},
      {"object F: TTestForm\n  Items [\n    item\n      Weight = \"x\"\n    end\n  ]\nend\n", 4, 16, "Invalid value"},
      {"object F: TTestForm\n  Items [\n    thing\n  ]\nend\n", 3, 5, "Expected 'item'"},
      {"object F: TTestForm\n  Count = 1 @\nend\n", 2, 13, "Unexpected character '@'"},
      {"object F: TTestItem\nend\n", 1, 11, "not a TTestForm"},
      {"thing F: TTestForm\nend\n", 1, 1, "Expected 'object'"},
      {"object F: TTestForm\nend\nend\n", 3, 1, "Text after the end"},
      {"object F: TTestForm\n  Count = 12abc\nend\n", 2, 11, "Invalid number"},
  };
  for (const auto& c : cases) {
    TTestForm form(nullptr);
    try {
      ReadComponentFromText(form, c.Text, "Layout1");
      ADD_FAILURE() << "no error for: " << c.Text;
    } catch (const EParserError& e) {
      EXPECT_EQ(e.Line, c.Line) << c.Text << "\n" << e.what();
      EXPECT_EQ(e.Column, c.Column) << c.Text << "\n" << e.what();
      const std::string msg = e.what();
      EXPECT_EQ(msg.rfind("Layout1: ", 0), 0u) << msg;
      EXPECT_NE(msg.find(c.Message), std::string::npos) << msg;
    }
  }
}

TEST_F(Streaming, ReferencesClearWhenTheTargetIsDestroyed) {
  TTestForm form(nullptr);
  ReadComponentFromText(form,
                        "object F: TTestForm\n"
                        "  object A: TTestComponent\n"
                        "    Buddy = B\n"  // a reference forward to a later component
                        "  end\n"
                        "  object B: TTestComponent\n"
                        "  end\n"
                        "end\n");
  auto* a = dynamic_cast<TTestComponent*>(form.FindComponent("A"));
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(a->Buddy(), form.FindComponent("B"));
  delete form.FindComponent("B");
  EXPECT_EQ(a->Buddy(), nullptr);
  EXPECT_EQ(WriteComponentToText(form), "object F: TTestForm\n  object A: TTestComponent\n  end\nend\n");
}

TEST_F(Streaming, DataSourceStreamsItsDataSetByName) {
  RegisterDBClasses();
  TComponent root(nullptr);
  root.SetName("Module");
  ReadComponentFromText(root,
                        "object Module: TComponent\n"
                        "  object dsUsers: TDataSource\n"
                        "    DataSet = Users\n"
                        "  end\n"
                        "  object Users: TMemDataSet\n"
                        "  end\n"
                        "end\n");
  auto* src = dynamic_cast<TDataSource*>(root.FindComponent("dsUsers"));
  ASSERT_NE(src, nullptr);
  EXPECT_EQ(src->DataSet(), root.FindComponent("Users"));
  EXPECT_EQ(WriteComponentToText(root),
            "object Module: TComponent\n  object dsUsers: TDataSource\n    DataSet = Users\n  end\n"
            "  object Users: TMemDataSet\n  end\nend\n");
  ASSERT_THROW(ReadComponentFromText(root, "object Module: TComponent\n  object dsUsers: TDataSource\n"
                                           "    DataSet = dsUsers\n  end\nend\n"),
               EParserError);  // a data source is not a dataset
}

// A hand-written layout, edited through its components and merged back.
TEST_F(Streaming, AnEditIsMadeInPlaceKeepingCommentsOrderAndSpelling) {
  const std::string original =
      "# The main form.\n"
      "object Form1: TTestForm\n"
      "    Count = 3          # how many\n"
      "    Caption = \"Hello\"  # shown on top\n"
      "    Visible = true     # the default, spelled out\n"
      "    Sides = [sdLeft, sdRight]  # both\n"
      "\n"
      "    Settings {\n"
      "      Color = \"red\"\n"
      "    }\n"
      "    Items [\n"
      "      item  # the first\n"
      "        Title = \"One\"\n"
      "      end\n"
      "    ]\n"
      "    # the panel\n"
      "    object Panel1: TTestComponent\n"
      "      Ratio = 2.0\n"
      "    end\n"
      "    object Label1: TTestComponent\n"
      "      Caption = \"x\"\n"
      "      Caption = \"y\"  # said twice: the last one counts\n"
      "    end\n"
      "end\n";
  struct TCase {
    const char* What;
    std::function<void(TTestForm&)> Edit;
    std::vector<std::pair<std::string, std::string>> Replaced;  // in `original`, in order
  };
  auto component = [](TTestForm& f, const char* name) { return dynamic_cast<TTestComponent*>(f.FindComponent(name)); };
  const TCase cases[] = {
      {"nothing", [](TTestForm&) {}, {}},
      {"a value", [](TTestForm& f) { f.SetCaption("Bye"); }, {{"\"Hello\"", "\"Bye\""}}},
      {"a value back to its default",
       [](TTestForm& f) { f.SetCount(0); },
       {{"    Count = 3          # how many\n", ""}}},
      {"a spelled-out default changed",
       [](TTestForm& f) { f.SetVisible(false); },
       {{"Visible = true", "Visible = false"}}},
      {"a set",
       [](TTestForm& f) { f.SetSides(2); },
       {{"    Sides = [sdLeft, sdRight]  # both\n", "    Sides = [sdTop]  # both\n"}}},
      {"a new property, after the last of the neighbours written before it",
       [](TTestForm& f) { f.SetAlign(TAlign::alTop); },
       {{"    Caption = \"Hello\"  # shown on top\n",
         "    Caption = \"Hello\"  # shown on top\n    Align = alTop\n"}}},
      {"inside a sub-object",
       [](TTestForm& f) { f.Settings().SetSize(12); },
       {{"      Color = \"red\"\n", "      Color = \"red\"\n      Size = 12\n"}}},
      {"a collection item changed and one added",
       [](TTestForm& f) {
         static_cast<TTestItem*>(f.Items().GetItem(0))->SetWeight(5);
         static_cast<TTestItem*>(f.Items().Add())->SetTitle("Two");
       },
       {{"        Title = \"One\"\n      end\n",
         "        Title = \"One\"\n        Weight = 5\n      end\n      item\n        Title = \"Two\"\n      end\n"}}},
      {"a collection emptied",
       [](TTestForm& f) { f.Items().Clear(); },
       {{"    Items [\n      item  # the first\n        Title = \"One\"\n      end\n    ]\n", ""}}},
      {"a new component and one removed",
       [&](TTestForm& f) {
         delete component(f, "Panel1");
         auto* button = new TTestComponent(&f);
         button->SetName("Button1");
         button->SetCount(1);
       },
       {{"    object Panel1: TTestComponent\n      Ratio = 2.0\n    end\n", ""},
        {"      Caption = \"y\"  # said twice: the last one counts\n    end\n",
         "      Caption = \"y\"  # said twice: the last one counts\n    end\n"
         "    object Button1: TTestComponent\n      Count = 1\n    end\n"}}},
      {"a property given twice, back to its default",
       [&](TTestForm& f) { component(f, "Label1")->SetCaption(""); },
       {{"      Caption = \"x\"\n      Caption = \"y\"  # said twice: the last one counts\n", ""}}},
  };
  for (const TCase& c : cases) {
    TTestForm form(nullptr);
    ReadComponentFromText(form, original);
    const std::string before = WriteComponentToText(form);
    c.Edit(form);
    const std::string after = WriteComponentToText(form);
    std::string expected = original;
    for (const auto& [from, to] : c.Replaced) {
      const auto at = expected.find(from);
      ASSERT_NE(at, std::string::npos) << c.What << ": " << from;
      expected.replace(at, from.size(), to);
    }
    const std::string merged = MergeComponentText(original, before, after);
    EXPECT_EQ(merged, expected) << c.What;
    // Read back, the merged text holds exactly the edited components.
    TTestForm reread(nullptr);
    ReadComponentFromText(reread, merged);
    EXPECT_EQ(WriteComponentToText(reread), after) << c.What;
  }
}

TEST_F(Streaming, ContainersOnOneLineAndObjectsOfAnotherClassAreRewrittenWhole) {
  const std::string original =
      "object Form1: TTestForm\n"
      "  Settings { Color = \"red\" }  # compact\n"
      "end\n";
  TTestForm form(nullptr);
  ReadComponentFromText(form, original);
  const std::string before = WriteComponentToText(form);
  form.Settings().SetColor("blue");
  const std::string after = WriteComponentToText(form);
  EXPECT_EQ(MergeComponentText(original, before, after),
            "object Form1: TTestForm\n"
            "  Settings {\n"
            "    Color = \"blue\"\n"
            "  }  # compact\n"
            "end\n");
}

TEST_F(Streaming, NestingDeeperThanTheLimitIsRefusedWithoutExhaustingTheStack) {
  auto nested = [](int levels) {
    std::string text = "object F: TTestForm\n";
    for (int i = 1; i < levels; ++i) text += "object C" + std::to_string(i) + ": TTestComponent\n";
    for (int i = 0; i < levels; ++i) text += "end\n";
    return text;
  };
  {
    TTestForm form(nullptr);
    ReadComponentFromText(form, nested(kMaxTextNesting));
    EXPECT_EQ(form.ComponentCount(), kMaxTextNesting - 1);
    const std::string text = WriteComponentToText(form);
    EXPECT_EQ(MergeComponentText(text, text, text), text);
  }
  for (const int levels : {kMaxTextNesting + 1, 50000}) {
    TTestForm form(nullptr);
    try {
      ReadComponentFromText(form, nested(levels), "Deep");
      ADD_FAILURE() << levels << " levels were read";
    } catch (const EParserError& e) {
      EXPECT_EQ(e.Line, kMaxTextNesting + 1);
      EXPECT_EQ(std::string(e.what()), "Deep: Objects nested more than " + std::to_string(kMaxTextNesting) +
                                           " levels deep are not read (line " + std::to_string(kMaxTextNesting + 1) +
                                           ", column 1)");
    }
  }
  // Sub-objects and collection items count as levels too.
  std::string items = nested(kMaxTextNesting - 1);
  items.insert(items.find("end\n"), "Items [ item end ]\n");
  TTestForm form(nullptr);
  EXPECT_THROW(ReadComponentFromText(form, items), EParserError);
}

}  // namespace
}  // namespace quelm
