#include <quelm/platform/iw/IWHtmlWriter.h>

#include <quelm/platform/iw/IWControls.h>
#include <quelm/platform/rtl/SysUtils.h>
#include "platform/iw/internal/IWRender.h"

namespace quelm {

TIWHtmlWriter::TIWHtmlWriter(TIWRenderContext& ctx, const TIWControl& control)
    : FCtx(ctx), FControl(control), FId(ctx.IdOf(control)) {}

bool TIWHtmlWriter::Live() const { return FCtx.Live(FControl); }

void TIWHtmlWriter::Markup(std::string_view markup) { FCtx.Write(markup); }

void TIWHtmlWriter::Text(std::string_view text) { FCtx.WriteEscaped(text); }

void TIWHtmlWriter::Attr(std::string_view name, std::string_view value) {
  bool plain = !name.empty() && IsAsciiLetter(name[0]);
  for (const char c : name) plain = plain && (IsAsciiLetter(c) || IsAsciiDigit(c) || c == '-');
  const bool event = name.size() >= 2 && (name[0] | 0x20) == 'o' && (name[1] | 0x20) == 'n';
  if (!plain || event)
    throw Exception("A control may not write an attribute named \"" + std::string(name) + "\"");
  FCtx.WriteAttr(name, value);
}

void TIWHtmlWriter::ClickAttr() {
  if (Live()) FCtx.Write(" data-iw-click=\"1\"");
}

void TIWHtmlWriter::Style(std::string_view declarations) {
  if (declarations.find_first_of("{}<\\") != std::string_view::npos)
    throw Exception("A control's style may hold declarations only");
  FStyle += declarations;
}

void TIWHtmlWriter::TakesValue(std::string_view shown) {
  if (!Live()) return;
  FCtx.MarkInput(FControl);
  FCtx.AddField(FControl.Name(), std::string(shown));
}

void TIWHtmlWriter::Finish() {
  std::string& rule = FCtx.BeginRule(FId);
  FControl.AppendBaseStyle(rule);
  rule += FStyle;
  FCtx.EndRule();
}

const std::string* TIWSubmitContext::Find(std::string_view name) const {
  for (const auto& [k, v] : FFields)
    if (k == name) return &v;
  return nullptr;
}

}  // namespace quelm
