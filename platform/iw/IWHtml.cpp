#include <quelm/platform/iw/IWHtml.h>

#include <cctype>
#include <utility>
#include <vector>

namespace quelm {

void AppendHtmlEscaped(std::string& out, std::string_view text) {
  // Runs of plain characters are copied at once: most text has nothing to
  // escape.
  std::size_t plain = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::string_view ref;
    switch (text[i]) {
      case '&': ref = "&amp;"; break;
      case '<': ref = "&lt;"; break;
      case '>': ref = "&gt;"; break;
      case '"': ref = "&quot;"; break;
      case '\'': ref = "&#39;"; break;
      default: continue;
    }
    out.append(text.data() + plain, i - plain);
    out += ref;
    plain = i + 1;
  }
  out.append(text.data() + plain, text.size() - plain);
}

std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  AppendHtmlEscaped(out, text);
  return out;
}

namespace {

constexpr std::string_view kSpanOpen = "<span style=\"background-color:blue\">";
constexpr std::string_view kSpanClose = "</span>";
constexpr std::string_view kImgOpen = "<img src=\"/files/";
constexpr std::string_view kImgClose = ".gif\">";

bool IsNameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-';
}

// The length of an allow-listed image tag at the start of `s`, or 0. NAME is
// [A-Za-z0-9_.-]+ and the tag ends at the first `.gif">`.
std::size_t ImageTagLength(std::string_view s) {
  if (s.substr(0, kImgOpen.size()) != kImgOpen) return 0;
  std::size_t i = kImgOpen.size();
  std::size_t start = i;
  while (i < s.size() && IsNameChar(s[i])) {
    if (s.substr(i, kImgClose.size()) == kImgClose && i > start) return i + kImgClose.size();
    ++i;
  }
  return 0;
}

struct TToken {
  enum TKind { Text, SpanOpen, SpanClose, Image } Kind;
  std::string_view Source;
};

// Splits a caption into allow-listed tags and text, then demotes the span
// tags that do not pair up to text.
std::vector<TToken> Tokenize(std::string_view caption) {
  std::vector<TToken> tokens;
  std::size_t textStart = 0;
  auto flush = [&](std::size_t end) {
    if (end > textStart) tokens.push_back({TToken::Text, caption.substr(textStart, end - textStart)});
  };
  std::size_t i = 0;
  while (i < caption.size()) {
    if (caption[i] == '<') {
      std::string_view rest = caption.substr(i);
      std::size_t len = 0;
      TToken::TKind kind = TToken::Text;
      if (rest.substr(0, kSpanOpen.size()) == kSpanOpen) {
        len = kSpanOpen.size();
        kind = TToken::SpanOpen;
      } else if (rest.substr(0, kSpanClose.size()) == kSpanClose) {
        len = kSpanClose.size();
        kind = TToken::SpanClose;
      } else if ((len = ImageTagLength(rest)) != 0) {
        kind = TToken::Image;
      }
      if (len != 0) {
        flush(i);
        tokens.push_back({kind, rest.substr(0, len)});
        i += len;
        textStart = i;
        continue;
      }
    }
    ++i;
  }
  flush(caption.size());

  std::vector<std::size_t> open;
  std::vector<bool> paired(tokens.size(), false);
  for (std::size_t t = 0; t < tokens.size(); ++t) {
    if (tokens[t].Kind == TToken::SpanOpen) {
      open.push_back(t);
    } else if (tokens[t].Kind == TToken::SpanClose && !open.empty()) {
      paired[open.back()] = paired[t] = true;
      open.pop_back();
    }
  }
  for (std::size_t t = 0; t < tokens.size(); ++t)
    if ((tokens[t].Kind == TToken::SpanOpen || tokens[t].Kind == TToken::SpanClose) && !paired[t])
      tokens[t].Kind = TToken::Text;
  return tokens;
}

// The character references CaptionText writes, and what they stand for.
constexpr std::pair<std::string_view, char> kReferences[] = {
    {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&#39;", '\''}};

// The reference at the start of `s`, or null.
const std::pair<std::string_view, char>* ReferenceAt(std::string_view s) {
  for (const auto& r : kReferences)
    if (s.substr(0, r.first.size()) == r.first) return &r;
  return nullptr;
}

// Caption text as HTML: escaped, the references above kept as they are.
std::string EscapeCaptionText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '&') {
      if (const auto* r = ReferenceAt(text.substr(i))) {
        out += r->first;
        i += r->first.size() - 1;
        continue;
      }
    }
    AppendHtmlEscaped(out, text.substr(i, 1));
  }
  return out;
}

}  // namespace

std::string CaptionText(std::string_view text) { return HtmlEscape(text); }

std::string RenderCaptionMarkup(std::string_view caption) {
  std::string out;
  for (const TToken& t : Tokenize(caption)) {
    switch (t.Kind) {
      case TToken::Text: out += EscapeCaptionText(t.Source); break;
      case TToken::SpanOpen: out += "<span class=\"iw-hl\">"; break;
      case TToken::SpanClose: out += "</span>"; break;
      case TToken::Image:
        // Re-emitted from the checked name, with the alt text a page needs.
        out += "<img src=\"";
        out += t.Source.substr(10, t.Source.size() - 10 - 2);
        out += "\" alt=\"\" class=\"iw-capimg\">";
        break;
    }
  }
  return out;
}

std::string CaptionPlainText(std::string_view caption) {
  std::string out;
  for (const TToken& t : Tokenize(caption)) {
    if (t.Kind != TToken::Text) continue;
    for (std::size_t i = 0; i < t.Source.size(); ++i) {
      if (t.Source[i] == '&') {
        if (const auto* r = ReferenceAt(t.Source.substr(i))) {
          out += r->second;
          i += r->first.size() - 1;
          continue;
        }
      }
      out += t.Source[i];
    }
  }
  return out;
}

bool IsSafeLocalUrl(std::string_view url) {
  if (url.size() < 2 || url[0] != '/' || url[1] == '/') return false;
  for (char c : url) {
    if (std::isalnum(static_cast<unsigned char>(c))) continue;
    switch (c) {
      case '/': case '_': case '.': case '-': case '~': case '%': case '?': case '=': case '&': continue;
      default: return false;
    }
  }
  return true;
}

bool IsSafeCssColor(std::string_view color) {
  if (color.empty()) return false;
  if (color[0] == '#') {
    if (color.size() != 4 && color.size() != 7) return false;
    for (std::size_t i = 1; i < color.size(); ++i)
      if (!std::isxdigit(static_cast<unsigned char>(color[i]))) return false;
    return true;
  }
  if (color.size() > 32) return false;
  for (char c : color)
    if (!std::isalpha(static_cast<unsigned char>(c))) return false;
  return true;
}

}  // namespace quelm
