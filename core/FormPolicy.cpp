#include <quelm/core/FormPolicy.h>

#include <algorithm>
#include <set>
#include <vector>

#include <quelm/core/Bindings.h>
#include "core/internal/AuditInternal.h"
#include "core/internal/CoreInternal.h"
#include <quelm/core/AuditLog.h>
#include <quelm/core/SecurityManager.h>
#include <quelm/platform/rtl/DB.h>

namespace quelm {

using core_detail::BoundField;
using core_detail::BrowseDataSet;
using core_detail::RequireFieldName;
using core_detail::TDataSetUse;
using TRead = core_detail::TDataSetUse::TRead;

// ---------------------------------------------------------------------------
// TzelPolicyItem

TzelPolicyItem::TzelPolicyItem(TCollection* Collection) : TCollectionItem(Collection) {}

const TClassInfo& TzelPolicyItem::StaticClassInfo() {
  using I = TzelPolicyItem;
  static const TClassInfo info =
      TClassBuilder<I>("TzelPolicyItem", &TCollectionItem::StaticClassInfo())
          .String("PolicyName", &I::PolicyName, &I::SetPolicyName, "")
          .Object("ComponentNames", [](const I& i) -> const TStringList& { return i.ComponentNames(); },
                  TPropKind::StringList)
          .Integer("PolicyKind", &I::PolicyKind, &I::SetPolicyKind, std::int64_t{KindNone})
          .Build();
  return info;
}

void TzelPolicyItem::Assign(const TPersistent& Source) {
  const auto& src = As<const TzelPolicyItem>(Source);
  SetPolicyName(src.PolicyName());
  FComponentNames.Assign(src.FComponentNames);
  FPolicyKind = src.FPolicyKind;
}

// ---------------------------------------------------------------------------
// TzelPolicy

TzelPolicy::TzelPolicy(TzelFormPolicy& owner)
    : TCollection([](TCollection* c) -> TCollectionItem* { return new TzelPolicyItem(c); }), FOwner(owner) {}

const TClassInfo& TzelPolicy::StaticClassInfo() {
  static const TClassInfo info = TClassBuilder<TzelPolicy>("TzelPolicy", &TCollection::StaticClassInfo()).Build();
  return info;
}

TzelPolicyItem* TzelPolicy::Add() { return static_cast<TzelPolicyItem*>(TCollection::Add()); }

TzelPolicyItem* TzelPolicy::GetItem(int index) const {
  return static_cast<TzelPolicyItem*>(TCollection::GetItem(index));
}

TPersistent* TzelPolicy::GetOwner() const { return &FOwner; }

// ---------------------------------------------------------------------------
// TzelFormPolicy

// The policies last loaded, as they were put into Policies, under the mark
// of the read they came from. Valid only after a load succeeded: one that
// failed (a damaged row) must fail again.
struct TzelFormPolicy::TLoaded {
  struct TItem {
    std::string Name;
    std::uint8_t Kind;
    std::vector<std::string> Components;
  };
  core_detail::TReadMark Mark;
  bool Valid = false;
  std::string FormName;
  std::vector<TItem> Items;

  // Whether `policies` holds exactly the items loaded: the program may have
  // changed them since.
  bool Holds(const TzelPolicy& policies) const {
    if (policies.Count() != static_cast<int>(Items.size())) return false;
    for (int i = 0; i < policies.Count(); ++i) {
      const TzelPolicyItem& p = *policies.GetItem(i);
      const TItem& item = Items[static_cast<std::size_t>(i)];
      if (p.PolicyKind() != item.Kind || p.PolicyName() != item.Name || p.ComponentNames().Items() != item.Components)
        return false;
    }
    return true;
  }
};

TzelFormPolicy::TzelFormPolicy(TComponent* AOwner)
    : TComponent(AOwner), FPolicies(std::make_unique<TzelPolicy>(*this)), FLoaded(std::make_unique<TLoaded>()) {}

TzelFormPolicy::~TzelFormPolicy() { SetSecurityManager(nullptr); }

const TClassInfo& TzelFormPolicy::StaticClassInfo() {
  using P = TzelFormPolicy;
  static const TClassInfo info =
      TClassBuilder<P>("TzelFormPolicy", &TComponent::StaticClassInfo())
          .Object("Policies", &P::Policies)
          .Reference<TzelSecurityManager>("SecurityManager", &P::GetSecurityManager, &P::SetSecurityManager)
          .String("Version", &P::Version, &P::SetVersion, "")
          .Event<TzelCustomPolicyEvent>(
              "OnCustomPolicy",
              [](P& p, TzelCustomPolicyEvent handler, const std::string& name) {
                p.SetOnCustomPolicy(std::move(handler), name);
              },
              [](const P& p) { return p.FOnCustomPolicyName; })
          .Creatable()
          .Build();
  return info;
}

void TzelFormPolicy::SetSecurityManager(TzelSecurityManager* value) {
  if (value == FSecurityManager) return;
  if (FSecurityManager != nullptr) FSecurityManager->RemoveFreeNotification(this);
  FSecurityManager = value;
  if (FSecurityManager != nullptr) FSecurityManager->FreeNotification(this);
}

void TzelFormPolicy::SetOnCustomPolicy(TzelCustomPolicyEvent handler, std::string boundName) {
  FOnCustomPolicy = std::move(handler);
  FOnCustomPolicyName = FOnCustomPolicy ? std::move(boundName) : std::string();
}

void TzelFormPolicy::Notification(TComponent* AComponent, TOperation Operation) {
  if (Operation == TOperation::opRemove && AComponent != nullptr && AComponent == FSecurityManager)
    FSecurityManager = nullptr;
  TComponent::Notification(AComponent, Operation);
}

void TzelFormPolicy::LoadPolicies(const std::string& formName) {
  if (FSecurityManager == nullptr) throw EUserError("You must specify a SecurityManager.");
  TzelPermissionBindary& perms = FSecurityManager->PermissionBindary();
  TDataSet& ds = BrowseDataSet(perms);
  RequireFieldName(perms, "ItemField", perms.ItemField());
  RequireFieldName(perms, "ActionField", perms.ActionField());
  RequireFieldName(perms, "FormNameField", perms.FormNameField());
  TLoaded& loaded = *FLoaded;
  if (loaded.Mark.Stands({&ds}, {&perms.ItemField(), &perms.ActionField(), &perms.FormNameField()}) &&
      loaded.Valid && loaded.FormName == formName && loaded.Holds(*FPolicies))
    return;
  loaded.Valid = false;

  struct TStored {
    std::string Name;
    std::uint8_t Kind;
    std::string List;
  };
  // Read everything first, so that a malformed row leaves Policies as it was.
  // The rows without a form name are the plain permissions, never policies.
  // Only this form's rows are read, from the store, leaving the dataset as
  // it is.
  std::vector<TStored> stored;
  const TRowSet rows = core_detail::ReadByKey(ds, {perms.FormNameField()}, {formName});
  const int item = rows.FieldByName(perms.ItemField());
  const int action = rows.FieldByName(perms.ActionField());
  if (!formName.empty())
    for (int r = 0; r < rows.RecordCount(); ++r) {
      TStored s{rows.AsString(r, item), TzelPolicyItem::KindNone, {}};
      if (!TzelPermissionBindary::DecodePolicyAction(rows.AsString(r, action), s.Kind, s.List))
        throw Exception("The stored policy '" + s.Name + "' of the form '" + formName + "' is damaged.");
      stored.push_back(std::move(s));
    }

  FPolicies->Clear();
  for (const TStored& s : stored) {
    TzelPolicyItem* p = FPolicies->Add();
    p->SetPolicyName(s.Name);
    p->SetPolicyKind(s.Kind);
    if (!s.List.empty()) p->ComponentNames().Split(s.List, ',');
  }
  if (!loaded.Mark.Known()) return;
  loaded.Items.clear();
  for (int i = 0; i < FPolicies->Count(); ++i) {
    const TzelPolicyItem& p = *FPolicies->GetItem(i);
    loaded.Items.push_back({p.PolicyName(), p.PolicyKind(), p.ComponentNames().Items()});
  }
  loaded.FormName = formName;
  loaded.Valid = true;
}

void TzelFormPolicy::DeletePolicy(const std::string& formName, const std::string& policyName) {
  if (FSecurityManager == nullptr) throw EUserError("You must specify a SecurityManager.");
  TzelPermissionBindary& perms = FSecurityManager->PermissionBindary();
  TDataSet& ds = BrowseDataSet(perms);
  TDataSetUse use(ds, TRead::Fresh);
  RequireFieldName(perms, "ItemField", perms.ItemField());
  RequireFieldName(perms, "FormNameField", perms.FormNameField());
  TField& item = ds.FieldByName(perms.ItemField());
  TField& form = ds.FieldByName(perms.FormNameField());
  // An empty form name would match the plain permissions, which are not ours
  // to delete.
  if (formName.empty()) return;
  core_detail::AuditedChange(*FSecurityManager, &ds, audit_action::PolicyDeleted, policyName, "form " + formName,
                             [&] { return core_detail::DeleteMatches(ds, {&item, &form}, {policyName, formName}); });
}

void TzelFormPolicy::ApplyPolicies() {
  const bool active = FSecurityManager != nullptr && FSecurityManager->CurrentUserActive();
  ApplyPolicies(active ? FSecurityManager->CurrentUser() : std::string());
}

void TzelFormPolicy::ApplyPolicies(const std::string& userName) {
  TComponent* form = Owner();
  if (form == nullptr) return;
  LoadPolicies(form->Name());

  struct TChange {
    TComponent* Component;
    std::string Property;
    TVariant Value;
    // (component, property) in lower case, as FApplied holds it.
    std::pair<std::string, std::string> Key;
  };
  std::vector<TChange> changes;
  auto change = [&changes](TComponent* c, const std::string& property, bool value) {
    changes.push_back({c, property, TVariant(value), {LowerCase(c->Name()), LowerCase(property)}});
  };
  std::vector<std::pair<TzelPolicyItem*, TComponent*>> customs;
  // Only whether the user holds each policy's permission matters, not the
  // rest of what the user holds.
  std::set<std::string> names;
  for (int i = 0; i < FPolicies->Count(); ++i) names.insert(FPolicies->GetItem(i)->PolicyName());
  const std::set<std::string> held = FSecurityManager->HeldPermissions(userName, names);
  for (int i = 0; i < FPolicies->Count(); ++i) {
    TzelPolicyItem& policy = *FPolicies->GetItem(i);
    const std::uint8_t kind = policy.PolicyKind();
    if (kind > TzelPolicyItem::KindReadOnly) continue;
    if (held.count(policy.PolicyName()) != 0) continue;
    if (kind == TzelPolicyItem::KindCustom && policy.ComponentNames().Count() == 0) {
      customs.emplace_back(&policy, nullptr);
      continue;
    }
    for (const std::string& name : policy.ComponentNames()) {
      TComponent* c = form->FindComponent(name);
      if (c == nullptr) continue;
      if (kind == TzelPolicyItem::KindCustom) {
        customs.emplace_back(&policy, c);
        continue;
      }
      const std::string property = PolicyKindProperty(kind, c->ClassInfo());
      if (!property.empty()) change(c, property, kind == TzelPolicyItem::KindReadOnly);
    }
  }

  // Whether the property still holds what the policy set, nobody having
  // written it since: by its write count where the class keeps one (a write
  // of the same value counts), else by its value.
  auto untouched = [](const TPropInfo& prop, const TComponent& c, const TApplied& applied) {
    if (prop.WriteCount && applied.Writes) return prop.WriteCount(c) == *applied.Writes;
    return prop.Get(c) == applied.Set;
  };
  // Give back what earlier calls changed and no policy asks for any more,
  // unless the program has set the property since: then its value stands.
  auto wanted = [&changes](const std::pair<std::string, std::string>& key) {
    return std::any_of(changes.begin(), changes.end(), [&key](const TChange& ch) { return ch.Key == key; });
  };
  for (auto it = FApplied.begin(); it != FApplied.end();) {
    if (wanted(it->first)) {
      ++it;
      continue;
    }
    if (TComponent* c = form->FindComponent(it->first.first)) {
      const TPropInfo* prop = c->ClassInfo().FindProp(it->first.second);
      if (prop != nullptr && prop->Set && prop->Get && untouched(*prop, *c, it->second))
        prop->Set(*c, it->second.Replaced);
    }
    it = FApplied.erase(it);
  }

  // The value a policy replaces is the program's latest: the one it had
  // before the policy first set it, unless the program set it since.
  for (const TChange& ch : changes) {
    const TPropInfo* prop = ch.Component->ClassInfo().FindProp(ch.Property);
    if (prop == nullptr || !prop->Set || !prop->Get) continue;
    auto it = FApplied.find(ch.Key);
    if (it == FApplied.end()) it = FApplied.emplace(ch.Key, TApplied{prop->Get(*ch.Component), {}, {}}).first;
    else if (!untouched(*prop, *ch.Component, it->second)) it->second.Replaced = prop->Get(*ch.Component);
    prop->Set(*ch.Component, ch.Value);
    it->second.Set = ch.Value;
    it->second.Writes = prop->WriteCount ? std::optional(prop->WriteCount(*ch.Component)) : std::nullopt;
  }

  if (FOnCustomPolicy)
    for (auto& [policy, component] : customs) FOnCustomPolicy(this, *policy, component);
}

std::string PolicyKindProperty(std::uint8_t kind, const TClassInfo& cls) {
  switch (kind) {
    case TzelPolicyItem::KindDisable: return "Enabled";
    case TzelPolicyItem::KindHide: return cls.HasProperty("TabVisible") ? "TabVisible" : "Visible";
    case TzelPolicyItem::KindReadOnly: return "ReadOnly";
    default: return {};
  }
}

void CheckFormPolicyWiring(const TzelFormPolicy& formPolicy) {
  const TzelSecurityManager* manager = formPolicy.GetSecurityManager();
  if (manager == nullptr) throw EUserError("You must specify a SecurityManager.");
  manager->PermissionBindary().RequireDataSet();
}

}  // namespace quelm
