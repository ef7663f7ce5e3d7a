#include <quelm/security/uIWSecDlgForm.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <quelm/core/Administration.h>
#include <quelm/core/Bindings.h>
#include <quelm/core/SecurityManager.h>
#include <quelm/platform/iw/IWApplication.h>
#include <quelm/platform/iw/IWControls.h>
#include <quelm/platform/iw/IWDBControls.h>
#include <quelm/platform/iw/IWHtml.h>
#include <quelm/platform/iw/IWTreeView.h>
#include <quelm/platform/iw/InternalFiles.h>
#include <quelm/platform/rtl/DB.h>
#include <quelm/platform/rtl/Log.h>
#include <quelm/platform/rtl/Resources.h>
#include <quelm/security/uIWEffectivePermissionsForm.h>
#include <quelm/security/uIWPermissionHoldersForm.h>
#include "security/internal/PageButtons.h"

// This library's embedded layouts and images (security/CMakeLists.txt).
extern "C" const bool quelm_resource_table_quelm_security;

namespace quelm {

namespace {

const std::string kUserImage = "/files/user.gif";
const std::string kGroupImage = "/files/groups.gif";
const std::string kPermissionImage = "/files/permission.gif";

constexpr const char* kSelectedColor = "#FFFFFF";
constexpr const char* kRestoredColor = "#0000FF";
constexpr const char* kHighlightOpen = "<span style=\"background-color:blue\">";
constexpr const char* kHighlightClose = "</span>";

const std::string& Key(const TIWTreeViewItem& item) { return item.KeyList()[0]; }

// Adds an item as every tree of this page does: caption = key, a KeyList of
// that key alone, the name from the tree's HTML name and the item's position
// at this moment, and its images.
TIWTreeViewItem* AddItem(TIWTreeView& tree, TIWTreeViewItem* parent, const std::string& caption, const std::string& image,
                         bool childImages) {
  TIWTreeViewItem* item = tree.Items().Add(parent);
  // The key first: a caption equal to it (or to its text form) is then told
  // by the key and stored nowhere.
  item->KeyList().Add(caption);
  // The key is data: it shows as text even where it looks like markup.
  const bool plain = std::none_of(caption.begin(), caption.end(), [](char c) {
    return c == '&' || c == '<' || c == '>' || c == '"' || c == '\'';
  });
  item->SetCaption(plain ? caption : CaptionText(caption));
  item->SetName(tree.HTMLName() + std::to_string(item->Index()));
  item->SetImageFile(image);
  if (childImages) {
    item->SetExpandedImageFile(image);
    item->SetCollapsedImageFile(image);
  }
  return item;
}

TIWTreeViewItem* RootOf(TIWTreeViewItem* item) {
  while (item->Parent() != nullptr) item = item->Parent();
  return item;
}

// Adds the user `user` (an item of the plain users list) as a member item
// under `group`, shown as the list shows it.
void AddMemberItem(TIWTreeView& tree, TIWTreeViewItem& group, const TIWTreeViewItem& user) {
  TIWTreeViewItem* member = AddItem(tree, &group, Key(user), kUserImage, false);
  member->SetDimmed(user.Dimmed());
  member->SetNote(user.Note());
}

// The items a command acts on in `tree`: its selected item and, in a tree
// that takes several, every other item selected with it, in Items order;
// none without a selected item.
std::vector<TIWTreeViewItem*> Selection(const TIWTreeView& tree) {
  TIWTreeViewItem* current = tree.SelectedItem();
  if (current == nullptr) return {};
  std::vector<TIWTreeViewItem*> items = tree.SelectedItems();
  if (std::find(items.begin(), items.end(), current) == items.end()) {
    items.push_back(current);
    std::sort(items.begin(), items.end(),
              [](const TIWTreeViewItem* a, const TIWTreeViewItem* b) { return a->Index() < b->Index(); });
  }
  return items;
}

bool Designates(const TIWTreeView& tree, std::int32_t index) { return index >= 0 && index < tree.Items().Count(); }

void RequireBrowse(const TzelBindary& binding, const TDataSet& ds) {
  if (ds.State() == TDataSetState::dsEdit || ds.State() == TDataSetState::dsInsert)
    throw Exception("The dataset of the SecurityManager's " + binding.Path() +
                    " has a pending change; post or cancel it first.");
}

void RequireFieldName(const TzelBindary& binding, std::string_view property, const std::string& fieldName) {
  if (fieldName.empty())
    throw EUserError("You must specify a " + std::string(property) + " for the SecurityManager's " + binding.Path() +
                    ".");
}

// One pass over a link dataset: for each owner (read as text, compared
// exactly), the linked values in dataset order, duplicates kept. The value
// field is read only for a row that matches a root, so a value field the
// dataset lacks fails at the first root that has a row (Linked), and not at
// all when no row matches; an empty dataset reads no field.
class TLinks {
 public:
  TLinks(TDataSet& ds, const std::string& ownerField, const std::string& valueField)
      : FDataSet(ds), FValueField(valueField) {
    ds.First();
    if (ds.Eof()) return;
    TField& owner = ds.FieldByName(ownerField);
    TField* value = ds.FindField(valueField);
    FValueMissing = value == nullptr;
    const auto rows = static_cast<std::size_t>(ds.RecordCount());
    FValues.reserve(rows);
    // Grouped by owner in one flat array, each owner's rows in dataset order
    // (a counting sort by owner). Rows of one owner mostly come together: the
    // owner of the row before is tried before the map.
    std::vector<std::uint32_t> groupOf;
    groupOf.reserve(rows);
    std::string lastOwner;
    std::uint32_t lastGroup = 0;
    for (; !ds.Eof(); ds.Next()) {
      std::string name = owner.AsString();
      if (FStarts.empty() || name != lastOwner) {
        auto [it, added] = FGroups.try_emplace(name, static_cast<std::uint32_t>(FStarts.size()));
        if (added) FStarts.push_back(0);
        lastGroup = it->second;
        lastOwner = std::move(name);
      }
      groupOf.push_back(lastGroup);
      ++FStarts[lastGroup];
      FValues.push_back(FValueMissing ? std::string() : value->AsString());
    }
    std::uint32_t start = 0;
    for (std::uint32_t& s : FStarts) start += std::exchange(s, start);
    FStarts.push_back(start);
    std::vector<std::uint32_t> next(FStarts.begin(), FStarts.end() - 1);
    FRows.resize(FValues.size());
    for (std::size_t i = 0; i < FValues.size(); ++i) FRows[next[groupOf[i]]++] = static_cast<std::uint32_t>(i);
  }
  // Calls `visit` with each value linked to `owner`, in dataset order. Raises
  // the data layer's field-not-found error when rows name the owner and the
  // value field does not exist.
  template <class F>
  void ForEachLinked(const std::string& owner, F&& visit) const {
    auto group = FGroups.find(owner);
    if (group == FGroups.end()) return;
    if (FValueMissing) FDataSet.FieldByName(FValueField);
    for (std::uint32_t r = FStarts[group->second]; r < FStarts[group->second + 1]; ++r) visit(FValues[FRows[r]]);
  }

 private:
  TDataSet& FDataSet;
  std::string FValueField;
  bool FValueMissing = false;
  std::vector<std::string> FValues;  // in dataset order
  // Owner -> its group; a group's rows are FRows[FStarts[g]] up to
  // FStarts[g + 1], ascending.
  std::unordered_map<std::string, std::uint32_t> FGroups;
  std::vector<std::uint32_t> FStarts;
  std::vector<std::uint32_t> FRows;
};

// Re-reads an open dataset whose store changed since it was read (another
// session's change, say), so that a rebuild shows the data as it now is. A
// dataset with a pending change is read as it is.
TDataSet& Fresh(TDataSet& ds) {
  if (ds.State() == TDataSetState::dsBrowse) ds.RefreshIfStale();
  return ds;
}

// Opens a dataset for one operation and closes it again only if it was
// closed before.
class TOpenFor {
 public:
  explicit TOpenFor(TDataSet& ds) : FDataSet(ds), FWasActive(ds.Active()) {
    if (!FWasActive) ds.Open();
  }
  ~TOpenFor() {
    if (!FWasActive && FDataSet.Active()) CleanUpLogged("A dataset could not be closed", [this] { FDataSet.Close(); });
  }
  TOpenFor(const TOpenFor&) = delete;
  TOpenFor& operator=(const TOpenFor&) = delete;

 private:
  TDataSet& FDataSet;
  bool FWasActive;
};

constexpr const char* kDisabledNote = "(disabled)";
constexpr const char* kMemberNote = "(member)";

// Shows `item` as an account that cannot sign in.
void MarkDisabled(TIWTreeViewItem& item) {
  item.SetDimmed(true);
  item.SetNote(kDisabledNote);
}

// The fields an owner's root shows: its name, the name it is also known by
// (a full name, a description; "" or a field the dataset lacks: none) and,
// for users, whether it is enabled ("" or a field the dataset lacks: every
// owner is).
struct TOwnerFields {
  std::string Name, Detail, Enabled;
};

// Adds one root per row of `owners` to `tree` and to `mirror`, and under
// each root of `tree` the permissions `grants` holds for that owner (owner
// column `grantOwnerField`). The mirror's roots carry the child images only
// when `mirrorChildImages` is set.
void FillOwnerTrees(TIWTreeView& tree, TIWTreeView& mirror, const std::string& image, bool mirrorChildImages, TDataSet& owners,
                    const TOwnerFields& fields, const TzelAccessBindary& grants, const std::string& grantOwnerField) {
  owners.First();
  if (owners.Eof()) return;
  TField& name = owners.FieldByName(fields.Name);
  const TField* detail = fields.Detail.empty() ? nullptr : owners.FindField(fields.Detail);
  const TField* enabled = fields.Enabled.empty() ? nullptr : owners.FindField(fields.Enabled);
  std::optional<TLinks> links;
  for (; !owners.Eof(); owners.Next()) {
    const std::string ownerName = name.AsString();
    TIWTreeViewItem* shown = AddItem(mirror, nullptr, ownerName, image, mirrorChildImages);
    TIWTreeViewItem* root = AddItem(tree, nullptr, ownerName, image, true);
    if (detail != nullptr) {
      const std::string text = detail->AsString();
      shown->SetDetail(text);
      root->SetDetail(text);
    }
    if (enabled != nullptr && !TzelUserBindary::EnabledValue(*enabled)) {
      MarkDisabled(*shown);
      MarkDisabled(*root);
    }
    // Read once, after the first root, so that a faulty binding fails where
    // a walk per owner would: with the first owner's roots already added.
    if (!links) links.emplace(Fresh(grants.RequireDataSet()), grantOwnerField, grants.PermissionField());
    links->ForEachLinked(Key(*root),
                         [&](const std::string& permission) { AddItem(tree, root, permission, kPermissionImage, false); });
  }
}

}  // namespace

const TClassInfo& TIWSecDlgForm::StaticClassInfo() {
  using F = TIWSecDlgForm;
  static const TClassInfo info =
      TClassBuilder<F>("TIWSecDlgForm", &TIWAppForm::StaticClassInfo())
          .Handler("IWAppFormCreate", &F::IWAppFormCreate)
          .Handler("IWAppFormRender", &F::IWAppFormRender)
          .Handler("tvUsersTreeItemClick", &F::tvUsersTreeItemClick)
          .Handler("tvPermissionsTreeItemClick", &F::tvPermissionsTreeItemClick)
          .Handler("tvGroupsTreeItemClick", &F::tvGroupsTreeItemClick)
          .Handler("tvPermGroupsTreeItemClick", &F::tvPermGroupsTreeItemClick)
          .Handler("tvGroupMembersTreeItemClick", &F::tvGroupMembersTreeItemClick)
          .Handler("tvUserMembersTreeItemClick", &F::tvUserMembersTreeItemClick)
          .Handler("btCloseClick", &F::btCloseClick)
          .Handler("btAddUserClick", &F::btAddUserClick)
          .Handler("btEditUserClick", &F::btEditUserClick)
          .Handler("btRemoveClick", &F::btRemoveClick)
          .Handler("btRemoveFactorsClick", &F::btRemoveFactorsClick)
          .Handler("btRemoveMembersClick", &F::btRemoveMembersClick)
          .Handler("btAddGroupClick", &F::btAddGroupClick)
          .Handler("btEditGroupClick", &F::btEditGroupClick)
          .Handler("btRemovePermGroupClick", &F::btRemovePermGroupClick)
          .Handler("btAddPermissonClick", &F::btAddPermissonClick)
          .Handler("btRemovePermissionClick", &F::btRemovePermissionClick)
          .Handler("btAddPermGroupClick", &F::btAddPermGroupClick)
          .Handler("btAddPermMembersClick", &F::btAddPermMembersClick)
          .Handler("btRemovePermMembersClick", &F::btRemovePermMembersClick)
          .Handler("btGroupsOfUserClick", &F::btGroupsOfUserClick)
          .Build();
  return info;
}

TIWSecDlgForm::TIWSecDlgForm(TIWApplication& app) : TIWAppForm(app) {
  KeepResourceTable(quelm_resource_table_quelm_security);
  LoadLayout("TIWSecDlgForm");

  IWRegion2 = FindControl<TIWRegion>("IWRegion2");
  IWImageFile1 = FindControl<TIWImageFile>("IWImageFile1");
  lbFormPolicy = FindControl<TIWLabel>("lbFormPolicy");
  IWRegion1 = FindControl<TIWRegion>("IWRegion1");
  tabPermissions = FindControl<TIWTabControl>("tabPermissions");
  IWTabControl1Page0 = FindControl<TIWTabPage>("IWTabControl1Page0");
  IWTabControl1Page1 = FindControl<TIWTabPage>("IWTabControl1Page1");
  IWTabControl1Page2 = FindControl<TIWTabPage>("IWTabControl1Page2");
  lbUsers = FindControl<TIWLabel>("lbUsers");
  tvUsers = FindControl<TIWTreeView>("tvUsers");
  btAddPermisson = FindControl<TIWButton>("btAddPermisson");
  btRemovePermission = FindControl<TIWButton>("btRemovePermission");
  lbPermissions = FindControl<TIWLabel>("lbPermissions");
  tvPermissions = FindControl<TIWTreeView>("tvPermissions");
  btAddUser = FindControl<TIWButton>("btAddUser");
  btEditUser = FindControl<TIWButton>("btEditUser");
  btRemove = FindControl<TIWButton>("btRemove");
  btRemoveFactors = FindControl<TIWButton>("btRemoveFactors");
  btClose = FindControl<TIWButton>("btClose");
  lbGroups = FindControl<TIWLabel>("lbGroups");
  tvGroups = FindControl<TIWTreeView>("tvGroups");
  btAddPermGroup = FindControl<TIWButton>("btAddPermGroup");
  btRemovePermGroup = FindControl<TIWButton>("btRemovePermGroup");
  IWLabel2 = FindControl<TIWLabel>("IWLabel2");
  tvPermGroups = FindControl<TIWTreeView>("tvPermGroups");
  btAddGroup = FindControl<TIWButton>("btAddGroup");
  btEditGroup = FindControl<TIWButton>("btEditGroup");
  btRemoveGroup = FindControl<TIWButton>("btRemoveGroup");
  btCloseGroup = FindControl<TIWButton>("btCloseGroup");
  IWLabel1 = FindControl<TIWLabel>("IWLabel1");
  tvGroupMembers = FindControl<TIWTreeView>("tvGroupMembers");
  btAddPermMembers = FindControl<TIWButton>("btAddPermMembers");
  btRemovePermMembers = FindControl<TIWButton>("btRemovePermMembers");
  IWLabel3 = FindControl<TIWLabel>("IWLabel3");
  tvUserMembers = FindControl<TIWTreeView>("tvUserMembers");
  btGroupsOfUser = FindControl<TIWButton>("btGroupsOfUser");
  btRemoveMembers = FindControl<TIWButton>("btRemoveMembers");
  btCloseMembers = FindControl<TIWButton>("btCloseMembers");
  DoCreate();
}

TIWSecDlgForm::~TIWSecDlgForm() { SetSecurityManager(nullptr); }

void TIWSecDlgForm::SetSecurityManager(TzelSecurityManager* value) {
  if (value == FSecurityManager) return;
  if (FSecurityManager != nullptr) FSecurityManager->RemoveFreeNotification(this);
  FSecurityManager = value;
  if (FSecurityManager != nullptr) FSecurityManager->FreeNotification(this);
  if (btRemoveFactors != nullptr)
    btRemoveFactors->SetVisible(FSecurityManager != nullptr && FSecurityManager->SecondFactors() != nullptr);
}

void TIWSecDlgForm::Notification(TComponent* AComponent, TOperation Operation) {
  TIWAppForm::Notification(AComponent, Operation);
  if (Operation == TOperation::opRemove && AComponent == FSecurityManager) FSecurityManager = nullptr;
}

TzelSecurityManager& TIWSecDlgForm::Manager() const {
  if (FSecurityManager == nullptr) throw EUserError("You must specify a Security Controller");
  return *FSecurityManager;
}

TzelAdministration TIWSecDlgForm::Admin() const { return TzelAdministration(Manager(), RequiredPermission); }

// ---------------------------------------------------------------------------
// Creation and render

void TIWSecDlgForm::IWAppFormCreate(TObject*) {
  tabPermissions->SetActivePage(0);
  IsPostBack = false;
  tvUsersIndex = -1;
  tvPermissionsIndex = -1;
  tvPermGroupsIndex = -1;
  tvGroupsIndex = -1;
  tvGroupMembersIndex = -1;
  tvUserMembersIndex = -1;
  gInternalFiles.Add("IW_GFX_user", "/files/user.gif");
  gInternalFiles.Add("IW_GFX_groups", "/files/groups.gif");
  gInternalFiles.Add("IW_GFX_permission", "/files/permission.gif");
  gInternalFiles.Add("IW_GFX_userpermission", "/files/userpermission.gif");
}

void TIWSecDlgForm::IWAppFormRender(TObject*) {
  if (!IsPostBack) {
    RefreshUsers();
    RefreshGroups();
    RefreshPermissions();
    RefreshMembership();
    IsPostBack = true;
  }

  // Users page. A command on one user or one grant is not offered while
  // several items are selected: it would act on one of them only.
  if (!Designates(*tvUsers, tvUsersIndex) || tvUsers->SelectionCount() > 1) {
    btRemove->SetEnabled(false);
    btRemoveFactors->SetEnabled(false);
    btRemovePermission->SetEnabled(false);
    btEditUser->SetEnabled(false);
  } else {
    const bool root = tvUsers->Items()[tvUsersIndex]->Parent() == nullptr;
    btRemove->SetEnabled(root && CanDeleteUser);
    btRemoveFactors->SetEnabled(root && CanEditUser);
    btRemovePermission->SetEnabled(!root);
    btEditUser->SetEnabled(CanEditUser);
  }
  btAddPermisson->SetEnabled(tvPermissionsIndex >= 0 && tvUsersIndex >= 0);

  // Groups page.
  if (!Designates(*tvGroups, tvGroupsIndex)) {
    btRemoveGroup->SetEnabled(false);
    btRemovePermGroup->SetEnabled(false);
    btEditGroup->SetEnabled(false);
  } else {
    const bool root = tvGroups->Items()[tvGroupsIndex]->Parent() == nullptr;
    btRemoveGroup->SetEnabled(root && CanDeleteGroup);
    btRemovePermGroup->SetEnabled(!root);
    btEditGroup->SetEnabled(CanEditGroup);
  }
  btAddPermGroup->SetEnabled(tvGroupsIndex >= 0 && tvPermGroupsIndex >= 0);

  // Membership page. Its "Remove" deletes a user, so it is a user deletion,
  // of one user at a time.
  btRemoveMembers->SetEnabled(tvUserMembersIndex >= 0 && CanDeleteUser && tvUserMembers->SelectionCount() <= 1);
  btRemovePermMembers->SetEnabled(tvGroupMembersIndex >= 0);
  btAddPermMembers->SetEnabled(tvGroupMembersIndex >= 0 && tvUserMembersIndex >= 0);
  btGroupsOfUser->SetEnabled(tvUserMembers->SelectionCount() == 1 && tvUserMembers->SelectedItem() != nullptr);
  btGroupsOfUser->SetCaption(tvGroupMembers->MarkedOnly() ? "All groups" : "Groups of this user");

  AttachEffectivePermissions(*this);
  AttachPermissionHolders(*this);
}

// ---------------------------------------------------------------------------
// Rebuilds

void TIWSecDlgForm::RefreshUsers() {
  tvUsers->Items().Clear();
  tvUserMembers->Items().Clear();
  TzelUserBindary& ub = Manager().UserBindary();
  TzelUserAccessBindary& up = ub.UserPermissions();
  FillOwnerTrees(*tvUsers, *tvUserMembers, kUserImage, false, Fresh(ub.RequireDataSet()),
                 {ub.UserNameField(), ub.FullNameField(), ub.EnabledField()}, up,
                 up.UserNameField());
}

void TIWSecDlgForm::RefreshGroups() {
  tvGroups->Items().Clear();
  tvGroupMembers->Items().Clear();
  TzelGroupBindary& gb = Manager().GroupBindary();
  TzelGroupAccessBindary& gp = gb.GroupPermissions();
  FillOwnerTrees(*tvGroups, *tvGroupMembers, kGroupImage, true, Fresh(gb.RequireDataSet()),
                 {gb.GroupNameField(), gb.GroupDescriptionField(), {}}, gp,
                 gp.GroupNameField());
}

void TIWSecDlgForm::RefreshPermissions() {
  tvPermissions->Items().Clear();
  tvPermGroups->Items().Clear();
  TzelPermissionBindary& pb = Manager().PermissionBindary();
  TDataSet& permissions = Fresh(pb.RequireDataSet());
  permissions.First();
  if (permissions.Eof()) return;
  TField& name = permissions.FieldByName(pb.GetPermissionField());
  // Rows are keyed by name and form: a plain permission and the policies of
  // that name on several forms are one permission to grant, shown once.
  std::unordered_set<std::string> shown;
  for (; !permissions.Eof(); permissions.Next()) {
    std::string permission = name.AsString();
    if (!shown.insert(permission).second) continue;
    AddItem(*tvPermissions, nullptr, permission, kPermissionImage, false);
    AddItem(*tvPermGroups, nullptr, permission, kPermissionImage, false);
  }
}

void TIWSecDlgForm::RefreshMembership() {
  // The bounds are fixed first: children added below are not visited.
  const int groupCount = tvGroupMembers->Items().Count();
  const int userCount = tvUserMembers->Items().Count();
  if (groupCount == 0 || userCount == 0) return;

  // Answers what the membership binding's LocateKey([user, group]) would
  // answer for every pair (text compared exactly), read in one pass.
  TzelGroupMembershipBindary& mb = Manager().GroupBindary().GroupMembershipBindary();
  TDataSet& ds = mb.RequireDataSet();
  RequireBrowse(mb, ds);
  RequireFieldName(mb, "UserNameField", mb.UserNameField());
  RequireFieldName(mb, "GroupNameField", mb.GroupNameField());
  // Each user key's positions in tvUserMembers: the first, then a chain to
  // the next one with the same key, ascending.
  std::unordered_map<std::string_view, int> firstAt;
  firstAt.reserve(static_cast<std::size_t>(userCount));
  std::vector<int> nextSameKey(static_cast<std::size_t>(userCount), -1);
  for (int u = userCount - 1; u >= 0; --u) {
    auto [it, added] = firstAt.try_emplace(Key(*tvUserMembers->Items()[u]), u);
    if (!added) nextSameKey[static_cast<std::size_t>(u)] = std::exchange(it->second, u);
  }
  // Per group name, the positions of its members' items, in membership order
  // (sorted and each once below). Rows of one group mostly come together: the
  // group of the row before is tried before the map.
  std::unordered_map<std::string, std::vector<int>> membersOf;
  membersOf.reserve(static_cast<std::size_t>(groupCount));
  {
    TOpenFor use(ds);
    Fresh(ds);
    TField& user = ds.FieldByName(mb.UserNameField());
    TField& group = ds.FieldByName(mb.GroupNameField());
    // Likewise a user's rows: the user of the row before is tried first.
    std::string lastGroup, lastUser;
    std::vector<int>* positions = nullptr;
    int first = -1;
    bool haveUser = false;
    for (ds.First(); !ds.Eof(); ds.Next()) {
      std::string groupName = group.AsString();
      if (positions == nullptr || groupName != lastGroup) {
        positions = &membersOf[groupName];
        lastGroup = std::move(groupName);
      }
      std::string userName = user.AsString();
      if (!haveUser || userName != lastUser) {
        auto at = firstAt.find(userName);
        first = at == firstAt.end() ? -1 : at->second;
        lastUser = std::move(userName);
        haveUser = true;
      }
      for (int u = first; u >= 0; u = nextSameKey[static_cast<std::size_t>(u)]) positions->push_back(u);
    }
  }

  std::vector<int> children;
  for (int g = 0; g < groupCount; ++g) {
    TIWTreeViewItem* groupItem = tvGroupMembers->Items()[g];
    auto members = membersOf.find(Key(*groupItem));
    if (members == membersOf.end()) continue;
    children = members->second;
    std::sort(children.begin(), children.end());
    children.erase(std::unique(children.begin(), children.end()), children.end());
    for (int u : children) AddMemberItem(*tvGroupMembers, *groupItem, *tvUserMembers->Items()[u]);
  }
  MarkGroupsOfUser();
}

void TIWSecDlgForm::MarkGroupsOfUser() {
  const TIWTreeViewItem* user = tvUserMembers->SelectionCount() == 1 ? tvUserMembers->SelectedItem() : nullptr;
  std::set<std::string> groups;
  if (user != nullptr) groups = Manager().GroupBindary().GroupMembershipBindary().GroupsOf(Key(*user));
  else tvGroupMembers->SetMarkedOnly(false);
  // The group roots come first, before every member item.
  for (TIWTreeViewItem* group : tvGroupMembers->Items()) {
    if (group->Parent() != nullptr) break;
    const bool member = groups.count(Key(*group)) != 0;
    group->SetMarked(member);
    group->SetNote(member ? kMemberNote : "");
  }
}

// ---------------------------------------------------------------------------
// Selection

namespace {

void Restore(TIWTreeViewItem& item) {
  item.SetFontColor(kRestoredColor);
  item.SetCaption(CaptionText(Key(item)));
}

void Highlight(TIWTreeViewItem& item) {
  item.SetFontColor(kSelectedColor);
  item.SetCaption(kHighlightOpen + CaptionText(Key(item)) + kHighlightClose);
}

}  // namespace

void TIWSecDlgForm::TreeItemClick(TIWTreeView& tree, std::int32_t& index, TIWTreeViewItem* item) {
  if (item == nullptr) return;
  if (tree.MultiSelect() && !tree.IsSelected(*item)) {
    // Taken out of a selection of several: shown as deselected, and if it
    // was the current item, the last one still selected takes its place.
    Restore(*item);
    if (tree.SelectedItem() != item && index != item->Index()) return;
    const std::vector<TIWTreeViewItem*> rest = tree.SelectedItems();
    TIWTreeViewItem* next = rest.empty() ? nullptr : rest.back();
    index = next != nullptr ? next->Index() : -1;
    tree.SetSelectedItem(next);
    tree.SetSelectedItemId(next != nullptr ? next->Id() : -1);
    if (next != nullptr) Highlight(*next);
    return;
  }
  if (Designates(tree, index)) Restore(*tree.Items()[index]);
  index = item->Index();
  tree.SetSelectedItem(item);
  tree.SetSelectedItemId(item->Id());
  Highlight(*item);
}

void TIWSecDlgForm::tvUsersTreeItemClick(TObject*, TIWTreeViewItem* item) {
  TreeItemClick(*tvUsers, tvUsersIndex, item);
  if (item != nullptr && item->Parent() != nullptr) FPermissionTree = tvUsers;
}
void TIWSecDlgForm::tvPermissionsTreeItemClick(TObject*, TIWTreeViewItem* item) {
  TreeItemClick(*tvPermissions, tvPermissionsIndex, item);
  FPermissionTree = tvPermissions;
}
void TIWSecDlgForm::tvGroupsTreeItemClick(TObject*, TIWTreeViewItem* item) {
  TreeItemClick(*tvGroups, tvGroupsIndex, item);
  if (item != nullptr && item->Parent() != nullptr) FPermissionTree = tvGroups;
}
void TIWSecDlgForm::tvPermGroupsTreeItemClick(TObject*, TIWTreeViewItem* item) {
  TreeItemClick(*tvPermGroups, tvPermGroupsIndex, item);
  FPermissionTree = tvPermGroups;
}
void TIWSecDlgForm::tvGroupMembersTreeItemClick(TObject*, TIWTreeViewItem* item) {
  TreeItemClick(*tvGroupMembers, tvGroupMembersIndex, item);
}
void TIWSecDlgForm::tvUserMembersTreeItemClick(TObject*, TIWTreeViewItem* item) {
  TreeItemClick(*tvUserMembers, tvUserMembersIndex, item);
  MarkGroupsOfUser();
}

std::string TIWSecDlgForm::SelectedPermission() const {
  const int page = tabPermissions->ActivePage();
  if (page != 0 && page != 1) return {};
  const TIWTreeView* owners = page == 0 ? tvUsers : tvGroups;
  const TIWTreeView* list = page == 0 ? tvPermissions : tvPermGroups;
  // A permission is a child under a user or group, and any item of the list.
  const TIWTreeViewItem* underOwner = owners->SelectedItem();
  if (underOwner != nullptr && underOwner->Parent() == nullptr) underOwner = nullptr;
  const TIWTreeViewItem* inList = list->SelectedItem();
  const TIWTreeViewItem* item = FPermissionTree == owners ? (underOwner != nullptr ? underOwner : inList)
                                                          : (inList != nullptr ? inList : underOwner);
  return item != nullptr ? Key(*item) : std::string();
}

// ---------------------------------------------------------------------------
// Edit-form callbacks and close

bool TIWSecDlgForm::Said(std::string text) {
  if (ShowStatus) WebApplication().SetStatus(std::move(text));
  return true;
}

void TIWSecDlgForm::RefreshFromUserSubForm(TObject*, const std::string& UserName) {
  Said((FUserState == TUserState::userEdit ? "Saved user " : "Added user ") + UserName + ".");
  RefreshUsers();
  RefreshGroups();
  RefreshMembership();
  if (FUserState == TUserState::userEdit) {
    if (FOnUserEdited) FOnUserEdited(this, UserName);
  } else if (FOnUserAdded) {
    FOnUserAdded(this, UserName);
  }
}

void TIWSecDlgForm::RefreshFromGroupSubForm(TObject*, const std::string& GroupName) {
  Said((FGroupState == TGroupState::groupEdit ? "Saved group " : "Added group ") + GroupName + ".");
  RefreshUsers();
  RefreshGroups();
  RefreshMembership();
  if (FGroupState == TGroupState::groupEdit) {
    if (FOnGroupEdited) FOnGroupEdited(this, GroupName);
  } else if (FOnGroupAdded) {
    FOnGroupAdded(this, GroupName);
  }
}

// Releases this page, the one whose "Close" was clicked.
void TIWSecDlgForm::btCloseClick(TObject*) { Release(); }

// ---------------------------------------------------------------------------
// User and group commands

namespace {

void BindUserForm(TIWEditUserForm& form, TzelSecurityManager& manager, TDataSet& users,
                  const std::string& requiredPermission, const std::string& originalName) {
  const TzelUserBindary& ub = manager.UserBindary();
  form.edUserName->SetDataField(ub.GetUserNameField());
  form.edFullName->SetDataField(ub.FullNameField());
  form.lbAccessCount->SetDataField(ub.AccessCountField());
  form.lbCreatedDate->SetDataField(ub.CreatedDateField());
  form.lbLastAccess->SetDataField(ub.LastAccessField());
  form.cbEnabled->SetDataField(ub.EnabledField());
  form.dsUsers->SetDataSet(&users);
  form.SetSecurityManager(&manager);
  form.SetRequiredPermission(requiredPermission);
  form.SetOriginalName(originalName);
}

void BindGroupForm(TIWEditGroupForm& form, TzelSecurityManager& manager, TDataSet& groups,
                   const std::string& requiredPermission, const std::string& originalName) {
  const TzelGroupBindary& gb = manager.GroupBindary();
  form.edGroupName->SetDataField(gb.GetGroupNameField());
  form.edGroupDescription->SetDataField(gb.GroupDescriptionField());
  form.dsGroups->SetDataSet(&groups);
  form.SetSecurityManager(&manager);
  form.SetRequiredPermission(requiredPermission);
  form.SetOriginalName(originalName);
}

// A new edit form on which `prepare` has run: bound, with `ds` put into the
// edit or insert state. When `prepare` fails, an insert begun on `ds` is
// cancelled, the form released and the failure propagates. The form is not
// shown yet.
template <class TForm, class TPrepare>
TForm& NewEditForm(TIWApplication& app, TDataSet& ds, TPrepare&& prepare) {
  auto* form = new TForm(app);
  try {
    prepare(*form);
  } catch (...) {
    if (ds.State() == TDataSetState::dsInsert) ds.Cancel();
    form->Release();
    throw;
  }
  return *form;
}

// The item at the tree's selection index, made its selected item; otherwise
// the selected item as it is (null when none).
TIWTreeViewItem* SelectIndexed(TIWTreeView& tree, std::int32_t index) {
  if (Designates(tree, index)) tree.SetSelectedItem(tree.Items()[index]);
  return tree.SelectedItem();
}

}  // namespace

void TIWSecDlgForm::btAddUserClick(TObject*) {
  if (!CanAddUser) return;
  TzelSecurityManager& m = Manager();
  Admin().RequireAdministrator();
  TzelUserBindary& ub = m.UserBindary();
  TDataSet& users = ub.RequireDataSet();
  TIWEditUserForm& form = NewEditForm<TIWEditUserForm>(WebApplication(), users, [&](TIWEditUserForm& f) {
    BindUserForm(f, m, users, RequiredPermission, "");
    f.SetOnChange([this](TObject* s, const std::string& n) { RefreshFromUserSubForm(s, n); });
    users.Append();
    ub.FillNewUserDefaults();
  });
  FUserState = TUserState::userAdd;
  form.Show();
}

void TIWSecDlgForm::btEditUserClick(TObject*) {
  if (!CanEditUser) return;
  TIWTreeViewItem* item = SelectIndexed(*tvUsers, tvUsersIndex);
  if (item == nullptr) return;
  if (item->Parent() != nullptr) {
    item = item->Parent();
    tvUsers->SetSelectedItem(item);
  }
  TzelSecurityManager& m = Manager();
  Admin().RequireAdministrator();
  TzelUserBindary& ub = m.UserBindary();
  const std::string userName = Key(*item);
  // Read afresh first: a user removed in another session is not edited.
  if (!Admin().UserExists(userName)) return;
  Fresh(ub.RequireDataSet());
  if (!ub.LocateKey(TVariant(userName))) return;
  TDataSet& users = ub.RequireDataSet();
  TIWEditUserForm& form = NewEditForm<TIWEditUserForm>(WebApplication(), users, [&](TIWEditUserForm& f) {
    BindUserForm(f, m, users, RequiredPermission, userName);
    f.SetOnChange([this](TObject* s, const std::string& n) { RefreshFromUserSubForm(s, n); });
    FUserState = TUserState::userEdit;
    users.Edit();
  });
  form.Show();
}

void TIWSecDlgForm::btRemoveClick(TObject*) {
  if (!CanDeleteUser) return;
  TIWTreeViewItem* item = tvUsers->SelectedItem();
  if (item == nullptr || item->Parent() != nullptr) return;
  const std::string userName = Key(*item);
  // Grants, memberships and the record go together, or nothing does.
  if (Admin().RemoveUser(userName) && Said("Removed user " + userName + ".") && FOnUserDeleted)
    FOnUserDeleted(this, userName);
  tvUsersIndex = -1;
  RefreshUsers();
  RefreshGroups();
  RefreshMembership();
}

void TIWSecDlgForm::btRemoveFactorsClick(TObject*) {
  if (!CanEditUser) return;
  TIWTreeViewItem* item = tvUsers->SelectedItem();
  if (item == nullptr || item->Parent() != nullptr) return;
  const std::string userName = Key(*item);
  Admin().RequireAdministrator();
  if (!Admin().UserExists(userName)) return;
  Manager().RemoveSecondFactors(userName);
  Said("Removed the second factors of " + userName + ".");
}

void TIWSecDlgForm::btRemoveMembersClick(TObject*) {
  if (!CanDeleteUser) return;
  TIWTreeViewItem* item = tvUserMembers->SelectedItem();
  if (item == nullptr) return;
  const std::string userName = Key(*item);
  // A user that is gone leaves this page's removal nothing to do at all.
  if (!Admin().UserExists(userName) || !Admin().RemoveUser(userName)) return;
  // Unlike Remove on the Users page, this one raises no user-deleted event:
  // applications hear of a removal from that page alone.
  Said("Removed user " + userName + ".");
  RefreshUsers();
  RefreshGroups();
  RefreshMembership();
}

void TIWSecDlgForm::btAddGroupClick(TObject*) {
  if (!CanAddGroup) return;
  TzelSecurityManager& m = Manager();
  Admin().RequireAdministrator();
  TDataSet& groups = m.GroupBindary().RequireDataSet();
  TIWEditGroupForm& form = NewEditForm<TIWEditGroupForm>(WebApplication(), groups, [&](TIWEditGroupForm& f) {
    BindGroupForm(f, m, groups, RequiredPermission, "");
    groups.Append();
  });
  form.SetOnChange([this](TObject* s, const std::string& n) { RefreshFromGroupSubForm(s, n); });
  FGroupState = TGroupState::groupAdd;
  form.Show();
}

void TIWSecDlgForm::btEditGroupClick(TObject*) {
  if (!CanEditGroup) return;
  TIWTreeViewItem* item = SelectIndexed(*tvGroups, tvGroupsIndex);
  if (item == nullptr || item->Parent() != nullptr) return;
  TzelSecurityManager& m = Manager();
  Admin().RequireAdministrator();
  TzelGroupBindary& gb = m.GroupBindary();
  const std::string groupName = Key(*item);
  if (!Admin().GroupExists(groupName)) return;
  Fresh(gb.RequireDataSet());
  if (!gb.LocateKey(TVariant(groupName))) return;
  TDataSet& groups = gb.RequireDataSet();
  TIWEditGroupForm& form = NewEditForm<TIWEditGroupForm>(WebApplication(), groups, [&](TIWEditGroupForm& f) {
    BindGroupForm(f, m, groups, RequiredPermission, groupName);
    groups.Edit();
  });
  form.SetOnChange([this](TObject* s, const std::string& n) { RefreshFromGroupSubForm(s, n); });
  FGroupState = TGroupState::groupEdit;
  form.Show();
}

void TIWSecDlgForm::btRemovePermGroupClick(TObject*) {
  TIWTreeViewItem* item = tvGroups->SelectedItem();
  if (item == nullptr) return;
  if (item->Parent() != nullptr)
    RevokeGroupPermission(*item);
  else
    RemoveGroup(*item);
}

void TIWSecDlgForm::RemoveGroup(TIWTreeViewItem& group) {
  if (!CanDeleteGroup) return;
  const std::string groupName = Key(group);
  if (Admin().RemoveGroup(groupName) && Said("Removed group " + groupName + ".") && FOnGroupDeleted)
    FOnGroupDeleted(this, groupName);
  tvGroupsIndex = -1;
  RefreshGroups();
  RefreshMembership();
}

// ---------------------------------------------------------------------------
// Permission and membership commands

namespace {

// (owner name, linked name) -> whether the link was made or removed.
using TLinkChange = std::function<bool(const std::string& owner, const std::string& value)>;
// Links made, each as (owner name, linked name).
using TLinksMade = std::vector<std::pair<std::string, std::string>>;
// (owner names, linked names), each once in tree order -> the links made.
using TLinksChange = std::function<TLinksMade(const std::vector<std::string>& owners, const std::vector<std::string>& values)>;

// The keys of `items`, each once, in their order.
std::vector<std::string> KeysOf(const std::vector<TIWTreeViewItem*>& items) {
  std::vector<std::string> keys;
  std::unordered_set<std::string_view> seen;
  for (const TIWTreeViewItem* item : items)
    if (seen.insert(Key(*item)).second) keys.push_back(Key(*item));
  return keys;
}

// Links the items selected in `source` to the owners at the roots of the
// selection in `owners` (one of each, or several in a tree that takes
// several) and shows each link `link` made under its owner's root, as its
// item in `source` is shown. `link` is not asked unless both trees have a
// selection.
void LinkSelection(const TIWTreeView& source, TIWTreeView& owners, const std::string& image, const TLinksChange& link) {
  const std::vector<TIWTreeViewItem*> values = Selection(source);
  if (values.empty()) return;
  std::vector<TIWTreeViewItem*> roots = Selection(owners);
  if (roots.empty()) return;
  for (TIWTreeViewItem*& item : roots) item = RootOf(item);
  // Each owner's name stands for its first root selected, each value's for
  // its first item.
  std::unordered_map<std::string, TIWTreeViewItem*> rootOf;
  for (TIWTreeViewItem* root : roots) rootOf.try_emplace(Key(*root), root);
  std::unordered_map<std::string, const TIWTreeViewItem*> valueOf;
  for (const TIWTreeViewItem* value : values) valueOf.try_emplace(Key(*value), value);
  for (const auto& [owner, value] : link(KeysOf(roots), KeysOf(values))) {
    const TIWTreeViewItem& shown = *valueOf.at(value);
    TIWTreeViewItem* child = AddItem(owners, rootOf.at(owner), value, image, false);
    child->SetDimmed(shown.Dimmed());
    child->SetNote(shown.Note());
  }
}

// "Granted P to anna." for one; "Granted P to 30 users." for several.
std::string Whom(const TLinksMade& made, bool ownerFirst) {
  if (made.size() == 1) return ownerFirst ? made[0].first : made[0].second;
  return std::to_string(made.size()) + " users";
}

// Removes the link that `item`, a child of `tree`, stands for and, when
// `unlink` removed it, drops the item and clears the tree's selection.
void UnlinkItem(TIWTreeView& tree, std::int32_t& index, TIWTreeViewItem& item, const TLinkChange& unlink) {
  if (!unlink(Key(*item.Parent()), Key(item))) return;
  tree.Items().Remove(&item);
  tree.SetSelectedItem(nullptr);
  tree.SetSelectedItemId(-1);
  index = -1;
}

}  // namespace

void TIWSecDlgForm::btAddPermissonClick(TObject*) {
  LinkSelection(*tvPermissions, *tvUsers, kPermissionImage,
                [this](const std::vector<std::string>& users, const std::vector<std::string>& permissions) {
                  const std::string& permission = permissions.front();
                  TLinksMade made;
                  for (std::string& user : Admin().GrantToUsers(users, permission)) made.emplace_back(user, permission);
                  if (!made.empty()) Said("Granted " + permission + " to " + Whom(made, true) + ".");
                  return made;
                });
}

void TIWSecDlgForm::btAddPermGroupClick(TObject*) {
  LinkSelection(*tvPermGroups, *tvGroups, kPermissionImage,
                [this](const std::vector<std::string>& groups, const std::vector<std::string>& permissions) {
                  const std::string &group = groups.front(), &permission = permissions.front();
                  if (!Admin().GrantToGroup(group, permission)) return TLinksMade{};
                  Said("Granted " + permission + " to " + group + ".");
                  return TLinksMade{{group, permission}};
                });
}

void TIWSecDlgForm::btAddPermMembersClick(TObject*) {
  LinkSelection(*tvUserMembers, *tvGroupMembers, kUserImage,
                [this](const std::vector<std::string>& groups, const std::vector<std::string>& users) {
                  const std::string& group = groups.front();
                  TLinksMade made;
                  for (std::string& user : Admin().AddMembers(users, group)) made.emplace_back(group, user);
                  if (!made.empty()) Said("Added " + Whom(made, false) + " to " + group + ".");
                  return made;
                });
  MarkGroupsOfUser();
}

void TIWSecDlgForm::btGroupsOfUserClick(TObject*) {
  if (tvUserMembers->SelectionCount() != 1 || tvUserMembers->SelectedItem() == nullptr) return;
  tvGroupMembers->SetMarkedOnly(!tvGroupMembers->MarkedOnly());
  MarkGroupsOfUser();
}

void TIWSecDlgForm::btRemovePermissionClick(TObject*) {
  TIWTreeViewItem* item = tvUsers->SelectedItem();
  if (item == nullptr || item->Parent() == nullptr) return;
  UnlinkItem(*tvUsers, tvUsersIndex, *item, [this](const std::string& user, const std::string& permission) {
    return Admin().RevokeFromUser(user, permission) && Said("Revoked " + permission + " from " + user + ".");
  });
}

void TIWSecDlgForm::RevokeGroupPermission(TIWTreeViewItem& permission) {
  UnlinkItem(*tvGroups, tvGroupsIndex, permission, [this](const std::string& group, const std::string& name) {
    return Admin().RevokeFromGroup(group, name) && Said("Revoked " + name + " from " + group + ".");
  });
}

void TIWSecDlgForm::btRemovePermMembersClick(TObject*) {
  TIWTreeViewItem* item = tvGroupMembers->SelectedItem();
  if (item == nullptr || item->Parent() == nullptr) return;
  UnlinkItem(*tvGroupMembers, tvGroupMembersIndex, *item, [this](const std::string& group, const std::string& user) {
    return Admin().RemoveMember(user, group) && Said("Removed " + user + " from " + group + ".");
  });
  MarkGroupsOfUser();
}

// ---------------------------------------------------------------------------
// Buttons below the layout

TIWButton& BelowLayoutButton(TIWSecDlgForm& form, const char* name, int left, int width,
                             std::function<void(TObject*)> onClick) {
  if (auto* made = dynamic_cast<TIWButton*>(form.FindComponent(name))) return *made;
  auto* button = new TIWButton(&form);
  button->SetName(name);
  button->SetParent(&form);
  // The layout's controls are regions and the like; the form's own buttons
  // are these.
  int bottom = 0;
  for (const TIWControl* c : form.Controls())
    if (c != button && dynamic_cast<const TIWButton*>(c) == nullptr) bottom = std::max(bottom, c->Top() + c->Height());
  button->SetBounds(left, bottom + 8, width, 25);
  // Below the body, which grows with the window.
  button->SetAnchors({TAnchorKind::akLeft, TAnchorKind::akBottom});
  button->SetOnClick(std::move(onClick));
  return *button;
}

}  // namespace quelm
