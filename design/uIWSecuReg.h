// The design-time package's entry point and the editors of the security
// core's components.
//
// Register puts the three dialog components on the palette page
// "Quelm IW Security" and attaches the editors below, the Policies editor
// (uIWFormPolicyDesignerProp.h) and the version editor (uIWAboutZELSecurity.h)
// to the core's classes. It is pure data applied in order and keeps no state.
//
// Thread safety: none; everything here runs on the design host's thread.
// Lifetime: the editors are created by the host for one use and keep nothing
// between calls.
#pragma once

#include <quelm/platform/ide/DesignEditors.h>

namespace quelm {

class TDesignRegistry;
class TStringList;

// Performs the registrations into the process's design host.
void Register();
// The same registrations into `ide` (a host of one's own, or a test's).
void Register(TDesignRegistry& ide);

// The security manager's editor: the verb "Edit Permissions..." checks that
// all six bindings are wired to a dataset, opens the datasets, shows the
// core's permissions window on the manager, and closes again the datasets it
// opened. A double-click shows the same window without telling the designer
// of a change; the verb tells it once the window has closed normally.
class TzelSecManEditor : public TDefaultEditor {
 public:
  using TDefaultEditor::TDefaultEditor;
  void Edit() override;
  void ExecuteVerb(int Index) override;
  std::string GetVerb(int Index) override;
  int GetVerbCount() override { return 1; }

 protected:
  void EditProperty(TPropertyEditor& Prop, bool& Continue) override;
};

// The form policy's editor: the verb "Edit Form Policy..." checks the form
// policy's wiring, keeps the permission dataset open while it edits the
// Policies property through the default editor's property walk, and then
// tells the designer of a change. A double-click runs the walk alone.
class TzelFormPolicyEditor : public TDefaultEditor {
 public:
  using TDefaultEditor::TDefaultEditor;
  void ExecuteVerb(int Index) override;
  std::string GetVerb(int Index) override;
  int GetVerbCount() override { return 1; }

 protected:
  void EditProperty(TPropertyEditor& Prop, bool& Continue) override;
};

// The editor of the bindings' field-name properties: a drop-down of the
// field names of the edited binding's dataset, and a typed "Table.Field"
// stored as "Field" (everything after the first ".").
class TzelDataFieldProperty : public TStringProperty {
 public:
  using TStringProperty::TStringProperty;
  TPropertyAttributes GetAttributes() override;
  void GetValues(const TGetStrProc& Proc) override;
  void SetValue(const std::string& Value) override;
  // Replaces `List` with the field names of the first selected binding's
  // dataset as it reports them now (unopened, unsorted); leaves it unchanged
  // when the first selected object is no binding or has no dataset.
  void GetValueList(TStringList& List);
};

}  // namespace quelm
