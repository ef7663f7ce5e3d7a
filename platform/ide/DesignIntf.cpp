#include <quelm/platform/ide/DesignIntf.h>

#include <algorithm>
#include <iterator>
#include <tuple>

#include <quelm/platform/ide/DesignEditors.h>

namespace quelm {

namespace {

// Distance from `cls` up to `ancestor` (0: the same class); -1 when `cls`
// does not descend from it.
int Depth(const TClassInfo& cls, const TClassInfo& ancestor) {
  int d = 0;
  for (const TClassInfo* c = &cls; c != nullptr; c = c->Parent, ++d)
    if (c == &ancestor) return d;
  return -1;
}

int ClassLevel(const TClassInfo* cls) {
  int level = 0;
  for (; cls != nullptr; cls = cls->Parent) ++level;
  return level;
}

bool IsClassKind(TPropKind k) { return k == TPropKind::Object || k == TPropKind::StringList || k == TPropKind::Component; }

}  // namespace

std::string TPropertyAttributes::ToString() const {
  static const char* const kNames[] = {"paValueList", "paSubProperties", "paDialog",   "paMultiSelect",
                                       "paAutoUpdate", "paSortList",     "paReadOnly", "paRevertable"};
  std::string out;
  for (unsigned i = 0; i < std::size(kNames); ++i)
    if ((FBits & (1u << i)) != 0) out += (out.empty() ? "" : ", ") + std::string(kNames[i]);
  return out;
}

TPropertyType TPropertyType::Of(const TPropInfo& prop) { return {prop.Kind, prop.ObjectClass()}; }

bool TPropertyType::Matches(const TPropertyType& actual) const {
  if (Class == nullptr) return Kind == actual.Kind && !IsClassKind(Kind);
  return IsClassKind(actual.Kind) && actual.Class != nullptr && Depth(*actual.Class, *Class) >= 0;
}

// ---------------------------------------------------------------------------
// TDesignRegistry

void TDesignRegistry::RegisterComponentEditor(const TClassInfo& componentClass, TComponentEditorClass editor) {
  FComponentEditors.push_back({&componentClass, std::move(editor)});
}

void TDesignRegistry::RegisterPropertyEditor(TPropertyType type, const TClassInfo* componentClass,
                                             std::string propertyName, TPropertyEditorClass editor) {
  FPropertyEditors.push_back({type, componentClass, std::move(propertyName), std::move(editor)});
}

void TDesignRegistry::RegisterComponents(const std::string& page, const std::vector<const TClassInfo*>& classes) {
  auto it = std::find_if(FPalette.begin(), FPalette.end(), [&](const TPalettePage& p) { return p.Name == page; });
  if (it == FPalette.end()) it = FPalette.insert(FPalette.end(), TPalettePage{page, {}});
  for (const TClassInfo* c : classes)
    if (c != nullptr && std::find(it->Classes.begin(), it->Classes.end(), c) == it->Classes.end())
      it->Classes.push_back(c);
}

const TComponentEditorClass* TDesignRegistry::FindComponentEditor(const TClassInfo& cls) const {
  const TComponentEditorClass* best = nullptr;
  int bestDepth = -1;
  for (const TComponentEditorRow& row : FComponentEditors) {
    const int d = Depth(cls, *row.ComponentClass);
    if (d >= 0 && (best == nullptr || d <= bestDepth)) {
      best = &row.Editor;
      bestDepth = d;
    }
  }
  return best;
}

const TPropertyEditorClass* TDesignRegistry::FindPropertyEditor(const TClassInfo& ownerClass,
                                                                const TPropInfo& prop) const {
  const TPropertyType actual = TPropertyType::Of(prop);
  const TPropertyEditorRow* best = nullptr;
  // Higher ranks first: owner class level, named, property class level.
  auto rank = [](const TPropertyEditorRow& r) {
    return std::tuple(ClassLevel(r.ComponentClass), r.PropertyName.empty() ? 0 : 1, ClassLevel(r.Type.Class));
  };
  for (const TPropertyEditorRow& row : FPropertyEditors) {
    if (!row.Type.Matches(actual)) continue;
    if (row.ComponentClass != nullptr && Depth(ownerClass, *row.ComponentClass) < 0) continue;
    if (!row.PropertyName.empty() && !SameText(row.PropertyName, prop.Name)) continue;
    if (best == nullptr || rank(row) >= rank(*best)) best = &row;
  }
  return best == nullptr ? nullptr : &best->Editor;
}

std::unique_ptr<TComponentEditor> TDesignRegistry::GetComponentEditor(TComponent& component,
                                                                      TDesigner& designer) const {
  if (const TComponentEditorClass* e = FindComponentEditor(component.ClassInfo())) return e->Create(component, designer);
  return std::make_unique<TDefaultEditor>(component, designer);
}

std::unique_ptr<TPropertyEditor> TDesignRegistry::GetPropertyEditor(TDesigner& designer, TSelection selection,
                                                                    const TPropInfo& prop) const {
  if (selection.empty() || selection.front() == nullptr) throw Exception("A property editor needs a selection");
  if (const TPropertyEditorClass* e = FindPropertyEditor(selection.front()->ClassInfo(), prop))
    return e->Create(designer, std::move(selection), prop);
  return DefaultPropertyEditor(designer, std::move(selection), prop);
}

std::vector<std::unique_ptr<TPropertyEditor>> TDesignRegistry::GetPropertyEditors(TDesigner& designer,
                                                                                   const TSelection& selection) const {
  std::vector<std::unique_ptr<TPropertyEditor>> out;
  if (selection.empty() || selection.front() == nullptr) return out;
  auto editorName = [&](const TPersistent& o, const TPropInfo& p) {
    const TPropertyEditorClass* e = FindPropertyEditor(o.ClassInfo(), p);
    return e != nullptr ? e->Name : DefaultPropertyEditorName(p);
  };
  for (const TPropInfo* prop : selection.front()->ClassInfo().AllProps()) {
    bool common = true;
    const std::string name = editorName(*selection.front(), *prop);
    for (std::size_t i = 1; i < selection.size() && common; ++i) {
      const TPropInfo* other = selection[i]->ClassInfo().FindProp(prop->Name);
      common = other != nullptr && other->Kind == prop->Kind && other->ObjectClass() == prop->ObjectClass() &&
               editorName(*selection[i], *other) == name;
    }
    if (!common) continue;
    std::unique_ptr<TPropertyEditor> editor = GetPropertyEditor(designer, selection, *prop);
    if (selection.size() > 1 && !editor->GetAttributes().Has(TPropertyAttribute::paMultiSelect)) continue;
    out.push_back(std::move(editor));
  }
  return out;
}

TDesignRegistry& DesignRegistry() {
  static TDesignRegistry registry;
  return registry;
}

void RegisterComponentEditor(const TClassInfo& componentClass, TComponentEditorClass editor) {
  DesignRegistry().RegisterComponentEditor(componentClass, std::move(editor));
}

void RegisterPropertyEditor(TPropertyType type, const TClassInfo* componentClass, std::string propertyName,
                            TPropertyEditorClass editor) {
  DesignRegistry().RegisterPropertyEditor(type, componentClass, std::move(propertyName), std::move(editor));
}

void RegisterComponents(const std::string& page, const std::vector<const TClassInfo*>& classes) {
  DesignRegistry().RegisterComponents(page, classes);
}

// ---------------------------------------------------------------------------
// TDesigner

void TDesigner::Modified() {
  ++FModifiedCount;
  if (FOnModified) FOnModified();
}

}  // namespace quelm
