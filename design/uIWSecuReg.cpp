#include <quelm/design/uIWSecuReg.h>

#include <array>
#include <memory>

#include <quelm/core/Bindings.h>
#include <quelm/core/FormPolicy.h>
#include <quelm/core/desktop/PermissionsDlg.h>
#include <quelm/core/SecurityManager.h>
#include <quelm/design/uIWAboutZELSecurity.h>
#include <quelm/design/uIWFormPolicyDesignerProp.h>
#include <quelm/password/uIWChangePasswordDlg.h>
#include <quelm/platform/rtl/DB.h>
#include <quelm/platform/rtl/Resources.h>
#include <quelm/policy/uIWFormPolicyDlg.h>
#include <quelm/security/uIWSecDlg.h>

// This library's embedded layouts and images (design/CMakeLists.txt).
extern "C" const bool quelm_resource_table_quelm_design;

namespace quelm {

namespace {

constexpr const char* kPalettePage = "Quelm IW Security";

// The six bindings of a manager, in the order they are checked, opened and
// closed.
std::array<const TzelBindary*, 6> BindingsInOrder(const TzelSecurityManager& m) {
  return {&m.UserBindary(),
          &m.UserBindary().UserPermissions(),
          &m.GroupBindary(),
          &m.GroupBindary().GroupPermissions(),
          &m.GroupBindary().GroupMembershipBindary(),
          &m.PermissionBindary()};
}

// Closes every dataset that was closed before. On the error path a failure
// to close is dropped, so the error that ended the operation is the one
// reported.
template <std::size_t N>
void CloseThoseThatWereClosed(const std::array<TDataSet*, N>& sets, const std::array<bool, N>& wasActive,
                              bool quiet) {
  for (std::size_t i = 0; i < N; ++i) {
    if (wasActive[i] || !sets[i]->Active()) continue;
    if (!quiet) {
      sets[i]->Close();
      continue;
    }
    try {
      sets[i]->Close();
    } catch (...) {
      // The original failure propagates instead.
    }
  }
}

}  // namespace

void Register(TDesignRegistry& ide) {
  KeepResourceTable(quelm_resource_table_quelm_design);
  const TPropertyType str = TPropertyType::String();
  const TPropertyEditorClass dataField = PropertyEditorClass<TzelDataFieldProperty>("TzelDataFieldProperty");
  const TPropertyEditorClass version = PropertyEditorClass<TVersionEditor>("TVersionEditor");

  ide.RegisterComponentEditor(TzelFormPolicy::StaticClassInfo(),
                              ComponentEditorClass<TzelFormPolicyEditor>("TzelFormPolicyEditor"));
  ide.RegisterComponentEditor(TzelSecurityManager::StaticClassInfo(),
                              ComponentEditorClass<TzelSecManEditor>("TzelSecManEditor"));
  ide.RegisterPropertyEditor(TPropertyType::ClassType<TzelPolicy>(), &TzelFormPolicy::StaticClassInfo(), "Policies",
                             PropertyEditorClass<TzelIWFormPolicyProperty>("TzelIWFormPolicyProperty"));
  ide.RegisterPropertyEditor(str, &TzelSecurityManager::StaticClassInfo(), "Version", version);
  ide.RegisterPropertyEditor(str, &TzelFormPolicy::StaticClassInfo(), "Version", version);
  ide.RegisterPropertyEditor(str, &TzelAccessBindary::StaticClassInfo(), "PermissionField", dataField);
  ide.RegisterPropertyEditor(str, &TzelPermissionBindary::StaticClassInfo(), "ItemField", dataField);
  ide.RegisterPropertyEditor(str, &TzelPermissionBindary::StaticClassInfo(), "ActionField", dataField);
  ide.RegisterPropertyEditor(str, &TzelPermissionBindary::StaticClassInfo(), "FormNameField", dataField);
  ide.RegisterPropertyEditor(str, &TzelUserAccessBindary::StaticClassInfo(), "UserNameField", dataField);
  ide.RegisterPropertyEditor(str, &TzelGroupAccessBindary::StaticClassInfo(), "GroupNameField", dataField);
  ide.RegisterPropertyEditor(str, &TzelGroupMembershipBindary::StaticClassInfo(), "UserNameField", dataField);
  ide.RegisterPropertyEditor(str, &TzelGroupMembershipBindary::StaticClassInfo(), "GroupNameField", dataField);
  for (const char* name : {"UserNameField", "FullNameField", "PasswordField", "AccessCountField", "CreatedDateField",
                           "EnabledField", "LastAccessField", "LastAccessTimeField", "CreatedTimeField"})
    ide.RegisterPropertyEditor(str, &TzelUserBindary::StaticClassInfo(), name, dataField);
  ide.RegisterPropertyEditor(str, &TzelGroupBindary::StaticClassInfo(), "GroupNameField", dataField);
  ide.RegisterPropertyEditor(str, &TzelGroupBindary::StaticClassInfo(), "GroupDescriptionField", dataField);
  ide.RegisterComponents(kPalettePage, {&TzelIWSecurityDlg::StaticClassInfo()});
  ide.RegisterComponents(kPalettePage, {&TzelIWFormPolicyDlg::StaticClassInfo()});
  ide.RegisterComponents(kPalettePage, {&TzelIWChangePasswordDlg::StaticClassInfo()});
}

void Register() { Register(DesignRegistry()); }

// ---------------------------------------------------------------------------
// TzelSecManEditor

void TzelSecManEditor::Edit() {
  TzelSecurityManager& manager = As<TzelSecurityManager>(Component());
  CheckSecurityManagerWiring(manager);
  auto dialog = std::make_unique<TfrmPermissionsDlg>(nullptr);
  const auto bindings = BindingsInOrder(manager);
  std::array<TDataSet*, 6> sets{};
  std::array<bool, 6> wasActive{};
  for (std::size_t i = 0; i < bindings.size(); ++i) {
    sets[i] = &bindings[i]->RequireDataSet();
    wasActive[i] = sets[i]->Active();
  }
  try {
    for (TDataSet* ds : sets) ds->Open();
    dialog->SecurityManager = &manager;
    dialog->ShowModal(Designer().ModalHost());
  } catch (...) {
    CloseThoseThatWereClosed(sets, wasActive, true);
    throw;
  }
  CloseThoseThatWereClosed(sets, wasActive, false);
}

void TzelSecManEditor::ExecuteVerb(int Index) {
  CheckSecurityManagerWiring(As<TzelSecurityManager>(Component()));
  if (Index != 0) return;
  Edit();
  Designer().Modified();
}

std::string TzelSecManEditor::GetVerb(int Index) { return Index == 0 ? "Edit Permissions..." : ""; }

void TzelSecManEditor::EditProperty(TPropertyEditor& Prop, bool& Continue) {
  if (!SameText(Prop.GetName(), "PERMISSIONBINDARY")) return;
  Prop.Edit();
  Continue = false;
}

// ---------------------------------------------------------------------------
// TzelFormPolicyEditor

void TzelFormPolicyEditor::ExecuteVerb(int Index) {
  TzelFormPolicy& formPolicy = As<TzelFormPolicy>(Component());
  CheckFormPolicyWiring(formPolicy);
  const std::array<TDataSet*, 1> sets{&formPolicy.GetSecurityManager()->PermissionBindary().RequireDataSet()};
  const std::array<bool, 1> wasActive{sets[0]->Active()};
  try {
    if (!wasActive[0]) sets[0]->Open();
    if (Index == 0) {
      Edit();
      Designer().Modified();
    }
  } catch (...) {
    CloseThoseThatWereClosed(sets, wasActive, true);
    throw;
  }
  CloseThoseThatWereClosed(sets, wasActive, false);
}

std::string TzelFormPolicyEditor::GetVerb(int Index) { return Index == 0 ? "Edit Form Policy..." : ""; }

void TzelFormPolicyEditor::EditProperty(TPropertyEditor& Prop, bool& Continue) {
  if (!SameText(Prop.GetName(), "POLICIES")) return;
  Prop.Edit();
  Continue = false;
}

// ---------------------------------------------------------------------------
// TzelDataFieldProperty

TPropertyAttributes TzelDataFieldProperty::GetAttributes() {
  return {TPropertyAttribute::paValueList, TPropertyAttribute::paMultiSelect, TPropertyAttribute::paSortList};
}

void TzelDataFieldProperty::GetValues(const TGetStrProc& Proc) {
  TStringList list;
  GetValueList(list);
  for (const std::string& name : list) Proc(name);
}

void TzelDataFieldProperty::GetValueList(TStringList& List) {
  const auto* binding = dynamic_cast<const TzelBindary*>(GetComponent(0));
  if (binding == nullptr) return;
  TDataSet* ds = binding->FindDataSet();
  if (ds == nullptr) return;
  TStringList names;
  ds->GetFieldNames(names);
  List.Assign(names);
}

void TzelDataFieldProperty::SetValue(const std::string& Value) {
  const std::size_t dot = Value.find('.');
  SetStrValue(dot == std::string::npos ? Value : Value.substr(dot + 1));
}

}  // namespace quelm
