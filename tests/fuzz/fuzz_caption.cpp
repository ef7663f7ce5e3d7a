// Captions as the pages render them: the markup allow-list, the text pieces
// placed in captions, and plain HTML escaping.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <quelm/platform/iw/IWHtml.h>

#include "tests/fuzz/FuzzCheck.h"

namespace {

using quelm::fuzz::Require;

constexpr std::string_view kSpanOpen = "<span class=\"iw-hl\">";
constexpr std::string_view kSpanClose = "</span>";
constexpr std::string_view kImgOpen = "<img src=\"/files/";
constexpr std::string_view kImgClose = ".gif\" alt=\"\" class=\"iw-capimg\">";

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '-';
}

// The length of the image tag the renderer writes at the start of `s`, or 0.
std::size_t ImageTagAt(std::string_view s) {
  if (s.substr(0, kImgOpen.size()) != kImgOpen) return 0;
  std::size_t i = kImgOpen.size();
  while (i < s.size() && IsNameChar(s[i]) && s.substr(i, kImgClose.size()) != kImgClose) ++i;
  if (i == kImgOpen.size() || s.substr(i, kImgClose.size()) != kImgClose) return 0;
  return i + kImgClose.size();
}

// The length of a character reference the renderer writes at `s`, or 0, and
// the character it stands for.
std::size_t ReferenceAt(std::string_view s, char& c) {
  static constexpr std::pair<std::string_view, char> refs[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&#39;", '\''}};
  for (const auto& [text, ch] : refs) {
    if (s.substr(0, text.size()) == text) {
      c = ch;
      return text.size();
    }
  }
  return 0;
}

// Reads rendered HTML as a browser would show it, refusing anything outside
// the allow-list: returns the visible text, or fails the run.
std::string VisibleText(std::string_view html) {
  std::string text;
  int depth = 0;
  for (std::size_t i = 0; i < html.size();) {
    const std::string_view rest = html.substr(i);
    const char c = html[i];
    if (c == '<') {
      if (rest.substr(0, kSpanOpen.size()) == kSpanOpen) {
        ++depth;
        i += kSpanOpen.size();
      } else if (rest.substr(0, kSpanClose.size()) == kSpanClose) {
        Require(depth > 0, "a </span> closes a span the caption opened");
        --depth;
        i += kSpanClose.size();
      } else {
        const std::size_t n = ImageTagAt(rest);
        Require(n > 0, "every '<' starts an allowed span or image tag");
        i += n;
      }
      continue;
    }
    Require(c != '>' && c != '"' && c != '\'', "no markup character outside the allowed tags");
    if (c == '&') {
      char ch = 0;
      const std::size_t n = ReferenceAt(rest, ch);
      Require(n > 0, "every '&' starts one of the five references");
      text += ch;
      i += n;
      continue;
    }
    text += c;
    ++i;
  }
  Require(depth == 0, "every span the caption opens is closed");
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = quelm::fuzz::AsText(data, size);

  // Anything as a caption: only allow-listed markup takes effect, and the page
  // shows what the caption's plain text says.
  Require(VisibleText(quelm::RenderCaptionMarkup(input)) == quelm::CaptionPlainText(input),
          "the rendered caption shows the caption's plain text");

  // Text placed in a caption is shown as it is, never as markup, alone or
  // inside an allowed span.
  const std::string piece = quelm::CaptionText(input);
  const std::string alone = quelm::RenderCaptionMarkup(piece);
  Require(alone.find('<') == std::string::npos, "caption text never renders as a tag");
  Require(VisibleText(alone) == input, "caption text shows exactly");
  const std::string marked = "<span style=\"background-color:blue\">" + piece + "</span>";
  Require(quelm::RenderCaptionMarkup(marked) == std::string(kSpanOpen) + alone + std::string(kSpanClose),
          "caption text inside a highlight stays text");
  Require(quelm::CaptionPlainText(marked) == input, "a highlighted name reads back as the name");

  const std::string escaped = quelm::HtmlEscape(input);
  Require(escaped.find_first_of("<>\"'") == std::string::npos, "escaped text has no markup character");
  Require(VisibleText(escaped) == input, "escaped text shows exactly");
  return 0;
}
