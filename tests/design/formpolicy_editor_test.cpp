// The form policy's component editor and the Policies property editor.
#include "tests/design/DesignTestSupport.h"

#include <quelm/core/desktop/FormPolicyWindow.h>
#include <quelm/design/uIWFormPolicyDesignerProp.h>
#include <quelm/platform/vcl/ComCtrls.h>

namespace quelm::design_test {
namespace {

// A control class of the application's own, unknown to the class image table.
class TMyButton : public TControl {
 public:
  using TControl::TControl;
  static const TClassInfo& StaticClassInfo() {
    static const TClassInfo info = TClassBuilder<TMyButton>("TMyButton", &TControl::StaticClassInfo()).Build();
    return info;
  }
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }
};
// A class whose name differs from TEdit's only in case.
class TLowerEdit : public TEdit {
 public:
  using TEdit::TEdit;
  static const TClassInfo& StaticClassInfo() {
    static const TClassInfo info = TClassBuilder<TLowerEdit>("Tedit", &TEdit::StaticClassInfo()).Build();
    return info;
  }
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }
};

class FormPolicyEditing : public DesignedForm {
 protected:
  void SetUp() override {
    DesignedForm::SetUp();
    Place<TLabel>("Label1");
    Place<TEdit>("Edit2");
    Place<TEdit>("Edit1");
    Place<TButton>("Button1");
    Place<TDataSource>("DataSource1");  // publishes none of Enabled, Visible, TabVisible
  }
  template <class T>
  T* Place(const std::string& name) {
    auto* c = new T(FRoot.get());
    c->SetName(name);
    return c;
  }
  void Store(const std::string& policy, const std::string& list, std::uint8_t kind) {
    FManager->PermissionBindary().StorePolicy(policy, list, "Form1", kind);
  }
  // The stored policies of Form1 as "name=kind:list", in row order.
  std::vector<std::string> Stored() {
    TzelFormPolicy reader(nullptr);
    reader.SetSecurityManager(FManager);
    reader.LoadPolicies("Form1");
    std::vector<std::string> out;
    for (int i = 0; i < reader.Policies().Count(); ++i) {
      const TzelPolicyItem& p = *reader.Policies().GetItem(i);
      out.push_back(p.PolicyName() + "=" + std::to_string(p.PolicyKind()) + ":" + p.ComponentNames().Join(","));
    }
    return out;
  }
  std::unique_ptr<TPropertyEditor> PoliciesEditor() { return PropertyEditor({FFormPolicy}, "Policies"); }
};

std::vector<std::string> Describe(const TTreeView& tree) {
  std::vector<std::string> out;
  for (const TTreeNode* n = tree.Items().GetFirstNode(); n != nullptr; n = n->GetNextSibling()) {
    out.push_back(n->Text() + " #" + std::to_string(n->ImageIndex()));
    for (const TTreeNode* c = n->GetFirstChild(); c != nullptr; c = c->GetNextSibling())
      out.push_back("  " + c->Text() + " #" + std::to_string(c->ImageIndex()));
  }
  return out;
}

TTreeNode* Node(TTreeView& tree, const std::string& text) {
  for (int i = 0; i < tree.Items().Count(); ++i)
    if (tree.Items().Item(i)->Text() == text) return tree.Items().Item(i);
  throw Exception("no node " + text);
}

// --- The component editor -------------------------------------------------

TEST_F(FormPolicyEditing, TheThreeChecksComeFirstAndOpenNothing) {
  auto unwire = [&](int step) {
    if (step == 0) FFormPolicy->SetSecurityManager(nullptr);
    if (step == 1) FManager->PermissionBindary().SetDataSource(nullptr);
    if (step == 2) FManager->PermissionBindary().DataSource()->SetDataSet(nullptr);
  };
  const char* messages[] = {"You must specify a SecurityManager.",
                            "You must specify a DataSource for the SecurityManager's PermissionBindary.",
                            "You must specify a DataSet for the DataSource of the SecurityManager's PermissionBindary."};
  for (int step = 0; step < 3; ++step) {
    SetUp();
    unwire(step);
    try {
      EditorOf(*FFormPolicy)->ExecuteVerb(0);
      ADD_FAILURE() << "no error for check " << step + 1;
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), messages[step]);
    }
    EXPECT_TRUE(FHost.Shown.empty());
    EXPECT_EQ(Active(), std::vector<bool>(6, false));
  }
}

TEST_F(FormPolicyEditing, TheVerbHoldsThePermissionDatasetOpenAndCountsModified) {
  bool openDuring = false;
  FHost.Answer = [&](TForm& f) {
    openDuring = PermissionDataSet().Active();
    f.SetModalResult(mrOk);
  };
  auto editor = EditorOf(*FFormPolicy);
  EXPECT_EQ(editor->GetVerb(0), "Edit Form Policy...");
  EXPECT_EQ(editor->GetVerb(1), "");
  editor->ExecuteVerb(0);
  EXPECT_TRUE(openDuring);
  EXPECT_FALSE(PermissionDataSet().Active());
  EXPECT_EQ(FDesigner->ModifiedCount(), 2);  // the Policies editor's and the verb's

  FHost.Answer = [](TForm& f) { f.SetModalResult(mrCancel); };
  PermissionDataSet().Open();
  editor->ExecuteVerb(0);
  EXPECT_TRUE(PermissionDataSet().Active());
  EXPECT_EQ(FDesigner->ModifiedCount(), 3);  // the verb's only

  editor->ExecuteVerb(1);  // opens nothing new, shows nothing
  EXPECT_EQ(FHost.Shown.size(), 2u);
}

TEST_F(FormPolicyEditing, ADoubleClickReachesThePoliciesEditorWithoutTheVerbsSteps) {
  FHost.Answer = [](TForm& f) { f.SetModalResult(mrOk); };
  EditorOf(*FFormPolicy)->Edit();
  EXPECT_EQ(FHost.Shown, (std::vector<std::string>{"TfrmFormPolicy"}));
  EXPECT_EQ(FDesigner->ModifiedCount(), 1);
  // The Policies editor runs the same checks itself.
  FFormPolicy->SetSecurityManager(nullptr);
  EXPECT_THROW(
      {
        try {
          EditorOf(*FFormPolicy)->Edit();
        } catch (const Exception& e) {
          EXPECT_STREQ(e.what(), "You must specify a SecurityManager.");
          throw;
        }
      },
      Exception);
}

TEST_F(FormPolicyEditing, AFailureInsideThePoliciesEditorClosesTheDatasetAndSendsNothing) {
  FHost.Answer = [](TForm&) { throw Exception("the window broke"); };
  EXPECT_THROW(EditorOf(*FFormPolicy)->ExecuteVerb(0), Exception);
  EXPECT_FALSE(PermissionDataSet().Active());
  EXPECT_EQ(FDesigner->ModifiedCount(), 0);
}

// --- The Policies property editor -----------------------------------------

TEST_F(FormPolicyEditing, TheComponentsTreeListsTheFormByClassSortedWithClassImages) {
  Place<TMyButton>("MyButton1");
  Place<TLowerEdit>("LowerEdit1");
  std::vector<std::string> components;
  std::string selected;
  FHost.Answer = [&](TForm& f) {
    auto& w = As<TfrmFormPolicy>(f);
    components = Describe(*w.tvComponents);
    selected = w.tvComponents->Selected() ? w.tvComponents->Selected()->Text() : "";
    EXPECT_TRUE(w.tvComponents->Items().Item(0)->Expanded());
    f.SetModalResult(mrCancel);
  };
  PoliciesEditor()->Edit();
  EXPECT_EQ(components, (std::vector<std::string>{"TButton #3", "  Button1 #-1", "TEdit #2", "  Edit1 #-1",
                                                  "  Edit2 #-1", "Tedit #2", "  LowerEdit1 #-1", "TLabel #1",
                                                  "  Label1 #-1", "TMyButton #9", "  MyButton1 #-1"}));
  EXPECT_EQ(selected, "TLabel");  // the first node made, before sorting
}

TEST_F(FormPolicyEditing, StoredPoliciesAreShownWithoutVanishedComponentsAndConfirmingDropsThem) {
  Store("NoEdits", "Edit1,Gone1,Button1", TzelPolicyItem::KindHide);
  Store("Unchosen", "", TzelPolicyItem::KindNone);
  std::vector<std::string> policies;
  FHost.Answer = [&](TForm& f) {
    policies = Describe(*As<TfrmFormPolicy>(f).tvPolicies);
    f.SetModalResult(mrOk);
  };
  PoliciesEditor()->Edit();
  EXPECT_EQ(policies, (std::vector<std::string>{"NoEdits #1", "  Edit1 #4", "  Button1 #4", "Unchosen #255"}));
  EXPECT_EQ(Stored(), (std::vector<std::string>{"NoEdits=1:Edit1,Button1", "Unchosen=255:"}));
  ASSERT_EQ(FFormPolicy->Policies().Count(), 2);
  EXPECT_EQ(FFormPolicy->Policies().GetItem(0)->ComponentNames().Join(","), "Edit1,Button1");
  EXPECT_EQ(FDesigner->ModifiedCount(), 1);
}

TEST_F(FormPolicyEditing, TheWindowAddsTypesAndFillsPoliciesThatAreSavedInTreeOrder) {
  Store("Old", "Label1", TzelPolicyItem::KindDisable);
  FHost.Answer = [&](TForm& f) {
    auto& w = As<TfrmFormPolicy>(f);
    w.edPolicyName->SetText("old");  // the same name but for case: refused
    w.FindControl<TButton>("btAddPolicy")->Click();
    EXPECT_EQ(w.lbStatus->Caption(), "A policy named Old already exists.");
    w.edPolicyName->SetText("Salary");
    w.FindControl<TButton>("btAddPolicy")->Click();
    w.FindControl<TButton>("btReadOnly")->Click();
    EXPECT_EQ(w.lbKind->Caption(), "Kind of Salary: read-only");
    Node(*w.tvComponents, "Edit1")->Select();
    w.FindControl<TButton>("btAddComponent")->Click();
    Node(*w.tvComponents, "Button1")->Select();
    w.FindControl<TButton>("btAddComponent")->Click();
    Node(*w.tvComponents, "TEdit")->Select();  // a class adds all of its components
    w.FindControl<TButton>("btAddComponent")->Click();
    Node(*w.tvPolicies, "Edit2")->Select();
    w.FindControl<TButton>("btRemoveComponent")->Click();
    f.SetModalResult(mrOk);
  };
  PoliciesEditor()->Edit();
  EXPECT_EQ(Stored(), (std::vector<std::string>{"Old=0:Label1", "Salary=3:Edit1,Button1,Edit1"}));
}

TEST_F(FormPolicyEditing, DeletingInTheWindowRemovesTheStoredPolicy) {
  Store("Old", "Label1", TzelPolicyItem::KindDisable);
  Store("Keep", "", TzelPolicyItem::KindHide);
  FHost.Answer = [&](TForm& f) {
    auto& w = As<TfrmFormPolicy>(f);
    Node(*w.tvPolicies, "Label1")->Select();
    w.FindControl<TButton>("btDeletePolicy")->Click();
    f.SetModalResult(mrCancel);
  };
  PoliciesEditor()->Edit();
  EXPECT_EQ(Stored(), (std::vector<std::string>{"Keep=1:"}));
}

TEST_F(FormPolicyEditing, CancellingStoresNothingAndAnEmptyTreeStoresNothingEither) {
  Store("Old", "Label1", TzelPolicyItem::KindDisable);
  FHost.Answer = [](TForm& f) {
    As<TfrmFormPolicy>(f).tvPolicies->Items().Clear();
    f.SetModalResult(mrCancel);
  };
  PoliciesEditor()->Edit();
  EXPECT_EQ(FDesigner->ModifiedCount(), 0);
  EXPECT_EQ(FFormPolicy->Policies().Count(), 1);  // as loaded

  FHost.Answer = [](TForm& f) {
    As<TfrmFormPolicy>(f).tvPolicies->Items().Clear();
    f.SetModalResult(mrOk);
  };
  PoliciesEditor()->Edit();
  EXPECT_EQ(FFormPolicy->Policies().Count(), 0);
  EXPECT_EQ(Stored(), (std::vector<std::string>{"Old=0:Label1"}));  // StorePolicy was called for none
  EXPECT_EQ(FDesigner->ModifiedCount(), 1);
}

TEST_F(FormPolicyEditing, AFailedSaveKeepsTheItemsAddedSoFarClosesTheDatasetAndSendsNothing) {
  FRoot->SetName("");  // StorePolicy refuses an empty form name
  FHost.Answer = [](TForm& f) {
    auto& w = As<TfrmFormPolicy>(f);
    w.tvPolicies->Items().Add("A");
    w.tvPolicies->Items().Add("B");
    f.SetModalResult(mrOk);
  };
  EXPECT_THROW(PoliciesEditor()->Edit(), Exception);
  EXPECT_EQ(FFormPolicy->Policies().Count(), 1);
  EXPECT_FALSE(PermissionDataSet().Active());
  EXPECT_EQ(FDesigner->ModifiedCount(), 0);
}

TEST_F(FormPolicyEditing, TheRowShowsTheClassNameAndIgnoresTyping) {
  Store("Old", "Label1", TzelPolicyItem::KindDisable);
  auto editor = PoliciesEditor();
  EXPECT_EQ(editor->GetValue(), "(TzelPolicy)");
  editor->SetValue("anything");
  EXPECT_TRUE(editor->AllEqual());
  EXPECT_EQ(editor->GetAttributes(), (TPropertyAttributes{TPropertyAttribute::paMultiSelect, TPropertyAttribute::paRevertable,
                                                          TPropertyAttribute::paDialog}));
  EXPECT_EQ(FDesigner->ModifiedCount(), 0);
  EXPECT_EQ(TzelIWFormPolicyProperty::GetClassImage("tdbtext"), 1);
  EXPECT_EQ(TzelIWFormPolicyProperty::GetClassImage("TButton2"), 9);
}

}  // namespace
}  // namespace quelm::design_test
