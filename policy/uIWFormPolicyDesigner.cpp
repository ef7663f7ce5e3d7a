#include <quelm/policy/uIWFormPolicyDesigner.h>

#include <algorithm>
#include <optional>
#include <vector>

#include <quelm/core/Administration.h>
#include <quelm/core/Bindings.h>
#include <quelm/core/FormPolicy.h>
#include <quelm/core/SecurityManager.h>
#include <quelm/platform/iw/IWApplication.h>
#include <quelm/platform/iw/IWControls.h>
#include <quelm/platform/iw/IWHtml.h>
#include <quelm/platform/iw/IWTreeView.h>
#include <quelm/platform/rtl/DB.h>
#include <quelm/platform/rtl/Log.h>
#include <quelm/platform/rtl/Resources.h>
#include <quelm/policy/uIWPolicyVocabulary.h>

// This library's embedded layouts and images (policy/CMakeLists.txt).
extern "C" const bool quelm_resource_table_quelm_policy;

namespace quelm {

const TClassInfo& TIWFormPolicyDesigner::StaticClassInfo() {
  using F = TIWFormPolicyDesigner;
  static const TClassInfo info =
      TClassBuilder<F>("TIWFormPolicyDesigner", &TIWAppForm::StaticClassInfo())
          .Handler("IWAppFormCreate", &F::IWAppFormCreate)
          .Handler("IWAppFormRender", &F::IWAppFormRender)
          .Handler("tvPoliciesTreeItemClick", &F::tvPoliciesTreeItemClick)
          .Handler("tvComponentsTreeItemClick", &F::tvComponentsTreeItemClick)
          .Handler("edAddPolicyAsyncKeyUp", &F::edAddPolicyAsyncKeyUp)
          .Handler("btAddPolicyClick", &F::btAddPolicyClick)
          .Handler("btDelPolicyClick", &F::btDelPolicyClick)
          .Handler("rgPolicyTypeClick", &F::rgPolicyTypeClick)
          .Handler("btAddCompClick", &F::btAddCompClick)
          .Handler("btDelCompClick", &F::btDelCompClick)
          .Handler("btOKClick", &F::btOKClick)
          .Handler("btCancelClick", &F::btCancelClick)
          .Build();
  return info;
}

TIWFormPolicyDesigner::TIWFormPolicyDesigner(TIWApplication& app) : TIWAppForm(app) {
  KeepResourceTable(quelm_resource_table_quelm_policy);
  LoadLayout("TIWFormPolicyDesigner");
  IWRegion2 = FindControl<TIWRegion>("IWRegion2");
  IWImageFile1 = FindControl<TIWImageFile>("IWImageFile1");
  lbFormPolicy = FindControl<TIWLabel>("lbFormPolicy");
  IWRegion1 = FindControl<TIWRegion>("IWRegion1");
  edAddPolicy = FindControl<TIWEdit>("edAddPolicy");
  btAddPolicy = FindControl<TIWButton>("btAddPolicy");
  btDelPolicy = FindControl<TIWButton>("btDelPolicy");
  lbWarning = FindControl<TIWLabel>("lbWarning");
  lbPolicies = FindControl<TIWLabel>("lbPolicies");
  tvPolicies = FindControl<TIWTreeView>("tvPolicies");
  lbReach = FindControl<TIWLabel>("lbReach");
  rgPolicyType = FindControl<TIWRadioGroup>("rgPolicyType");
  btAddComp = FindControl<TIWButton>("btAddComp");
  btDelComp = FindControl<TIWButton>("btDelComp");
  lbComponents = FindControl<TIWLabel>("lbComponents");
  tvComponents = FindControl<TIWTreeView>("tvComponents");
  btOK = FindControl<TIWButton>("btOK");
  btCancel = FindControl<TIWButton>("btCancel");
  DoCreate();
}

TIWFormPolicyDesigner::~TIWFormPolicyDesigner() = default;

void TIWFormPolicyDesigner::SetFormPolicy(TzelFormPolicy* value) {
  FZELFormPolicy = value;
  if (value != nullptr) value->FreeNotification(this);
}

namespace {

// A policy as StorePolicy records it, for telling a changed one from one left
// as it was loaded.
std::string StoredForm(std::uint8_t kind, const std::string& componentList) {
  return TzelPermissionBindary::EncodePolicyAction(kind, componentList);
}

}  // namespace

void TIWFormPolicyDesigner::SetZelPolicy(TzelPolicy* value) {
  FZelPolicy = value;
  FZelPolicyOwner = value != nullptr ? &value->FormPolicy() : nullptr;
  if (FZelPolicyOwner != nullptr) FZelPolicyOwner->FreeNotification(this);
  FLoaded.clear();
  if (value == nullptr) return;
  for (int i = 0; i < value->Count(); ++i) {
    const TzelPolicyItem* policy = value->GetItem(i);
    std::string list;
    for (const std::string& name : policy->ComponentNames()) {
      if (!list.empty()) list += ',';
      list += name;
    }
    FLoaded[policy->PolicyName()] = StoredForm(policy->PolicyKind(), list);
  }
}

TzelSecurityManager& TIWFormPolicyDesigner::Manager() const {
  if (FZelPolicy == nullptr) throw EUserError("You must specify a FormPolicy.");
  TzelSecurityManager* manager = FZelPolicy->FormPolicy().GetSecurityManager();
  if (manager == nullptr) throw EUserError("You must specify a SecurityManager.");
  return *manager;
}

void TIWFormPolicyDesigner::RequireAdministrator() const {
  if (!FRequiredPermission.empty()) TzelAdministration(Manager(), FRequiredPermission).RequireAdministrator();
}

void TIWFormPolicyDesigner::Notification(TComponent* AComponent, TOperation Operation) {
  if (Operation == TOperation::opRemove) {
    if (AComponent == FZELFormPolicy) FZELFormPolicy = nullptr;
    if (AComponent == FZelPolicyOwner) {
      FZelPolicyOwner = nullptr;
      FZelPolicy = nullptr;
    }
  }
  TIWAppForm::Notification(AComponent, Operation);
}

void TIWFormPolicyDesigner::IWAppFormCreate(TObject* /*Sender*/) {
  // Through the type information, so that a radio group without markup
  // captions simply shows the texts.
  if (const TPropInfo* raw = rgPolicyType->ClassInfo().FindProp("RawText"); raw != nullptr && raw->Set)
    raw->Set(*rgPolicyType, TVariant(true));
  FPoliciesIndex = -1;
  FComponentsIndex = -1;
  rgPolicyType->SetItemIndex(-1);
  lbWarning->SetCaption("");
  lbReach->SetCaption("");
  btAddPolicy->SetEnabled(false);
}

void TIWFormPolicyDesigner::IWAppFormRender(TObject* /*Sender*/) {
  if (FPoliciesIndex < 0) {
    btDelPolicy->SetEnabled(false);
    rgPolicyType->SetEnabled(false);
    btDelComp->SetEnabled(false);
  } else {
    TIWTreeViewItem* item = tvPolicies->Items()[FPoliciesIndex];
    tvPolicies->SetSelectedItem(item);
    tvPolicies->SetSelectedItemId(item->Id());
    const bool isPolicy = item->Parent() == nullptr;
    btDelPolicy->SetEnabled(isPolicy);
    rgPolicyType->SetEditable(isPolicy);
    btDelComp->SetEnabled(!isPolicy);
  }
  const TIWTreeViewItem* policy = tvPolicies->SelectedItem();
  const TIWTreeViewItem* component = tvComponents->SelectedItem();
  btAddComp->SetEnabled(FPoliciesIndex >= 0 && FComponentsIndex >= 0 && policy != nullptr &&
                        policy->Parent() == nullptr && component != nullptr && component->Parent() != nullptr);
}

void TIWFormPolicyDesigner::SelectTVItem(TIWTreeViewItem* AItem, TIWTreeView& ATree, int APrevIndex) {
  if (APrevIndex >= 0) {
    TIWTreeViewItem* previous = ATree.Items()[APrevIndex];
    previous->SetFontColor("#0000FF");
    previous->SetCaption(CaptionText(previous->KeyList()[0]));
  }
  AItem->SetFontColor("#FFFFFF");
  AItem->SetCaption(kHighlightOpen + AItem->Caption() + kHighlightClose);
}

void TIWFormPolicyDesigner::tvPoliciesTreeItemClick(TObject* /*Sender*/, TIWTreeViewItem* ATreeViewItem) {
  lbWarning->SetCaption("");
  SelectTVItem(ATreeViewItem, *tvPolicies, FPoliciesIndex);
  FPoliciesIndex = ATreeViewItem->Index();
  if (ATreeViewItem->Parent() == nullptr) {
    rgPolicyType->SetEnabled(true);
    rgPolicyType->SetItemIndex(ATreeViewItem->Data());
  } else {
    rgPolicyType->SetEnabled(false);
    rgPolicyType->SetItemIndex(-1);
  }
  const TIWTreeViewItem* policy = CurrentPolicy();
  lbWarning->SetCaption(KindWarning(*policy));
  ShowReach(policy);
}

void TIWFormPolicyDesigner::tvComponentsTreeItemClick(TObject* /*Sender*/, TIWTreeViewItem* ATreeViewItem) {
  lbWarning->SetCaption("");
  SelectTVItem(ATreeViewItem, *tvComponents, FComponentsIndex);
  FComponentsIndex = ATreeViewItem->Index();
  TIWTreeViewItem* item = tvComponents->Items()[FComponentsIndex];
  tvComponents->SetSelectedItem(item);
  tvComponents->SetSelectedItemId(item->Id());
}

void TIWFormPolicyDesigner::edAddPolicyAsyncKeyUp(TObject* /*Sender*/) {
  btAddPolicy->SetEnabled(!edAddPolicy->Text().empty());
}

void TIWFormPolicyDesigner::Say(std::string text) {
  if (ShowStatus) WebApplication().SetStatus(std::move(text));
}

void TIWFormPolicyDesigner::SayOrWarn(const std::string& warning, std::string status) {
  if (warning.empty()) Say(std::move(status));
  else lbWarning->SetCaption(warning);
}

std::string TIWFormPolicyDesigner::ReachText(std::int64_t users, const std::string& policy) {
  return "Reaches " + IntToStrGrouped(users) + (users == 1 ? " user" : " users") + " without " + policy + ".";
}

TIWTreeViewItem* TIWFormPolicyDesigner::CurrentPolicy() const {
  if (FPoliciesIndex < 0 || FPoliciesIndex >= tvPolicies->Items().Count()) return nullptr;
  TIWTreeViewItem* item = tvPolicies->Items()[FPoliciesIndex];
  return item->Parent() != nullptr ? item->Parent() : item;
}

namespace {

// What a policy of that kind changes, in words.
const char* KindState(int kind) {
  switch (kind) {
    case TzelPolicyItem::KindDisable: return "enabled state";
    case TzelPolicyItem::KindHide: return "visible state";
    case TzelPolicyItem::KindReadOnly: return "read-only state";
    default: return "";
  }
}

}  // namespace

std::string TIWFormPolicyDesigner::KindWarning(const TIWTreeViewItem& policy) const {
  const int kind = policy.Data();
  // The guarded form is the form policy's owner, whose components the names
  // stand for; a name no component has any more is nobody's concern here.
  const TComponent* form = FZelPolicy != nullptr ? FZelPolicy->FormPolicy().Owner() : nullptr;
  if (!IsPolicyKind(kind) || *KindState(kind) == '\0' || form == nullptr) return {};
  std::vector<std::string> cannot;
  for (const TIWTreeViewItem* item : tvPolicies->Items()) {
    if (item->Parent() != &policy || item->KeyList().Count() == 0) continue;
    const std::string& name = item->KeyList()[0];
    const TComponent* c = form->FindComponent(name);
    if (c == nullptr || std::find(cannot.begin(), cannot.end(), name) != cannot.end()) continue;
    if (!c->ClassInfo().HasProperty(PolicyKindProperty(static_cast<std::uint8_t>(kind), c->ClassInfo())))
      cannot.push_back(name);
  }
  if (cannot.empty()) return {};
  std::string names = cannot[0];
  for (std::size_t i = 1; i < cannot.size(); ++i) names += (i + 1 == cannot.size() ? " and " : ", ") + cannot[i];
  const bool one = cannot.size() == 1;
  return names + (one ? " has no " : " have no ") + KindState(kind) + "; this policy does not change " +
         (one ? "it." : "them.");
}

void TIWFormPolicyDesigner::ShowReach(const TIWTreeViewItem* policy) {
  std::string text;
  TzelSecurityManager* manager = FZelPolicy != nullptr ? FZelPolicy->FormPolicy().GetSecurityManager() : nullptr;
  if (policy != nullptr && manager != nullptr && policy->KeyList().Count() > 0) {
    const std::string& name = policy->KeyList()[0];
    // A help beside the policy, not the command itself: a manager whose
    // link bindings are not wired (a designer-only application) shows no
    // count, and the command goes on.
    try {
      if (const std::optional<std::int64_t> users = manager->CountUsersWithout(name)) text = ReachText(*users, name);
    } catch (const std::exception& e) {
      LibraryLog().Write(std::string("the designer cannot count whom a policy reaches: ") + e.what());
    }
  }
  lbReach->SetCaption(text);
}

void TIWFormPolicyDesigner::btAddPolicyClick(TObject* /*Sender*/) {
  const std::string name = edAddPolicy->Text();
  if (name.empty()) return;
  RequireAdministrator();
  TIWTreeViewItems& items = tvPolicies->Items();
  const std::string lowered = LowerCase(name);
  bool duplicate = false;
  const int count = items.Count();
  for (int i = 0; i < count; ++i) {
    TIWTreeViewItem* item = items[i];
    if (item->Parent() == nullptr && LowerCase(item->KeyList()[0]) == lowered) {
      duplicate = true;
      tvPolicies->SetSelectedItemId(item->Id());
    }
  }
  if (duplicate) {
    lbWarning->SetCaption(kDuplicateMessage);
    return;
  }
  TIWTreeViewItem* item = items.Add();
  item->SetCaption(CaptionText(name));
  item->KeyList().Add(name);
  item->SetData(-1);
  SelectTVItem(item, *tvPolicies, FPoliciesIndex);
  FPoliciesIndex = item->Index();
  tvPolicies->SetSelectedItem(item);
  tvPolicies->SetSelectedItemId(item->Id());
  // The new policy has no kind yet, and the choice shows that; it is ready
  // to be chosen, as for a policy clicked.
  rgPolicyType->SetItemIndex(-1);
  rgPolicyType->SetEnabled(true);
  lbWarning->SetCaption("");
  ShowReach(item);
  Say("Added policy " + name + ".");
}

void TIWFormPolicyDesigner::btDelPolicyClick(TObject* /*Sender*/) {
  lbWarning->SetCaption("");
  if (FPoliciesIndex < 0) return;
  const TIWTreeViewItem* selected = tvPolicies->SelectedItem();
  if (selected == nullptr) return;
  const std::string policyName = selected->KeyList()[0];
  TzelSecurityManager& manager = Manager();
  // Takes effect in the security core at once, whether the designer is then
  // saved or cancelled.
  TzelAdministration(manager, FRequiredPermission).ChangePolicies([&] {
    if (manager.PermissionBindary().LocateKey(TVariant(policyName)) && FZELFormPolicy != nullptr)
      FZELFormPolicy->DeletePolicy(FFormName, policyName);
  });
  // Gone from the store: saved again only if added again.
  FLoaded.erase(policyName);
  tvPolicies->Items().Delete(FPoliciesIndex);
  FPoliciesIndex = -1;
  ShowReach(nullptr);
  Say("Deleted policy " + policyName + ".");
}

void TIWFormPolicyDesigner::rgPolicyTypeClick(TObject* /*Sender*/) {
  lbWarning->SetCaption("");
  if (FPoliciesIndex < 0) return;
  RequireAdministrator();
  TIWTreeViewItem* item = tvPolicies->Items()[FPoliciesIndex];
  const int kind = rgPolicyType->ItemIndex();
  item->SetData(kind);
  if (IsPolicyKind(kind)) {
    item->SetExpandedImageFile(PolicyKindImage(kind));
    item->SetCollapsedImageFile(PolicyKindImage(kind));
  }
  item->SetImageFile(item->ExpandedImageFile());
  SayOrWarn(KindWarning(*item), "Changed the type of " + item->KeyList()[0] + ".");
}

void TIWFormPolicyDesigner::btAddCompClick(TObject* /*Sender*/) {
  lbWarning->SetCaption("");
  if (FPoliciesIndex < 0 || FComponentsIndex < 0) return;
  RequireAdministrator();
  TIWTreeViewItem* policy = tvPolicies->Items()[FPoliciesIndex];
  const TIWTreeViewItem* source = tvComponents->Items()[FComponentsIndex];
  TIWTreeViewItem* item = tvPolicies->Items().Add(policy);
  // The catalogue item is highlighted, so its caption carries the markup;
  // the key stays plain.
  item->SetCaption(source->Caption());
  item->KeyList().Add(source->KeyList()[0]);
  item->SetData(-1);
  item->SetImageFile(kComponentImage);
  SelectTVItem(item, *tvPolicies, FPoliciesIndex);
  SayOrWarn(KindWarning(*policy), "Added " + item->KeyList()[0] + " to " + policy->KeyList()[0] + ".");
}

void TIWFormPolicyDesigner::btDelCompClick(TObject* /*Sender*/) {
  lbWarning->SetCaption("");
  if (FPoliciesIndex < 0) return;
  RequireAdministrator();
  const std::string name = tvPolicies->Items()[FPoliciesIndex]->KeyList()[0];
  tvPolicies->Items().Delete(FPoliciesIndex);
  FPoliciesIndex = -1;
  Say("Removed " + name + ".");
}

void TIWFormPolicyDesigner::btOKClick(TObject* /*Sender*/) {
  SavePolicies();
  Say("The form policies have been saved.");
  if (TIWAppForm* active = WebApplication().ActiveForm()) active->Release();
}

void TIWFormPolicyDesigner::btCancelClick(TObject* /*Sender*/) {
  if (TIWAppForm* active = WebApplication().ActiveForm()) active->Release();
}

namespace {

// Closes a dataset on leaving the scope if, and only if, it was closed when
// the scope was entered.
class TRestoreClosed {
 public:
  explicit TRestoreClosed(TDataSet& ds) : FDataSet(ds), FWasActive(ds.Active()) {
    if (!FWasActive) FDataSet.Open();
  }
  ~TRestoreClosed() {
    if (!FWasActive && FDataSet.Active()) CleanUpLogged("A dataset could not be closed", [this] { FDataSet.Close(); });
  }
  TRestoreClosed(const TRestoreClosed&) = delete;
  TRestoreClosed& operator=(const TRestoreClosed&) = delete;

 private:
  TDataSet& FDataSet;
  bool FWasActive;
};

}  // namespace

void TIWFormPolicyDesigner::SavePolicies() {
  TzelSecurityManager& manager = Manager();
  TzelPermissionBindary& permissions = manager.PermissionBindary();
  TRestoreClosed restore(permissions.RequireDataSet());

  // The policies of the tree that are new or differ from what was loaded;
  // the others stay as they now stand in the store, so a policy another
  // administrator deleted or changed meanwhile is not brought back.
  struct TChanged {
    std::string Name;
    std::string List;
    std::uint8_t Kind;
  };
  std::vector<TChanged> changed;
  TIWTreeViewItems& items = tvPolicies->Items();
  const int count = items.Count();
  for (int i = 0; i < count; ++i) {
    TIWTreeViewItem* policyItem = items[i];
    if (policyItem->Parent() != nullptr) continue;
    // A component item is always appended after its policy, so looking from
    // the policy's own position onward finds them all.
    std::string list;
    for (int j = i; j < count; ++j) {
      const TIWTreeViewItem* component = items[j];
      if (component->Parent() != policyItem) continue;
      if (!list.empty()) list += ',';
      list += component->KeyList()[0];
    }
    const auto kind = static_cast<std::uint8_t>(policyItem->Data());  // -1 (no kind chosen) becomes 255
    const std::string& name = policyItem->KeyList()[0];
    auto loaded = FLoaded.find(name);
    if (loaded == FLoaded.end() || loaded->second != StoredForm(kind, list)) changed.push_back({name, list, kind});
  }
  TzelAdministration(manager, FRequiredPermission).ChangePolicies([&] {
    for (const TChanged& c : changed) permissions.StorePolicy(c.Name, c.List, FFormName, c.Kind);
  });
  for (const TChanged& c : changed) FLoaded[c.Name] = StoredForm(c.Kind, c.List);
  // The collection shows what is stored now, the other administrators'
  // changes included, in the order of the tree; policies only the store has
  // follow in its order.
  if (FZelPolicy == nullptr) return;
  FZelPolicy->FormPolicy().LoadPolicies(FFormName);
  int placed = 0;
  for (const TIWTreeViewItem* item : items) {
    if (item->Parent() != nullptr) continue;
    for (int i = placed; i < FZelPolicy->Count(); ++i)
      if (FZelPolicy->GetItem(i)->PolicyName() == item->KeyList()[0]) {
        FZelPolicy->GetItem(i)->SetIndex(placed++);
        break;
      }
  }
}

}  // namespace quelm
