// The design host: the designer of one designed form, and the registries
// through which design-time packages attach component editors, property
// editors and palette entries.
//
// Lookups follow the class hierarchy. A component gets the editor registered
// for its class or, failing that, for the nearest ancestor that has one (the
// default editor when none has). A property gets the editor of the
// registration that matches it most closely: the property's type must be the
// registered type (for an object or component property, its declared class
// must be the registered class or a descendant), the object that publishes
// the property must be of the registered class or a descendant (any class
// when none is given), and the property's name must equal the registered name
// without regard to case (any name when none is given). Among the matches the
// one registered for the most derived class wins, then one with a name, then
// one for the most derived property class, then the later registration.
// Without a match the property gets the host's default editor for its kind.
//
// Thread safety: none; the design host runs on one thread. Lifetime: a
// registry lives as long as the packages registered into it (DesignRegistry()
// for the whole process); a designer refers to its root, registry, modal host
// and launcher, which must outlive it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <quelm/platform/rtl/Classes.h>

namespace quelm {

class TComponentEditor;
class TPropertyEditor;
class TDesigner;
class TModalHost;
class TShellLauncher;

// What the object inspector may offer for a property.
enum class TPropertyAttribute : unsigned {
  paValueList,      // a drop-down of GetValues
  paSubProperties,  // the row expands into GetProperties
  paDialog,         // a button that calls Edit
  paMultiSelect,    // shown when several components are selected
  paAutoUpdate,     // SetValue on every keystroke
  paSortList,       // the drop-down is sorted by the inspector
  paReadOnly,       // the value cannot be typed
  paRevertable,     // can be reverted to the inherited value
};

// A set of attributes.
class TPropertyAttributes {
 public:
  constexpr TPropertyAttributes() = default;
  constexpr TPropertyAttributes(std::initializer_list<TPropertyAttribute> list) {
    for (TPropertyAttribute a : list) FBits |= Bit(a);
  }
  constexpr bool Has(TPropertyAttribute a) const { return (FBits & Bit(a)) != 0; }
  constexpr TPropertyAttributes operator+(TPropertyAttributes o) const { return From(FBits | o.FBits); }
  constexpr TPropertyAttributes operator-(TPropertyAttributes o) const { return From(FBits & ~o.FBits); }
  friend constexpr bool operator==(TPropertyAttributes, TPropertyAttributes) = default;
  // "paValueList, paMultiSelect" in declaration order; "" for the empty set.
  std::string ToString() const;

 private:
  static constexpr unsigned Bit(TPropertyAttribute a) { return 1u << static_cast<unsigned>(a); }
  static constexpr TPropertyAttributes From(unsigned bits) {
    TPropertyAttributes r;
    r.FBits = bits;
    return r;
  }
  unsigned FBits = 0;
};

// The type of a published property, as editors are registered for it: its
// kind and, for object, string-list and component properties, its class.
struct TPropertyType {
  TPropKind Kind = TPropKind::String;
  const TClassInfo* Class = nullptr;

  static TPropertyType String() { return {TPropKind::String, nullptr}; }
  template <class T>
  static TPropertyType ClassType() {
    return {TPropKind::Object, &T::StaticClassInfo()};
  }
  static TPropertyType Of(const TPropInfo& prop);
  // Whether a property of type `actual` is of this type (see the header).
  bool Matches(const TPropertyType& actual) const;
};

// An editor class: its name (as listed by the host) and how to make one.
struct TComponentEditorClass {
  std::string Name;
  std::function<std::unique_ptr<TComponentEditor>(TComponent&, TDesigner&)> Create;
};
template <class E>
TComponentEditorClass ComponentEditorClass(std::string name) {
  return {std::move(name), [](TComponent& c, TDesigner& d) -> std::unique_ptr<TComponentEditor> {
            return std::make_unique<E>(c, d);
          }};
}

// The objects a property editor works on: the selected components (or the
// sub-objects of them whose property is edited), the first one first.
using TSelection = std::vector<TPersistent*>;

struct TPropertyEditorClass {
  std::string Name;
  std::function<std::unique_ptr<TPropertyEditor>(TDesigner&, TSelection, const TPropInfo&)> Create;
};
template <class E>
TPropertyEditorClass PropertyEditorClass(std::string name) {
  return {std::move(name), [](TDesigner& d, TSelection s, const TPropInfo& p) -> std::unique_ptr<TPropertyEditor> {
            return std::make_unique<E>(d, std::move(s), p);
          }};
}

struct TPalettePage {
  std::string Name;
  std::vector<const TClassInfo*> Classes;  // in order of registration
};

class TDesignRegistry {
 public:
  struct TPropertyEditorRow {
    TPropertyType Type;
    const TClassInfo* ComponentClass;  // null: any class
    std::string PropertyName;          // "": any name
    TPropertyEditorClass Editor;
  };
  struct TComponentEditorRow {
    const TClassInfo* ComponentClass;
    TComponentEditorClass Editor;
  };

  void RegisterComponentEditor(const TClassInfo& componentClass, TComponentEditorClass editor);
  void RegisterPropertyEditor(TPropertyType type, const TClassInfo* componentClass, std::string propertyName,
                              TPropertyEditorClass editor);
  // Appends the classes to the page, creating the page after the existing
  // ones; a class already on the page is not added twice.
  void RegisterComponents(const std::string& page, const std::vector<const TClassInfo*>& classes);

  const std::vector<TPalettePage>& Palette() const { return FPalette; }
  const std::vector<TComponentEditorRow>& ComponentEditors() const { return FComponentEditors; }
  const std::vector<TPropertyEditorRow>& PropertyEditors() const { return FPropertyEditors; }

  // The registered editor class for a component of class `cls`; null when
  // the default editor applies.
  const TComponentEditorClass* FindComponentEditor(const TClassInfo& cls) const;
  // The registered editor class for `prop` published by an object of class
  // `ownerClass`; null when the default editor for the property's kind applies.
  const TPropertyEditorClass* FindPropertyEditor(const TClassInfo& ownerClass, const TPropInfo& prop) const;

  // A new editor for `component` (TDefaultEditor when none is registered).
  std::unique_ptr<TComponentEditor> GetComponentEditor(TComponent& component, TDesigner& designer) const;
  // A new editor for `prop` on the selection, looked up by the first
  // object's class. REQUIRES: the selection is not empty.
  std::unique_ptr<TPropertyEditor> GetPropertyEditor(TDesigner& designer, TSelection selection,
                                                     const TPropInfo& prop) const;
  // The editors of the selection's published properties, in the first
  // object's property order. With several objects selected, only properties
  // that every object publishes with the same type and the same editor, and
  // whose editor has paMultiSelect, are given.
  std::vector<std::unique_ptr<TPropertyEditor>> GetPropertyEditors(TDesigner& designer,
                                                                   const TSelection& selection) const;

 private:
  std::vector<TComponentEditorRow> FComponentEditors;
  std::vector<TPropertyEditorRow> FPropertyEditors;
  std::vector<TPalettePage> FPalette;
};

// The registry of this process's design host, into which packages register.
TDesignRegistry& DesignRegistry();

// The design-time interface as packages call it: each acts on DesignRegistry().
void RegisterComponentEditor(const TClassInfo& componentClass, TComponentEditorClass editor);
void RegisterPropertyEditor(TPropertyType type, const TClassInfo* componentClass, std::string propertyName,
                            TPropertyEditorClass editor);
void RegisterComponents(const std::string& page, const std::vector<const TClassInfo*>& classes);

// The designer of one designed form (the root component): editors tell it of
// changes, find the root and the host's services through it.
class TDesigner {
 public:
  TDesigner(TComponent& root, const TDesignRegistry& registry, TModalHost& modalHost, TShellLauncher& launcher)
      : FRoot(root), FRegistry(registry), FModalHost(modalHost), FLauncher(launcher) {}
  TDesigner(const TDesigner&) = delete;
  TDesigner& operator=(const TDesigner&) = delete;

  TComponent& GetRoot() const { return FRoot; }
  // Tells the host that the designed form changed (so it is saved).
  void Modified();
  int ModifiedCount() const { return FModifiedCount; }
  void SetOnModified(std::function<void()> handler) { FOnModified = std::move(handler); }

  const TDesignRegistry& Registry() const { return FRegistry; }
  TModalHost& ModalHost() const { return FModalHost; }
  TShellLauncher& Launcher() const { return FLauncher; }

 private:
  TComponent& FRoot;
  const TDesignRegistry& FRegistry;
  TModalHost& FModalHost;
  TShellLauncher& FLauncher;
  int FModifiedCount = 0;
  std::function<void()> FOnModified;
};

}  // namespace quelm
