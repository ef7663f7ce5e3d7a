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

std::string SetText(const TPropInfo& prop, std::int64_t bits) {
  std::string text = "[";
  for (std::size_t i = 0; i < prop.EnumNames.size() && i < 63; ++i) {
    if ((bits & (std::int64_t{1} << i)) == 0) continue;
    if (text.size() > 1) text += ", ";
    text += prop.EnumNames[i];
  }
  return text + "]";
}

std::int64_t SetFromText(const TPropInfo& prop, std::string_view text) {
  const std::string trimmed = Trim(text);
  std::string_view rest = trimmed;
  if (rest.size() >= 2 && rest.front() == '[' && rest.back() == ']') rest = rest.substr(1, rest.size() - 2);
  std::int64_t bits = 0;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    const std::string name = Trim(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (name.empty() && rest.empty() && bits == 0) break;
    std::size_t i = 0;
    while (i < prop.EnumNames.size() && !SameText(prop.EnumNames[i], name)) ++i;
    if (i == prop.EnumNames.size() || i >= 63) throw EConvertError("'" + name + "' is not a value of " + prop.Name);
    bits |= std::int64_t{1} << i;
  }
  return bits;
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
