// The bindings of the security manager: each names a dataset (through a data
// source) and the columns of that dataset that hold the security data.
//
// The six bindings of a manager, with the key each one's LocateKey looks up:
//   UserBindary                          TzelUserBindary            UserNameField
//   UserBindary.UserPermissions          TzelUserAccessBindary      UserNameField [, PermissionField]
//   GroupBindary                         TzelGroupBindary           GroupNameField
//   GroupBindary.GroupPermissions        TzelGroupAccessBindary     GroupNameField [, PermissionField]
//   GroupBindary.GroupMembershipBindary  TzelGroupMembershipBindary UserNameField, GroupNameField
//   PermissionBindary                    TzelPermissionBindary      ItemField (the permission name)
//
// Rules every operation follows:
// - Names are compared exactly (same bytes, letter case counts).
// - A dataset the operation opens is closed again afterwards if, and only if,
//   it was closed before.
// - A binding without a data source or dataset raises Exception with
//   "You must specify a DataSource for the SecurityManager's <path>." or
//   "You must specify a DataSet for the DataSource of the SecurityManager's <path>.";
//   a field-name property that the operation needs but is empty raises
//   "You must specify a <Property> for the SecurityManager's <path>.".
// - An operation that moves the cursor refuses a dataset that is in the edit
//   or insert state (Exception naming the binding), rather than posting or
//   discarding a change someone else has pending.
// - A write the store refuses is cancelled and its EDatabaseError propagates.
// - Every operation but LocateKey first re-reads a dataset that is open in
//   the browse state, so rows written by other sessions count (a grant made
//   elsewhere is refused as existing, not as a duplicate key); the cursor of
//   that dataset is not kept. LocateKey works on the rows as they are and
//   leaves the cursor on the record it found.
//
// Thread safety: none; a binding is used with its security manager by one
// thread at a time. Lifetime: every binding is owned by the security manager
// (directly or through another binding) and lives exactly as long as it; its
// DataSource is a reference, cleared when that data source is destroyed.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <quelm/platform/rtl/Classes.h>

namespace quelm {

class TDataSource;
class TDataSet;
class TField;
class TzelSecurityManager;

// Base of every binding: the data source and the operations' common rules.
class TzelBindary : public TPersistent {
 public:
  TzelBindary(TzelSecurityManager& manager, TPersistent& owner, std::string path);
  ~TzelBindary() override;
  TzelBindary(const TzelBindary&) = delete;
  TzelBindary& operator=(const TzelBindary&) = delete;
  static const TClassInfo& StaticClassInfo();
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }

  TDataSource* DataSource() const { return FDataSource; }
  void SetDataSource(TDataSource* value);
  // DataSource's dataset, or null when either is unset.
  TDataSet* FindDataSet() const;
  // DataSource's dataset. Raises the DataSource or DataSet message above.
  TDataSet& RequireDataSet() const;

  // The binding's place below the manager, e.g. "UserBindary.UserPermissions".
  const std::string& Path() const { return FPath; }
  TzelSecurityManager& Manager() const { return FManager; }
  TPersistent* GetOwner() const override { return &FOwner; }

  // Moves the dataset to the first record whose key fields equal `key`: one
  // value, or an array with one value per key field (see the table above).
  // Returns false, leaving the cursor where it was, when no record matches.
  // On a dataset that was closed the search opens it and closes it again, so
  // only the answer remains.
  virtual bool LocateKey(const TVariant& key);

  // Called by the manager when a data source is destroyed.
  void DataSourceDestroyed(TComponent* component);

 protected:
  // The field-name properties that LocateKey compares, as (property name,
  // field name) pairs; the first `required` of them must be given, the rest
  // may be given too.
  struct TKeyField {
    const char* Property;
    const std::string* FieldName;
  };
  virtual std::vector<TKeyField> KeyFields() const = 0;
  virtual std::size_t RequiredKeyCount() const { return KeyFields().size(); }

  // The field named by a field-name property; raises when the property is
  // empty (message above) or the dataset lacks the field (EDatabaseError).
  TField& BoundField(TDataSet& ds, std::string_view property, const std::string& fieldName) const;
  // The field, or null when the property is empty or the dataset lacks it.
  static TField* OptionalField(TDataSet& ds, const std::string& fieldName);
  // Raises when `ds` is being edited or inserted.
  void RequireBrowse(const TDataSet& ds) const;

  // Link rows, shared by the access and membership bindings: whether a row
  // with both values exists, adding one, and deleting every such row.
  bool LinkExists(std::string_view prop1, const std::string& field1, const std::string& value1,
                  std::string_view prop2, const std::string& field2, const std::string& value2);
  bool AddLink(std::string_view prop1, const std::string& field1, const std::string& value1,
               std::string_view prop2, const std::string& field2, const std::string& value2);
  bool RemoveLinks(std::string_view prop1, const std::string& field1, const std::string& value1,
                   std::string_view prop2, const std::string& field2, const std::string& value2);

 private:
  TzelSecurityManager& FManager;
  TPersistent& FOwner;
  std::string FPath;
  TDataSource* FDataSource = nullptr;
};

// A dataset of (owner, permission) rows: the permissions granted to users or
// to groups.
class TzelAccessBindary : public TzelBindary {
 public:
  using TzelBindary::TzelBindary;
  static const TClassInfo& StaticClassInfo();
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }

  const std::string& PermissionField() const { return FPermissionField; }
  void SetPermissionField(const std::string& value) { FPermissionField = value; }
  std::string GetPermissionField() const { return FPermissionField; }

  // Adds the row (owner, permission). Returns false, and adds nothing, when
  // either name is empty or the row already exists: a grant is never
  // duplicated. Whether the owner and the permission exist is the caller's
  // matter.
  bool GrantPermission(const std::string& ownerName, const std::string& permission);
  // Deletes every row (owner, permission); false when there was none.
  bool RevokePermission(const std::string& ownerName, const std::string& permission);
  // Whether the row (owner, permission) exists.
  bool HasPermission(const std::string& ownerName, const std::string& permission);

 protected:
  // The owner's field-name property ("UserNameField" or "GroupNameField").
  virtual const char* OwnerProperty() const = 0;
  virtual const std::string& OwnerField() const = 0;
  std::vector<TKeyField> KeyFields() const override;
  std::size_t RequiredKeyCount() const override { return 1; }

 private:
  std::string FPermissionField;
};

// UserBindary.UserPermissions.
class TzelUserAccessBindary : public TzelAccessBindary {
 public:
  using TzelAccessBindary::TzelAccessBindary;
  static const TClassInfo& StaticClassInfo();
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }

  const std::string& UserNameField() const { return FUserNameField; }
  void SetUserNameField(const std::string& value) { FUserNameField = value; }
  std::string GetUserNameField() const { return FUserNameField; }

 protected:
  const char* OwnerProperty() const override { return "UserNameField"; }
  const std::string& OwnerField() const override { return FUserNameField; }

 private:
  std::string FUserNameField;
};

// GroupBindary.GroupPermissions.
class TzelGroupAccessBindary : public TzelAccessBindary {
 public:
  using TzelAccessBindary::TzelAccessBindary;
  static const TClassInfo& StaticClassInfo();
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }

  const std::string& GroupNameField() const { return FGroupNameField; }
  void SetGroupNameField(const std::string& value) { FGroupNameField = value; }
  std::string GetGroupNameField() const { return FGroupNameField; }

 protected:
  const char* OwnerProperty() const override { return "GroupNameField"; }
  const std::string& OwnerField() const override { return FGroupNameField; }

 private:
  std::string FGroupNameField;
};

// GroupBindary.GroupMembershipBindary: (user, group) rows. LocateKey takes
// the array [user name, group name].
class TzelGroupMembershipBindary : public TzelBindary {
 public:
  using TzelBindary::TzelBindary;
  static const TClassInfo& StaticClassInfo();
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }

  const std::string& UserNameField() const { return FUserNameField; }
  void SetUserNameField(const std::string& value) { FUserNameField = value; }
  const std::string& GroupNameField() const { return FGroupNameField; }
  void SetGroupNameField(const std::string& value) { FGroupNameField = value; }
  std::string GetUserNameField() const { return FUserNameField; }
  std::string GetGroupNameField() const { return FGroupNameField; }

  // Adds the row (user, group). Returns false, and adds nothing, when either
  // name is empty or the membership already exists.
  bool AddMember(const std::string& userName, const std::string& groupName);
  // Deletes every row (user, group); false when there was none.
  bool RemoveMember(const std::string& userName, const std::string& groupName);
  bool IsMember(const std::string& userName, const std::string& groupName);
  // The groups `userName` is a member of: one keyed read of the store,
  // whatever the dataset holds (it is left as it is); a row without a group
  // name names no group. Empty for "". REQUIRES: UserNameField and
  // GroupNameField bound; otherwise raises EUserError.
  std::set<std::string> GroupsOf(const std::string& userName);

 protected:
  std::vector<TKeyField> KeyFields() const override;

 private:
  std::string FUserNameField;
  std::string FGroupNameField;
};

// The users: one row per user.
//
// Passwords: PasswordField holds the argon2id string of the password, never
// the password itself. StorePassword (or HashPassword) is the one place where
// a typed password becomes its stored form; edit forms store through it.
//
// EnabledField, when bound, must say "enabled" for a user to sign in: a text
// field "T", "true" or "1" (any case, blanks ignored), an integer field any
// value but 0, a boolean field true. Null or anything else means disabled.
// An unbound EnabledField means every user is enabled.
class TzelUserBindary : public TzelBindary {
 public:
  TzelUserBindary(TzelSecurityManager& manager, TPersistent& owner, const std::string& path);
  ~TzelUserBindary() override;
  static const TClassInfo& StaticClassInfo();
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }

  TzelUserAccessBindary& UserPermissions() const { return *FUserPermissions; }

  const std::string& UserNameField() const { return FUserNameField; }
  void SetUserNameField(const std::string& v) { FUserNameField = v; }
  std::string GetUserNameField() const { return FUserNameField; }
  const std::string& FullNameField() const { return FFullNameField; }
  void SetFullNameField(const std::string& v) { FFullNameField = v; }
  const std::string& PasswordField() const { return FPasswordField; }
  void SetPasswordField(const std::string& v) { FPasswordField = v; }
  const std::string& AccessCountField() const { return FAccessCountField; }
  void SetAccessCountField(const std::string& v) { FAccessCountField = v; }
  const std::string& CreatedDateField() const { return FCreatedDateField; }
  void SetCreatedDateField(const std::string& v) { FCreatedDateField = v; }
  const std::string& CreatedTimeField() const { return FCreatedTimeField; }
  void SetCreatedTimeField(const std::string& v) { FCreatedTimeField = v; }
  const std::string& EnabledField() const { return FEnabledField; }
  void SetEnabledField(const std::string& v) { FEnabledField = v; }
  const std::string& LastAccessField() const { return FLastAccessField; }
  void SetLastAccessField(const std::string& v) { FLastAccessField = v; }
  const std::string& LastAccessTimeField() const { return FLastAccessTimeField; }
  void SetLastAccessTimeField(const std::string& v) { FLastAccessTimeField = v; }

  // The stored form of `plain` (argon2id, through the manager's services).
  std::string HashPassword(const std::string& plain) const;
  // Writes the stored form of `plain` into the password field of the current
  // record, after the services' rules for a new password (CheckNewPassword,
  // which raises EUserError). REQUIRES: the dataset is in the edit or insert
  // state and PasswordField is bound; otherwise raises Exception.
  void StorePassword(const std::string& plain) const;
  // Fills the defaults of a new user into the current (appended) record, each
  // only where its field-name property is set and the dataset has the field:
  // access count 0, created date today, created time now, and enabled by the
  // field's type ("T" for variable-length text, 1 for a 32-bit integer, true
  // for a boolean; other types are left alone). REQUIRES: edit or insert state.
  void FillNewUserDefaults() const;
  // Whether the current record's user may sign in (EnabledField rule above).
  bool CurrentUserEnabled() const;
  // Whether `field`, the EnabledField of a users row, says "enabled" (the
  // rule above), for a caller walking the rows itself.
  static bool EnabledValue(const TField& field);

  // Appends a user with the defaults above and the hashed password, and posts
  // it. Returns false, adding nothing, when the name is empty or already
  // taken; raises the new-password rule's EUserError, adding nothing.
  bool AddUser(const std::string& userName, const std::string& fullName, const std::string& password);

 protected:
  std::vector<TKeyField> KeyFields() const override;

 private:
  std::unique_ptr<TzelUserAccessBindary> FUserPermissions;
  std::string FUserNameField, FFullNameField, FPasswordField, FAccessCountField, FCreatedDateField,
      FCreatedTimeField, FEnabledField, FLastAccessField, FLastAccessTimeField;
};

// The groups: one row per group.
class TzelGroupBindary : public TzelBindary {
 public:
  TzelGroupBindary(TzelSecurityManager& manager, TPersistent& owner, const std::string& path);
  ~TzelGroupBindary() override;
  static const TClassInfo& StaticClassInfo();
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }

  TzelGroupAccessBindary& GroupPermissions() const { return *FGroupPermissions; }
  TzelGroupMembershipBindary& GroupMembershipBindary() const { return *FGroupMembership; }

  const std::string& GroupNameField() const { return FGroupNameField; }
  void SetGroupNameField(const std::string& v) { FGroupNameField = v; }
  std::string GetGroupNameField() const { return FGroupNameField; }
  const std::string& GroupDescriptionField() const { return FGroupDescriptionField; }
  void SetGroupDescriptionField(const std::string& v) { FGroupDescriptionField = v; }

  // Appends and posts a group; false, adding nothing, when the name is empty
  // or taken.
  bool AddGroup(const std::string& groupName, const std::string& description);

 protected:
  std::vector<TKeyField> KeyFields() const override;

 private:
  std::unique_ptr<TzelGroupAccessBindary> FGroupPermissions;
  std::unique_ptr<TzelGroupMembershipBindary> FGroupMembership;
  std::string FGroupNameField, FGroupDescriptionField;
};

// The permissions, and the stored form policies among them.
//
// ItemField holds the permission's name (GetPermissionField gives it). A row
// whose FormNameField is empty is a plain permission. A row whose
// FormNameField names a form is a stored policy of that form: ItemField is
// the policy name (also the permission that lifts the policy) and ActionField
// holds "<kind>:<component list>", the kind byte in decimal, a colon, and the
// component names joined by "," exactly as handed to StorePolicy — "255:" for
// a policy of no chosen kind without components, "0:IWButton1,IWEdit1". The
// colon comes first, so the component list is kept byte for byte, repeated
// names and all.
class TzelPermissionBindary : public TzelBindary {
 public:
  using TzelBindary::TzelBindary;
  static const TClassInfo& StaticClassInfo();
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }

  const std::string& ItemField() const { return FItemField; }
  void SetItemField(const std::string& v) { FItemField = v; }
  const std::string& ActionField() const { return FActionField; }
  void SetActionField(const std::string& v) { FActionField = v; }
  const std::string& FormNameField() const { return FFormNameField; }
  void SetFormNameField(const std::string& v) { FFormNameField = v; }
  // The permission-name field: ItemField.
  std::string GetPermissionField() const { return FItemField; }

  // Records the policy (policyName, formName): updates the action of an
  // existing row with that policy name and form name, or appends one. Saving
  // the same policy again therefore never duplicates it. REQUIRES: a
  // non-empty policy name and form name, and ItemField, ActionField and
  // FormNameField bound; otherwise raises Exception.
  void StorePolicy(const std::string& policyName, const std::string& componentList, const std::string& formName,
                   std::uint8_t kind);

  // Appends and posts a plain permission (empty form name, empty action);
  // false, adding nothing, when the name is empty or exists as a plain
  // permission.
  bool AddPermission(const std::string& permission);

  static std::string EncodePolicyAction(std::uint8_t kind, const std::string& componentList);
  // REQUIRES: `action` is "<0..255>:<list>"; otherwise returns false.
  static bool DecodePolicyAction(const std::string& action, std::uint8_t& kind, std::string& componentList);

 protected:
  std::vector<TKeyField> KeyFields() const override;

 private:
  std::string FItemField, FActionField, FFormNameField;
};

}  // namespace quelm
