#include <quelm/platform/ide/DesignEditors.h>

#include <quelm/platform/rtl/SysUtils.h>

namespace quelm {

// ---------------------------------------------------------------------------
// Component editors

void TComponentEditor::Edit() {
  if (GetVerbCount() > 0) ExecuteVerb(0);
}

void TDefaultEditor::Edit() {
  TSelection selection{&Component()};
  for (const TPropInfo* prop : Component().ClassInfo().AllProps()) {
    std::unique_ptr<TPropertyEditor> editor = Designer().Registry().GetPropertyEditor(Designer(), selection, *prop);
    bool Continue = true;
    EditProperty(*editor, Continue);
    if (!Continue) break;
  }
}

// ---------------------------------------------------------------------------
// TPropertyEditor

TPropertyEditor::TPropertyEditor(TDesigner& ADesigner, TSelection selection, const TPropInfo& prop)
    : FDesigner(ADesigner), FSelection(std::move(selection)), FProp(prop) {
  if (FSelection.empty()) throw Exception("A property editor needs a selection");
}

bool TPropertyEditor::AllEqual() { return PropCount() == 1; }

TPropertyAttributes TPropertyEditor::GetAttributes() {
  return {TPropertyAttribute::paMultiSelect, TPropertyAttribute::paRevertable};
}

std::string TPropertyEditor::GetValue() { return "(unknown)"; }

TPersistent* TPropertyEditor::GetComponent(int Index) const {
  if (Index < 0 || Index >= PropCount()) throw EListError("Property editor index out of bounds (" + std::to_string(Index) + ")");
  return FSelection[static_cast<std::size_t>(Index)];
}

namespace {
// The declaration of the property on `o` itself, so that a descendant's
// re-publication is used.
const TPropInfo& PropOf(const TPersistent& o, const TPropInfo& prop) {
  const TPropInfo* p = o.ClassInfo().FindProp(prop.Name);
  return p != nullptr ? *p : prop;
}
}  // namespace

TVariant TPropertyEditor::GetVarValueAt(int Index) const {
  const TPersistent& o = *GetComponent(Index);
  const TPropInfo& p = PropOf(o, FProp);
  if (!p.Get) throw Exception("Property " + p.Name + " has no value");
  return p.Get(o);
}

std::string TPropertyEditor::GetStrValueAt(int Index) const { return GetVarValueAt(Index).AsString(); }

TPersistent* TPropertyEditor::GetObjectValue() const {
  const TPersistent& o = *GetComponent(0);
  const TPropInfo& p = PropOf(o, FProp);
  return p.GetObject ? p.GetObject(o) : nullptr;
}

void TPropertyEditor::SetVarValue(const TVariant& Value) {
  for (TPersistent* o : FSelection) {
    const TPropInfo& p = PropOf(*o, FProp);
    if (!p.Set) throw Exception("Property " + p.Name + " is read-only");
    p.Set(*o, Value);
  }
  Modified();
}

void TPropertyEditor::SetStrValue(const std::string& Value) { SetVarValue(TVariant(Value)); }

// ---------------------------------------------------------------------------
// Default editors

bool TStringProperty::AllEqual() {
  const std::string first = GetStrValue();
  for (int i = 1; i < PropCount(); ++i)
    if (GetStrValueAt(i) != first) return false;
  return true;
}

bool TValueProperty::AllEqual() {
  const TVariant first = GetVarValueAt(0);
  for (int i = 1; i < PropCount(); ++i)
    if (!(GetVarValueAt(i) == first)) return false;
  return true;
}

TPropertyAttributes TValueProperty::GetAttributes() {
  TPropertyAttributes a = TPropertyEditor::GetAttributes();
  if (PropInfo().Kind == TPropKind::Enum || PropInfo().Kind == TPropKind::Boolean)
    a = a + TPropertyAttributes{TPropertyAttribute::paValueList, TPropertyAttribute::paSortList};
  return a;
}

std::string TValueProperty::GetValue() {
  const TVariant v = GetVarValueAt(0);
  switch (PropInfo().Kind) {
    case TPropKind::Boolean: return v.AsBoolean() ? "True" : "False";
    case TPropKind::Set: return SetText(PropInfo(), v.AsInteger());
    case TPropKind::Enum: {
      const std::int64_t i = v.AsInteger();
      const auto& names = PropInfo().EnumNames;
      return i >= 0 && static_cast<std::size_t>(i) < names.size() ? names[static_cast<std::size_t>(i)] : IntToStr(i);
    }
    default: return v.AsString();
  }
}

void TValueProperty::SetValue(const std::string& Value) {
  const std::string text = Trim(Value);
  switch (PropInfo().Kind) {
    case TPropKind::Boolean: return SetVarValue(TVariant(TVariant(text).AsBoolean()));
    case TPropKind::Integer: return SetVarValue(TVariant(StrToInt(text)));
    case TPropKind::Float: return SetVarValue(TVariant(TVariant(text).AsFloat()));
    case TPropKind::Set: return SetVarValue(TVariant(SetFromText(PropInfo(), text)));
    case TPropKind::Enum: {
      const auto& names = PropInfo().EnumNames;
      for (std::size_t i = 0; i < names.size(); ++i)
        if (SameText(names[i], text)) return SetVarValue(TVariant(static_cast<std::int64_t>(i)));
      throw EConvertError("'" + text + "' is not a value of " + PropInfo().Name);
    }
    default: return SetVarValue(TVariant(text));
  }
}

void TValueProperty::GetValues(const TGetStrProc& Proc) {
  if (PropInfo().Kind == TPropKind::Boolean) {
    Proc("False");
    Proc("True");
  } else if (PropInfo().Kind == TPropKind::Enum) {
    for (const std::string& n : PropInfo().EnumNames) Proc(n);
  }
}

TPropertyAttributes TClassProperty::GetAttributes() {
  return {TPropertyAttribute::paMultiSelect, TPropertyAttribute::paSubProperties, TPropertyAttribute::paReadOnly};
}

std::string TClassProperty::GetValue() {
  const TPersistent* o = GetObjectValue();
  return o == nullptr ? std::string() : "(" + o->ClassName() + ")";
}

void TClassProperty::GetProperties(const TGetPropProc& Proc) {
  TSelection subs;
  for (int i = 0; i < PropCount(); ++i) {
    const TPersistent& owner = *GetComponent(i);
    const TPropInfo& p = PropOf(owner, PropInfo());
    TPersistent* sub = p.GetObject ? p.GetObject(owner) : nullptr;
    if (sub == nullptr) return;
    subs.push_back(sub);
  }
  for (auto& editor : Designer().Registry().GetPropertyEditors(Designer(), subs)) Proc(std::move(editor));
}

bool TComponentProperty::AllEqual() {
  auto target = [&](int i) {
    const TPersistent& o = *GetComponent(i);
    const TPropInfo& p = PropOf(o, PropInfo());
    return p.GetObject ? p.GetObject(o) : nullptr;
  };
  for (int i = 1; i < PropCount(); ++i)
    if (target(i) != target(0)) return false;
  return true;
}

TPropertyAttributes TComponentProperty::GetAttributes() {
  return {TPropertyAttribute::paMultiSelect, TPropertyAttribute::paValueList, TPropertyAttribute::paSortList,
          TPropertyAttribute::paRevertable};
}

std::string TComponentProperty::GetValue() {
  const auto* c = dynamic_cast<const TComponent*>(GetObjectValue());
  return c == nullptr ? std::string() : c->Name();
}

void TComponentProperty::SetValue(const std::string& Value) {
  const std::string name = Trim(Value);
  TComponent* target = nullptr;
  if (!name.empty()) {
    target = Designer().GetRoot().FindComponent(name);
    const TClassInfo* cls = PropInfo().ObjectClass();
    if (target == nullptr || (cls != nullptr && !target->InheritsFrom(*cls)))
      throw Exception("Invalid property value: no suitable component named '" + name + "'");
  }
  for (int i = 0; i < PropCount(); ++i) {
    TPersistent& o = *GetComponent(i);
    const TPropInfo& p = PropOf(o, PropInfo());
    if (!p.SetObject) throw Exception("Property " + p.Name + " is read-only");
    p.SetObject(o, target);
  }
  Modified();
}

void TComponentProperty::GetValues(const TGetStrProc& Proc) {
  const TComponent& root = Designer().GetRoot();
  const TClassInfo* cls = PropInfo().ObjectClass();
  for (int i = 0; i < root.ComponentCount(); ++i) {
    const TComponent* c = root.Components(i);
    if (!c->Name().empty() && (cls == nullptr || c->InheritsFrom(*cls))) Proc(c->Name());
  }
}

TPropertyAttributes TMethodProperty::GetAttributes() {
  return {TPropertyAttribute::paMultiSelect, TPropertyAttribute::paReadOnly};
}

std::string TMethodProperty::GetValue() {
  const TPersistent& o = *GetComponent(0);
  const TPropInfo& p = PropOf(o, PropInfo());
  return p.GetEventName ? p.GetEventName(o) : std::string();
}

std::string DefaultPropertyEditorName(const TPropInfo& prop) {
  switch (prop.Kind) {
    case TPropKind::String: return "TStringProperty";
    case TPropKind::Integer:
    case TPropKind::Boolean:
    case TPropKind::Float:
    case TPropKind::Enum:
    case TPropKind::Set: return "TValueProperty";
    case TPropKind::StringList:
    case TPropKind::Object: return "TClassProperty";
    case TPropKind::Component: return "TComponentProperty";
    case TPropKind::Event: return "TMethodProperty";
  }
  return "TPropertyEditor";
}

std::unique_ptr<TPropertyEditor> DefaultPropertyEditor(TDesigner& designer, TSelection selection,
                                                       const TPropInfo& prop) {
  switch (prop.Kind) {
    case TPropKind::String: return std::make_unique<TStringProperty>(designer, std::move(selection), prop);
    case TPropKind::Integer:
    case TPropKind::Boolean:
    case TPropKind::Float:
    case TPropKind::Enum:
    case TPropKind::Set: return std::make_unique<TValueProperty>(designer, std::move(selection), prop);
    case TPropKind::StringList:
    case TPropKind::Object: return std::make_unique<TClassProperty>(designer, std::move(selection), prop);
    case TPropKind::Component: return std::make_unique<TComponentProperty>(designer, std::move(selection), prop);
    case TPropKind::Event: return std::make_unique<TMethodProperty>(designer, std::move(selection), prop);
  }
  return std::make_unique<TPropertyEditor>(designer, std::move(selection), prop);
}

}  // namespace quelm
