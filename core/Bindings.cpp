#include <quelm/core/Bindings.h>

#include <charconv>

#include "core/internal/AuditInternal.h"
#include "core/internal/CoreInternal.h"
#include <quelm/core/AuditLog.h>
#include <quelm/core/SecurityManager.h>
#include <quelm/core/SecurityServices.h>
#include <quelm/platform/rtl/DB.h>

namespace quelm {

using core_detail::BrowseDataSet;
using core_detail::DeleteMatches;
using core_detail::FindFirst;
using core_detail::ForEachMatch;
using core_detail::InEditOrInsert;
using core_detail::PostOrCancel;
using core_detail::TDataSetUse;
using core_detail::TFieldPair;
using TRead = core_detail::TDataSetUse::TRead;

// ---------------------------------------------------------------------------
// The shared binding rules

void core_detail::RequireBrowse(const TzelBindary& binding, const TDataSet& ds) {
  if (InEditOrInsert(ds))
    throw Exception("The dataset of the SecurityManager's " + binding.Path() +
                    " has a pending change; post or cancel it first.");
}

TDataSet& core_detail::BrowseDataSet(const TzelBindary& binding) {
  TDataSet& ds = binding.RequireDataSet();
  RequireBrowse(binding, ds);
  return ds;
}

void core_detail::RequireFieldName(const TzelBindary& binding, std::string_view property,
                                   const std::string& fieldName) {
  if (fieldName.empty())
    throw EUserError("You must specify a " + std::string(property) + " for the SecurityManager's " + binding.Path() +
                    ".");
}

TField& core_detail::BoundField(const TzelBindary& binding, TDataSet& ds, std::string_view property,
                                const std::string& fieldName) {
  RequireFieldName(binding, property, fieldName);
  return ds.FieldByName(fieldName);
}

// ---------------------------------------------------------------------------
// TzelBindary

TzelBindary::TzelBindary(TzelSecurityManager& manager, TPersistent& owner, std::string path)
    : FManager(manager), FOwner(owner), FPath(std::move(path)) {}

TzelBindary::~TzelBindary() = default;

const TClassInfo& TzelBindary::StaticClassInfo() {
  static const TClassInfo info = TClassBuilder<TzelBindary>("TzelBindary", &TPersistent::StaticClassInfo())
                                     .Reference<TDataSource>("DataSource", &TzelBindary::DataSource,
                                                             &TzelBindary::SetDataSource)
                                     .Build();
  return info;
}

void TzelBindary::SetDataSource(TDataSource* value) {
  if (value == FDataSource) return;
  TDataSource* old = FDataSource;
  FDataSource = value;
  FManager.BindingDataSourceChanged(old, value);
}

void TzelBindary::DataSourceDestroyed(TComponent* component) {
  if (component != nullptr && component == FDataSource) FDataSource = nullptr;
}

TDataSet* TzelBindary::FindDataSet() const { return FDataSource ? FDataSource->DataSet() : nullptr; }

TDataSet& TzelBindary::RequireDataSet() const {
  if (FDataSource == nullptr) throw EUserError("You must specify a DataSource for the SecurityManager's " + FPath + ".");
  TDataSet* ds = FDataSource->DataSet();
  if (ds == nullptr)
    throw EUserError("You must specify a DataSet for the DataSource of the SecurityManager's " + FPath + ".");
  return *ds;
}

void TzelBindary::RequireBrowse(const TDataSet& ds) const { core_detail::RequireBrowse(*this, ds); }

TField& TzelBindary::BoundField(TDataSet& ds, std::string_view property, const std::string& fieldName) const {
  return core_detail::BoundField(*this, ds, property, fieldName);
}

TField* TzelBindary::OptionalField(TDataSet& ds, const std::string& fieldName) {
  return fieldName.empty() ? nullptr : ds.FindField(fieldName);
}

bool TzelBindary::LocateKey(const TVariant& key) {
  const std::vector<TKeyField> keys = KeyFields();
  std::vector<std::string> values;
  if (key.IsArray()) {
    for (const TVariant& v : key.Items()) values.push_back(v.AsString());
  } else {
    values.push_back(key.AsString());
  }
  if (values.size() < RequiredKeyCount() || values.size() > keys.size())
    throw Exception("LocateKey of the SecurityManager's " + FPath + " needs " +
                    std::to_string(RequiredKeyCount()) + " key value" + (RequiredKeyCount() == 1 ? "" : "s") + ".");
  TDataSet& ds = BrowseDataSet(*this);
  TDataSetUse use(ds, TRead::AsIs);
  std::vector<TField*> fields;
  for (std::size_t i = 0; i < values.size(); ++i)
    fields.push_back(&BoundField(ds, keys[i].Property, *keys[i].FieldName));

  const bool wasEof = ds.Eof();
  const int saved = ds.RecNo();
  if (FindFirst(ds, fields, values)) return true;
  if (!wasEof && saved >= 0) ds.SetRecNo(saved);
  return false;
}

bool TzelBindary::LinkExists(std::string_view prop1, const std::string& field1, const std::string& value1,
                             std::string_view prop2, const std::string& field2, const std::string& value2) {
  TDataSet& ds = BrowseDataSet(*this);
  const TFieldPair link(*this, ds, TRead::Fresh, prop1, field1, prop2, field2);
  return FindFirst(ds, {&link.First, &link.Second}, {value1, value2});
}

bool TzelBindary::AddLink(std::string_view prop1, const std::string& field1, const std::string& value1,
                          std::string_view prop2, const std::string& field2, const std::string& value2) {
  TDataSet& ds = BrowseDataSet(*this);
  // An open dataset (a page keeps its tables open) is asked for this one
  // link, read from the store now, rather than re-read whole to find it: at
  // a company's size that re-read is most of a grant's time. Its rows stay
  // as they were, and a later fresh use re-reads them if others wrote.
  const bool open = ds.Active() && ds.State() == TDataSetState::dsBrowse;
  const TFieldPair link(*this, ds, open ? TRead::AsIs : TRead::Fresh, prop1, field1, prop2, field2);
  if (value1.empty() || value2.empty()) return false;
  const std::vector<TField*> fields{&link.First, &link.Second};
  const core_detail::TKeyValues values{value1, value2};
  const std::string keyFields = open ? core_detail::scan_detail::IndexedKeyFields(ds, fields, {values}) : std::string();
  if (!keyFields.empty()) {
    if (!ds.ReadKeyed(keyFields, core_detail::scan_detail::KeyVariant(values)).IsEmpty()) return false;
  } else {
    if (open && !ds.RefreshIfStale()) ds.First();
    if (FindFirst(ds, fields, values)) return false;
  }
  ds.Append();
  try {
    link.First.SetAsString(value1);
    link.Second.SetAsString(value2);
  } catch (...) {
    ds.Cancel();
    throw;
  }
  PostOrCancel(ds);
  return true;
}

bool TzelBindary::RemoveLinks(std::string_view prop1, const std::string& field1, const std::string& value1,
                              std::string_view prop2, const std::string& field2, const std::string& value2) {
  TDataSet& ds = BrowseDataSet(*this);
  // As AddLink: an open dataset whose rows show the store is asked which of
  // them are this link's, by key, rather than walked or re-read whole.
  if (ds.Active() && ds.State() == TDataSetState::dsBrowse) {
    const TFieldPair link(*this, ds, TRead::AsIs, prop1, field1, prop2, field2);
    const std::vector<TField*> fields{&link.First, &link.Second};
    const core_detail::TKeyValues values{value1, value2};
    const std::string keyFields = core_detail::scan_detail::IndexedKeyFields(ds, fields, {values});
    if (!keyFields.empty())
      if (const auto records = ds.HeldRecordsKeyed(keyFields, core_detail::scan_detail::KeyVariant(values)))
        return core_detail::DeleteRecords(ds, *records);
  }
  const TFieldPair link(*this, ds, TRead::Fresh, prop1, field1, prop2, field2);
  return DeleteMatches(ds, {&link.First, &link.Second}, {value1, value2});
}

// ---------------------------------------------------------------------------
// Access bindings

const TClassInfo& TzelAccessBindary::StaticClassInfo() {
  static const TClassInfo info =
      TClassBuilder<TzelAccessBindary>("TzelAccessBindary", &TzelBindary::StaticClassInfo())
          .String("PermissionField", &TzelAccessBindary::PermissionField, &TzelAccessBindary::SetPermissionField, "")
          .Build();
  return info;
}

std::vector<TzelBindary::TKeyField> TzelAccessBindary::KeyFields() const {
  return {{OwnerProperty(), &OwnerField()}, {"PermissionField", &FPermissionField}};
}

// The audit action of a grant (revocation) through this binding.
static std::string_view GrantAction(const TzelAccessBindary& b, bool grant) {
  const bool toUser = dynamic_cast<const TzelUserAccessBindary*>(&b) != nullptr;
  if (grant) return toUser ? audit_action::PermissionGrantedToUser : audit_action::PermissionGrantedToGroup;
  return toUser ? audit_action::PermissionRevokedFromUser : audit_action::PermissionRevokedFromGroup;
}

bool TzelAccessBindary::GrantPermission(const std::string& ownerName, const std::string& permission) {
  return core_detail::AuditedChange(Manager(), FindDataSet(), GrantAction(*this, true), ownerName,
                                    "permission " + permission, [&] {
    return AddLink(OwnerProperty(), OwnerField(), ownerName, "PermissionField", FPermissionField, permission);
  });
}

bool TzelAccessBindary::RevokePermission(const std::string& ownerName, const std::string& permission) {
  return core_detail::AuditedChange(Manager(), FindDataSet(), GrantAction(*this, false), ownerName,
                                    "permission " + permission, [&] {
    return RemoveLinks(OwnerProperty(), OwnerField(), ownerName, "PermissionField", FPermissionField, permission);
  });
}

bool TzelAccessBindary::HasPermission(const std::string& ownerName, const std::string& permission) {
  return LinkExists(OwnerProperty(), OwnerField(), ownerName, "PermissionField", FPermissionField, permission);
}

const TClassInfo& TzelUserAccessBindary::StaticClassInfo() {
  static const TClassInfo info =
      TClassBuilder<TzelUserAccessBindary>("TzelUserAccessBindary", &TzelAccessBindary::StaticClassInfo())
          .String("UserNameField", &TzelUserAccessBindary::UserNameField, &TzelUserAccessBindary::SetUserNameField, "")
          .Build();
  return info;
}

const TClassInfo& TzelGroupAccessBindary::StaticClassInfo() {
  static const TClassInfo info =
      TClassBuilder<TzelGroupAccessBindary>("TzelGroupAccessBindary", &TzelAccessBindary::StaticClassInfo())
          .String("GroupNameField", &TzelGroupAccessBindary::GroupNameField,
                  &TzelGroupAccessBindary::SetGroupNameField, "")
          .Build();
  return info;
}

// ---------------------------------------------------------------------------
// Membership

const TClassInfo& TzelGroupMembershipBindary::StaticClassInfo() {
  static const TClassInfo info =
      TClassBuilder<TzelGroupMembershipBindary>("TzelGroupMembershipBindary", &TzelBindary::StaticClassInfo())
          .String("UserNameField", &TzelGroupMembershipBindary::UserNameField,
                  &TzelGroupMembershipBindary::SetUserNameField, "")
          .String("GroupNameField", &TzelGroupMembershipBindary::GroupNameField,
                  &TzelGroupMembershipBindary::SetGroupNameField, "")
          .Build();
  return info;
}

std::vector<TzelBindary::TKeyField> TzelGroupMembershipBindary::KeyFields() const {
  return {{"UserNameField", &FUserNameField}, {"GroupNameField", &FGroupNameField}};
}

bool TzelGroupMembershipBindary::AddMember(const std::string& userName, const std::string& groupName) {
  return core_detail::AuditedChange(Manager(), FindDataSet(), audit_action::MemberAdded, userName,
                                    "group " + groupName, [&] {
    return AddLink("UserNameField", FUserNameField, userName, "GroupNameField", FGroupNameField, groupName);
  });
}

bool TzelGroupMembershipBindary::RemoveMember(const std::string& userName, const std::string& groupName) {
  return core_detail::AuditedChange(Manager(), FindDataSet(), audit_action::MemberRemoved, userName,
                                    "group " + groupName, [&] {
    return RemoveLinks("UserNameField", FUserNameField, userName, "GroupNameField", FGroupNameField, groupName);
  });
}

bool TzelGroupMembershipBindary::IsMember(const std::string& userName, const std::string& groupName) {
  return LinkExists("UserNameField", FUserNameField, userName, "GroupNameField", FGroupNameField, groupName);
}

std::set<std::string> TzelGroupMembershipBindary::GroupsOf(const std::string& userName) {
  TDataSet& ds = RequireDataSet();
  core_detail::RequireFieldName(*this, "UserNameField", FUserNameField);
  core_detail::RequireFieldName(*this, "GroupNameField", FGroupNameField);
  std::set<std::string> groups;
  if (userName.empty()) return groups;
  const TRowSet rows = core_detail::ReadByKey(ds, {FUserNameField}, {userName});
  if (rows.IsEmpty()) return groups;
  const int group = rows.FieldByName(FGroupNameField);
  for (int r = 0; r < rows.RecordCount(); ++r) groups.insert(rows.AsString(r, group));
  groups.erase(std::string());
  return groups;
}

// ---------------------------------------------------------------------------
// Users

TzelUserBindary::TzelUserBindary(TzelSecurityManager& manager, TPersistent& owner, const std::string& path)
    : TzelBindary(manager, owner, path),
      FUserPermissions(std::make_unique<TzelUserAccessBindary>(manager, *this, path + ".UserPermissions")) {}

TzelUserBindary::~TzelUserBindary() = default;

const TClassInfo& TzelUserBindary::StaticClassInfo() {
  using B = TzelUserBindary;
  static const TClassInfo info = TClassBuilder<B>("TzelUserBindary", &TzelBindary::StaticClassInfo())
                                     .String("UserNameField", &B::UserNameField, &B::SetUserNameField, "")
                                     .String("FullNameField", &B::FullNameField, &B::SetFullNameField, "")
                                     .String("PasswordField", &B::PasswordField, &B::SetPasswordField, "")
                                     .String("AccessCountField", &B::AccessCountField, &B::SetAccessCountField, "")
                                     .String("CreatedDateField", &B::CreatedDateField, &B::SetCreatedDateField, "")
                                     .String("CreatedTimeField", &B::CreatedTimeField, &B::SetCreatedTimeField, "")
                                     .String("EnabledField", &B::EnabledField, &B::SetEnabledField, "")
                                     .String("LastAccessField", &B::LastAccessField, &B::SetLastAccessField, "")
                                     .String("LastAccessTimeField", &B::LastAccessTimeField,
                                             &B::SetLastAccessTimeField, "")
                                     .Object("UserPermissions", &B::UserPermissions)
                                     .Build();
  return info;
}

std::vector<TzelBindary::TKeyField> TzelUserBindary::KeyFields() const {
  return {{"UserNameField", &FUserNameField}};
}

std::string TzelUserBindary::HashPassword(const std::string& plain) const {
  return Manager().Services().HashPassword(plain);
}

void TzelUserBindary::StorePassword(const std::string& plain) const {
  TDataSet& ds = RequireDataSet();
  if (!InEditOrInsert(ds))
    throw Exception("The dataset of the SecurityManager's " + Path() + " must be edited to store a password.");
  TField& f = BoundField(ds, "PasswordField", FPasswordField);
  Manager().Services().CheckNewPassword(plain);
  f.SetAsString(HashPassword(plain));
}

void TzelUserBindary::FillNewUserDefaults() const {
  TDataSet& ds = RequireDataSet();
  if (!InEditOrInsert(ds))
    throw Exception("The dataset of the SecurityManager's " + Path() + " must be edited to fill in defaults.");
  if (TField* f = OptionalField(ds, FAccessCountField)) f->SetAsInteger(0);
  const core_detail::TDateAndTime now = core_detail::DateAndTimeNow();
  if (TField* f = OptionalField(ds, FCreatedDateField)) f->SetAsDateTime(now.DatePart);
  if (TField* f = OptionalField(ds, FCreatedTimeField)) f->SetAsDateTime(now.TimePart);
  if (TField* f = OptionalField(ds, FEnabledField)) {
    switch (f->DataType()) {
      case TFieldType::ftString:
      case TFieldType::ftWideString: f->SetAsString("T"); break;
      case TFieldType::ftInteger: f->SetAsInteger(1); break;
      case TFieldType::ftBoolean: f->SetAsBoolean(true); break;
      default: break;
    }
  }
}

bool TzelUserBindary::CurrentUserEnabled() const {
  if (FEnabledField.empty()) return true;
  TDataSet& ds = RequireDataSet();
  return EnabledValue(BoundField(ds, "EnabledField", FEnabledField));
}

bool TzelUserBindary::EnabledValue(const TField& field) { return core_detail::EnabledValue(field.DataType(), field); }

bool TzelUserBindary::AddUser(const std::string& userName, const std::string& fullName, const std::string& password) {
  TDataSet& ds = BrowseDataSet(*this);
  TDataSetUse use(ds, TRead::Fresh);
  TField& name = BoundField(ds, "UserNameField", FUserNameField);
  TField& pass = BoundField(ds, "PasswordField", FPasswordField);
  if (userName.empty()) return false;
  if (FindFirst(ds, {&name}, {userName})) return false;
  Manager().Services().CheckNewPassword(password);
  const std::string hash = HashPassword(password);
  ds.Append();
  try {
    name.SetAsString(userName);
    if (TField* f = OptionalField(ds, FFullNameField)) f->SetAsString(fullName);
    pass.SetAsString(hash);
    FillNewUserDefaults();
  } catch (...) {
    ds.Cancel();
    throw;
  }
  return core_detail::AuditedChange(Manager(), &ds, audit_action::UserAdded, userName, "", [&] {
    PostOrCancel(ds);
    return true;
  });
}

// ---------------------------------------------------------------------------
// Groups

TzelGroupBindary::TzelGroupBindary(TzelSecurityManager& manager, TPersistent& owner, const std::string& path)
    : TzelBindary(manager, owner, path),
      FGroupPermissions(std::make_unique<TzelGroupAccessBindary>(manager, *this, path + ".GroupPermissions")),
      FGroupMembership(std::make_unique<TzelGroupMembershipBindary>(manager, *this, path + ".GroupMembershipBindary")) {
}

TzelGroupBindary::~TzelGroupBindary() = default;

const TClassInfo& TzelGroupBindary::StaticClassInfo() {
  using B = TzelGroupBindary;
  static const TClassInfo info =
      TClassBuilder<B>("TzelGroupBindary", &TzelBindary::StaticClassInfo())
          .String("GroupNameField", &B::GroupNameField, &B::SetGroupNameField, "")
          .String("GroupDescriptionField", &B::GroupDescriptionField, &B::SetGroupDescriptionField, "")
          .Object("GroupPermissions", &B::GroupPermissions)
          .Object("GroupMembershipBindary", &B::GroupMembershipBindary)
          .Build();
  return info;
}

std::vector<TzelBindary::TKeyField> TzelGroupBindary::KeyFields() const {
  return {{"GroupNameField", &FGroupNameField}};
}

bool TzelGroupBindary::AddGroup(const std::string& groupName, const std::string& description) {
  TDataSet& ds = BrowseDataSet(*this);
  TDataSetUse use(ds, TRead::Fresh);
  TField& name = BoundField(ds, "GroupNameField", FGroupNameField);
  if (groupName.empty()) return false;
  if (FindFirst(ds, {&name}, {groupName})) return false;
  ds.Append();
  try {
    name.SetAsString(groupName);
    if (TField* f = OptionalField(ds, FGroupDescriptionField)) f->SetAsString(description);
  } catch (...) {
    ds.Cancel();
    throw;
  }
  return core_detail::AuditedChange(Manager(), &ds, audit_action::GroupAdded, groupName, "", [&] {
    PostOrCancel(ds);
    return true;
  });
}

// ---------------------------------------------------------------------------
// Permissions and stored policies

const TClassInfo& TzelPermissionBindary::StaticClassInfo() {
  using B = TzelPermissionBindary;
  static const TClassInfo info = TClassBuilder<B>("TzelPermissionBindary", &TzelBindary::StaticClassInfo())
                                     .String("ItemField", &B::ItemField, &B::SetItemField, "")
                                     .String("ActionField", &B::ActionField, &B::SetActionField, "")
                                     .String("FormNameField", &B::FormNameField, &B::SetFormNameField, "")
                                     .Build();
  return info;
}

std::vector<TzelBindary::TKeyField> TzelPermissionBindary::KeyFields() const {
  return {{"ItemField", &FItemField}};
}

std::string TzelPermissionBindary::EncodePolicyAction(std::uint8_t kind, const std::string& componentList) {
  return std::to_string(static_cast<unsigned>(kind)) + ":" + componentList;
}

bool TzelPermissionBindary::DecodePolicyAction(const std::string& action, std::uint8_t& kind,
                                               std::string& componentList) {
  const auto colon = action.find(':');
  if (colon == std::string::npos || colon == 0 || colon > 3) return false;
  unsigned value = 0;
  const char* first = action.data();
  const char* last = action.data() + colon;
  auto [ptr, ec] = std::from_chars(first, last, value);
  if (ec != std::errc() || ptr != last || value > 255) return false;
  kind = static_cast<std::uint8_t>(value);
  componentList = action.substr(colon + 1);
  return true;
}

void TzelPermissionBindary::StorePolicy(const std::string& policyName, const std::string& componentList,
                                        const std::string& formName, std::uint8_t kind) {
  if (policyName.empty()) throw Exception("A policy must have a name to be stored.");
  if (formName.empty()) throw Exception("A policy must belong to a named form to be stored.");
  TDataSet& ds = BrowseDataSet(*this);
  TDataSetUse use(ds, TRead::Fresh);
  TField& item = BoundField(ds, "ItemField", FItemField);
  TField& action = BoundField(ds, "ActionField", FActionField);
  TField& form = BoundField(ds, "FormNameField", FFormNameField);
  const std::string encoded = EncodePolicyAction(kind, componentList);
  const bool found = FindFirst(ds, {&item, &form}, {policyName, formName});
  if (found) {
    ds.Edit();
  } else {
    ds.Append();
  }
  try {
    if (!found) {
      item.SetAsString(policyName);
      form.SetAsString(formName);
    }
    action.SetAsString(encoded);
  } catch (...) {
    ds.Cancel();
    throw;
  }
  core_detail::AuditedChange(Manager(), &ds, audit_action::PolicyStored, policyName,
                             "form " + formName + ", kind " + std::to_string(kind) + ", components " + componentList,
                             [&] {
                               PostOrCancel(ds);
                               return true;
                             });
}

bool TzelPermissionBindary::AddPermission(const std::string& permission) {
  TDataSet& ds = BrowseDataSet(*this);
  TDataSetUse use(ds, TRead::Fresh);
  TField& item = BoundField(ds, "ItemField", FItemField);
  TField* form = OptionalField(ds, FFormNameField);
  if (permission.empty()) return false;
  if (ForEachMatch(ds, {&item}, {{permission}}, [&] { return form == nullptr || form->AsString().empty(); }))
    return false;
  ds.Append();
  try {
    item.SetAsString(permission);
    if (form != nullptr) form->SetAsString("");
    if (TField* a = OptionalField(ds, FActionField)) a->SetAsString("");
  } catch (...) {
    ds.Cancel();
    throw;
  }
  PostOrCancel(ds);
  return true;
}

}  // namespace quelm
