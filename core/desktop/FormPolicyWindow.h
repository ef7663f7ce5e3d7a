// TfrmFormPolicy: the security core's desktop window for the policies of one
// form.
//
// Its two trees are filled and read by the caller:
// - tvPolicies: one top-level node per policy (text: the policy name; image
//   index and selected index: the policy's kind, 255 for none chosen), with
//   one child per governed component (image index 4);
// - tvComponents: one top-level node per component class, with the class's
//   components as children.
// The window edits tvPolicies: Add Policy (a new policy named by the edit,
// of no kind), Delete Policy, Add Component (the component selected in
// tvComponents, or every component of a selected class, appended under the
// selected policy), Remove Component, and the four kind buttons, which set
// the selected policy node's image indices to the kind. A policy name that is
// empty or equals an existing one without regard to the case of A-Z is
// refused in the status line. OK closes with mrOk, Cancel (or Escape) with
// mrCancel; the caller reads the trees after mrOk.
//
// When FormPolicy is set, Delete Policy also deletes the stored policy
// (FormName, policy name) at once, as the web designer does, so that a
// deleted policy does not come back at the next load.
//
// Thread safety: none; the design host's main thread. Lifetime: created with
// no owner and freed by whoever created it; FormPolicy is a reference that
// must outlive the showing.
#pragma once

#include <string>

#include <quelm/platform/vcl/Forms.h>

namespace quelm {

class TzelFormPolicy;
class TTreeView;
class TTreeNode;

class TfrmFormPolicy : public TForm {
 public:
  // The image index of a component node under a policy.
  static constexpr int kComponentImage = 4;

  explicit TfrmFormPolicy(TComponent* AOwner);
  static const TClassInfo& StaticClassInfo();
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }

  TzelFormPolicy* FormPolicy = nullptr;
  std::string FormName;

  TTreeView* tvPolicies = nullptr;
  TTreeView* tvComponents = nullptr;
  TEdit* edPolicyName = nullptr;
  TLabel* lbKind = nullptr;
  TLabel* lbStatus = nullptr;

 private:
  void tvPoliciesChange(TObject* Sender);
  void btAddPolicyClick(TObject* Sender);
  void btDeletePolicyClick(TObject* Sender);
  void btAddComponentClick(TObject* Sender);
  void btRemoveComponentClick(TObject* Sender);
  void btKindClick(TObject* Sender);
  // The policy node of the selection in tvPolicies (the node, or its parent).
  TTreeNode* SelectedPolicy() const;
  void ShowKind();
};

}  // namespace quelm
