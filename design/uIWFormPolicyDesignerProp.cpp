#include <quelm/design/uIWFormPolicyDesignerProp.h>

#include <memory>

#include <quelm/core/Bindings.h>
#include <quelm/core/FormPolicy.h>
#include <quelm/core/desktop/FormPolicyWindow.h>
#include <quelm/core/SecurityManager.h>
#include <quelm/platform/rtl/DB.h>
#include <quelm/platform/vcl/ComCtrls.h>
#include <quelm/policy/uIWPolicyVocabulary.h>

namespace quelm {

TPropertyAttributes TzelIWFormPolicyProperty::GetAttributes() {
  return TPropertyEditor::GetAttributes() +
         TPropertyAttributes{TPropertyAttribute::paDialog, TPropertyAttribute::paRevertable} -
         TPropertyAttributes{TPropertyAttribute::paSubProperties};
}

std::uint8_t TzelIWFormPolicyProperty::GetClassImage(std::string_view ClassName) {
  return quelm::GetClassImage(ClassName);
}

void TzelIWFormPolicyProperty::Edit() {
  TzelPolicy& collection = As<TzelPolicy>(*GetObjectValue());
  TzelFormPolicy& formPolicy = collection.FormPolicy();
  CheckFormPolicyWiring(formPolicy);
  auto window = std::make_unique<TfrmFormPolicy>(nullptr);
  AddComponents(*window);
  const std::string formName = formPolicy.Owner() != nullptr ? formPolicy.Owner()->Name() : std::string();
  formPolicy.LoadPolicies(formName);
  AddPolicies(*window, collection);
  // Deleting a policy in the window removes its stored row at once, so that
  // it does not come back at the next load.
  window->FormPolicy = &formPolicy;
  window->FormName = formName;
  if (window->ShowModal(Designer().ModalHost()) == mrOk) {
    SavePolicies(*window, collection);
    Designer().Modified();
  }
}

void TzelIWFormPolicyProperty::AddToList(TfrmFormPolicy& Window, const std::string& ComponentName,
                                         const std::string& ClassName) {
  if (ComponentName.empty() || ClassName.empty()) return;
  TTreeNodes& items = Window.tvComponents->Items();
  for (TTreeNode* node = items.GetFirstNode(); node != nullptr; node = node->GetNextSibling())
    if (node->Text() == ClassName) {
      items.AddChild(node, ComponentName);
      return;
    }
  TTreeNode* classNode = items.Add(ClassName);
  const int image = GetClassImage(ClassName);
  classNode->SetImageIndex(image);
  classNode->SetSelectedIndex(image);
  items.AddChild(classNode, ComponentName);
}

void TzelIWFormPolicyProperty::AddComponents(TfrmFormPolicy& Window) {
  const TComponent& root = Designer().GetRoot();
  for (int i = 0; i < root.ComponentCount(); ++i) {
    const TComponent& c = *root.Components(i);
    const TClassInfo& cls = c.ClassInfo();
    if (cls.HasProperty("Enabled") || cls.HasProperty("Visible") || cls.HasProperty("TabVisible"))
      AddToList(Window, c.Name(), c.ClassName());
  }
  TTreeView& tree = *Window.tvComponents;
  tree.FullExpand();
  tree.SetSelected(tree.Items().GetFirstNode());
  tree.AlphaSort(true);
}

void TzelIWFormPolicyProperty::AddPolicies(TfrmFormPolicy& Window, TzelPolicy& Collection) {
  const TComponent& root = Designer().GetRoot();
  TTreeNodes& items = Window.tvPolicies->Items();
  for (int i = 0; i < Collection.Count(); ++i) {
    const TzelPolicyItem& item = *Collection.GetItem(i);
    TTreeNode* policy = items.Add(item.PolicyName());
    policy->SetImageIndex(item.PolicyKind());
    policy->SetSelectedIndex(item.PolicyKind());
    for (const std::string& name : item.ComponentNames()) {
      if (root.FindComponent(name) == nullptr) continue;
      TTreeNode* child = items.AddChild(policy, name);
      child->SetImageIndex(TfrmFormPolicy::kComponentImage);
      child->SetSelectedIndex(TfrmFormPolicy::kComponentImage);
    }
  }
  Window.tvPolicies->FullExpand();
}

void TzelIWFormPolicyProperty::SavePolicies(TfrmFormPolicy& Window, TzelPolicy& Collection) {
  TzelFormPolicy& formPolicy = Collection.FormPolicy();
  CheckFormPolicyWiring(formPolicy);
  TzelPermissionBindary& permissions = formPolicy.GetSecurityManager()->PermissionBindary();
  TDataSet& ds = permissions.RequireDataSet();
  const bool wasActive = ds.Active();
  if (!wasActive) ds.Open();
  auto restore = [&](bool quiet) {
    if (wasActive || !ds.Active()) return;
    if (!quiet) return ds.Close();
    try {
      ds.Close();
    } catch (...) {
      // The failure that ended the save propagates instead.
    }
  };
  try {
    const std::string formName = Designer().GetRoot().Name();
    Collection.Clear();
    for (TTreeNode* node = Window.tvPolicies->Items().GetFirstNode(); node != nullptr; node = node->GetNextSibling()) {
      TzelPolicyItem& item = *Collection.Add();
      item.SetPolicyName(node->Text());
      item.SetPolicyKind(static_cast<std::uint8_t>(node->ImageIndex()));
      std::string list;
      for (TTreeNode* child = node->GetFirstChild(); child != nullptr; child = child->GetNextSibling()) {
        if (child != node->GetFirstChild()) list += ',';
        list += child->Text();
        item.ComponentNames().Add(child->Text());
      }
      permissions.StorePolicy(item.PolicyName(), list, formName, item.PolicyKind());
    }
  } catch (...) {
    restore(true);
    throw;
  }
  restore(false);
}

}  // namespace quelm
