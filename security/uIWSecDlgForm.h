// TIWSecDlgForm: the page on which an administrator works on the users,
// groups, permissions and group memberships of one security manager.
//
// Three tab pages hold six trees. Users page: tvUsers (users, each with its
// granted permissions as children) and tvPermissions (all permissions).
// Groups page: tvGroups (groups with their permissions) and tvPermGroups (all
// permissions). Membership page: tvGroupMembers (groups with their member
// users) and tvUserMembers (all users). Every item carries a KeyList whose
// entry 0 is the plain name it stands for; every lookup reads that entry,
// never the caption, which is wrapped in highlight markup while selected.
//
// Users are shown with their full names and groups with their descriptions
// as the trees' Detail, which the filters search as well as the names; a
// disabled account is shown dimmed, noted "(disabled)". tvUsers and
// tvUserMembers take several users at once (MultiSelect): "Add Permisson"
// grants to each user selected, "Add User" on the Membership page adds each
// to the group, in one whole change; with one user selected every command
// works as it does on a single item, and commands on one user (edit,
// remove) are offered only then. A user selected alone in tvUserMembers
// marks its groups in tvGroupMembers, and "Groups of this user" narrows
// that tree to them.
//
// The trees are built at the first render and afterwards changed by the
// commands and the edit-form callbacks. Each tree has a selection index (flat
// position of the item clicked last, -1 = none); the render rule enables the
// selection-dependent buttons from the indices and from the allowed commands
// (CanEditUser, CanDeleteUser, CanEditGroup, CanDeleteGroup), and every
// command handler checks its allowed-command setting again, whatever the
// browser sent.
//
// Thread safety: none; the page belongs to one session and every handler
// runs within one request of it. Lifetime: owned by its web application and
// freed after the request in which a "Close" button released it; the security
// manager is a reference, cleared when the manager is destroyed.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <quelm/platform/iw/IWForm.h>
#include <quelm/security/uIWEditGroupForm.h>
#include <quelm/security/uIWEditUserForm.h>

namespace quelm {

class TIWButton;
class TIWImageFile;
class TIWLabel;
class TIWRegion;
class TIWTabControl;
class TIWTabPage;
class TIWTreeView;
class TIWTreeViewItem;
class TzelAdministration;
class TzelSecurityManager;

enum class TUserState { userEdit = 0, userAdd = 1 };
enum class TGroupState { groupEdit = 0, groupAdd = 1 };

class TIWSecDlgForm : public TIWAppForm {
 public:
  explicit TIWSecDlgForm(TIWApplication& app);
  ~TIWSecDlgForm() override;
  static const TClassInfo& StaticClassInfo();
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }

  // Controls of the layout, owned by the form.
  TIWRegion* IWRegion2 = nullptr;
  TIWImageFile* IWImageFile1 = nullptr;
  TIWLabel* lbFormPolicy = nullptr;
  TIWRegion* IWRegion1 = nullptr;
  TIWTabControl* tabPermissions = nullptr;
  TIWTabPage* IWTabControl1Page0 = nullptr;
  TIWTabPage* IWTabControl1Page1 = nullptr;
  TIWTabPage* IWTabControl1Page2 = nullptr;
  TIWLabel* lbUsers = nullptr;
  TIWTreeView* tvUsers = nullptr;
  TIWButton* btAddPermisson = nullptr;
  TIWButton* btRemovePermission = nullptr;
  TIWLabel* lbPermissions = nullptr;
  TIWTreeView* tvPermissions = nullptr;
  TIWButton* btAddUser = nullptr;
  TIWButton* btEditUser = nullptr;
  TIWButton* btRemove = nullptr;
  // Removes the selected user's second factors (a lost phone); shown when
  // the manager has second factors.
  TIWButton* btRemoveFactors = nullptr;
  TIWButton* btClose = nullptr;
  TIWLabel* lbGroups = nullptr;
  TIWTreeView* tvGroups = nullptr;
  TIWButton* btAddPermGroup = nullptr;
  TIWButton* btRemovePermGroup = nullptr;
  TIWLabel* IWLabel2 = nullptr;
  TIWTreeView* tvPermGroups = nullptr;
  TIWButton* btAddGroup = nullptr;
  TIWButton* btEditGroup = nullptr;
  TIWButton* btRemoveGroup = nullptr;
  TIWButton* btCloseGroup = nullptr;
  TIWLabel* IWLabel1 = nullptr;
  TIWTreeView* tvGroupMembers = nullptr;
  TIWButton* btAddPermMembers = nullptr;
  TIWButton* btRemovePermMembers = nullptr;
  TIWLabel* IWLabel3 = nullptr;
  TIWTreeView* tvUserMembers = nullptr;
  TIWButton* btGroupsOfUser = nullptr;
  TIWButton* btRemoveMembers = nullptr;
  TIWButton* btCloseMembers = nullptr;

  // The security data being administered; a reference, null until set.
  TzelSecurityManager* SecurityManager() const { return FSecurityManager; }
  void SetSecurityManager(TzelSecurityManager* value);

  // The trees have been built by a first render.
  bool IsPostBack = false;
  // Selection indices: flat position of the item clicked last, -1 = none.
  std::int32_t tvUsersIndex = -1;
  std::int32_t tvPermissionsIndex = -1;
  std::int32_t tvPermGroupsIndex = -1;
  std::int32_t tvGroupsIndex = -1;
  std::int32_t tvGroupMembersIndex = -1;
  std::int32_t tvUserMembersIndex = -1;

  // The allowed commands. Adding is governed by the enabled state of
  // btAddUser / btAddGroup as well; editing and deleting by the render rule.
  // The handlers refuse a forbidden command whatever the browser sends.
  bool CanAddUser = true;
  bool CanDeleteUser = true;
  bool CanEditUser = true;
  bool CanAddGroup = true;
  bool CanEditGroup = true;
  bool CanDeleteGroup = true;
  // Whether each command says on the page's status line what it did.
  bool ShowStatus = true;
  // When not empty, every command is refused unless the signed-in user holds
  // this permission, and none may remove or disable the signed-in user's own
  // account or leave nobody holding it (see core/Administration.h).
  std::string RequiredPermission;

  const TzelUserEvent& OnUserAdded() const { return FOnUserAdded; }
  void SetOnUserAdded(TzelUserEvent v) { FOnUserAdded = std::move(v); }
  const TzelUserEvent& OnUserDeleted() const { return FOnUserDeleted; }
  void SetOnUserDeleted(TzelUserEvent v) { FOnUserDeleted = std::move(v); }
  const TzelUserEvent& OnUserEdited() const { return FOnUserEdited; }
  void SetOnUserEdited(TzelUserEvent v) { FOnUserEdited = std::move(v); }
  const TzelGroupEvent& OnGroupAdded() const { return FOnGroupAdded; }
  void SetOnGroupAdded(TzelGroupEvent v) { FOnGroupAdded = std::move(v); }
  const TzelGroupEvent& OnGroupDeleted() const { return FOnGroupDeleted; }
  void SetOnGroupDeleted(TzelGroupEvent v) { FOnGroupDeleted = std::move(v); }
  const TzelGroupEvent& OnGroupEdited() const { return FOnGroupEdited; }
  void SetOnGroupEdited(TzelGroupEvent v) { FOnGroupEdited = std::move(v); }

  TUserState UserState() const { return FUserState; }
  TGroupState GroupState() const { return FGroupState; }

  // The permission picked last on the tab page shown, in its permissions
  // list or under a user or group, while it is still selected there; "" when
  // none is (and on the Membership page).
  std::string SelectedPermission() const;

  // Rebuilds, each in one pass over every dataset it reads (time linear in
  // the rows). They touch no selection index, state field or button.
  // REQUIRES: SecurityManager is set and its bindings are wired.
  void RefreshUsers();        // tvUsers and tvUserMembers
  void RefreshGroups();       // tvGroups and the roots of tvGroupMembers
  void RefreshPermissions();  // tvPermissions and tvPermGroups: each permission name once
  // Member users under the group roots of tvGroupMembers; expects the group
  // roots of a RefreshGroups just made and the user roots of tvUserMembers.
  void RefreshMembership();

  // Handlers, bound by name from the layout.
  void IWAppFormCreate(TObject* Sender);
  void IWAppFormRender(TObject* Sender);
  void tvUsersTreeItemClick(TObject* Sender, TIWTreeViewItem* ATreeViewItem);
  void tvPermissionsTreeItemClick(TObject* Sender, TIWTreeViewItem* ATreeViewItem);
  void tvGroupsTreeItemClick(TObject* Sender, TIWTreeViewItem* ATreeViewItem);
  void tvPermGroupsTreeItemClick(TObject* Sender, TIWTreeViewItem* ATreeViewItem);
  void tvGroupMembersTreeItemClick(TObject* Sender, TIWTreeViewItem* ATreeViewItem);
  void tvUserMembersTreeItemClick(TObject* Sender, TIWTreeViewItem* ATreeViewItem);
  void RefreshFromUserSubForm(TObject* Sender, const std::string& UserName);
  void RefreshFromGroupSubForm(TObject* Sender, const std::string& GroupName);
  void btCloseClick(TObject* Sender);

  // User and group commands.
  void btAddUserClick(TObject* Sender);
  void btEditUserClick(TObject* Sender);
  void btRemoveClick(TObject* Sender);
  void btRemoveFactorsClick(TObject* Sender);
  // Removes the user selected in tvUserMembers with its grants and
  // memberships, as btRemoveClick does, but raises no user-deleted event.
  void btRemoveMembersClick(TObject* Sender);
  void btAddGroupClick(TObject* Sender);
  void btEditGroupClick(TObject* Sender);
  // A group root selected in tvGroups: removes the group; a permission item:
  // revokes that permission.
  void btRemovePermGroupClick(TObject* Sender);

  // Permission and membership commands.
  void btAddPermissonClick(TObject* Sender);
  void btRemovePermissionClick(TObject* Sender);
  void btAddPermGroupClick(TObject* Sender);
  void btAddPermMembersClick(TObject* Sender);
  void btRemovePermMembersClick(TObject* Sender);
  // Narrows tvGroupMembers to the groups of the user selected in
  // tvUserMembers, or shows all of them again.
  void btGroupsOfUserClick(TObject* Sender);

  void Notification(TComponent* AComponent, TOperation Operation) override;

 private:
  TzelSecurityManager& Manager() const;
  // The changes of this page, under its required permission.
  TzelAdministration Admin() const;
  void TreeItemClick(TIWTreeView& tree, std::int32_t& index, TIWTreeViewItem* item);
  // Marks in tvGroupMembers the groups of the user selected alone in
  // tvUserMembers (one keyed read); with none, or several, no group is
  // marked and the tree is not narrowed.
  void MarkGroupsOfUser();
  void RemoveGroup(TIWTreeViewItem& group);
  void RevokeGroupPermission(TIWTreeViewItem& permission);
  // Puts `text` on the status line (when ShowStatus); true, so that it can
  // follow the change it reports in one condition.
  bool Said(std::string text);

  TUserState FUserState = TUserState::userEdit;
  TGroupState FGroupState = TGroupState::groupEdit;
  TzelUserEvent FOnUserAdded;
  TzelUserEvent FOnUserDeleted;
  TzelUserEvent FOnUserEdited;
  TzelGroupEvent FOnGroupAdded;
  TzelGroupEvent FOnGroupDeleted;
  TzelGroupEvent FOnGroupEdited;
  TzelSecurityManager* FSecurityManager = nullptr;
  // The tree in which a permission was clicked last (SelectedPermission).
  const TIWTreeView* FPermissionTree = nullptr;
};

}  // namespace quelm
