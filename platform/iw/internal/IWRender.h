// Internal to the web layer: the page being written and the request being
// applied, as the controls see them.
//
// Thread safety: none; one request at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <quelm/platform/iw/IWApplication.h>
#include <quelm/platform/iw/IWHtmlWriter.h>
#include "platform/iw/internal/IWJson.h"

namespace quelm {

class TIWControl;

// One control's part of a rendered page (or a piece of the page outside
// every control): its element's span in the body.
struct TIWFragment {
  TIWFragment(std::string name, std::string otherId, int parent, std::size_t begin)
      : Name(std::move(name)), OtherId(std::move(otherId)), ParentFragment(parent), Begin(begin), End(begin) {}
  // The element's id.
  const std::string& Id() const { return OtherId.empty() ? Name : OtherId; }
  std::string Name;
  // The id when it is not the name (a generated one), else empty: the usual
  // case keeps no second copy.
  std::string OtherId;
  int ParentFragment;
  std::size_t Begin, End;  // in TIWRenderedBody::Html
};

// A span of a fragment: in Css, a rule written for it; in Html, what the
// control manages in the browser itself (left out when renderings are
// compared).
struct TIWSpan {
  int Fragment;
  std::size_t Begin, End;
};

// What a render leaves for the next request of the page: the body, its style
// sheet, the fragments to compare with a later rendering, and the controls
// the next request may name.
struct TIWRenderedBody {
  std::string Html;
  std::string Css;
  std::vector<TIWFragment> Fragments;
  std::vector<TIWSpan> CssSpans;
  std::vector<TIWSpan> Skips;
  // Controls whose event or value the next request may carry: rendered
  // visible and enabled. Plain identifiers, compared ignoring ASCII case.
  std::vector<std::string> Actionable;
  // Controls shown but disabled that answer a "view" request all the same:
  // a disabled tree that loads its rows as it scrolls.
  std::vector<std::string> Viewable;
  std::vector<std::string> Inputs;  // names of controls whose values a submit applies
  // The controls of Actionable and Inputs, by position: a request's names
  // are looked for among the form's components as these first. Perhaps
  // freed since: only compared with live components, never followed.
  std::vector<const TComponent*> ActionableControls;
  std::vector<const TComponent*> InputControls;
  // Filled by Settle, by fragment, to compare renderings: the rules of the
  // control alone, and its element with its children's spans and its skips
  // cut out (each cut a \x01).
  std::vector<std::string> FragmentCss;
  std::vector<std::string> Own;

  bool IsActionable(std::string_view name) const { return ActionableIndex(name) >= 0; }
  // The position of `name` in Actionable, or -1.
  int ActionableIndex(std::string_view name) const;
  bool IsViewable(std::string_view name) const;
  // Fills FragmentCss and Own (once): a whole page's answer never needs
  // them, only the comparison of a later in-place update.
  void Settle();
  // Room for a body like `previous`, so that writing it does not grow the
  // buffers step by step.
  void ReserveLike(const TIWRenderedBody& previous);
};

class TIWRenderContext : public TIWRenderedBody {
 public:
  bool Async = false;  // re-rendering for an asynchronous call (no OnRender)
  // The answer carries only what changed since the page the browser holds:
  // controls compare their renderings, trees write patches of their rows.
  bool Partial = false;
  // Record in Page what each control shows and the fields the page would
  // post (for the test host); and, with it, each tree's item captions.
  bool RecordPage = false;
  bool RecordItems = false;
  // Tree patches, for a partial answer.
  std::vector<TIWTreePatch> Patches;
  std::vector<std::string> PatchedControls;  // names of the trees that wrote one
  TIWRenderedPage Page;

  // The id a control's element carries: its name when that is a plain
  // identifier, else a generated one (such a control takes no events). The
  // reference stays valid until the context is destroyed (or the control
  // renamed).
  const std::string& IdOf(const TIWControl& control);
  void Write(std::string_view s) { Html += s; }
  void WriteEscaped(std::string_view text);
  // ` name="value"`, the value escaped.
  void WriteAttr(std::string_view name, std::string_view value);
  void WriteInt(long long value);
  void Rule(std::string_view id, std::string_view declarations);
  void RuleSelector(std::string_view selector, std::string_view declarations);
  // Opens the rule "#id{" of the current control: its declarations are
  // appended to the string answered, and EndRule closes it (dropping it when
  // none were). No other rule may be written in between.
  std::string& BeginRule(std::string_view id);
  void EndRule();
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
  // Whether `control` is rendered visible and enabled (its parents too): for
  // the control being rendered, what RenderControl found.
  bool Live(const TIWControl& control) const;
  // Writes `html`, whose element carries `id`, as a piece of the page outside
  // every control: a partial answer replaces it whenever it changes.
  void RenderPiece(std::string_view id, std::string_view html);
  // Opens and closes such a piece written with Write in between.
  void BeginPiece(std::string_view id);
  void EndPiece();
  void AddField(std::string name, std::string value) {
    if (RecordPage) Page.Fields.emplace_back(std::move(name), std::move(value));
  }
  void MarkActionable(const TIWControl& control);
  void MarkViewable(const TIWControl& control);
  void MarkInput(const TIWControl& control);
  TIWRenderedControl* Current() {
    return FCurrentRecord < 0 ? nullptr : &Page.Controls[static_cast<std::size_t>(FCurrentRecord)];
  }
  // The control being rendered, or null.
  const TIWControl* CurrentControl() const { return FCurrentControl; }

 private:
  // Whether the control's name is its element id (answered from the state of
  // the control being rendered when it is that one).
  bool Plain(const TIWControl& control) const;

  int FCurrentFragment = -1;
  int FCurrentRecord = -1;
  int FPiece = -1;
  const TIWControl* FCurrentControl = nullptr;
  const std::string* FCurrentId = nullptr;
  bool FCurrentShowing = false;
  bool FCurrentLive = false;
  bool FCurrentPlain = false;
  std::size_t FRuleStart = 0, FRuleBody = 0;
  std::list<std::pair<const TIWControl*, std::string>> FGeneratedIds;  // stable references for IdOf
};

// The CSS of a rectangle placed as control `c` is, by its anchors in its
// parent's room and below a form's messages when `c` is (see
// TIWControl::BaseStyle): left, top, width and height.
void AppendPlacement(std::string& out, const TIWControl& c, int left, int top, int width, int height);

// Whether `name` can be used as an element id and CSS selector as it is.
bool IsPlainIdentifier(std::string_view name);
inline bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// The fragments of `now` that an answer in place sends, by position, in
// render order: those whose own rendering or rules differ from the fragment
// of the same id in `before` (both settled), or for which `always` holds. A
// fragment inside one sent goes with it and is not listed.
std::vector<std::size_t> ChangedFragments(const TIWRenderedBody& before, const TIWRenderedBody& now,
                                          const std::function<bool(const TIWFragment&)>& always);
// The update of fragment `index` of a settled `body`: its element as
// rendered, with its rules and those of the fragments inside it.
TIWFragmentUpdate FragmentUpdate(const TIWRenderedBody& body, std::size_t index);

}  // namespace quelm
