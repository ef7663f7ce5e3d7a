#include "platform/iw/internal/IWRender.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <map>

#include <quelm/platform/iw/IWControls.h>
#include <quelm/platform/iw/IWHtml.h>
#include <quelm/platform/rtl/SysUtils.h>

namespace quelm {

namespace {

bool ContainsName(const std::vector<std::string>& names, std::string_view name) {
  for (const std::string& n : names)
    if (SameText(n, name)) return true;
  return false;
}

}  // namespace

bool IsPlainIdentifier(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  if (!IsAsciiLetter(name[0]) && name[0] != '_') return false;
  for (char c : name)
    if (!IsAsciiLetter(c) && !IsAsciiDigit(c) && c != '_') return false;
  // Names of the page's own fields and elements stay out of reach.
  return name.substr(0, 2) != "__" && name.substr(0, 3) != "iw-";
}

std::vector<std::size_t> ChangedFragments(const TIWRenderedBody& before, const TIWRenderedBody& now,
                                          const std::function<bool(const TIWFragment&)>& always) {
  std::map<std::string_view, std::size_t> held;
  for (std::size_t i = 0; i < before.Fragments.size(); ++i) held[before.Fragments[i].Id()] = i;
  std::vector<bool> sent(now.Fragments.size(), false);
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < now.Fragments.size(); ++i) {
    const TIWFragment& f = now.Fragments[i];
    if (f.ParentFragment >= 0 && sent[static_cast<std::size_t>(f.ParentFragment)]) {
      sent[i] = true;  // replaced with its parent
      continue;
    }
    auto old = held.find(f.Id());
    if (!always(f) && old != held.end() && before.Own[old->second] == now.Own[i] &&
        before.FragmentCss[old->second] == now.FragmentCss[i])
      continue;
    sent[i] = true;
    out.push_back(i);
  }
  return out;
}

TIWFragmentUpdate FragmentUpdate(const TIWRenderedBody& body, std::size_t index) {
  const TIWFragment& f = body.Fragments[index];
  TIWFragmentUpdate u{f.Id(), body.Html.substr(f.Begin, f.End - f.Begin), {}};
  // Descendants follow their ancestor in render order.
  for (std::size_t k = index; k < body.Fragments.size(); ++k) {
    if (k > index && body.Fragments[k].Begin >= f.End) break;
    u.Css += body.FragmentCss[k];
  }
  return u;
}

// ---------------------------------------------------------------------------
// TIWRenderedBody

int TIWRenderedBody::ActionableIndex(std::string_view name) const {
  for (std::size_t i = 0; i < Actionable.size(); ++i)
    if (SameText(Actionable[i], name)) return static_cast<int>(i);
  return -1;
}

bool TIWRenderedBody::IsViewable(std::string_view name) const { return ContainsName(Viewable, name); }

void TIWRenderedBody::Settle() {
  if (Own.size() == Fragments.size() && FragmentCss.size() == Fragments.size()) return;
  FragmentCss.assign(Fragments.size(), std::string());
  for (const TIWSpan& span : CssSpans)
    FragmentCss[static_cast<std::size_t>(span.Fragment)].append(Css, span.Begin, span.End - span.Begin);
  // Each fragment's element with its children's spans, and the spans it
  // manages in the browser itself, cut out, so that a change inside a child
  // does not count as a change of its parent.
  std::vector<std::vector<std::pair<std::size_t, std::size_t>>> cuts(Fragments.size());
  for (std::size_t i = 0; i < Fragments.size(); ++i) {
    const TIWFragment& f = Fragments[i];
    if (f.ParentFragment >= 0) cuts[static_cast<std::size_t>(f.ParentFragment)].emplace_back(f.Begin, f.End);
  }
  for (const TIWSpan& skip : Skips) cuts[static_cast<std::size_t>(skip.Fragment)].emplace_back(skip.Begin, skip.End);
  Own.assign(Fragments.size(), std::string());
  for (std::size_t i = 0; i < Fragments.size(); ++i) {
    const TIWFragment& f = Fragments[i];
    std::sort(cuts[i].begin(), cuts[i].end());
    std::string& own = Own[i];
    std::size_t pos = f.Begin;
    for (const auto& [begin, end] : cuts[i]) {
      own.append(Html, pos, begin - pos);
      own += '\x01';
      pos = end;
    }
    own.append(Html, pos, f.End - pos);
  }
}

void TIWRenderedBody::ReserveLike(const TIWRenderedBody& previous) {
  Html.reserve(previous.Html.size() + previous.Html.size() / 8);
  Css.reserve(previous.Css.size() + previous.Css.size() / 8);
  Fragments.reserve(previous.Fragments.size());
  CssSpans.reserve(previous.CssSpans.size());
  Skips.reserve(previous.Skips.size());
  Actionable.reserve(previous.Actionable.size());
  ActionableControls.reserve(previous.ActionableControls.size());
  Inputs.reserve(previous.Inputs.size());
  InputControls.reserve(previous.InputControls.size());
}

// ---------------------------------------------------------------------------
// TIWRenderContext

const std::string& TIWRenderContext::IdOf(const TIWControl& control) {
  if (&control == FCurrentControl) return *FCurrentId;
  if (IsPlainIdentifier(control.Name())) return control.Name();
  for (const auto& [c, id] : FGeneratedIds)
    if (c == &control) return id;
  // Stable across renders of the same form as long as its controls are.
  return FGeneratedIds
      .emplace_back(&control, "iw-c" + std::to_string(reinterpret_cast<std::uintptr_t>(&control) % 100000007u))
      .second;
}

void TIWRenderContext::WriteEscaped(std::string_view text) { AppendHtmlEscaped(Html, text); }

void TIWRenderContext::WriteAttr(std::string_view name, std::string_view value) {
  // ` name="` in one append: a page writes a hundred of them.
  char head[32];
  if (name.size() + 3 <= sizeof head) {
    head[0] = ' ';
    std::memcpy(head + 1, name.data(), name.size());
    head[name.size() + 1] = '=';
    head[name.size() + 2] = '"';
    Html.append(head, name.size() + 3);
  } else {
    Html += ' ';
    Html += name;
    Html += "=\"";
  }
  AppendHtmlEscaped(Html, value);
  Html += '"';
}

void TIWRenderContext::WriteInt(long long value) {
  char buf[24];
  const auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
  Html.append(buf, end);
}

std::string& TIWRenderContext::BeginRule(std::string_view id) {
  FRuleStart = Css.size();
  Css += '#';
  Css += id;
  Css += '{';
  FRuleBody = Css.size();
  return Css;
}

void TIWRenderContext::EndRule() {
  if (Css.size() == FRuleBody) {
    Css.resize(FRuleStart);  // no declarations: no rule
    return;
  }
  Css += "}\n";
  if (FCurrentFragment < 0) return;
  // A control's rules usually follow one another: one span for them all.
  if (!CssSpans.empty() && CssSpans.back().Fragment == FCurrentFragment && CssSpans.back().End == FRuleStart)
    CssSpans.back().End = Css.size();
  else
    CssSpans.push_back({FCurrentFragment, FRuleStart, Css.size()});
}

void TIWRenderContext::Rule(std::string_view id, std::string_view declarations) {
  if (declarations.empty()) return;
  BeginRule(id) += declarations;
  EndRule();
}

void TIWRenderContext::RuleSelector(std::string_view selector, std::string_view declarations) {
  if (declarations.empty()) return;
  FRuleStart = Css.size();
  Css += selector;
  Css += '{';
  FRuleBody = Css.size();
  Css += declarations;
  EndRule();
}

bool TIWRenderContext::Live(const TIWControl& control) const {
  if (&control == FCurrentControl) return FCurrentLive;
  return control.Showing() && control.ShowingEnabled();
}

void TIWRenderContext::RenderControl(const TIWControl& control) {
  // What Showing and ShowingEnabled would find, from the parent's state when
  // the parent is the control being rendered (so no walk up the parents).
  bool showing, enabled;
  if (FCurrentControl != nullptr && control.Parent() == static_cast<const TComponent*>(FCurrentControl)) {
    showing = FCurrentShowing && control.Visible();
    enabled = showing && FCurrentLive && control.Enabled();
  } else {
    showing = control.Showing();
    enabled = showing && control.ShowingEnabled();
  }
  int record = -1;
  if (RecordPage) {
    Page.Controls.push_back(
        TIWRenderedControl{control.Name(), control.ClassName(), control.ShownText(), showing, enabled, {}});
    record = static_cast<int>(Page.Controls.size()) - 1;
  }

  const bool plain = IsPlainIdentifier(control.Name());
  const std::string& id = plain ? control.Name() : IdOf(control);
  Fragments.emplace_back(control.Name(), plain ? std::string() : id, FCurrentFragment, Html.size());
  const int fragment = static_cast<int>(Fragments.size()) - 1;

  const int savedFragment = FCurrentFragment;
  const int savedRecord = FCurrentRecord;
  const TIWControl* savedControl = FCurrentControl;
  const std::string* savedId = FCurrentId;
  const bool savedShowing = FCurrentShowing, savedLive = FCurrentLive, savedPlain = FCurrentPlain;
  FCurrentFragment = fragment;
  FCurrentRecord = record;
  FCurrentControl = &control;
  FCurrentId = &id;
  FCurrentShowing = showing;
  FCurrentLive = enabled;
  FCurrentPlain = plain;
  if (enabled && plain) {
    Actionable.push_back(control.Name());
    ActionableControls.push_back(&control);
  }
  if (!control.Visible()) {
    Html += "<span id=\"";
    Html += id;
    Html += "\" hidden></span>";
  } else {
    control.Render(*this);
  }
  Fragments[static_cast<std::size_t>(fragment)].End = Html.size();
  FCurrentFragment = savedFragment;
  FCurrentRecord = savedRecord;
  FCurrentControl = savedControl;
  FCurrentId = savedId;
  FCurrentShowing = savedShowing;
  FCurrentLive = savedLive;
  FCurrentPlain = savedPlain;
}

void TIWRenderContext::BeginPiece(std::string_view id) {
  Fragments.emplace_back(std::string(id), std::string(), FCurrentFragment, Html.size());
  FPiece = static_cast<int>(Fragments.size()) - 1;
}

void TIWRenderContext::EndPiece() {
  if (FPiece >= 0) Fragments[static_cast<std::size_t>(FPiece)].End = Html.size();
  FPiece = -1;
}

void TIWRenderContext::RenderPiece(std::string_view id, std::string_view html) {
  BeginPiece(id);
  Html += html;
  EndPiece();
}

void TIWRenderContext::SkipBegin() {
  if (FCurrentFragment >= 0) Skips.push_back({FCurrentFragment, Html.size(), Html.size()});
}

void TIWRenderContext::SkipEnd() {
  // The current control's last skip (a child's may have come after it).
  for (auto it = Skips.rbegin(); it != Skips.rend(); ++it)
    if (it->Fragment == FCurrentFragment) {
      it->End = Html.size();
      return;
    }
}

bool TIWRenderContext::Plain(const TIWControl& control) const {
  return &control == FCurrentControl ? FCurrentPlain : IsPlainIdentifier(control.Name());
}

void TIWRenderContext::MarkActionable(const TIWControl& control) {
  if (!Plain(control)) return;
  Actionable.push_back(control.Name());
  ActionableControls.push_back(&control);
}

void TIWRenderContext::MarkViewable(const TIWControl& control) {
  if (Plain(control)) Viewable.push_back(control.Name());
}

void TIWRenderContext::MarkInput(const TIWControl& control) {
  if (!Plain(control)) return;
  Inputs.push_back(control.Name());
  InputControls.push_back(&control);
}

}  // namespace quelm
