#include <quelm/platform/rtl/Classes.h>

#include <algorithm>

namespace quelm {

const TClassInfo& TObject::StaticClassInfo() {
  static const TClassInfo info = TClassBuilder<TObject>("TObject", nullptr).Build();
  return info;
}

const TClassInfo& TPersistent::StaticClassInfo() {
  static const TClassInfo info = TClassBuilder<TPersistent>("TPersistent", &TObject::StaticClassInfo()).Build();
  return info;
}

void TPersistent::Assign(const TPersistent& Source) {
  throw EConvertError("Cannot assign a " + Source.ClassName() + " to a " + ClassName());
}

// ---------------------------------------------------------------------------
// TComponent

const TClassInfo& TComponent::StaticClassInfo() {
  static const TClassInfo info =
      TClassBuilder<TComponent>("TComponent", &TPersistent::StaticClassInfo())
          .String("Name", &TComponent::Name, &TComponent::SetName, "")
          .NotStored()  // streaming writes the name in the object header
          .Integer("Tag", &TComponent::Tag, &TComponent::SetTag, 0)
          .Build();
  return info;
}

TComponent::TComponent(TComponent* AOwner) {
  if (AOwner != nullptr) AOwner->InsertComponent(this);
}

TComponent::~TComponent() {
  FDestroying = true;
  // Tell everyone who holds a reference to this component, then forget them.
  std::vector<TComponent*> notifies;
  notifies.swap(FFreeNotifies);
  for (TComponent* c : notifies) {
    auto& theirs = c->FFreeNotifies;
    theirs.erase(std::remove(theirs.begin(), theirs.end(), this), theirs.end());
    c->Notification(this, TOperation::opRemove);
  }
  // Free owned components, last created first. Each removes itself from
  // FComponents in its own destructor.
  while (!FComponents.empty()) {
    TComponent* last = FComponents.back();
    delete last;
  }
  if (FOwner != nullptr) FOwner->RemoveComponent(this);
}

namespace {

// Below this many owned components a search of the list is as quick as an
// index, and costs no memory.
constexpr std::size_t kNameIndexFrom = 32;

}  // namespace

void TComponent::SetName(const std::string& value) {
  if (value == FName) return;
  if (!value.empty() && FOwner != nullptr) {
    TComponent* other = FOwner->FindComponent(value);
    if (other != nullptr && other != this)
      throw Exception("A component named " + value + " already exists");
  }
  if (FOwner != nullptr && FOwner->FNameIndex) {
    auto& index = *FOwner->FNameIndex;
    if (!FName.empty()) index.erase(LowerCase(FName));
    if (!value.empty()) index[LowerCase(value)] = this;
  }
  FName = value;
}

TComponent* TComponent::Components(int index) const {
  if (index < 0 || index >= ComponentCount())
    throw EListError("List index out of bounds (" + std::to_string(index) + ")");
  return FComponents[static_cast<std::size_t>(index)];
}

TComponent* TComponent::FindComponent(std::string_view name) const {
  if (name.empty()) return nullptr;
  if (!FNameIndex) {
    for (TComponent* c : FComponents)
      if (SameText(c->FName, name)) return c;
    return nullptr;
  }
  const auto it = FNameIndex->find(LowerCase(name));
  return it == FNameIndex->end() ? nullptr : it->second;
}

void TComponent::FreeNotification(TComponent* AComponent) {
  if (AComponent == nullptr || AComponent == this) return;
  if (std::find(FFreeNotifies.begin(), FFreeNotifies.end(), AComponent) == FFreeNotifies.end())
    FFreeNotifies.push_back(AComponent);
  auto& theirs = AComponent->FFreeNotifies;
  if (std::find(theirs.begin(), theirs.end(), this) == theirs.end()) theirs.push_back(this);
}

void TComponent::RemoveFreeNotification(TComponent* AComponent) {
  if (AComponent == nullptr) return;
  FFreeNotifies.erase(std::remove(FFreeNotifies.begin(), FFreeNotifies.end(), AComponent), FFreeNotifies.end());
  auto& theirs = AComponent->FFreeNotifies;
  theirs.erase(std::remove(theirs.begin(), theirs.end(), this), theirs.end());
}

void TComponent::Notification(TComponent* AComponent, TOperation Operation) {
  // An owner passes the news on to what it owns, so a sibling holding a
  // reference hears of the removal too.
  if (Operation == TOperation::opRemove && AComponent != nullptr) {
    for (std::size_t i = 0; i < FComponents.size(); ++i)
      if (FComponents[i] != AComponent) FComponents[i]->Notification(AComponent, Operation);
  }
}

void TComponent::InsertComponent(TComponent* AComponent) {
  if (AComponent->FOwner == this) return;
  if (!AComponent->FName.empty() && FindComponent(AComponent->FName) != nullptr)
    throw Exception("A component named " + AComponent->FName + " already exists");
  if (AComponent->FOwner != nullptr) AComponent->FOwner->RemoveComponent(AComponent);
  FComponents.push_back(AComponent);
  AComponent->FOwner = this;
  if (FNameIndex) {
    if (!AComponent->FName.empty()) FNameIndex->emplace(LowerCase(AComponent->FName), AComponent);
  } else if (FComponents.size() >= kNameIndexFrom) {
    // Made once, kept up to date from then on (also when the owner shrinks).
    FNameIndex = std::make_unique<std::unordered_map<std::string, TComponent*>>();
    for (TComponent* c : FComponents)
      if (!c->FName.empty()) FNameIndex->emplace(LowerCase(c->FName), c);
  }
}

void TComponent::RemoveComponent(TComponent* AComponent) {
  // From the back: an owner frees its components last first.
  auto it = std::find(FComponents.rbegin(), FComponents.rend(), AComponent);
  if (it == FComponents.rend()) return;
  FComponents.erase(std::next(it).base());
  if (FNameIndex && !AComponent->FName.empty()) FNameIndex->erase(LowerCase(AComponent->FName));
  AComponent->FOwner = nullptr;
  if (!FDestroying) Notification(AComponent, TOperation::opRemove);
}

void TComponent::RegisterMethod(const std::string& name, THandler handler) {
  FMethods[LowerCase(name)] = std::move(handler);
}

const THandler* TComponent::FindMethod(std::string_view name, const THandlerType& /*wanted*/) const {
  std::string key = LowerCase(name);
  if (auto it = FMethods.find(key); it != FMethods.end()) return &it->second;
  const THandlerInfo* offered = ClassInfo().FindHandler(name);
  if (offered == nullptr) return nullptr;
  return &FMethods.emplace(std::move(key), offered->Bind(const_cast<TComponent&>(*this))).first->second;
}

// ---------------------------------------------------------------------------
// Collections

const TClassInfo& TCollectionItem::StaticClassInfo() {
  static const TClassInfo info =
      TClassBuilder<TCollectionItem>("TCollectionItem", &TPersistent::StaticClassInfo()).Build();
  return info;
}

TCollectionItem::TCollectionItem(TCollection* Collection) : FCollection(Collection) {
  if (FCollection != nullptr) FCollection->FItems.push_back(this);
}

TCollectionItem::~TCollectionItem() {
  if (FCollection != nullptr) {
    auto& items = FCollection->FItems;
    items.erase(std::remove(items.begin(), items.end(), this), items.end());
  }
}

int TCollectionItem::Index() const {
  if (FCollection == nullptr) return -1;
  const auto& items = FCollection->FItems;
  return static_cast<int>(std::find(items.begin(), items.end(), this) - items.begin());
}

void TCollectionItem::SetIndex(int value) {
  if (FCollection == nullptr) return;
  auto& items = FCollection->FItems;
  int cur = Index();
  if (value < 0 || value >= static_cast<int>(items.size()))
    throw EListError("List index out of bounds (" + std::to_string(value) + ")");
  if (cur == value) return;
  items.erase(items.begin() + cur);
  items.insert(items.begin() + value, this);
}

std::string TCollectionItem::GetDisplayName() const { return ClassName(); }

TPersistent* TCollectionItem::GetOwner() const { return FCollection; }

const TClassInfo& TCollection::StaticClassInfo() {
  static const TClassInfo info = TClassBuilder<TCollection>("TCollection", &TPersistent::StaticClassInfo()).Build();
  return info;
}

TCollection::TCollection(TItemFactory factory) : FFactory(std::move(factory)) {}

TCollection::~TCollection() { Clear(); }

TCollectionItem* TCollection::Add() {
  std::size_t before = FItems.size();
  TCollectionItem* item = FFactory(this);
  if (item == nullptr || FItems.size() != before + 1 || FItems.back() != item)
    throw Exception("Collection item factory did not append an item");
  return item;
}

TCollectionItem* TCollection::Insert(int index) {
  if (index < 0 || index > Count()) throw EListError("List index out of bounds (" + std::to_string(index) + ")");
  TCollectionItem* item = Add();
  item->SetIndex(index);
  return item;
}

void TCollection::Delete(int index) { delete GetItem(index); }

void TCollection::Clear() {
  while (!FItems.empty()) delete FItems.back();
}

TCollectionItem* TCollection::GetItem(int index) const {
  if (index < 0 || index >= Count()) throw EListError("List index out of bounds (" + std::to_string(index) + ")");
  return FItems[static_cast<std::size_t>(index)];
}

void TCollection::Assign(const TPersistent& Source) {
  const auto* src = dynamic_cast<const TCollection*>(&Source);
  if (src == nullptr) {
    TPersistent::Assign(Source);
    return;
  }
  if (src == this) return;
  Clear();
  for (TCollectionItem* item : src->FItems) Add()->Assign(*item);
}

// ---------------------------------------------------------------------------
// TStringList

const TClassInfo& TStringList::StaticClassInfo() {
  static const TClassInfo info = TClassBuilder<TStringList>("TStringList", &TPersistent::StaticClassInfo()).Build();
  return info;
}

int TStringList::Add(const std::string& s) {
  FItems.push_back(s);
  return Count() - 1;
}

void TStringList::Insert(int index, const std::string& s) {
  if (index < 0 || index > Count()) throw EListError("List index out of bounds (" + std::to_string(index) + ")");
  FItems.insert(FItems.begin() + index, s);
}

void TStringList::Delete(int index) {
  Strings(index);
  FItems.erase(FItems.begin() + index);
}

const std::string& TStringList::Strings(int index) const {
  if (index < 0 || index >= Count()) throw EListError("List index out of bounds (" + std::to_string(index) + ")");
  return FItems[static_cast<std::size_t>(index)];
}

void TStringList::SetStrings(int index, const std::string& s) {
  Strings(index);
  FItems[static_cast<std::size_t>(index)] = s;
}

int TStringList::IndexOf(std::string_view s) const {
  for (std::size_t i = 0; i < FItems.size(); ++i)
    if (FItems[i] == s) return static_cast<int>(i);
  return -1;
}

std::string TStringList::Join(std::string_view delimiter) const {
  std::string r;
  for (std::size_t i = 0; i < FItems.size(); ++i) {
    if (i > 0) r += delimiter;
    r += FItems[i];
  }
  return r;
}

void TStringList::Split(std::string_view text, char delimiter) {
  FItems.clear();
  if (text.empty()) return;
  std::size_t start = 0;
  while (true) {
    std::size_t p = text.find(delimiter, start);
    if (p == std::string_view::npos) {
      FItems.emplace_back(text.substr(start));
      break;
    }
    FItems.emplace_back(text.substr(start, p - start));
    start = p + 1;
  }
}

void TStringList::Assign(const TPersistent& Source) {
  const auto* src = dynamic_cast<const TStringList*>(&Source);
  if (src == nullptr) {
    TPersistent::Assign(Source);
    return;
  }
  FItems = src->FItems;
}

}  // namespace quelm
