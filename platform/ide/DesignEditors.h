// Component editors (a component's verbs and double-click) and property
// editors (a property's row in the object inspector), with the host's default
// editors.
//
// Thread safety: none; editors run on the design host's thread. Lifetime: the
// host creates an editor when it needs one and frees it afterwards; an editor
// refers to its designer and its components, which outlive it, and keeps
// nothing between calls.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <quelm/platform/ide/DesignIntf.h>

namespace quelm {

// A context-menu entry as the host is about to show it.
struct TVerbItem {
  std::string Caption;
  bool Enabled = true;
  bool Visible = true;
};

class TComponentEditor {
 public:
  TComponentEditor(TComponent& AComponent, TDesigner& ADesigner) : FComponent(AComponent), FDesigner(ADesigner) {}
  virtual ~TComponentEditor() = default;
  TComponentEditor(const TComponentEditor&) = delete;
  TComponentEditor& operator=(const TComponentEditor&) = delete;

  TComponent& Component() const { return FComponent; }
  TDesigner& Designer() const { return FDesigner; }

  // A double-click on the component. The base runs verb 0 when there is one.
  virtual void Edit();
  virtual void ExecuteVerb(int /*Index*/) {}
  virtual std::string GetVerb(int /*Index*/) { return {}; }
  virtual int GetVerbCount() { return 0; }
  // Copies the component for pasting; the base does nothing.
  virtual void Copy() {}
  // Adjusts the menu entry of verb `Index` before it is shown; the base
  // leaves it as GetVerb made it.
  virtual void PrepareItem(int /*Index*/, TVerbItem& /*Item*/) {}

 private:
  TComponent& FComponent;
  TDesigner& FDesigner;
};

// The editor of components without one of their own. Its Edit walks the
// component's published properties: each, in property order, is offered to
// EditProperty through the editor the registry gives it, until a call sets
// Continue to false.
class TDefaultEditor : public TComponentEditor {
 public:
  using TComponentEditor::TComponentEditor;
  void Edit() override;

 protected:
  // The base leaves every property alone.
  virtual void EditProperty(TPropertyEditor& /*Prop*/, bool& /*Continue*/) {}
};

using TGetStrProc = std::function<void(const std::string&)>;
using TGetPropProc = std::function<void(std::unique_ptr<TPropertyEditor>)>;

class TPropertyEditor {
 public:
  // REQUIRES: `selection` is not empty and each object publishes `prop`.
  TPropertyEditor(TDesigner& ADesigner, TSelection selection, const TPropInfo& prop);
  virtual ~TPropertyEditor() = default;
  TPropertyEditor(const TPropertyEditor&) = delete;
  TPropertyEditor& operator=(const TPropertyEditor&) = delete;

  // Whether every selected object has the same value; the base: true with
  // one selected.
  virtual bool AllEqual();
  // The dialog button; the base does nothing.
  virtual void Edit() {}
  // The base: paMultiSelect and paRevertable.
  virtual TPropertyAttributes GetAttributes();
  // The value shown in the row; the base: "(unknown)".
  virtual std::string GetValue();
  // The value typed into the row; the base ignores it.
  virtual void SetValue(const std::string& /*Value*/) {}
  // The entries of the drop-down; the base has none.
  virtual void GetValues(const TGetStrProc& /*Proc*/) {}
  // The sub-property rows; the base has none.
  virtual void GetProperties(const TGetPropProc& /*Proc*/) {}

  const std::string& GetName() const { return FProp.Name; }
  const TPropInfo& PropInfo() const { return FProp; }
  TDesigner& Designer() const { return FDesigner; }
  int PropCount() const { return static_cast<int>(FSelection.size()); }
  // REQUIRES: 0 <= Index < PropCount().
  TPersistent* GetComponent(int Index) const;

 protected:
  // The property's value on the first (or the Index-th) selected object.
  std::string GetStrValue() const { return GetStrValueAt(0); }
  std::string GetStrValueAt(int Index) const;
  TVariant GetVarValueAt(int Index) const;
  TPersistent* GetObjectValue() const;
  // Writes the value to the property of every selected object, then tells
  // the designer once.
  void SetStrValue(const std::string& Value);
  void SetVarValue(const TVariant& Value);
  void Modified() { FDesigner.Modified(); }

 private:
  TDesigner& FDesigner;
  TSelection FSelection;
  const TPropInfo& FProp;
};

// A string property: the value as it is; typed text is stored.
class TStringProperty : public TPropertyEditor {
 public:
  using TPropertyEditor::TPropertyEditor;
  // True when every selected object holds the first one's value.
  bool AllEqual() override;
  std::string GetValue() override { return GetStrValue(); }
  void SetValue(const std::string& Value) override { SetStrValue(Value); }
};

// An integer, floating-point, boolean or enumeration property: shown as text
// (an enumeration by its name, a boolean as True/False) and parsed back;
// booleans and enumerations offer their values. A text that does not parse
// raises EConvertError and changes nothing.
class TValueProperty : public TPropertyEditor {
 public:
  using TPropertyEditor::TPropertyEditor;
  bool AllEqual() override;
  TPropertyAttributes GetAttributes() override;
  std::string GetValue() override;
  void SetValue(const std::string& Value) override;
  void GetValues(const TGetStrProc& Proc) override;
};

// An owned sub-object (binding, collection, font, string list): "(TClassName)",
// expanding into the sub-object's own properties.
class TClassProperty : public TPropertyEditor {
 public:
  using TPropertyEditor::TPropertyEditor;
  TPropertyAttributes GetAttributes() override;
  std::string GetValue() override;
  void GetProperties(const TGetPropProc& Proc) override;
};

// A reference to another component of the designed form: its name; the
// drop-down offers the form's components of the property's class; "" clears.
// A name the form does not have raises Exception and changes nothing.
class TComponentProperty : public TPropertyEditor {
 public:
  using TPropertyEditor::TPropertyEditor;
  bool AllEqual() override;
  TPropertyAttributes GetAttributes() override;
  std::string GetValue() override;
  void SetValue(const std::string& Value) override;
  void GetValues(const TGetStrProc& Proc) override;
};

// An event: the name of the bound handler; read-only here, since the host
// writes no code.
class TMethodProperty : public TPropertyEditor {
 public:
  using TPropertyEditor::TPropertyEditor;
  TPropertyAttributes GetAttributes() override;
  std::string GetValue() override;
};

// The host's editor for a property without a registered one.
std::unique_ptr<TPropertyEditor> DefaultPropertyEditor(TDesigner& designer, TSelection selection, const TPropInfo& prop);
// The name of that editor's class ("TStringProperty", ...).
std::string DefaultPropertyEditorName(const TPropInfo& prop);

}  // namespace quelm
