#include "platform/iw/internal/IWJson.h"

#include <nlohmann/json.hpp>

namespace quelm {

namespace {

// Keys keep the order they are written in: the page script does not care,
// but a reader of an answer (or a test) finds "serial" first.
using TJson = nlohmann::ordered_json;

std::string Write(const TJson& value) {
  const std::string text = value.dump(-1, ' ', false, TJson::error_handler_t::replace);
  // Outside strings JSON has none of these three, so each one found is a
  // character of a string and may be written as its escape.
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

// Recursive: a patch nests no deeper than kMaxTreePatchDepth.
TJson Entry(const TIWTreeEntry& e) {
  if (e.Whole) return e.Key;
  TJson j = TJson::object();
  j["k"] = e.Key;
  if (e.Own == TIWTreeEntry::TOwn::Moved)
    j["a"] = TJson::array({e.PosInSet, e.SetSize, e.Name});
  else if (e.Own == TIWTreeEntry::TOwn::Changed)
    j["h"] = e.Html;
  if (e.ChildrenChanged) {
    TJson& children = j["c"] = TJson::array();
    for (const TIWTreeEntry& c : e.Children) children.push_back(Entry(c));
  }
  return j;
}

TJson Patch(const TIWTreePatch& p) {
  TJson j = TJson::object();
  j["tree"] = p.Tree;
  j["before"] = p.Before;
  j["after"] = p.After;
  j["top"] = p.Top;
  if (p.Focus >= 0) j["focus"] = p.Focus;
  j["open"] = p.Open;
  TJson& items = j["items"] = TJson::array();
  for (const TIWTreeEntry& e : p.Items) items.push_back(Entry(e));
  j["css"] = p.Css;
  return j;
}

}  // namespace

std::string ReloadJson(std::string_view url) {
  TJson j{{"reload", true}};
  if (!url.empty()) j["url"] = url;
  return Write(j);
}

std::string ErrorJson(std::string_view message) { return Write(TJson{{"error", message}}); }

std::string UpdateJson(std::optional<std::uint64_t> serial, const std::vector<TIWFragmentUpdate>& updates,
                       const std::vector<TIWTreePatch>& trees, std::string_view download) {
  TJson j = TJson::object();
  // A string: a serial may pass 2^53, past what the script's numbers hold.
  if (serial) j["serial"] = std::to_string(*serial);
  TJson& u = j["updates"] = TJson::array();
  for (const TIWFragmentUpdate& f : updates) u.push_back(TJson{{"id", f.Id}, {"html", f.Html}, {"css", f.Css}});
  TJson& t = j["trees"] = TJson::array();
  for (const TIWTreePatch& p : trees) t.push_back(Patch(p));
  if (!download.empty()) j["download"] = download;
  return Write(j);
}

}  // namespace quelm
