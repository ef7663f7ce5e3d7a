// TzelIWFormPolicyDlg: the component through which a web application opens
// the form policy designer for the form it sits on.
//
// Execute creates a TIWFormPolicyDesigner in the session of its owner form,
// fills the designer's component catalogue with the owner form's components
// that a policy can govern (those publishing "Enabled", "Visible" or
// "ReadOnly", less the ignore list and whatever OnFilterComponent vetoes),
// loads the policies stored for the form policy's form into the designer and
// shows it. The designer then works on its own (OK saves, Cancel discards).
//
// The constructor makes the designer's eight images reachable below
// "/files/" in the process's internal-file registry (registering again is
// harmless).
//
// Thread safety: none; the component belongs, with its form, to the thread
// serving that form's session (the image registry it writes to is safe for
// concurrent use). Lifetime: a component freed by its owner; it owns its
// ignore list. The form policy and the components named in the ignore list
// are references, cleared when the referenced component is destroyed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <quelm/platform/rtl/Classes.h>

namespace quelm {

class TIWAppForm;
class TIWFormPolicyDesigner;
class TzelFormPolicy;
class TzelPolicy;

// Asked once for each candidate component of the owner form; setting Allow
// (which arrives true) to false keeps the component out of the catalogue.
using TzelFilterComponentEvent = std::function<void(TObject* Sender, TComponent* AComponent, bool& Allow)>;
template <>
struct THandlerSignature<void(TObject*, TComponent*, bool&)> {
  static constexpr std::string_view Text = "void(TObject* Sender, TComponent* AComponent, bool& Allow)";
};

// One entry of an ignore list: a component of the owner form.
// Thread safety and lifetime: as its collection's.
class TControlItem : public TCollectionItem {
 public:
  explicit TControlItem(TCollection* Collection);
  ~TControlItem() override;
  static const TClassInfo& StaticClassInfo();
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }

  // Not owned. When the collection's owner is a TzelIWFormPolicyDlg, the
  // reference is cleared when the component is destroyed.
  TComponent* Component() const { return FComponent; }
  void SetComponent(TComponent* value);

  // Copies the component reference of another TControlItem and nothing else;
  // any other source raises EInvalidCast.
  void Assign(const TPersistent& Source) override;
  // The component's name ("" for a nameless one), or "Item <index>" when no
  // component is set.
  std::string GetDisplayName() const override;

 private:
  friend class TControlCollection;
  TComponent* FComponent = nullptr;
};

// The ignore list: components never offered in the designer's catalogue.
// Thread safety: none. Lifetime: owned by its dialog; owns its items.
class TControlCollection : public TCollection {
 public:
  explicit TControlCollection(TComponent* AOwner);
  static const TClassInfo& StaticClassInfo();
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }

  TControlItem* Add();
  // REQUIRES: 0 <= Index <= Count(); otherwise raises EListError.
  TControlItem* Insert(int Index);
  // REQUIRES: 0 <= Index < Count(); otherwise raises EListError.
  TControlItem* GetItem(int Index) const;
  // Copies Value into the item at Index (TControlItem::Assign).
  void SetItem(int Index, const TControlItem& Value);
  // Whether an item refers to exactly this component (the same object).
  bool IsIgnored(const TComponent* Component) const;
  TPersistent* GetOwner() const override;

  // Clears every item's reference to `Component` (it is being destroyed).
  void ComponentDestroyed(const TComponent* Component);

 private:
  TComponent* FOwner;
};

// Registers the dialog's classes with the class registry (for streaming),
// and its page's, once; safe to call from any thread, any number of times.
void RegisterFormPolicyDialogClasses();

class TzelIWFormPolicyDlg : public TComponent {
 public:
  explicit TzelIWFormPolicyDlg(TComponent* AOwner);
  ~TzelIWFormPolicyDlg() override;
  static const TClassInfo& StaticClassInfo();
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }

  TzelFormPolicy* FormPolicy() const { return FZelFormPolicy; }
  void SetFormPolicy(TzelFormPolicy* value);
  // Kept and streamed; Execute does not read it.
  const std::string& FormName() const { return FFormName; }
  void SetFormName(const std::string& value) { FFormName = value; }
  // Empty by default. When set (the demo: "SecurityAdmin"), Execute and every
  // command of the designer that changes something refuse a signed-in user
  // of the form policy's security manager who does not hold it.
  const std::string& RequiredPermission() const { return FRequiredPermission; }
  void SetRequiredPermission(const std::string& value) { FRequiredPermission = value; }
  TControlCollection& IgnoreList() const { return *FIgnoreList; }
  const TzelFilterComponentEvent& OnFilterComponent() const { return FZelFilterComponent; }
  void SetOnFilterComponent(TzelFilterComponentEvent handler, std::string boundName = {});
  const std::string& OnFilterComponentName() const { return FZelFilterComponentName; }
  // Whether the designer says on its status line what each command did.
  bool ShowStatus() const { return FShowStatus; }
  void SetShowStatus(bool v) { FShowStatus = v; }

  // Opens the designer (see above); it becomes the session's active form.
  // Raises Exception "You must specify a FormPolicy." without a form policy,
  // "You must specify a FormPolicy that is placed on a form." when the form
  // policy has no owner, EInvalidCast when this component's owner is not a
  // TIWAppForm, the refusal of a signed-in user who lacks RequiredPermission,
  // and whatever the security core raises while loading the policies; in
  // each case no designer is shown or left behind.
  void Execute();

  void Notification(TComponent* AComponent, TOperation Operation) override;

 private:
  void AddComponents(TIWAppForm& AForm, TIWFormPolicyDesigner& ADesigner);
  void AddToList(TIWFormPolicyDesigner& ADesigner, const std::string& AComponentName, const std::string& AClassName);
  void AddPolicies(TIWFormPolicyDesigner& ADesigner, const TzelPolicy& APolicies);
  // The class image index (1..9); the web catalogue does not show it.
  std::uint8_t GetClassImage(std::string_view AClassName) const;
  bool FShowStatus = true;

  TzelFormPolicy* FZelFormPolicy = nullptr;
  std::string FFormName;
  std::string FRequiredPermission;
  std::unique_ptr<TControlCollection> FIgnoreList;
  TzelFilterComponentEvent FZelFilterComponent;
  std::string FZelFilterComponentName;
};

}  // namespace quelm
