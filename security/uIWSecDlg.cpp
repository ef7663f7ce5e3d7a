#include <quelm/security/uIWSecDlg.h>

#include <array>
#include <mutex>

#include <quelm/core/Administration.h>
#include <quelm/core/Bindings.h>
#include <quelm/core/SecurityManager.h>
#include <quelm/platform/iw/IWApplication.h>
#include <quelm/platform/iw/IWControls.h>
#include <quelm/platform/rtl/DB.h>
#include <quelm/security/uIWSecDlgForm.h>

namespace quelm {

// The handler names the six events were bound to by streaming.
struct TzelIWSecurityDlg::TEventNames {
  std::array<std::string, 6> Names;
};

namespace {

using TDlg = TzelIWSecurityDlg;
using TNameEvent = std::function<void(TObject*, const std::string&)>;

}  // namespace

const TClassInfo& TzelIWSecurityDlg::StaticClassInfo() {
  static const TClassInfo info = [] {
    TClassBuilder<TDlg> b("TzelIWSecurityDlg", &TComponent::StaticClassInfo());
    b.Boolean("CanAddUser", &TDlg::CanAddUser, &TDlg::SetCanAddUser, true)
        .Boolean("CanDeleteUser", &TDlg::CanDeleteUser, &TDlg::SetCanDeleteUser, true)
        .Boolean("CanEditUser", &TDlg::CanEditUser, &TDlg::SetCanEditUser, true)
        .Boolean("CanAddGroup", &TDlg::CanAddGroup, &TDlg::SetCanAddGroup, true)
        .Boolean("CanDeleteGroup", &TDlg::CanDeleteGroup, &TDlg::SetCanDeleteGroup, true)
        .Boolean("CanEditGroup", &TDlg::CanEditGroup, &TDlg::SetCanEditGroup, true)
        .Boolean("ShowStatus", &TDlg::ShowStatus, &TDlg::SetShowStatus, true)
        .String("FormCaption", &TDlg::FormCaption, &TDlg::SetFormCaption)
        .String("UsersCaption", &TDlg::UsersCaption, &TDlg::SetUsersCaption)
        .String("GroupsCaption", &TDlg::GroupsCaption, &TDlg::SetGroupsCaption)
        .String("MembershipCaption", &TDlg::MembershipCaption, &TDlg::SetMembershipCaption)
        .Boolean("ShowGroups", &TDlg::ShowGroups, &TDlg::SetShowGroups, true)
        .Reference<TzelSecurityManager>("SecurityManager", &TDlg::SecurityManager, &TDlg::SetSecurityManager)
        .String("RequiredPermission", &TDlg::RequiredPermission, &TDlg::SetRequiredPermission, "");
    using TSet = void (TDlg::*)(TNameEvent);
    const std::array<std::pair<const char*, TSet>, 6> events = {{
        {"OnUserAdded", &TDlg::SetOnUserAdded},
        {"OnUserDeleted", &TDlg::SetOnUserDeleted},
        {"OnUserEdited", &TDlg::SetOnUserEdited},
        {"OnGroupAdded", &TDlg::SetOnGroupAdded},
        {"OnGroupDeleted", &TDlg::SetOnGroupDeleted},
        {"OnGroupEdited", &TDlg::SetOnGroupEdited},
    }};
    for (std::size_t i = 0; i < events.size(); ++i) {
      const TSet set = events[i].second;
      b.Event<TNameEvent>(
          events[i].first,
          [i, set](TDlg& d, TNameEvent handler, const std::string& name) {
            (d.*set)(std::move(handler));
            d.FEventNames->Names[i] = name;
          },
          [i](const TDlg& d) { return d.FEventNames->Names[i]; });
    }
    return b.Creatable().Build();
  }();
  return info;
}

TzelIWSecurityDlg::TzelIWSecurityDlg(TComponent* AOwner)
    : TComponent(AOwner), FSelf(std::make_shared<TzelIWSecurityDlg*>(this)), FEventNames(new TEventNames) {
  FShowGroups = true;
  FFormCaption = "Security Settings";
  FUsersCaption = "Users";
  FGroupsCaption = "Groups";
  FMembershipCaption = "Membership";
  FCanAddUser = true;
  FCanDeleteUser = true;
  FCanEditUser = true;
  FCanAddGroup = true;
  FCanDeleteGroup = true;
  FCanEditGroup = true;
}

TzelIWSecurityDlg::~TzelIWSecurityDlg() {
  *FSelf = nullptr;
  SetSecurityManager(nullptr);
}

void TzelIWSecurityDlg::Loaded() { TComponent::Loaded(); }

void TzelIWSecurityDlg::SetSecurityManager(TzelSecurityManager* Value) {
  if (Value == FSecurityManager) return;
  if (FSecurityManager != nullptr) FSecurityManager->RemoveFreeNotification(this);
  FSecurityManager = Value;
  if (FSecurityManager != nullptr) FSecurityManager->FreeNotification(this);
}

void TzelIWSecurityDlg::Notification(TComponent* AComponent, TOperation Operation) {
  TComponent::Notification(AComponent, Operation);
  if (Operation == TOperation::opRemove && AComponent != nullptr && AComponent == FSecurityManager)
    FSecurityManager = nullptr;
}

bool TzelIWSecurityDlg::Execute() {
  if (FSecurityManager == nullptr) throw EUserError("You must specify a Security Controller");
  TzelSecurityManager& m = *FSecurityManager;
  CheckSecurityManagerWiring(m);
  TIWApplication* app = FindWebApplication(this);
  if (app == nullptr) throw EUserError("You must specify a web form as the owner of the dialog.");
  TzelAdministration(m, FRequiredPermission).RequireAdministrator();

  auto* form = new TIWSecDlgForm(*app);
  // A dataset the session holds open from an earlier page is read again when
  // its store changed since (another session's or another instance's write),
  // so the new page shows what is stored now.
  auto openFresh = [](TDataSet& ds) {
    if (!ds.Active()) ds.Open();
    else if (ds.State() == TDataSetState::dsBrowse) ds.RefreshIfStale();
  };
  try {
    openFresh(m.UserBindary().RequireDataSet());
    openFresh(m.UserBindary().UserPermissions().RequireDataSet());
    openFresh(m.PermissionBindary().RequireDataSet());
    openFresh(m.GroupBindary().RequireDataSet());
    openFresh(m.GroupBindary().GroupPermissions().RequireDataSet());
    openFresh(m.GroupBindary().GroupMembershipBindary().RequireDataSet());
  } catch (...) {
    // Never shown: freed after this request rather than kept for the
    // session's life.
    form->Release();
    throw;
  }

  form->SetSecurityManager(FSecurityManager);
  std::shared_ptr<TzelIWSecurityDlg*> self = FSelf;
  auto relay = [self](void (TzelIWSecurityDlg::*trigger)(TObject*, const std::string&)) {
    return [self, trigger](TObject* sender, const std::string& name) {
      if (*self != nullptr) ((*self)->*trigger)(sender, name);
    };
  };
  form->SetOnUserAdded(relay(&TzelIWSecurityDlg::TriggerUserAdded));
  form->SetOnUserDeleted(relay(&TzelIWSecurityDlg::TriggerUserDeleted));
  form->SetOnUserEdited(relay(&TzelIWSecurityDlg::TriggerUserEdited));
  form->SetOnGroupAdded(relay(&TzelIWSecurityDlg::TriggerGroupAdded));
  form->SetOnGroupDeleted(relay(&TzelIWSecurityDlg::TriggerGroupDeleted));
  form->SetOnGroupEdited(relay(&TzelIWSecurityDlg::TriggerGroupEdited));

  form->IWTabControl1Page1->SetVisible(FShowGroups);
  form->IWTabControl1Page2->SetVisible(FShowGroups);
  form->IWTabControl1Page0->SetTitle(FUsersCaption);
  form->IWTabControl1Page1->SetTitle(FGroupsCaption);
  form->IWTabControl1Page2->SetTitle(FMembershipCaption);
  form->SetTitle(FFormCaption);

  form->btAddUser->SetEnabled(FCanAddUser);
  form->btEditUser->SetEnabled(FCanEditUser);
  form->btRemove->SetEnabled(FCanDeleteUser);
  form->btAddGroup->SetEnabled(FCanAddGroup);
  form->btEditGroup->SetEnabled(FCanEditGroup);
  form->btRemoveGroup->SetEnabled(FCanDeleteGroup);
  form->CanAddUser = FCanAddUser;
  form->CanDeleteUser = FCanDeleteUser;
  form->CanEditUser = FCanEditUser;
  form->CanAddGroup = FCanAddGroup;
  form->CanEditGroup = FCanEditGroup;
  form->ShowStatus = FShowStatus;
  form->CanDeleteGroup = FCanDeleteGroup;
  form->RequiredPermission = FRequiredPermission;

  form->Show();
  return false;
}

void TzelIWSecurityDlg::TriggerUserAdded(TObject*, const std::string& UserName) {
  if (FOnUserAdded) FOnUserAdded(this, UserName);
}
void TzelIWSecurityDlg::TriggerUserDeleted(TObject*, const std::string& UserName) {
  if (FOnUserDeleted) FOnUserDeleted(this, UserName);
}
void TzelIWSecurityDlg::TriggerUserEdited(TObject*, const std::string& UserName) {
  if (FOnUserEdited) FOnUserEdited(this, UserName);
}
void TzelIWSecurityDlg::TriggerGroupAdded(TObject*, const std::string& GroupName) {
  if (FOnGroupAdded) FOnGroupAdded(this, GroupName);
}
void TzelIWSecurityDlg::TriggerGroupDeleted(TObject*, const std::string& GroupName) {
  if (FOnGroupDeleted) FOnGroupDeleted(this, GroupName);
}
void TzelIWSecurityDlg::TriggerGroupEdited(TObject*, const std::string& GroupName) {
  if (FOnGroupEdited) FOnGroupEdited(this, GroupName);
}

void RegisterSecurityDialogClasses() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (const TClassInfo* info : {&TzelIWSecurityDlg::StaticClassInfo(), &TIWSecDlgForm::StaticClassInfo(),
                                   &TIWEditUserForm::StaticClassInfo(), &TIWEditGroupForm::StaticClassInfo()})
      RegisterClass(*info);
  });
}

}  // namespace quelm

// The library's classes are known to streaming before main runs; the anchor
// keeps this initialiser when the library is linked statically.
extern "C" const bool quelm_classes_quelm_security = (quelm::RegisterSecurityDialogClasses(), true);

