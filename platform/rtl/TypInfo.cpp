#include <quelm/platform/rtl/TypInfo.h>

#include <mutex>
#include <unordered_map>

#include <quelm/platform/rtl/Classes.h>

namespace quelm {

bool TClassInfo::InheritsFrom(const TClassInfo& other) const {
  for (const TClassInfo* c = this; c != nullptr; c = c->Parent)
    if (c == &other) return true;
  return false;
}

bool TClassInfo::InheritsFrom(std::string_view className) const {
  for (const TClassInfo* c = this; c != nullptr; c = c->Parent)
    if (SameText(c->ClassName, className)) return true;
  return false;
}

const TPropInfo* TClassInfo::FindProp(std::string_view name) const {
  for (const TClassInfo* c = this; c != nullptr; c = c->Parent)
    for (const TPropInfo& p : c->OwnProps)
      if (SameText(p.Name, name)) return &p;
  return nullptr;
}

const THandlerInfo* TClassInfo::FindHandler(std::string_view name) const {
  for (const TClassInfo* c = this; c != nullptr; c = c->Parent)
    for (const THandlerInfo& h : c->Handlers)
      if (SameText(h.Name, name)) return &h;
  return nullptr;
}

bool TClassInfo::OffersHandlers() const {
  for (const TClassInfo* c = this; c != nullptr; c = c->Parent)
    if (!c->Handlers.empty()) return true;
  return false;
}

std::vector<const TPropInfo*> TClassInfo::AllProps() const {
  std::vector<const TClassInfo*> chain;
  for (const TClassInfo* c = this; c != nullptr; c = c->Parent) chain.push_back(c);
  std::vector<const TPropInfo*> result;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it)
    for (const TPropInfo& p : (*it)->OwnProps) {
      // A descendant may publish a property again (to change its default);
      // the most derived declaration wins, at the position of the first.
      bool replaced = false;
      for (auto& r : result)
        if (SameText(r->Name, p.Name)) {
          r = &p;
          replaced = true;
        }
      if (!replaced) result.push_back(&p);
    }
  return result;
}

namespace {
struct TRegistry {
  std::mutex Lock;
  std::unordered_map<std::string, const TClassInfo*> Classes;  // keys lower-cased
};
TRegistry& Registry() {
  static TRegistry r;
  return r;
}
}  // namespace

void RegisterClass(const TClassInfo& info) {
  TRegistry& r = Registry();
  std::lock_guard<std::mutex> g(r.Lock);
  r.Classes[LowerCase(info.ClassName)] = &info;
}

const TClassInfo* FindClass(std::string_view className) {
  TRegistry& r = Registry();
  std::lock_guard<std::mutex> g(r.Lock);
  auto it = r.Classes.find(LowerCase(className));
  return it == r.Classes.end() ? nullptr : it->second;
}

}  // namespace quelm
