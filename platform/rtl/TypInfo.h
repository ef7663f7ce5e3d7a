// Run-time type information: class names, parents and published properties.
//
// Each class that takes part declares
//     static const TClassInfo& StaticClassInfo();
//     const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }
// and builds its description once with TClassBuilder in its .cpp file.
// Streaming creates components by class name through the class registry
// (RegisterClass / FindClass).
//
// Thread safety: a TClassInfo is immutable once built. RegisterClass and
// FindClass are safe to call from any thread.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <quelm/platform/rtl/Variant.h>

namespace quelm {

class TObject;
class TPersistent;
class TComponent;
class TStringList;
struct TClassInfo;

// ---------------------------------------------------------------------------
// Event handlers, typed
//
// A handler's signature is one of a closed set: each is declared once, by
// the layer whose types it names, as a specialisation giving its readable
// form, e.g. (Classes.h)
//     template <> struct THandlerSignature<void(TObject*)> {
//       static constexpr std::string_view Text = "void(TObject* Sender)";
//     };
// A handler of a signature that has no such declaration does not compile.
template <class Sig>
struct THandlerSignature;

template <class Sig>
concept CHandlerSignature = requires {
  { THandlerSignature<Sig>::Text } -> std::convertible_to<std::string_view>;
};

// std::function<Sig> of a handler signature, and its Sig.
template <class F>
struct THandlerFunction {
  static constexpr bool Is = false;
};
template <class Sig>
struct THandlerFunction<std::function<Sig>> {
  static constexpr bool Is = CHandlerSignature<Sig>;
  using Signature = Sig;
};
template <class F>
concept CHandlerFunction = THandlerFunction<F>::Is;

class THandler;

// A handler signature at run time: what an event needs, and what a
// registered handler has. One object per signature, compared by address.
struct THandlerType {
  std::string_view Text;
  // A handler of this signature that does nothing (for a design host, which
  // binds a layout's events without running them).
  THandler (*Stub)();
};

template <CHandlerSignature Sig>
const THandlerType& HandlerTypeOf();

// A named handler's function with its signature.
class THandler {
 public:
  THandler() = default;
  template <CHandlerSignature Sig>
  explicit THandler(std::function<Sig> function)
      : FType(&HandlerTypeOf<Sig>()), FFunction(std::make_shared<const std::function<Sig>>(std::move(function))) {}
  // Null for a default-constructed handler.
  const THandlerType* Type() const { return FType; }
  // The function, when the handler has signature Sig; else null.
  template <CHandlerSignature Sig>
  const std::function<Sig>* As() const {
    return FType == &HandlerTypeOf<Sig>() ? static_cast<const std::function<Sig>*>(FFunction.get()) : nullptr;
  }

 private:
  const THandlerType* FType = nullptr;
  std::shared_ptr<const void> FFunction;
};

namespace typinfo_detail {
template <class Sig>
struct TDoNothing;
template <class... A>
struct TDoNothing<void(A...)> {
  void operator()(A...) const {}
};
}  // namespace typinfo_detail

template <CHandlerSignature Sig>
const THandlerType& HandlerTypeOf() {
  static const THandlerType type{THandlerSignature<Sig>::Text,
                                 [] { return THandler(std::function<Sig>(typinfo_detail::TDoNothing<Sig>{})); }};
  return type;
}

// The handler of that name on `root` (a handler registered on it, or one its
// class offers), as a std::function of signature Sig. Raises Exception
// "Unknown handler 'X' on TClass" when there is none and "Handler 'X' has
// the wrong signature: ..." when it has another. Defined in Classes.h.
template <CHandlerSignature Sig>
std::function<Sig> ResolveMethod(const TComponent& root, const std::string& name);

// A handler a class offers to the layouts read into its objects (a form's
// button handlers), known without an object of the class: its name, its
// signature, and how it is bound to an object.
struct THandlerInfo {
  std::string Name;
  const THandlerType* Type = nullptr;
  std::function<THandler(TComponent& self)> Bind;
};

enum class TPropKind {
  String,      // Get/Set with a text variant
  Integer,     // Get/Set with an integer variant
  Boolean,     // Get/Set with a boolean variant
  Float,       // Get/Set with a float variant
  Enum,        // Get/Set with an integer variant; EnumNames gives the streamed names
  Set,         // Get/Set with an integer variant, bit i standing for EnumNames[i]; streamed as [a, b]
  StringList,  // GetObject gives the TStringList, which is assigned in place
  Object,      // GetObject gives an owned sub-object (binding, collection) streamed inline
  Component,   // GetObject/SetObject: a reference to another component, streamed by name
  Event,       // BindEvent binds a handler by name; GetEventName gives the bound name
};

struct TPropInfo {
  std::string Name;
  TPropKind Kind = TPropKind::String;
  std::function<TVariant(const TPersistent&)> Get;
  std::function<void(TPersistent&, const TVariant&)> Set;
  std::function<TPersistent*(const TPersistent&)> GetObject;
  std::function<void(TPersistent&, TPersistent*)> SetObject;
  // REQUIRES: `root` (the component being loaded, e.g. a form) has a handler
  // of that name (ResolveMethod) of the event's signature; otherwise raises
  // Exception naming the handler.
  std::function<void(TPersistent&, const std::string& handler, TComponent& root)> BindEvent;
  std::function<std::string(const TPersistent&)> GetEventName;
  // For an Event: the signature its handlers have.
  const THandlerType* Handler = nullptr;
  std::vector<std::string> EnumNames;
  // For Object, StringList and Component properties: the class the property
  // is declared with (an instance may be of a descendant). Held as the class's
  // StaticClassInfo function, resolved on use, so that a class may publish a
  // property of its own class without recursing while it builds its info.
  const TClassInfo& (*ClassOf)() = nullptr;
  const TClassInfo* ObjectClass() const { return ClassOf != nullptr ? &ClassOf() : nullptr; }
  // For a value property whose class counts the writes to it: how many times
  // it was set, by any path (streaming, Set, the class's own setter), equal
  // values included. Lets a writer that shares the property with the program
  // (a form policy) tell whether the program wrote it since; empty where the
  // class does not count.
  std::function<std::uint64_t(const TPersistent&)> WriteCount;
  // A value equal to the default is not written by streaming.
  std::optional<TVariant> Default;
  bool Stored = true;
};

struct TClassInfo {
  std::string ClassName;
  const TClassInfo* Parent = nullptr;
  std::vector<TPropInfo> OwnProps;
  // Creates an instance for streaming; empty for classes that cannot be
  // created by name.
  std::function<TComponent*(TComponent* owner)> Create;

  bool InheritsFrom(const TClassInfo& other) const;
  bool InheritsFrom(std::string_view className) const;  // ignores ASCII case
  // The published property of that name (ignoring ASCII case), searching this
  // class first and then its parents; null when there is none.
  const TPropInfo* FindProp(std::string_view name) const;
  bool HasProperty(std::string_view name) const { return FindProp(name) != nullptr; }
  // Every published property, the root class's first, each class's in
  // declaration order.
  std::vector<const TPropInfo*> AllProps() const;
  // The handlers the class offers (TClassBuilder::Handler), its own; and
  // the one of that name (ignoring ASCII case), searching this class first
  // and then its parents, or null.
  std::vector<THandlerInfo> Handlers;
  const THandlerInfo* FindHandler(std::string_view name) const;
  // Whether this class or a parent offers handlers at all.
  bool OffersHandlers() const;
};

// The text form of a Set property's value: its names in order, "[a, b]".
std::string SetText(const TPropInfo& prop, std::int64_t bits);
// The value of a Set property's text form (the brackets optional, names
// separated by commas, letter case aside). Raises EConvertError naming an
// unknown name.
std::int64_t SetFromText(const TPropInfo& prop, std::string_view text);

// The class registry used by streaming to create components by class name.
void RegisterClass(const TClassInfo& info);
const TClassInfo* FindClass(std::string_view className);  // ignores ASCII case

// Builds a TClassInfo for class T with the given parent.
//   static const TClassInfo info = TClassBuilder<TIWButton>("TIWButton", &TIWControl::StaticClassInfo())
//       .String("Caption", &TIWButton::Caption, &TIWButton::SetCaption)
//       .Boolean("Enabled", &TIWButton::Enabled, &TIWButton::SetEnabled, true)
//       .Creatable()
//       .Build();
// Getters and setters may be member functions or callables taking T.
template <class T>
class TClassBuilder {
 public:
  TClassBuilder(std::string className, const TClassInfo* parent) {
    FInfo.ClassName = std::move(className);
    FInfo.Parent = parent;
  }

  template <class G, class S>
  TClassBuilder& String(std::string name, G get, S set, std::optional<std::string> def = std::nullopt) {
    return Value(std::move(name), TPropKind::String, get, set,
                 def ? std::optional<TVariant>(TVariant(*def)) : std::nullopt,
                 [](const auto& v) { return TVariant(std::string(v)); },
                 [](const TVariant& v) { return v.AsString(); });
  }
  template <class G, class S>
  TClassBuilder& Integer(std::string name, G get, S set, std::optional<std::int64_t> def = std::nullopt) {
    return Value(std::move(name), TPropKind::Integer, get, set,
                 def ? std::optional<TVariant>(TVariant(*def)) : std::nullopt,
                 [](const auto& v) { return TVariant(static_cast<std::int64_t>(v)); },
                 [](const TVariant& v) { return v.AsInteger(); });
  }
  template <class G, class S>
  TClassBuilder& Boolean(std::string name, G get, S set, std::optional<bool> def = std::nullopt) {
    return Value(std::move(name), TPropKind::Boolean, get, set,
                 def ? std::optional<TVariant>(TVariant(*def)) : std::nullopt,
                 [](const auto& v) { return TVariant(static_cast<bool>(v)); },
                 [](const TVariant& v) { return v.AsBoolean(); });
  }
  template <class G, class S>
  TClassBuilder& Float(std::string name, G get, S set, std::optional<double> def = std::nullopt) {
    return Value(std::move(name), TPropKind::Float, get, set,
                 def ? std::optional<TVariant>(TVariant(*def)) : std::nullopt,
                 [](const auto& v) { return TVariant(static_cast<double>(v)); },
                 [](const TVariant& v) { return v.AsFloat(); });
  }
  // An enumeration streamed by the names given, in value order from 0.
  template <class G, class S>
  TClassBuilder& Enum(std::string name, std::vector<std::string> names, G get, S set,
                      std::optional<std::int64_t> def = std::nullopt) {
    Value(std::move(name), TPropKind::Enum, get, set,
          def ? std::optional<TVariant>(TVariant(*def)) : std::nullopt,
          [](const auto& v) { return TVariant(static_cast<std::int64_t>(v)); },
          [](const TVariant& v) { return v.AsInteger(); });
    FInfo.OwnProps.back().EnumNames = std::move(names);
    return *this;
  }
  // A set of the names given, held as bits (the first name is bit 0),
  // streamed as "[name, name]" ("[]" for none).
  template <class G, class S>
  TClassBuilder& Set(std::string name, std::vector<std::string> names, G get, S set,
                     std::optional<std::int64_t> def = std::nullopt) {
    Enum(std::move(name), std::move(names), get, set, def);
    FInfo.OwnProps.back().Kind = TPropKind::Set;
    return *this;
  }
  // An owned sub-object (Kind Object) or string list (Kind StringList),
  // streamed inline. `get` returns a pointer or reference to it.
  template <class G>
  TClassBuilder& Object(std::string name, G get, TPropKind kind = TPropKind::Object) {
    TPropInfo p;
    p.Name = std::move(name);
    p.Kind = kind;
    p.GetObject = [get](const TPersistent& o) -> TPersistent* {
      return ToPointer(std::invoke(get, static_cast<const T&>(o)));
    };
    using Held = std::remove_cvref_t<std::remove_pointer_t<std::remove_cvref_t<
        decltype(std::invoke(get, std::declval<const T&>()))>>>;
    p.ClassOf = &Held::StaticClassInfo;
    FInfo.OwnProps.push_back(std::move(p));
    return *this;
  }
  // A reference to a component of class C, streamed by the referenced
  // component's name.
  template <class C, class G, class S>
  TClassBuilder& Reference(std::string name, G get, S set) {
    TPropInfo p;
    p.Name = std::move(name);
    p.Kind = TPropKind::Component;
    p.GetObject = [get](const TPersistent& o) -> TPersistent* {
      return const_cast<C*>(static_cast<const C*>(std::invoke(get, static_cast<const T&>(o))));
    };
    p.SetObject = [set](TPersistent& o, TPersistent* v) {
      C* c = nullptr;
      if (v != nullptr) {
        c = dynamic_cast<C*>(v);
        if (c == nullptr) throw EInvalidCast();
      }
      std::invoke(set, static_cast<T&>(o), c);
    };
    p.ClassOf = &C::StaticClassInfo;
    FInfo.OwnProps.push_back(std::move(p));
    return *this;
  }
  // An event whose handlers are F, a std::function of a handler signature.
  // Streaming binds it by the handler's name, found on the root being read
  // (ResolveMethod); `bind(T&, F handler, const std::string& name)` stores
  // the two, `boundName(const T&)` gives the name bound last ("" for none).
  template <CHandlerFunction F, class B, class N>
  TClassBuilder& Event(std::string name, B bind, N boundName) {
    using Sig = typename THandlerFunction<F>::Signature;
    TPropInfo p;
    p.Name = std::move(name);
    p.Kind = TPropKind::Event;
    p.Handler = &HandlerTypeOf<Sig>();
    p.BindEvent = [bind](TPersistent& o, const std::string& h, TComponent& root) {
      std::invoke(bind, static_cast<T&>(o), F(ResolveMethod<Sig>(root, h)), h);
    };
    p.GetEventName = [boundName](const TPersistent& o) {
      return std::string(std::invoke(boundName, static_cast<const T&>(o)));
    };
    FInfo.OwnProps.push_back(std::move(p));
    return *this;
  }
  // The same for an event held in a field, its bound name in another:
  //   .Event("OnClick", &TIWButton::FOnClick, &TIWButton::FOnClickName)
  template <CHandlerFunction F>
  TClassBuilder& Event(std::string name, F T::*field, std::string T::*boundName) {
    return Event<F>(
        std::move(name),
        [field, boundName](T& o, F handler, const std::string& h) {
          o.*field = std::move(handler);
          o.*boundName = h;
        },
        [boundName](const T& o) -> const std::string& { return o.*boundName; });
  }
  // A handler that T offers to the layouts read into its objects, by name:
  //   .Handler("btOKClick", &TMyForm::btOKClick)
  // Layouts bind to it as to one registered on the object, and a design host
  // knows it from the class alone.
  template <class... A>
    requires CHandlerSignature<void(A...)>
  TClassBuilder& Handler(std::string name, void (T::*method)(A...)) {
    FInfo.Handlers.push_back({std::move(name), &HandlerTypeOf<void(A...)>(), [method](TComponent& self) {
                                T* object = &static_cast<T&>(self);
                                return THandler(std::function<void(A...)>(
                                    [object, method](A... a) { (object->*method)(std::forward<A>(a)...); }));
                              }});
    return *this;
  }
  // Gives the last property its WriteCount: `count(const T&)` is how many
  // times its setter ran.
  template <class C>
  TClassBuilder& CountsWrites(C count) {
    FInfo.OwnProps.back().WriteCount = [count](const TPersistent& o) {
      return static_cast<std::uint64_t>(std::invoke(count, static_cast<const T&>(o)));
    };
    return *this;
  }
  // Marks the last property as not stored by streaming.
  TClassBuilder& NotStored() {
    FInfo.OwnProps.back().Stored = false;
    return *this;
  }
  // Makes T creatable by streaming: T must have a constructor T(TComponent* owner).
  TClassBuilder& Creatable() {
    FInfo.Create = [](TComponent* owner) -> TComponent* { return new T(owner); };
    return *this;
  }
  TClassInfo Build() { return std::move(FInfo); }

 private:
  template <class P>
  static TPersistent* ToPointer(P* p) { return const_cast<std::remove_const_t<P>*>(p); }
  template <class P>
  static TPersistent* ToPointer(P& p) { return const_cast<std::remove_const_t<P>*>(&p); }

  template <class G, class S, class ToV, class FromV>
  TClassBuilder& Value(std::string name, TPropKind kind, G get, S set, std::optional<TVariant> def,
                       ToV toVariant, FromV fromVariant) {
    TPropInfo p;
    p.Name = std::move(name);
    p.Kind = kind;
    p.Get = [get, toVariant](const TPersistent& o) {
      return toVariant(std::invoke(get, static_cast<const T&>(o)));
    };
    p.Set = [set, fromVariant](TPersistent& o, const TVariant& v) {
      using Arg = decltype(fromVariant(v));
      if constexpr (std::is_enum_v<std::remove_cvref_t<decltype(std::invoke(std::declval<G>(), std::declval<const T&>()))>>) {
        using E = std::remove_cvref_t<decltype(std::invoke(std::declval<G>(), std::declval<const T&>()))>;
        std::invoke(set, static_cast<T&>(o), static_cast<E>(fromVariant(v)));
      } else {
        std::invoke(set, static_cast<T&>(o), static_cast<Arg>(fromVariant(v)));
      }
    };
    p.Default = std::move(def);
    FInfo.OwnProps.push_back(std::move(p));
    return *this;
  }

  TClassInfo FInfo;
};

}  // namespace quelm
