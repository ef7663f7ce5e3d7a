// TIWFormPolicyDesigner: the page on which an administrator edits the
// policies of one form.
//
// tvPolicies holds the policies (top-level items; the item's Data is the
// policy kind, -1 while none is chosen) with the components each governs
// (child items); tvComponents is the catalogue of the form's components,
// grouped under their class names. Every item's KeyList entry 0 is its key,
// the plain name it stands for; captions get decorated by the highlight, keys
// never do. The current item of each tree is remembered by its flat index
// (-1 = none), and the render rule enables the commands that fit it.
//
// Stored policies are stored, loaded and deleted under one form name,
// FormName (the form policy's form). OK (SavePolicies) stores, in one
// transaction, the policies of tvPolicies that were added or changed since
// they were loaded, leaves the others as they now stand in the store (so a
// policy another administrator deleted meanwhile stays deleted), reloads the
// policy collection from the store in the order of tvPolicies (policies only
// the store has after them) and releases the form; Cancel releases
// it without saving. Delete Policy deletes the stored policy in the security
// core at once. With a RequiredPermission, every command that changes
// something refuses a signed-in user who does not hold it
// (core/Administration.h).
//
// What the current policy does is said beside it: under the policies tree,
// whom it reaches (lbReach: the users who lack its permission, counted by
// the core); in the red label, a component of the policy that its kind
// cannot act on (a button has no read-only state, say). Each command first
// takes away what the red label said about the one before, so that it never
// speaks beside the status line of another action; a warning takes the
// status line's place.
//
// Created and filled by TzelIWFormPolicyDlg::Execute.
//
// Thread safety: none; the form belongs to one session and is used by the
// thread serving that session's request. Lifetime: owned by its web
// application, freed after the request in which it was released. The form
// policy and the policy collection (which belongs to the form policy) are
// references, cleared when the form policy is destroyed.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include <quelm/platform/iw/IWForm.h>

namespace quelm {

class TIWButton;
class TIWEdit;
class TIWImageFile;
class TIWLabel;
class TIWRadioGroup;
class TIWRegion;
class TIWTreeView;
class TIWTreeViewItem;
class TzelFormPolicy;
class TzelPolicy;
class TzelSecurityManager;

class TIWFormPolicyDesigner : public TIWAppForm {
 public:
  static constexpr const char* kHighlightOpen = "<span style=\"background-color:blue\">";
  static constexpr const char* kHighlightClose = "</span>";
  static constexpr const char* kDuplicateMessage = "Policyname already exists.";
  // "Reaches <n> users without <policy>." (n written as 9,823).
  static std::string ReachText(std::int64_t users, const std::string& policy);

  explicit TIWFormPolicyDesigner(TIWApplication& app);
  ~TIWFormPolicyDesigner() override;
  static const TClassInfo& StaticClassInfo();
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }

  // The form policy whose stored policies Delete Policy removes.
  TzelFormPolicy* FormPolicy() const { return FZELFormPolicy; }
  void SetFormPolicy(TzelFormPolicy* value);
  // The name of the form policy's owner: the form the policies are stored,
  // loaded and deleted under.
  const std::string& FormName() const { return FFormName; }
  void SetFormName(const std::string& value) { FFormName = value; }
  // The policy collection being edited, which SavePolicies rebuilds. It
  // belongs to its form policy and is forgotten when that is destroyed.
  TzelPolicy* ZelPolicy() const { return FZelPolicy; }
  void SetZelPolicy(TzelPolicy* value);
  // The name of the dialog's owner form; kept for the application, not used
  // for storing (FormName is).
  const std::string& ParentFormName() const { return FParentFormName; }
  void SetParentFormName(const std::string& value) { FParentFormName = value; }

  // The flat indices of the current items (-1 = none), for diagnostics.
  int PoliciesIndex() const { return FPoliciesIndex; }
  int ComponentsIndex() const { return FComponentsIndex; }

  void Notification(TComponent* AComponent, TOperation Operation) override;

  // Moves the highlight: the item at APrevIndex (when >= 0) gets back its key
  // as caption in blue; AItem is shown white on a blue band, the band
  // wrapping its current caption. Changes no index.
  // REQUIRES: AItem belongs to ATree; APrevIndex < ATree's item count.
  void SelectTVItem(TIWTreeViewItem* AItem, TIWTreeView& ATree, int APrevIndex);
  // Stores the added and changed policies of tvPolicies through the
  // permission binding, whole, and reloads ZelPolicy from the store, in the
  // order of tvPolicies, then what only the store has in its order. The
  // permission dataset is opened for the duration if it was closed, and
  // closed again whatever happens. Raises EUserError "You must specify a
  // FormPolicy." when there is no policy collection and "You must specify a
  // SecurityManager." when its form policy has no manager; a failure stores
  // nothing and leaves ZelPolicy as it was.
  void SavePolicies();

  // Whether each command says on the status line what it did.
  bool ShowStatus = true;
  // The permission the administrator must hold ("" = none).
  const std::string& RequiredPermission() const { return FRequiredPermission; }
  void SetRequiredPermission(const std::string& value) { FRequiredPermission = value; }

  // The controls of the layout (owned by the form).
  TIWRegion* IWRegion2 = nullptr;
  TIWImageFile* IWImageFile1 = nullptr;
  TIWLabel* lbFormPolicy = nullptr;
  TIWRegion* IWRegion1 = nullptr;
  TIWEdit* edAddPolicy = nullptr;
  TIWButton* btAddPolicy = nullptr;
  TIWButton* btDelPolicy = nullptr;
  TIWLabel* lbWarning = nullptr;
  TIWLabel* lbPolicies = nullptr;
  TIWTreeView* tvPolicies = nullptr;
  TIWLabel* lbReach = nullptr;
  TIWRadioGroup* rgPolicyType = nullptr;
  TIWButton* btAddComp = nullptr;
  TIWButton* btDelComp = nullptr;
  TIWLabel* lbComponents = nullptr;
  TIWTreeView* tvComponents = nullptr;
  TIWButton* btOK = nullptr;
  TIWButton* btCancel = nullptr;

  void IWAppFormCreate(TObject* Sender);
  void IWAppFormRender(TObject* Sender);
  void tvPoliciesTreeItemClick(TObject* Sender, TIWTreeViewItem* ATreeViewItem);
  void tvComponentsTreeItemClick(TObject* Sender, TIWTreeViewItem* ATreeViewItem);
  void edAddPolicyAsyncKeyUp(TObject* Sender);
  void btAddPolicyClick(TObject* Sender);
  void btDelPolicyClick(TObject* Sender);
  void rgPolicyTypeClick(TObject* Sender);
  void btAddCompClick(TObject* Sender);
  void btDelCompClick(TObject* Sender);
  void btOKClick(TObject* Sender);
  void btCancelClick(TObject* Sender);

 private:
  void Say(std::string text);
  // The policy item of the current item of tvPolicies (the item itself, or
  // the policy of a component item); null when none is current.
  TIWTreeViewItem* CurrentPolicy() const;
  // The components of `policy` that its kind cannot act on, said as the
  // red label's warning; "" when there are none.
  std::string KindWarning(const TIWTreeViewItem& policy) const;
  // Says `warning` in the red label in place of the status line, or, when it
  // is "", `status` on the status line.
  void SayOrWarn(const std::string& warning, std::string status);
  // Shows in lbReach whom `policy` reaches; empties it for null, and when
  // the count cannot be had.
  void ShowReach(const TIWTreeViewItem* policy);
  TzelSecurityManager& Manager() const;
  void RequireAdministrator() const;

  TzelFormPolicy* FZELFormPolicy = nullptr;
  std::string FRequiredPermission;
  // Policy name -> its stored form ("<kind>:<list>") as loaded or last saved.
  std::map<std::string, std::string> FLoaded;
  std::string FFormName;
  int FPoliciesIndex = -1;
  int FComponentsIndex = -1;
  TzelPolicy* FZelPolicy = nullptr;
  std::string FParentFormName;
  // The form policy that owns FZelPolicy, watched so that the collection is
  // forgotten with it.
  TzelFormPolicy* FZelPolicyOwner = nullptr;
};

}  // namespace quelm
