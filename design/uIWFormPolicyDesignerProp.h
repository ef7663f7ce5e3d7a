// The editor of a form policy's Policies property: fills the core's form
// policy window with the designed form's components and the stored
// policies, shows it, and on OK writes the policies back into the collection
// and, through the permission binding, into the permission dataset.
//
// The stored form of a policy is the shared one: StorePolicy(name,
// components joined by ",", form name, kind byte), the form name being the
// designed form's (the designer's root). Component names of a stored policy
// that the form no longer has are not shown, and so are dropped on OK.
//
// Thread safety: none; the design host's thread. Lifetime: created by the
// host for one use; the window lives only while Edit runs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <quelm/platform/ide/DesignEditors.h>

namespace quelm {

class TfrmFormPolicy;
class TzelPolicy;

class TzelIWFormPolicyProperty : public TPropertyEditor {
 public:
  using TPropertyEditor::TPropertyEditor;
  bool AllEqual() override { return true; }
  // Raises the form policy's wiring messages before any window is made; an
  // error while filling, showing or saving propagates after the window is
  // freed, with no Modified notification.
  void Edit() override;
  TPropertyAttributes GetAttributes() override;
  std::string GetValue() override { return "(TzelPolicy)"; }
  void SetValue(const std::string& /*Value*/) override {}

  // The class image index (1..9) of a component class name.
  static std::uint8_t GetClassImage(std::string_view ClassName);
  // Puts the component under its class node in the components tree, making
  // the class node (with its class image) when the class has none yet.
  // Nothing happens when either name is empty.
  void AddToList(TfrmFormPolicy& Window, const std::string& ComponentName, const std::string& ClassName);
  // Lists the designed form's components that publish Enabled, Visible or
  // TabVisible; expands the tree, selects its first node and sorts it.
  void AddComponents(TfrmFormPolicy& Window);
  // Shows the collection's policies, leaving out names the form lacks.
  void AddPolicies(TfrmFormPolicy& Window, TzelPolicy& Collection);
  // Replaces the collection by the policies tree and stores each policy.
  // The permission dataset is opened for it if closed, and closed again.
  void SavePolicies(TfrmFormPolicy& Window, TzelPolicy& Collection);
};

}  // namespace quelm
