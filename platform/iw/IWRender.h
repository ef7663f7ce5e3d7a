// Internal to the web layer: the page being written and the request being
// applied, as the controls see them.
//
// Thread safety: none; one request at a time.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <quelm/platform/iw/IWApplication.h>

namespace quelm {

class TIWControl;

// One control's part of a rendered page: its element's span in the body and
// its style rules, with the spans of its children cut out for comparison.
struct TIWFragment {
  std::string Name;
  std::string Id;
  int ParentFragment = -1;
  std::size_t Begin = 0, End = 0;  // in TIWRenderContext::Html
  std::string Css;                 // rules of this control only
  std::string Own;                 // element without its children's spans
  // Spans the control manages in the browser itself (cut out of Own).
  std::vector<std::pair<std::size_t, std::size_t>> Skips;
};

class TIWRenderContext {
 public:
  bool Async = false;  // re-rendering for an asynchronous call (no OnRender)
  // The answer carries only what changed since the page the browser holds:
  // controls compare their renderings, trees write patches of their rows.
  bool Partial = false;
  // Record each tree's item captions in Page (for the test host).
  bool RecordItems = false;
  // Tree patches (JSON objects, see iw.js), for a partial answer.
  std::vector<std::string> Patches;
  std::vector<std::string> PatchedControls;  // names of the trees that wrote one
  std::string Html;
  std::string Css;
  std::vector<TIWFragment> Fragments;
  TIWRenderedPage Page;
  // Controls whose event or value the next request may carry (lower-case
  // names): rendered visible and enabled.
  std::set<std::string> Actionable;
  // Controls shown but disabled that answer a "view" request all the same
  // (lower-case names): a disabled tree that loads its rows as it scrolls.
  std::set<std::string> Viewable;
  std::vector<std::string> Inputs;  // names of controls whose values a submit applies

  // The id a control's element carries: its name when that is a plain
  // identifier, else a generated one (such a control takes no events).
  std::string IdOf(const TIWControl& control);
  void Write(std::string_view s) { Html += s; }
  void Rule(std::string_view id, std::string_view declarations);
  void RuleSelector(std::string_view selector, std::string_view declarations);
  // Rules of the page that no control's comparison counts (a tree's item
  // colours, which travel in its patches).
  void PageCss(std::string_view rules) { Css += rules; }
  // Marks the span written between the two calls as the current control's
  // own business in the browser: left out when renderings are compared.
  void SkipBegin();
  void SkipEnd();
  // Renders a control (or the placeholder of an invisible one), recording
  // its fragment and what it shows.
  void RenderControl(const TIWControl& control);
  // Writes `html`, whose element carries `id`, as a piece of the page outside
  // every control: a partial answer replaces it whenever it changes.
  void RenderPiece(std::string_view id, std::string_view html);
  void AddField(std::string name, std::string value) { Page.Fields.emplace_back(std::move(name), std::move(value)); }
  void MarkActionable(const TIWControl& control);
  void MarkViewable(const TIWControl& control);
  void MarkInput(const TIWControl& control);
  TIWRenderedControl* Current() { return FCurrentRecord < 0 ? nullptr : &Page.Controls[static_cast<std::size_t>(FCurrentRecord)]; }

 private:
  int FCurrentFragment = -1;
  int FCurrentRecord = -1;
  int FGenerated = 0;
};

class TIWSubmitContext {
 public:
  explicit TIWSubmitContext(const std::vector<std::pair<std::string, std::string>>& fields) : FFields(fields) {}
  // The first posted value of that name, or null.
  const std::string* Find(std::string_view name) const;
  bool Has(std::string_view name) const { return Find(name) != nullptr; }

 private:
  const std::vector<std::pair<std::string, std::string>>& FFields;
};

// Whether `name` can be used as an element id and CSS selector as it is.
bool IsPlainIdentifier(std::string_view name);
// `text` as a JSON string literal, with <, > and & escaped as well.
std::string JsonString(std::string_view text);

}  // namespace quelm
