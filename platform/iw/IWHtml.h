// HTML text helpers of the web layer: escaping and the caption markup
// allow-list.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace quelm {

// `text` with & < > " ' replaced by character references, safe inside element
// content and quoted attribute values.
std::string HtmlEscape(std::string_view text);
// The same, appended to `out`.
void AppendHtmlEscaped(std::string& out, std::string_view text);

// A caption that may carry markup, as HTML in which only the allow-list takes
// effect:
//   <span style="background-color:blue"> ... </span>   (nested, balanced)
//   <img src="/files/NAME.gif">                          (NAME of [A-Za-z0-9_.-])
// written exactly so (double quotes, no other attributes). Everything else,
// including an unbalanced </span> or a <span> never closed, is shown as text,
// except the five character references CaptionText writes (&amp; &lt; &gt;
// &quot; &#39;), which stand for their characters.
std::string RenderCaptionMarkup(std::string_view caption);

// A piece of caption that shows `text` exactly as it is, even when it looks
// like allow-listed markup: for text from data or from a user (a user name)
// placed in a caption, alone or between allow-listed tags.
std::string CaptionText(std::string_view text);

// The caption with the allow-listed tags removed and those five character
// references read: what a reader of the page sees as text.
std::string CaptionPlainText(std::string_view caption);

// Whether `url` may be used as an image source: a path on this server
// ("/..." but not "//..."), made of URL-safe characters only.
bool IsSafeLocalUrl(std::string_view url);

// Whether `color` may be used as a CSS colour: "#RGB", "#RRGGBB" or a name of
// ASCII letters ("blue").
bool IsSafeCssColor(std::string_view color);

}  // namespace quelm
