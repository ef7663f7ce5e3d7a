#include <quelm/core/Administration.h>

#include <set>
#include <vector>

#include <quelm/core/AuditLog.h>
#include <quelm/core/Bindings.h>
#include <quelm/core/SecurityManager.h>
#include <quelm/core/TwoFactor.h>
#include <quelm/platform/rtl/DB.h>
#include "core/internal/CoreInternal.h"

namespace quelm {

using core_detail::BoundField;
using core_detail::BrowseDataSet;
using core_detail::DeleteMatches;
using core_detail::FindFirst;
using core_detail::ReadByKey;
using core_detail::InEditOrInsert;
using core_detail::RequireFieldName;
using core_detail::TDataSetUse;
using TRead = core_detail::TDataSetUse::TRead;

namespace {

// What a change takes away from the people holding a permission.
struct TLoss {
  enum class TKind { None, RemoveUser, DisableUser, RemoveGroup, UserGrant, GroupGrant, Membership };
  TKind Kind = TKind::None;
  std::string Name;   // the user or group
  std::string Other;  // the permission, or the group of a membership
  bool Is(TKind kind, const std::string& name, const std::string& other = {}) const {
    return Kind == kind && Name == name && (other.empty() || Other == other);
  }
};

bool MembershipBound(const TzelGroupMembershipBindary& mb) {
  return !mb.UserNameField().empty() && !mb.GroupNameField().empty();
}

// Whether the store holds a row of `binding` whose `property` field is
// `name`: one keyed read, whatever the dataset holds or has pending.
bool Exists(TzelBindary& binding, const char* property, const std::string& field, const std::string& name) {
  TDataSet& ds = binding.RequireDataSet();
  RequireFieldName(binding, property, field);
  return !name.empty() && !ReadByKey(ds, {field}, {name}).IsEmpty();
}

bool HasUser(TzelSecurityManager& m, const std::string& name) {
  TzelUserBindary& ub = m.UserBindary();
  return Exists(ub, "UserNameField", ub.UserNameField(), name);
}

bool HasGroup(TzelSecurityManager& m, const std::string& name) {
  TzelGroupBindary& gb = m.GroupBindary();
  return Exists(gb, "GroupNameField", gb.GroupNameField(), name);
}

// Deletes every row of `binding` whose `property` field is `value`.
void DeleteRows(TzelBindary& binding, const char* property, const std::string& field, const std::string& value) {
  TDataSet& ds = BrowseDataSet(binding);
  const TDataSetUse use(ds, TRead::Fresh);
  TField& f = BoundField(binding, ds, property, field);
  DeleteMatches(ds, {&f}, {value});
}

// Writes `to` into the `property` field of every row that holds `from`.
void RenameRows(TzelBindary& binding, const char* property, const std::string& field, const std::string& from,
                const std::string& to) {
  TDataSet& ds = BrowseDataSet(binding);
  const TDataSetUse use(ds, TRead::Fresh);
  TField& f = BoundField(binding, ds, property, field);
  for (ds.First(); !ds.Eof(); ds.Next()) {
    if (f.AsString() != from) continue;
    ds.Edit();
    try {
      f.SetAsString(to);
    } catch (...) {
      ds.Cancel();
      throw;
    }
    core_detail::PostOrCancel(ds);
  }
}

// The datasets a change writes, with the users dataset its checks read:
// made one transaction when they share a store.
void WriteWholeOn(const TzelSecurityManager& m, std::initializer_list<const TzelBindary*> written,
                  const std::function<void()>& change) {
  TDataSet* ds[4] = {m.UserBindary().FindDataSet(), nullptr, nullptr, nullptr};
  int n = 1;
  for (const TzelBindary* b : written)
    if (n < 4 && b != nullptr) ds[n++] = b->FindDataSet();
  WriteWhole({ds[0], ds[1], ds[2], ds[3]}, change);
}

// Whether some enabled user holds `permission`, directly or through a group,
// once `loss` is made. Keyed reads only: the grants of the permission, the
// members of the groups that give it, and the candidates' user records.
bool AnyoneHoldsAfter(TzelSecurityManager& m, const std::string& permission, const TLoss& loss) {
  using K = TLoss::TKind;
  std::set<std::string> candidates;
  TzelUserAccessBindary& up = m.UserBindary().UserPermissions();
  RequireFieldName(up, "UserNameField", up.UserNameField());
  RequireFieldName(up, "PermissionField", up.PermissionField());
  {
    const TRowSet rows = ReadByKey(up.RequireDataSet(), {up.PermissionField()}, {permission});
    const int user = rows.IsEmpty() ? -1 : rows.FieldByName(up.UserNameField());
    for (int r = 0; r < rows.RecordCount(); ++r) {
      const std::string name = rows.AsString(r, user);
      if (!loss.Is(K::UserGrant, name, permission)) candidates.insert(name);
    }
  }
  std::set<std::string> giving;
  TzelGroupAccessBindary& gp = m.GroupBindary().GroupPermissions();
  RequireFieldName(gp, "GroupNameField", gp.GroupNameField());
  RequireFieldName(gp, "PermissionField", gp.PermissionField());
  {
    const TRowSet rows = ReadByKey(gp.RequireDataSet(), {gp.PermissionField()}, {permission});
    const int group = rows.IsEmpty() ? -1 : rows.FieldByName(gp.GroupNameField());
    for (int r = 0; r < rows.RecordCount(); ++r) {
      const std::string name = rows.AsString(r, group);
      if (!loss.Is(K::GroupGrant, name, permission) && !loss.Is(K::RemoveGroup, name)) giving.insert(name);
    }
  }
  TzelGroupMembershipBindary& mb = m.GroupBindary().GroupMembershipBindary();
  if (MembershipBound(mb)) {
    for (const std::string& group : giving) {
      const TRowSet rows = ReadByKey(mb.RequireDataSet(), {mb.GroupNameField()}, {group});
      const int user = rows.IsEmpty() ? -1 : rows.FieldByName(mb.UserNameField());
      for (int r = 0; r < rows.RecordCount(); ++r) {
        const std::string name = rows.AsString(r, user);
        if (!loss.Is(K::Membership, name, group)) candidates.insert(name);
      }
    }
  }
  if (loss.Kind == K::RemoveUser || loss.Kind == K::DisableUser) candidates.erase(loss.Name);

  TzelUserBindary& ub = m.UserBindary();
  RequireFieldName(ub, "UserNameField", ub.UserNameField());
  for (const std::string& user : candidates) {
    const TRowSet rows = ReadByKey(ub.RequireDataSet(), {ub.UserNameField()}, {user});
    if (rows.IsEmpty()) continue;
    if (ub.EnabledField().empty()) return true;
    const int enabled = rows.FieldByName(ub.EnabledField());
    if (core_detail::EnabledValue(rows.FieldDef(enabled).DataType, core_detail::TRowSetValue{rows, 0, enabled}))
      return true;
  }
  return false;
}

// The required-permission rules for one change (see the header).
void CheckRules(TzelSecurityManager& m, const std::string& permission, const TLoss& loss) {
  using K = TLoss::TKind;
  if (permission.empty()) return;
  if (!m.CurrentUserHasPermission(permission))
    throw EUserError("This needs " + permission + ", which you do not hold.");
  if (loss.Is(K::RemoveUser, m.CurrentUser())) throw EUserError("You cannot remove the account you are signed in with.");
  if (loss.Is(K::DisableUser, m.CurrentUser()))
    throw EUserError("You cannot disable the account you are signed in with.");
  if (loss.Kind != K::None && !AnyoneHoldsAfter(m, permission, loss))
    throw EUserError("This would leave nobody holding " + permission + ".");
}

// A pending record taken out of its dataset, to be written again onto the
// record as it stands in the store.
class TPendingRecord {
 public:
  // Takes the pending values and cancels the edit or insert.
  TPendingRecord(TDataSet& ds, const std::string& nameField, const std::string& originalName)
      : FDataSet(ds), FNameField(nameField), FOriginalName(originalName),
        FInserting(ds.State() == TDataSetState::dsInsert) {
    std::vector<TVariant> pending;
    pending.reserve(static_cast<std::size_t>(ds.FieldCount()));
    for (int i = 0; i < ds.FieldCount(); ++i) pending.push_back(ds.Fields(i).Value());
    ds.Cancel();
    // What the form changed: for an edit, the fields that differ from the
    // record as it was read.
    for (int i = 0; i < static_cast<int>(pending.size()); ++i) {
      const bool changed = FInserting ? !pending[i].IsNull() : ds.Fields(i).Value() != pending[i];
      if (changed) FChanges.emplace_back(i, pending[i]);
    }
  }

  bool Inserting() const { return FInserting; }
  // The names of the fields the form changed.
  std::vector<std::string> ChangedFields() const {
    std::vector<std::string> names;
    for (const auto& change : FChanges) names.push_back(FDataSet.Fields(change.first).FieldName());
    return names;
  }

  // Puts the dataset back into the insert state, or the edit state on the
  // original record read afresh, with the changed values.
  void Reapply() {
    FDataSet.RefreshIfStale();
    if (FInserting) {
      FDataSet.Append();
    } else {
      TField& name = FDataSet.FieldByName(FNameField);
      if (!FindFirst(FDataSet, {&name}, {FOriginalName}))
        throw EDatabaseError("Record not found: it was deleted by another user");
      FDataSet.Edit();
    }
    try {
      for (const auto& [index, value] : FChanges) FDataSet.Fields(index).SetValue(value);
    } catch (...) {
      FDataSet.Cancel();
      throw;
    }
  }

 private:
  TDataSet& FDataSet;
  std::string FNameField;
  std::string FOriginalName;
  bool FInserting;
  std::vector<std::pair<int, TVariant>> FChanges;
};

// The link rows that follow a user's or a group's name.
struct TNameLink {
  TzelBindary* Binding;
  const char* Property;
  const std::string* Field;
};

}  // namespace

TzelAdministration::TzelAdministration(TzelSecurityManager& manager, std::string requiredPermission)
    : FManager(manager), FRequiredPermission(std::move(requiredPermission)) {}

void TzelAdministration::RequireAdministrator() { CheckRules(FManager, FRequiredPermission, {}); }

bool TzelAdministration::UserExists(const std::string& userName) { return HasUser(FManager, userName); }

bool TzelAdministration::GroupExists(const std::string& groupName) { return HasGroup(FManager, groupName); }

bool TzelAdministration::RemoveUser(const std::string& userName) {
  TzelUserBindary& ub = FManager.UserBindary();
  TzelUserAccessBindary& up = ub.UserPermissions();
  TzelGroupMembershipBindary& mb = FManager.GroupBindary().GroupMembershipBindary();
  RequireFieldName(ub, "UserNameField", ub.UserNameField());
  RequireFieldName(up, "UserNameField", up.UserNameField());
  const bool members = MembershipBound(mb);
  BrowseDataSet(ub);
  BrowseDataSet(up);
  if (members) BrowseDataSet(mb);
  bool removed = false;
  WriteWholeOn(FManager, {&up, &mb}, [&] {
    CheckRules(FManager, FRequiredPermission, {TLoss::TKind::RemoveUser, userName, {}});
    removed = HasUser(FManager, userName);
    // Links of a user that is already gone are dropped all the same, so a
    // later account of that name inherits nothing.
    DeleteRows(up, "UserNameField", up.UserNameField(), userName);
    if (members) DeleteRows(mb, "UserNameField", mb.UserNameField(), userName);
    if (removed) DeleteRows(ub, "UserNameField", ub.UserNameField(), userName);
    if (TzelSecondFactors* factors = FManager.SecondFactors()) factors->RemoveSecondFactors(userName);
    if (removed) FManager.Audit(audit_action::UserRemoved, userName);
  });
  return removed;
}

bool TzelAdministration::RemoveGroup(const std::string& groupName) {
  TzelGroupBindary& gb = FManager.GroupBindary();
  TzelGroupAccessBindary& gp = gb.GroupPermissions();
  TzelGroupMembershipBindary& mb = gb.GroupMembershipBindary();
  RequireFieldName(gb, "GroupNameField", gb.GroupNameField());
  RequireFieldName(gp, "GroupNameField", gp.GroupNameField());
  const bool members = MembershipBound(mb);
  BrowseDataSet(gb);
  BrowseDataSet(gp);
  if (members) BrowseDataSet(mb);
  bool removed = false;
  WriteWholeOn(FManager, {&gb, &gp, &mb}, [&] {
    CheckRules(FManager, FRequiredPermission, {TLoss::TKind::RemoveGroup, groupName, {}});
    removed = HasGroup(FManager, groupName);
    DeleteRows(gp, "GroupNameField", gp.GroupNameField(), groupName);
    if (members) DeleteRows(mb, "GroupNameField", mb.GroupNameField(), groupName);
    if (removed) DeleteRows(gb, "GroupNameField", gb.GroupNameField(), groupName);
    if (removed) FManager.Audit(audit_action::GroupRemoved, groupName);
  });
  return removed;
}

namespace {

// Saves the pending record of `binding`'s dataset as TzelAdministration's
// PostUser and PostGroup describe; returns the saved name.
// `audit` records the saved record (its name and the changed fields) in the
// change's transaction.
using TAuditSave = std::function<void(bool added, const std::string& savedName, const std::vector<std::string>& fields)>;

std::string PostRecord(TzelSecurityManager& m, TzelBindary& binding, const char* nameProperty,
                       const std::string& nameField, const std::string& originalName, const TLoss& loss,
                       const std::string& requiredPermission, const std::vector<TNameLink>& links,
                       const TAuditSave& audit) {
  TDataSet& ds = binding.RequireDataSet();
  if (!InEditOrInsert(ds))
    throw Exception("The dataset of the SecurityManager's " + binding.Path() + " has no record to save.");
  RequireFieldName(binding, nameProperty, nameField);
  ds.FieldByName(nameField);
  for (const TNameLink& link : links) {
    RequireFieldName(*link.Binding, link.Property, *link.Field);
    BrowseDataSet(*link.Binding);
  }
  TPendingRecord pending(ds, nameField, originalName);
  std::string savedName;
  try {
    WriteWholeOn(m, {&binding, links.size() > 0 ? links[0].Binding : nullptr,
                     links.size() > 1 ? links[1].Binding : nullptr},
                 [&] {
      CheckRules(m, requiredPermission, loss);
      pending.Reapply();
      core_detail::PostOrCancel(ds);
      savedName = ds.FieldByName(nameField).AsString();
      if (!pending.Inserting() && savedName != originalName) {
        for (const TNameLink& link : links) {
          DeleteRows(*link.Binding, link.Property, *link.Field, savedName);
          RenameRows(*link.Binding, link.Property, *link.Field, originalName, savedName);
        }
      }
      audit(pending.Inserting(), savedName, pending.ChangedFields());
    });
  } catch (...) {
    if (ds.Active() && !InEditOrInsert(ds)) {
      try {
        pending.Reapply();
      } catch (...) {
        // The record is gone or unreadable; the failure being raised says
        // what went wrong, and a new attempt reports this one.
      }
    }
    throw;
  }
  return savedName;
}

}  // namespace

void TzelAdministration::PostUser(const std::string& originalName) {
  TzelUserBindary& ub = FManager.UserBindary();
  TzelUserAccessBindary& up = ub.UserPermissions();
  TzelGroupMembershipBindary& mb = FManager.GroupBindary().GroupMembershipBindary();
  TDataSet& ds = ub.RequireDataSet();
  TLoss loss;
  if (ds.State() == TDataSetState::dsEdit && !ub.EnabledField().empty() && !ub.CurrentUserEnabled())
    loss = {TLoss::TKind::DisableUser, originalName, {}};
  std::vector<TNameLink> links{{&up, "UserNameField", &up.UserNameField()}};
  if (MembershipBound(mb)) links.push_back({&mb, "UserNameField", &mb.UserNameField()});
  const bool own = ds.State() == TDataSetState::dsEdit && FManager.SignedIn() && originalName == FManager.CurrentUser();
  const auto audit = [&](bool added, const std::string& saved, const std::vector<std::string>& fields) {
    namespace a = audit_action;
    if (added) {
      FManager.Audit(a::UserAdded, saved);
      return;
    }
    std::string changed;
    bool password = false;
    bool enabling = false;
    for (const std::string& f : fields) {
      if (SameText(f, ub.PasswordField())) password = true;  // named, never shown
      else if (!ub.EnabledField().empty() && SameText(f, ub.EnabledField())) enabling = true;
      else changed += (changed.empty() ? "" : ", ") + f;
    }
    if (saved != originalName) {
      // Called within the save's transaction: the second factors go with
      // the name as the links do.
      if (TzelSecondFactors* factors = FManager.SecondFactors()) factors->RenameUser(originalName, saved);
      FManager.Audit(a::UserRenamed, saved, "from " + originalName);
    }
    if (!changed.empty()) FManager.Audit(a::UserEdited, saved, changed);
    if (enabling) FManager.Audit(ub.CurrentUserEnabled() ? a::UserEnabled : a::UserDisabled, saved);
    if (password) FManager.Audit(a::PasswordSet, saved);
  };
  const std::string saved = PostRecord(FManager, ub, "UserNameField", ub.UserNameField(), originalName, loss,
                                       FRequiredPermission, links, audit);
  if (own) {
    const TField* pass = ub.PasswordField().empty() ? nullptr : ds.FindField(ub.PasswordField());
    FManager.OwnAccountSaved(saved, pass != nullptr ? pass->AsString() : std::string());
  }
}

void TzelAdministration::PostGroup(const std::string& originalName) {
  TzelGroupBindary& gb = FManager.GroupBindary();
  TzelGroupAccessBindary& gp = gb.GroupPermissions();
  TzelGroupMembershipBindary& mb = gb.GroupMembershipBindary();
  std::vector<TNameLink> links{{&gp, "GroupNameField", &gp.GroupNameField()}};
  if (MembershipBound(mb)) links.push_back({&mb, "GroupNameField", &mb.GroupNameField()});
  const auto audit = [&](bool added, const std::string& saved, const std::vector<std::string>& fields) {
    namespace a = audit_action;
    if (added) {
      FManager.Audit(a::GroupAdded, saved);
      return;
    }
    std::string changed;
    for (const std::string& f : fields) changed += (changed.empty() ? "" : ", ") + f;
    if (saved != originalName) FManager.Audit(a::GroupRenamed, saved, "from " + originalName);
    if (!changed.empty()) FManager.Audit(a::GroupEdited, saved, changed);
  };
  PostRecord(FManager, gb, "GroupNameField", gb.GroupNameField(), originalName, {}, FRequiredPermission, links, audit);
}

bool TzelAdministration::GrantToUser(const std::string& userName, const std::string& permission) {
  return !GrantToUsers({userName}, permission).empty();
}

std::vector<std::string> TzelAdministration::GrantToUsers(const std::vector<std::string>& userNames,
                                                          const std::string& permission) {
  std::vector<std::string> granted;
  TzelUserAccessBindary& grants = FManager.UserBindary().UserPermissions();
  WriteWholeOn(FManager, {&grants}, [&] {
    CheckRules(FManager, FRequiredPermission, {});
    for (const std::string& user : userNames)
      if (HasUser(FManager, user) && grants.GrantPermission(user, permission)) granted.push_back(user);
  });
  return granted;
}

bool TzelAdministration::RevokeFromUser(const std::string& userName, const std::string& permission) {
  bool done = false;
  WriteWholeOn(FManager, {&FManager.UserBindary().UserPermissions()}, [&] {
    CheckRules(FManager, FRequiredPermission, {TLoss::TKind::UserGrant, userName, permission});
    done =
        HasUser(FManager, userName) && FManager.UserBindary().UserPermissions().RevokePermission(userName, permission);
  });
  return done;
}

bool TzelAdministration::GrantToGroup(const std::string& groupName, const std::string& permission) {
  bool done = false;
  WriteWholeOn(FManager, {&FManager.GroupBindary(), &FManager.GroupBindary().GroupPermissions()}, [&] {
    CheckRules(FManager, FRequiredPermission, {});
    done = HasGroup(FManager, groupName) &&
           FManager.GroupBindary().GroupPermissions().GrantPermission(groupName, permission);
  });
  return done;
}

bool TzelAdministration::RevokeFromGroup(const std::string& groupName, const std::string& permission) {
  bool done = false;
  WriteWholeOn(FManager, {&FManager.GroupBindary(), &FManager.GroupBindary().GroupPermissions()}, [&] {
    CheckRules(FManager, FRequiredPermission, {TLoss::TKind::GroupGrant, groupName, permission});
    done = HasGroup(FManager, groupName) &&
           FManager.GroupBindary().GroupPermissions().RevokePermission(groupName, permission);
  });
  return done;
}

bool TzelAdministration::AddMember(const std::string& userName, const std::string& groupName) {
  return !AddMembers({userName}, groupName).empty();
}

std::vector<std::string> TzelAdministration::AddMembers(const std::vector<std::string>& userNames,
                                                        const std::string& groupName) {
  std::vector<std::string> added;
  TzelGroupMembershipBindary& members = FManager.GroupBindary().GroupMembershipBindary();
  WriteWholeOn(FManager, {&FManager.GroupBindary(), &members}, [&] {
    CheckRules(FManager, FRequiredPermission, {});
    if (!HasGroup(FManager, groupName)) return;
    for (const std::string& user : userNames)
      if (HasUser(FManager, user) && members.AddMember(user, groupName)) added.push_back(user);
  });
  return added;
}

bool TzelAdministration::RemoveMember(const std::string& userName, const std::string& groupName) {
  bool done = false;
  WriteWholeOn(FManager, {&FManager.GroupBindary().GroupMembershipBindary()}, [&] {
    CheckRules(FManager, FRequiredPermission, {TLoss::TKind::Membership, userName, groupName});
    done = FManager.GroupBindary().GroupMembershipBindary().RemoveMember(userName, groupName);
  });
  return done;
}

void TzelAdministration::ChangePolicies(const std::function<void()>& change) {
  WriteWholeOn(FManager, {&FManager.PermissionBindary()}, [&] {
    CheckRules(FManager, FRequiredPermission, {});
    change();
  });
}

}  // namespace quelm
