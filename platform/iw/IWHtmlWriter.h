// What a control sees of the page while it renders and while a request is
// applied to it: the hooks an application's own control overrides
// (TIWControl::RenderHtml, ApplySubmit, HasEvent, DoEvent).
//
// A control writes its one element through TIWHtmlWriter: text and attribute
// values are escaped on the way, the element id is the one the page script
// and the request cycle expect, and the control's position, size, font and
// colour (TIWControl::BaseStyle) are placed on it for it. Events reach
// DoEvent only from a control rendered visible and enabled; a posted value
// reaches ApplySubmit only when the render asked for it (TakesValue).
//
// Thread safety: none; both are used on the thread serving the request, for
// the length of the call they are passed to. Lifetime: valid only during that
// call; do not keep a reference.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quelm {

class TIWControl;
class TIWRenderContext;

class TIWHtmlWriter {
 public:
  TIWHtmlWriter(const TIWHtmlWriter&) = delete;
  TIWHtmlWriter& operator=(const TIWHtmlWriter&) = delete;

  // The id the control's element must carry (its name when that is a plain
  // identifier, else a generated one: such a control takes no events).
  const std::string& Id() const { return FId; }
  // Whether the control is rendered visible and enabled, its parents too:
  // only then are its events and values taken.
  bool Live() const;
  // Writes markup as it is.
  // REQUIRES: `markup` is written by the control itself (tags, fixed
  // attribute text), never text from a user, a database or a request: that
  // goes through Text or Attr.
  void Markup(std::string_view markup);
  // Writes `text` escaped, as the content of an element.
  void Text(std::string_view text);
  // Writes ` name="value"`, the value escaped.
  // REQUIRES: `name` is letters, digits and '-', starts with a letter, and
  // is not an event attribute ("on..."); otherwise raises Exception.
  void Attr(std::string_view name, std::string_view value);
  // Writes, inside a <button> tag, the attribute by which the page script
  // sends a click on it to DoEvent("click"), when the control is live;
  // nothing otherwise.
  void ClickAttr();
  // Adds CSS declarations ("font-style:italic;") to the element's rule, after
  // its position and font.
  // REQUIRES: `declarations` holds none of '{', '}', '<', '\\' (one rule, no
  // escape from it); otherwise raises Exception.
  void Style(std::string_view declarations);
  // The control's element posts a value (under the control's name, which
  // its element must carry as name=), given to its ApplySubmit on the next
  // request of the page; `shown` is the value it holds now. Nothing when the
  // control is not live.
  void TakesValue(std::string_view shown);

 private:
  friend class TIWControl;
  TIWHtmlWriter(TIWRenderContext& ctx, const TIWControl& control);
  // Writes the element's rule: base style, then what Style added.
  void Finish();

  TIWRenderContext& FCtx;
  const TIWControl& FControl;
  const std::string& FId;
  std::string FStyle;
};

// The values of one request as the controls see them: what the page posted,
// by name (a control's value is posted under its name).
class TIWSubmitContext {
 public:
  // REQUIRES: `fields` outlives the context.
  explicit TIWSubmitContext(const std::vector<std::pair<std::string, std::string>>& fields) : FFields(fields) {}
  // The first posted value of that name, or null.
  const std::string* Find(std::string_view name) const;
  bool Has(std::string_view name) const { return Find(name) != nullptr; }

 private:
  const std::vector<std::pair<std::string, std::string>>& FFields;
};

}  // namespace quelm
