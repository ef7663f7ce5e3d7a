// Form policies: per form, named policies that disable, hide, make read-only
// or specially treat chosen components of the form, unless the user holds the
// permission of the policy's name.
//
// A TzelFormPolicy sits on the form it guards (its owner). Its Policies
// collection holds the policies; the permission binding of its security
// manager stores them (TzelPermissionBindary::StorePolicy). ApplyPolicies
// enforces them on the owner form, reading them afresh every time; while the
// permission dataset's read stamp stands (TDataSet::ReadStamp) and Policies
// holds just what was last loaded, loading keeps what is there, which is what
// a read would give.
//
// Thread safety: none; a form policy belongs, with its form, to the thread
// serving that form's session. Lifetime: a TzelFormPolicy is a component freed
// by its owner; it owns its TzelPolicy, which owns its items. The security
// manager is a reference, cleared when the manager is destroyed.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <quelm/platform/rtl/Classes.h>

namespace quelm {

class TzelSecurityManager;
class TzelFormPolicy;

// One policy: its name (also the permission that lifts it), the names of the
// components it governs in order (repeats allowed) and its kind.
class TzelPolicyItem : public TCollectionItem {
 public:
  // The kind byte. 255 is a policy whose kind was never chosen; any value
  // outside 0..3 has no effect when policies are applied.
  static constexpr std::uint8_t KindDisable = 0;
  static constexpr std::uint8_t KindHide = 1;
  static constexpr std::uint8_t KindCustom = 2;
  static constexpr std::uint8_t KindReadOnly = 3;
  static constexpr std::uint8_t KindNone = 255;

  explicit TzelPolicyItem(TCollection* Collection);
  static const TClassInfo& StaticClassInfo();
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }

  virtual std::string PolicyName() const { return FPolicyName; }
  virtual void SetPolicyName(const std::string& value) { FPolicyName = value; }
  TStringList& ComponentNames() { return FComponentNames; }
  const TStringList& ComponentNames() const { return FComponentNames; }
  std::uint8_t PolicyKind() const { return FPolicyKind; }
  void SetPolicyKind(std::uint8_t value) { FPolicyKind = value; }

  std::string GetDisplayName() const override { return FPolicyName; }
  // Copies name, component names and kind from another TzelPolicyItem;
  // anything else raises EInvalidCast.
  void Assign(const TPersistent& Source) override;

 private:
  std::string FPolicyName;
  TStringList FComponentNames;
  std::uint8_t FPolicyKind = KindNone;
};

// The policies of one form policy, in order.
class TzelPolicy : public TCollection {
 public:
  explicit TzelPolicy(TzelFormPolicy& owner);
  static const TClassInfo& StaticClassInfo();
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }

  TzelPolicyItem* Add();
  TzelPolicyItem* GetItem(int index) const;  // raises EListError when out of range
  TzelFormPolicy& FormPolicy() const { return FOwner; }
  TPersistent* GetOwner() const override;

 private:
  TzelFormPolicy& FOwner;
};

// Raised for a custom policy (kind 2) that is not lifted: once for each of its
// components found on the form, or once with a null component for a policy
// that names none.
using TzelCustomPolicyEvent = std::function<void(TObject* Sender, TzelPolicyItem& Policy, TComponent* Component)>;
template <>
struct THandlerSignature<void(TObject*, TzelPolicyItem&, TComponent*)> {
  static constexpr std::string_view Text = "void(TObject* Sender, TzelPolicyItem& Policy, TComponent* Component)";
};

class TzelFormPolicy : public TComponent {
 public:
  explicit TzelFormPolicy(TComponent* AOwner);
  ~TzelFormPolicy() override;
  static const TClassInfo& StaticClassInfo();
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }

  TzelPolicy& Policies() const { return *FPolicies; }
  TzelSecurityManager* GetSecurityManager() const { return FSecurityManager; }
  void SetSecurityManager(TzelSecurityManager* value);
  const std::string& Version() const { return FVersion; }
  void SetVersion(const std::string& value) { FVersion = value; }
  const TzelCustomPolicyEvent& OnCustomPolicy() const { return FOnCustomPolicy; }
  void SetOnCustomPolicy(TzelCustomPolicyEvent handler, std::string boundName = {});

  // Replaces Policies by the policies stored for `formName` (exact), in the
  // order of their rows, read afresh from the permission dataset. Raises
  // "You must specify a SecurityManager." without a manager, the binding's
  // messages when the permission binding is not wired, and Exception naming
  // the policy when a stored action is not of the form "<kind>:<list>".
  // An empty form name has no policies (its rows are the plain permissions).
  void LoadPolicies(const std::string& formName);
  // Deletes the stored policy (formName, policyName) from the permission
  // dataset at once; Policies is not touched. Grants of the permission stay.
  // An empty form name deletes nothing.
  void DeletePolicy(const std::string& formName, const std::string& policyName);

  // Enforces the stored policies of the owner form (by its Name) for
  // `userName` ("" = nobody): each policy that the user does not hold as a
  // permission, directly or through a group, makes each named component of
  // the owner form (FindComponent) disabled (kind 0: Enabled := false),
  // hidden (kind 1: TabVisible := false where the class publishes it,
  // otherwise Visible := false) or read-only (kind 3: ReadOnly := true),
  // through the component's published property; a component without that
  // property, or a name not on the form, is skipped. Kind 2 raises
  // OnCustomPolicy; other kinds do nothing. A property set by an earlier call
  // whose policy no longer applies goes back to the program: it gets back the
  // value the policy replaced (the program's value before the policy first
  // set it, or what the program set since), unless the program has set it
  // since the policy last did, whose value then stands. So lifting or
  // deleting a policy takes effect at the next call, and never undoes what
  // the program decided meanwhile. A program write is seen by the property's
  // write count (TPropInfo::WriteCount) where the class keeps one, as the web
  // controls do; otherwise only a write of another value than the policy's.
  // Policies ends up holding the form's stored policies. Without an owner it
  // does nothing.
  void ApplyPolicies(const std::string& userName);
  // The same for the security manager's signed-in user; one whose account is
  // gone or disabled counts as nobody (CurrentUserActive).
  void ApplyPolicies();

  void Notification(TComponent* AComponent, TOperation Operation) override;

 private:
  std::unique_ptr<TzelPolicy> FPolicies;
  TzelSecurityManager* FSecurityManager = nullptr;
  std::string FVersion;
  TzelCustomPolicyEvent FOnCustomPolicy;
  std::string FOnCustomPolicyName;
  // What a policy did to one property: the program's value it replaced, the
  // value it set and, where the class counts writes, the count right after.
  struct TApplied {
    TVariant Replaced;
    TVariant Set;
    std::optional<std::uint64_t> Writes;
  };
  // (component name, property name), in lower case -> what a policy did.
  std::map<std::pair<std::string, std::string>, TApplied> FApplied;
  // What LoadPolicies last put into Policies and what it read it from, so
  // that loading again while neither changed keeps the items (see the .cpp).
  struct TLoaded;
  std::unique_ptr<TLoaded> FLoaded;
};

// The property a policy of kind `kind` sets on a component of class `cls`:
// "Enabled" (to false) for a disable policy; for a hide policy "TabVisible"
// where the class publishes it, else "Visible" (to false); "ReadOnly" (to
// true) for a read-only policy; "" for a custom policy, which the
// application's handler carries out, and for a kind outside 0..3. A
// component whose class does not publish that property is left as it is
// (TClassInfo::HasProperty tells).
std::string PolicyKindProperty(std::uint8_t kind, const TClassInfo& cls);

// The three checks of a form policy's wiring, in order: a security manager
// ("You must specify a SecurityManager."), its permission binding's data
// source and that data source's dataset (the manager checks' messages).
void CheckFormPolicyWiring(const TzelFormPolicy& formPolicy);

}  // namespace quelm
