#include <quelm/core/desktop/FormPolicyWindow.h>

#include <vector>

#include <quelm/core/FormPolicy.h>
#include <quelm/platform/rtl/Resources.h>
#include <quelm/platform/vcl/ComCtrls.h>

// This library's embedded layouts and images (core/CMakeLists.txt).
extern "C" const bool quelm_resource_table_quelm_core_desktop;

namespace quelm {

namespace {

const char* KindName(int kind) {
  switch (kind) {
    case TzelPolicyItem::KindDisable: return "enable/disable";
    case TzelPolicyItem::KindHide: return "show/hide";
    case TzelPolicyItem::KindCustom: return "custom action";
    case TzelPolicyItem::KindReadOnly: return "read-only";
    default: return "none chosen";
  }
}

}  // namespace

const TClassInfo& TfrmFormPolicy::StaticClassInfo() {
  static const TClassInfo info = TClassBuilder<TfrmFormPolicy>("TfrmFormPolicy", &TForm::StaticClassInfo()).Build();
  return info;
}

TfrmFormPolicy::TfrmFormPolicy(TComponent* AOwner) : TForm(AOwner) {
  RegisterHandler("tvPoliciesChange", &TfrmFormPolicy::tvPoliciesChange);
  RegisterHandler("btAddPolicyClick", &TfrmFormPolicy::btAddPolicyClick);
  RegisterHandler("btDeletePolicyClick", &TfrmFormPolicy::btDeletePolicyClick);
  RegisterHandler("btAddComponentClick", &TfrmFormPolicy::btAddComponentClick);
  RegisterHandler("btRemoveComponentClick", &TfrmFormPolicy::btRemoveComponentClick);
  RegisterHandler("btKindClick", &TfrmFormPolicy::btKindClick);
  KeepResourceTable(quelm_resource_table_quelm_core_desktop);
  LoadLayout("TfrmFormPolicy");
  tvPolicies = FindControl<TTreeView>("tvPolicies");
  tvComponents = FindControl<TTreeView>("tvComponents");
  edPolicyName = FindControl<TEdit>("edPolicyName");
  lbKind = FindControl<TLabel>("lbKind");
  lbStatus = FindControl<TLabel>("lbStatus");
  DoCreate();
}

TTreeNode* TfrmFormPolicy::SelectedPolicy() const {
  TTreeNode* n = tvPolicies->Selected();
  return n != nullptr && n->Parent() != nullptr ? n->Parent() : n;
}

void TfrmFormPolicy::ShowKind() {
  const TTreeNode* p = SelectedPolicy();
  lbKind->SetCaption(p == nullptr ? "" : "Kind of " + p->Text() + ": " + KindName(p->ImageIndex()));
}

void TfrmFormPolicy::tvPoliciesChange(TObject*) { ShowKind(); }

void TfrmFormPolicy::btAddPolicyClick(TObject*) {
  const std::string name = Trim(edPolicyName->Text());
  if (name.empty()) {
    lbStatus->SetCaption("Type the name of the new policy first.");
    return;
  }
  for (const TTreeNode* n : tvPolicies->Items().TopLevel())
    if (SameText(n->Text(), name)) {
      lbStatus->SetCaption("A policy named " + n->Text() + " already exists.");
      return;
    }
  TTreeNode* node = tvPolicies->Items().Add(name);
  node->SetImageIndex(TzelPolicyItem::KindNone);
  node->SetSelectedIndex(TzelPolicyItem::KindNone);
  edPolicyName->SetText("");
  lbStatus->SetCaption("Added policy " + name + "; choose its kind.");
  tvPolicies->SetSelected(node);
}

void TfrmFormPolicy::btDeletePolicyClick(TObject*) {
  TTreeNode* p = SelectedPolicy();
  if (p == nullptr) {
    lbStatus->SetCaption("Select a policy first.");
    return;
  }
  const std::string name = p->Text();
  if (FormPolicy != nullptr) FormPolicy->DeletePolicy(FormName, name);
  p->Delete();
  lbStatus->SetCaption("Deleted policy " + name + ".");
  ShowKind();
}

void TfrmFormPolicy::btAddComponentClick(TObject*) {
  TTreeNode* policy = SelectedPolicy();
  TTreeNode* chosen = tvComponents->Selected();
  if (policy == nullptr || chosen == nullptr) {
    lbStatus->SetCaption("Select a policy and a component (or a class) first.");
    return;
  }
  std::vector<std::string> names;
  if (chosen->Parent() != nullptr) names.push_back(chosen->Text());
  for (int i = 0; chosen->Parent() == nullptr && i < chosen->Count(); ++i) names.push_back(chosen->Item(i)->Text());
  for (const std::string& name : names) {
    TTreeNode* n = tvPolicies->Items().AddChild(policy, name);
    n->SetImageIndex(kComponentImage);
    n->SetSelectedIndex(kComponentImage);
  }
  policy->Expand(false);
  lbStatus->SetCaption(names.empty() ? "The class has no components." : "Added to " + policy->Text() + ".");
}

void TfrmFormPolicy::btRemoveComponentClick(TObject*) {
  TTreeNode* n = tvPolicies->Selected();
  if (n == nullptr || n->Parent() == nullptr) {
    lbStatus->SetCaption("Select a component under a policy first.");
    return;
  }
  TTreeNode* policy = n->Parent();
  const std::string name = n->Text();
  n->Delete();
  tvPolicies->SetSelected(policy);
  lbStatus->SetCaption("Removed " + name + " from " + policy->Text() + ".");
}

void TfrmFormPolicy::btKindClick(TObject* Sender) {
  TTreeNode* p = SelectedPolicy();
  const auto* button = dynamic_cast<const TButton*>(Sender);
  if (p == nullptr || button == nullptr) {
    lbStatus->SetCaption("Select a policy first.");
    return;
  }
  const int kind = static_cast<int>(button->Tag());
  p->SetImageIndex(kind);
  p->SetSelectedIndex(kind);
  lbStatus->SetCaption("");
  ShowKind();
}

}  // namespace quelm
