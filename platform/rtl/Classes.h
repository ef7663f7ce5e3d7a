// The component model: objects with type information, components with an
// owner and removal notification, collections and string lists.
//
// Ownership: a component constructed with an owner is freed by that owner
// (in reverse creation order); one constructed without an owner belongs to its
// creator, who holds it in a std::unique_ptr. Deleting a component removes it
// from its owner and tells every component that asked (FreeNotification), so
// that references to it can be cleared before they dangle.
//
// Thread safety: none. A component tree belongs to one thread at a time (for a
// web form: the thread serving the request of the session that owns it).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <quelm/platform/rtl/SysUtils.h>
#include <quelm/platform/rtl/TypInfo.h>

namespace quelm {

// Root of every class with type information.
class TObject {
 public:
  virtual ~TObject() = default;
  static const TClassInfo& StaticClassInfo();
  virtual const TClassInfo& ClassInfo() const { return StaticClassInfo(); }
  const std::string& ClassName() const { return ClassInfo().ClassName; }
  bool InheritsFrom(const TClassInfo& c) const { return ClassInfo().InheritsFrom(c); }
};

// A checked cast: the object as a T, or EInvalidCast ("Invalid class typecast").
template <class T, class U>
T& As(U& object) {
  if (auto* p = dynamic_cast<T*>(&object)) return *p;
  throw EInvalidCast();
}
template <class T, class U>
T* As(U* object) {
  if (object == nullptr) return nullptr;
  if (auto* p = dynamic_cast<T*>(object)) return p;
  throw EInvalidCast();
}

using TNotifyEvent = std::function<void(TObject* Sender)>;

// The handler signatures of the run-time library's types: a notification,
// and one that names a user or group (added, edited, removed).
template <>
struct THandlerSignature<void(TObject*)> {
  static constexpr std::string_view Text = "void(TObject* Sender)";
};
template <>
struct THandlerSignature<void(TObject*, const std::string&)> {
  static constexpr std::string_view Text = "void(TObject* Sender, const std::string& Name)";
};

// An object whose published state can be copied and streamed.
class TPersistent : public TObject {
 public:
  static const TClassInfo& StaticClassInfo();
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }
  // Copies Source's state into this object. The default raises EConvertError
  // ("Cannot assign a <source class> to a <this class>").
  virtual void Assign(const TPersistent& Source);
  // The object that owns this one for streaming and display purposes, or null.
  virtual TPersistent* GetOwner() const { return nullptr; }
};

enum class TOperation { opInsert, opRemove };

class TComponent : public TPersistent {
 public:
  explicit TComponent(TComponent* AOwner);
  ~TComponent() override;
  TComponent(const TComponent&) = delete;
  TComponent& operator=(const TComponent&) = delete;

  static const TClassInfo& StaticClassInfo();
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }

  const std::string& Name() const { return FName; }
  // REQUIRES: the name is empty or unique among the owner's components
  // (ignoring ASCII case); otherwise raises Exception.
  void SetName(const std::string& value);
  std::int64_t Tag() const { return FTag; }
  void SetTag(std::int64_t value) { FTag = value; }

  TComponent* Owner() const { return FOwner; }
  TPersistent* GetOwner() const override { return FOwner; }
  int ComponentCount() const { return static_cast<int>(FComponents.size()); }
  TComponent* Components(int index) const;  // REQUIRES: 0 <= index < ComponentCount()
  // The owned component of that name (ignoring ASCII case), or null. Takes
  // constant time on average, however many components are owned.
  TComponent* FindComponent(std::string_view name) const;

  // Asks that `AComponent` receive Notification(this, opRemove) when this
  // component is destroyed. Symmetric: whichever of the two dies first is
  // forgotten by the other, so neither list dangles.
  void FreeNotification(TComponent* AComponent);
  void RemoveFreeNotification(TComponent* AComponent);

  // Told that AComponent is being inserted into or removed from this
  // component's ownership, or is being destroyed (for components that asked
  // FreeNotification). Overrides clear their references to AComponent and
  // then call the base.
  virtual void Notification(TComponent* AComponent, TOperation Operation);
  // Called after the component and everything it owns has been read by
  // streaming.
  virtual void Loaded() {}
  bool Destroying() const { return FDestroying; }

  // The visual container of a component that has one (a control's parent
  // region or page), else null. Streaming nests a component's text inside its
  // parent's, and sets the parent of a component it reads nested.
  virtual TComponent* GetParentComponent() const { return nullptr; }
  virtual void SetParentComponent(TComponent* /*parent*/) {}

  // Named handlers of this component, to which streamed event properties
  // are bound by name (a form's handlers, say): those registered on it, and
  // those its class offers (TClassBuilder::Handler). A name registered again
  // replaces the handler.
  template <CHandlerSignature Sig>
  void RegisterMethod(const std::string& name, std::function<Sig> handler) {
    RegisterMethod(name, THandler(std::move(handler)));
  }
  void RegisterMethod(const std::string& name, THandler handler);
  // The handler of that name (ignoring ASCII case) for an event whose
  // handlers have signature `wanted`, or null; one of another signature is
  // answered as it is (ResolveMethod refuses it). A design host, which binds
  // a layout's events without running them, answers every name.
  virtual const THandler* FindMethod(std::string_view name, const THandlerType& wanted) const;

 protected:
  // Registers a member function of this component's class as a handler of
  // that name, its signature checked when it compiles:
  //   RegisterHandler("btOKClick", &TMyForm::btOKClick);
  template <class C, class... A>
    requires CHandlerSignature<void(A...)>
  void RegisterHandler(const std::string& name, void (C::*method)(A...)) {
    C* self = static_cast<C*>(this);
    RegisterMethod(name, std::function<void(A...)>([self, method](A... a) { (self->*method)(std::forward<A>(a)...); }));
  }

  // Moves ownership of `AComponent` to this component; used by streaming.
  void InsertComponent(TComponent* AComponent);
  void RemoveComponent(TComponent* AComponent);

 private:
  std::string FName;
  std::int64_t FTag = 0;
  TComponent* FOwner = nullptr;
  std::vector<TComponent*> FComponents;       // owned, in creation order
  // The named ones among FComponents by lower-cased name, made once an owner
  // holds many (a form of thousands of controls), so that adding, naming and
  // finding each take the same time however many there are; null until then.
  std::unique_ptr<std::unordered_map<std::string, TComponent*>> FNameIndex;
  std::vector<TComponent*> FFreeNotifies;      // told when this one dies
  // Keys lower-cased. A handler the class offers is bound to this object
  // when a layout first names it, and kept here.
  mutable std::unordered_map<std::string, THandler> FMethods;
  bool FDestroying = false;
  friend class TReader;
};

template <CHandlerSignature Sig>
std::function<Sig> ResolveMethod(const TComponent& root, const std::string& name) {
  const THandlerType& wanted = HandlerTypeOf<Sig>();
  const THandler* m = root.FindMethod(name, wanted);
  if (m == nullptr) throw Exception("Unknown handler '" + name + "' on " + root.ClassName());
  if (const auto* f = m->As<Sig>()) return *f;
  throw Exception("Handler '" + name + "' has the wrong signature: it is " + std::string(m->Type()->Text) +
                  ", the event's handlers are " + std::string(wanted.Text));
}

class TCollection;

class TCollectionItem : public TPersistent {
 public:
  // Appends the item to `Collection`, which then owns it.
  explicit TCollectionItem(TCollection* Collection);
  ~TCollectionItem() override;  // removes the item from its collection
  static const TClassInfo& StaticClassInfo();
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }

  TCollection* Collection() const { return FCollection; }
  int Index() const;
  void SetIndex(int value);
  // The text shown for the item; the default is the class name.
  virtual std::string GetDisplayName() const;
  TPersistent* GetOwner() const override;

 private:
  TCollection* FCollection;
  friend class TCollection;
};

// An ordered list of items of one class, which the collection owns.
class TCollection : public TPersistent {
 public:
  using TItemFactory = std::function<TCollectionItem*(TCollection*)>;
  // `factory` creates one item of the collection's item class; the item's
  // constructor appends it.
  explicit TCollection(TItemFactory factory);
  ~TCollection() override;
  static const TClassInfo& StaticClassInfo();
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }

  int Count() const { return static_cast<int>(FItems.size()); }
  TCollectionItem* Add();
  TCollectionItem* Insert(int index);  // REQUIRES: 0 <= index <= Count()
  void Delete(int index);
  void Clear();
  TCollectionItem* GetItem(int index) const;  // raises EListError when out of range
  // Replaces the items by copies of Source's items (each item's Assign).
  void Assign(const TPersistent& Source) override;

 private:
  TItemFactory FFactory;
  std::vector<TCollectionItem*> FItems;  // owned
  friend class TCollectionItem;
};

// A list of strings, in order, duplicates allowed.
class TStringList : public TPersistent {
 public:
  TStringList() = default;
  TStringList(std::initializer_list<std::string> items) : FItems(items) {}
  static const TClassInfo& StaticClassInfo();
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }

  int Count() const { return static_cast<int>(FItems.size()); }
  int Add(const std::string& s);
  void Insert(int index, const std::string& s);
  void Delete(int index);
  void Clear() { FItems.clear(); }
  const std::string& Strings(int index) const;  // raises EListError when out of range
  const std::string& operator[](int index) const { return Strings(index); }
  void SetStrings(int index, const std::string& s);
  int IndexOf(std::string_view s) const;  // exact comparison; -1 when absent
  // The items joined by `delimiter`, and the reverse (an empty text gives an
  // empty list).
  std::string Join(std::string_view delimiter) const;
  void Split(std::string_view text, char delimiter);
  const std::vector<std::string>& Items() const { return FItems; }
  void Assign(const TPersistent& Source) override;
  friend bool operator==(const TStringList& a, const TStringList& b) { return a.FItems == b.FItems; }

  std::vector<std::string>::const_iterator begin() const { return FItems.begin(); }
  std::vector<std::string>::const_iterator end() const { return FItems.end(); }

 private:
  std::vector<std::string> FItems;
};

}  // namespace quelm
