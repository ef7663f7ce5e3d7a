#include "platform/iw/IWRender.h"

#include <cctype>
#include <cstdio>

#include <quelm/platform/iw/IWControls.h>

namespace quelm {

bool IsPlainIdentifier(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  if (!std::isalpha(static_cast<unsigned char>(name[0])) && name[0] != '_') return false;
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  // Names of the page's own fields and elements stay out of reach.
  return name.substr(0, 2) != "__" && name.substr(0, 3) != "iw-";
}

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

std::string TIWRenderContext::IdOf(const TIWControl& control) {
  if (IsPlainIdentifier(control.Name())) return control.Name();
  // Stable across renders of the same form as long as its controls are.
  return "iw-c" + std::to_string(reinterpret_cast<std::uintptr_t>(&control) % 100000007u);
}

void TIWRenderContext::Rule(std::string_view id, std::string_view declarations) {
  if (declarations.empty()) return;
  std::string rule = "#";
  rule += id;
  rule += '{';
  rule += declarations;
  rule += "}\n";
  Css += rule;
  if (FCurrentFragment >= 0) Fragments[static_cast<std::size_t>(FCurrentFragment)].Css += rule;
}

void TIWRenderContext::RuleSelector(std::string_view selector, std::string_view declarations) {
  if (declarations.empty()) return;
  std::string rule(selector);
  rule += '{';
  rule += declarations;
  rule += "}\n";
  Css += rule;
  if (FCurrentFragment >= 0) Fragments[static_cast<std::size_t>(FCurrentFragment)].Css += rule;
}

void TIWRenderContext::RenderControl(const TIWControl& control) {
  TIWRenderedControl rec;
  rec.Name = control.Name();
  rec.ClassName = control.ClassName();
  rec.Text = control.ShownText();
  // Each walks the control's parents: asked once per render.
  const bool showing = control.Showing();
  const bool enabled = showing && control.ShowingEnabled();
  rec.Visible = showing;
  rec.Enabled = enabled;
  Page.Controls.push_back(std::move(rec));
  const int record = static_cast<int>(Page.Controls.size()) - 1;

  TIWFragment frag;
  frag.Name = control.Name();
  frag.Id = IdOf(control);
  frag.ParentFragment = FCurrentFragment;
  frag.Begin = Html.size();
  Fragments.push_back(std::move(frag));
  const int fragment = static_cast<int>(Fragments.size()) - 1;

  const int savedFragment = FCurrentFragment;
  const int savedRecord = FCurrentRecord;
  FCurrentFragment = fragment;
  FCurrentRecord = record;
  if (enabled) MarkActionable(control);
  if (!control.Visible()) {
    Write("<span id=\"" + Fragments[static_cast<std::size_t>(fragment)].Id + "\" hidden></span>");
  } else {
    control.Render(*this);
  }
  Fragments[static_cast<std::size_t>(fragment)].End = Html.size();
  FCurrentFragment = savedFragment;
  FCurrentRecord = savedRecord;
}

void TIWRenderContext::RenderPiece(std::string_view id, std::string_view html) {
  TIWFragment frag;
  frag.Name = std::string(id);
  frag.Id = std::string(id);
  frag.ParentFragment = FCurrentFragment;
  frag.Begin = Html.size();
  Html += html;
  frag.End = Html.size();
  Fragments.push_back(std::move(frag));
}

void TIWRenderContext::SkipBegin() {
  if (FCurrentFragment >= 0) Fragments[static_cast<std::size_t>(FCurrentFragment)].Skips.emplace_back(Html.size(), Html.size());
}

void TIWRenderContext::SkipEnd() {
  if (FCurrentFragment >= 0 && !Fragments[static_cast<std::size_t>(FCurrentFragment)].Skips.empty())
    Fragments[static_cast<std::size_t>(FCurrentFragment)].Skips.back().second = Html.size();
}

void TIWRenderContext::MarkActionable(const TIWControl& control) {
  if (IsPlainIdentifier(control.Name())) Actionable.insert(LowerCase(control.Name()));
}

void TIWRenderContext::MarkViewable(const TIWControl& control) {
  if (IsPlainIdentifier(control.Name())) Viewable.insert(LowerCase(control.Name()));
}

void TIWRenderContext::MarkInput(const TIWControl& control) {
  if (IsPlainIdentifier(control.Name())) Inputs.push_back(control.Name());
}

const std::string* TIWSubmitContext::Find(std::string_view name) const {
  for (const auto& [k, v] : FFields)
    if (k == name) return &v;
  return nullptr;
}

}  // namespace quelm
