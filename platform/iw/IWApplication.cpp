#include <quelm/platform/iw/IWApplication.h>

#include <sodium.h>

#include <algorithm>
#include <utility>
#include <cctype>
#include <map>
#include <stdexcept>

#include <quelm/platform/iw/Http.h>
#include <quelm/platform/iw/IWControls.h>
#include <quelm/platform/iw/IWForm.h>
#include <quelm/platform/iw/IWHtml.h>
#include <quelm/platform/iw/InternalFiles.h>
#include "platform/iw/internal/IWRender.h"
#include "platform/iw/internal/Random.h"
#include <quelm/platform/rtl/Log.h>

namespace quelm {

using namespace std::literals;

namespace {

// The owner of a session's own objects; knows its application so that
// FindWebApplication can answer for them too.
class TIWSessionOwner : public TComponent {
 public:
  explicit TIWSessionOwner(TIWApplication& app) : TComponent(nullptr), App(app) {}
  TIWApplication& App;
};

bool SameSecret(const std::string& a, const std::string& b) {
  if (a.size() != b.size() || a.empty()) return false;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The session token's random bytes (it holds them in hex).
constexpr std::size_t kTokenBytes = 16;

// Appends the token as a page carries it: a random pad and the token's
// bytes XORed with it, in hex, new at every page, so that a compressed page
// never holds the same secret text twice (its size tells nothing of it).
constexpr std::size_t kMaskedTokenSize = kTokenBytes * 8;
void AppendMaskedToken(std::string& out, std::string_view token, const unsigned char (&pad)[kTokenBytes * 2]) {
  if (token.size() != sizeof pad) throw Exception("The session token has the wrong size");
  unsigned char masked[sizeof pad];
  for (std::size_t i = 0; i < sizeof pad; ++i) masked[i] = pad[i] ^ static_cast<unsigned char>(token[i]);
  char hex[sizeof pad * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, pad, sizeof pad);
  out.append(hex, sizeof pad * 2);
  sodium_bin2hex(hex, sizeof hex, masked, sizeof masked);
  out.append(hex, sizeof pad * 2);
}

// Whether a posted token is the session's: as the page carries it (masked)
// or plain.
bool TokenMatches(const std::string& posted, const std::string& token) {
  if (SameSecret(posted, token)) return true;
  if (token.empty() || posted.size() != token.size() * 4) return false;
  std::vector<unsigned char> bytes(token.size() * 2);
  std::size_t length = 0;
  if (sodium_hex2bin(bytes.data(), bytes.size(), posted.data(), posted.size(), nullptr, &length, nullptr) != 0 ||
      length != bytes.size())
    return false;
  std::string plain(token.size(), '\0');
  for (std::size_t i = 0; i < token.size(); ++i)
    plain[i] = static_cast<char>(bytes[i] ^ bytes[token.size() + i]);
  return SameSecret(plain, token);
}

constexpr const char* kGenericError = "The request could not be completed.";

// The web layer's style sheet and script at their content addresses, which
// the browser keeps without asking again (InternalFiles.h).
std::string_view StyleSheetAddress() { return gInternalFiles.AddressOf("/files/iw.css"); }
std::string_view ScriptAddress() { return gInternalFiles.AddressOf("/files/iw.js"); }

// The head of the server's own short pages, up to the title's end.
std::string ShortPageHead(std::string_view title) {
  std::string out = "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>";
  out += title;
  out += "</title><link rel=\"stylesheet\" href=\"";
  out += StyleSheetAddress();
  out += "\"></head>";
  return out;
}

constexpr const char* kDataError = "The data could not be read or saved. Go back to the form and try again.";

// What the page may say about a handler's exception; empty for a developer's
// error. Errors meant for users (EUserError, a refused record) are shown as
// they are; a store's other failures get a fixed text, since the engine's own
// messages name tables, columns and files. Everything not shown is logged
// with its detail, so the developer still learns what went wrong.
std::string ShownMessage(const std::exception& e) {
  if (const auto* c = dynamic_cast<const EDatabaseConstraintError*>(&e)) return c->UserMessage();
  if (dynamic_cast<const EDatabaseError*>(&e) != nullptr) {
    LibraryLog().Write(std::string("database error in a request: ") + e.what());
    return kDataError;
  }
  if (dynamic_cast<const EUserError*>(&e) != nullptr) return e.what();
  LibraryLog().Write(std::string("error in a request: ") + e.what());
  return {};
}

// Errors meant for the person at the page, which leave the form to correct.
bool IsUserError(const std::exception& e) {
  return dynamic_cast<const EUserError*>(&e) != nullptr || dynamic_cast<const EDatabaseConstraintError*>(&e) != nullptr;
}

constexpr const char* kNotUtf8 = "The form contains text that is not valid UTF-8; nothing was saved.";

// Posted text is taken only as UTF-8: anything else would be stored as it
// came and shown in pages that declare UTF-8.
void RequireUtf8(const TIWRequest& r) {
  for (const auto& [name, value] : r.Fields)
    if (!IsValidUtf8(name) || !IsValidUtf8(value)) throw EUserError(kNotUtf8);
}

// A posted control name as a refusal may show it: control characters
// replaced, and cut after 64 bytes (at a character boundary) so that a
// hostile post cannot fill the page. REQUIRES: valid UTF-8.
std::string ShownControlName(std::string_view name) {
  constexpr std::size_t kMax = 64;
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (out.size() >= kMax && (c & 0xc0) != 0x80) return out + "...";
    out += c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c);
  }
  return out;
}

// The component of `form` named `name`, as FindComponent finds it, looked
// for from position `from` on (which it then moves past the one found).
// `rendered` is the control the page rendered under that name: when the form
// still owns it and its name is the same, it is the one, and the other
// components' names need not be read.
TComponent* FindRendered(const TIWAppForm& form, const TComponent* rendered, std::string_view name, int& from) {
  const int count = form.ComponentCount();
  if (count == 0) return nullptr;
  if (from >= count) from = 0;
  int i = from;
  for (int k = 0; k < count; ++k, i = i + 1 == count ? 0 : i + 1) {
    if (form.Components(i) != rendered) continue;
    if (!SameText(rendered->Name(), name)) break;
    from = i + 1 == count ? 0 : i + 1;
    return form.Components(i);
  }
  i = from;
  for (int k = 0; k < count; ++k, i = i + 1 == count ? 0 : i + 1) {
    TComponent* c = form.Components(i);
    if (!SameText(c->Name(), name)) continue;
    from = i + 1 == count ? 0 : i + 1;
    return c;
  }
  return nullptr;
}

const std::string* FindField(const TIWRequest& r, std::string_view name) {
  for (const auto& [k, v] : r.Fields)
    if (k == name) return &v;
  return nullptr;
}

void SecurityHeaders(TIWResponse& r, std::string_view nonce) {
  constexpr std::string_view kScripts = "default-src 'self'; script-src 'self'; style-src 'self'";
  constexpr std::string_view kRest =
      "; img-src 'self'; connect-src 'self'; object-src 'none'; frame-ancestors 'none'; base-uri 'none'; "
      "form-action 'self'";
  std::string csp;
  csp.reserve(kScripts.size() + nonce.size() + 10 + kRest.size());
  csp += kScripts;
  if (!nonce.empty()) {
    csp += " 'nonce-";
    csp += nonce;
    csp += '\'';
  }
  csp += kRest;
  r.Headers.clear();
  r.Headers.reserve(5);
  r.Headers.emplace_back("Content-Security-Policy"s, std::move(csp));
  r.Headers.emplace_back("X-Content-Type-Options"s, "nosniff"s);
  r.Headers.emplace_back("Cache-Control"s, "no-store"s);
  r.Headers.emplace_back("Referrer-Policy"s, "no-referrer"s);
  r.Headers.emplace_back("X-Frame-Options"s, "DENY"s);
}

// The element that had the keyboard focus when the page was posted (an
// element id of the page), so that a new page of the form gives it back; ""
// when none or not an id the page could have.
std::string PostedFocus(const TIWRequest& r) {
  const std::string* v = FindField(r, "__focus");
  if (v == nullptr || v->size() > 200) return {};
  for (char c : *v)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return {};
  return *v;
}

}  // namespace

const TIWRenderedControl* TIWRenderedPage::Find(std::string_view name) const {
  for (const TIWRenderedControl& c : Controls)
    if (SameText(c.Name, name)) return &c;
  return nullptr;
}

struct TIWApplication::TFileOffer {
  std::string Id;  // random: the page's address of it
  std::string Name;
  std::string Type;
  std::string Bytes;
};

struct TIWApplication::TPageState {
  TIWAppForm* Form = nullptr;
  std::uint64_t Serial = 0;
  TIWRenderedBody Body;
};

TIWApplication::TIWApplication(TFormFactory firstForm)
    : FFactory(std::move(firstForm)),
      FSessionOwner(std::make_unique<TIWSessionOwner>(*this)),
      FToken(iw_detail::RandomHex(kTokenBytes)),
      FLastPage(std::make_unique<TIWRenderedPage>()) {
  RegisterIWClasses();
}

TIWApplication::~TIWApplication() {
  FDestroying = true;
  FPage.reset();
  while (!FForms.empty()) delete FForms.back();
  FSessionOwner.reset();
}

TIWAppForm* TIWApplication::ActiveForm() const { return FActive.empty() ? nullptr : FActive.back(); }

std::vector<TIWAppForm*> TIWApplication::Forms() const { return FForms; }

void TIWApplication::RequestNewSessionId() {
  FRotateRequested = true;
  FToken = iw_detail::RandomHex(kTokenBytes);
}

bool TIWApplication::TakeNewSessionIdRequest() { return std::exchange(FRotateRequested, false); }

namespace {

bool CookieToken(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
  });
}

}  // namespace

std::string TIWApplication::Cookie(std::string_view name) const {
  return CookieValue(FRequestCookies, FSecure ? "__Host-" + std::string(name) : std::string(name));
}

void TIWApplication::SetCookie(const std::string& name, const std::string& value, std::chrono::seconds maxAge) {
  if (name.empty() || !CookieToken(name) || !CookieToken(value))
    throw Exception("A cookie's name and value hold only letters, digits and \"-_.\".");
  std::string c = (FSecure ? "__Host-" : "") + name + "=" + value + "; Path=/; Max-Age=" +
                  std::to_string(std::max<std::int64_t>(0, maxAge.count())) + "; HttpOnly; SameSite=Strict";
  if (FSecure) c += "; Secure";
  FSetCookies.push_back(std::move(c));
}

void TIWApplication::SetRequestCookies(std::string cookieHeader, bool secure) {
  FRequestCookies = std::move(cookieHeader);
  FSecure = secure;
  FSetCookies.clear();  // asked for by a request that failed
}

std::vector<std::string> TIWApplication::TakeCookies() { return std::exchange(FSetCookies, {}); }

bool TIWApplication::TakeSessionEnded() { return std::exchange(FSessionEnded, false); }

void TIWApplication::AddForm(TIWAppForm* form) {
  form->FNumber = ++FFormNumbers;
  FForms.push_back(form);
}

void TIWApplication::FormDestroyed(TIWAppForm* form) {
  std::erase(FForms, form);
  std::erase(FActive, form);
  std::erase(FAhead, form);
  if (FPage && FPage->Form == form) FPage.reset();
}

void TIWApplication::Activate(TIWAppForm* form) {
  if (form->Released()) return;
  // A form shown is a new entry of the browser's history, after which the
  // browser keeps none of those Back had left: their forms go too.
  std::erase(FAhead, form);
  for (TIWAppForm* ahead : std::exchange(FAhead, {})) ahead->Release();
  std::erase(FActive, form);
  FActive.push_back(form);
}

std::string TIWApplication::PageAddress(const TIWAppForm& form) { return "/?f=" + std::to_string(form.Number()); }

bool TIWApplication::MoveTo(std::int64_t formNumber) {
  TIWAppForm* target = nullptr;
  for (TIWAppForm* f : FForms)
    if (f->Number() == formNumber && !f->Released()) target = f;
  if (target == nullptr) return false;
  if (target == ActiveForm()) return true;
  if (std::find(FActive.begin(), FActive.end(), target) != FActive.end()) {
    // Back: the forms shown after it leave, the latest first.
    while (ActiveForm() != target) LeaveBackward(ActiveForm());
    return true;
  }
  const auto at = std::find(FAhead.begin(), FAhead.end(), target);
  if (at == FAhead.end()) return false;
  // Forward: the forms up to it come back, in the order they were shown.
  const std::vector<TIWAppForm*> back(FAhead.begin(), at + 1);
  FAhead.erase(FAhead.begin(), at + 1);
  for (TIWAppForm* f : back)
    if (!f->Released()) FActive.push_back(f);
  return true;
}

void TIWApplication::LeaveBackward(TIWAppForm* form) {
  if (form->StaysOpenBeneath()) {
    std::erase(FActive, form);
    FAhead.insert(FAhead.begin(), form);
    return;
  }
  // As leaving a dialog: its Cancel, when it offers one, which releases it.
  const std::string& name = form->CancelButton();
  auto* cancel = name.empty() ? nullptr : dynamic_cast<TIWButton*>(form->FindComponent(name));
  if (cancel != nullptr && cancel->ShowingEnabled()) cancel->DoEvent("click", "");
  if (!form->Released()) form->Release();
}

void TIWApplication::SendFile(std::string fileName, std::string contentType, std::string bytes) {
  for (char& c : fileName)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_') c = '_';
  if (fileName.empty()) fileName = "download";
  FFile = std::make_unique<TFileOffer>(
      TFileOffer{iw_detail::RandomHex(kTokenBytes), std::move(fileName), std::move(contentType), std::move(bytes)});
}

std::string TIWApplication::DownloadAddress() const { return FFile ? "/download?id=" + FFile->Id : std::string(); }

TIWResponse TIWApplication::SendDownload(const TIWRequest& request) {
  TIWResponse r;
  SecurityHeaders(r, {});
  const std::string* id = FindField(request, "id");
  if (!FFile || id == nullptr || !SameSecret(*id, FFile->Id)) {
    r.Outcome = TIWResponse::TOutcome::Refused;
    r.Status = 404;
    r.ContentType = "text/plain; charset=utf-8";
    r.Body = "There is no such file.";
    r.Message = r.Body;
    return r;
  }
  r.ContentType = FFile->Type;
  r.Body = std::move(FFile->Bytes);
  r.Headers.emplace_back("Content-Disposition", "attachment; filename=\"" + FFile->Name + "\"");
  FFile.reset();
  return r;
}

void TIWApplication::Deactivate(TIWAppForm* form) { std::erase(FActive, form); }

void TIWApplication::FreeReleasedForms() {
  std::vector<TIWAppForm*> released;
  for (TIWAppForm* f : FForms)
    if (f->Released()) released.push_back(f);
  for (TIWAppForm* f : released) delete f;
}

void TIWApplication::EnsureForm() {
  FreeReleasedForms();
  if (ActiveForm() == nullptr && FFactory) FFactory(*this);
}

TIWResponse TIWApplication::Serve(const TIWRequest& request) {
  switch (request.Kind) {
    case TIWRequest::TKind::Submit:
      return DoSubmit(request);
    case TIWRequest::TKind::Async:
    case TIWRequest::TKind::Event:
      return DoAsync(request);
    case TIWRequest::TKind::Download:
      return SendDownload(request);
    case TIWRequest::TKind::Page:
      break;
  }
  try {
    // The address of a form of the session: Back, Forward or a reload.
    if (const std::string* f = FindField(request, "f")) {
      std::int64_t number = 0;
      try {
        number = StrToInt(*f);
      } catch (const EConvertError&) {
        // Not a form's address: the active form, as for "/".
      }
      TIWAppForm* was = ActiveForm();
      if (number > 0 && (was == nullptr || was->Number() != number) && MoveTo(number)) {
        // Another page: what the last one said is not about it.
        FStatus.clear();
        FAlert.clear();
        FFile.reset();
      }
    }
    EnsureForm();
    return RenderActive(TIWResponse::TOutcome::Rendered);
  } catch (const std::exception& e) {
    return ErrorPage(ShownMessage(e));
  }
}

TIWResponse TIWApplication::RenderActive(TIWResponse::TOutcome outcome) {
  TIWAppForm* form = ActiveForm();
  TIWRenderContext ctx;
  // OnRender may show or release forms; render whichever is active once the
  // handlers have settled, within reason.
  for (int attempt = 0; attempt < 4 && form != nullptr; ++attempt) {
    ctx = TIWRenderContext();
    ctx.RecordPage = FRecordPages;
    ctx.RecordItems = FRecordItems;
    if (FPage) ctx.ReserveLike(FPage->Body);
    if (FRecordPages) {
      ctx.Page.Controls.reserve(FLastPage->Controls.size());
      ctx.Page.Fields.reserve(FLastPage->Fields.size());
    }
    form->RenderForm(ctx);
    FreeReleasedForms();
    if (ActiveForm() == form) break;
    EnsureForm();
    form = ActiveForm();
  }
  TIWResponse r;
  r.Outcome = outcome;
  if (form == nullptr || ActiveForm() != form) {
    SecurityHeaders(r, {});
    r.Status = 404;
    r.Body = ShortPageHead("No page") +
             "<body><main class=\"iw-error-box\"><h1>No page</h1><p>There is no page to show.</p></main></body></html>";
    FPage.reset();
    return r;
  }
  const std::uint64_t serial = ++FSerial;
  // The style nonce and the token's pad, new at every page.
  struct {
    unsigned char Nonce[16];
    unsigned char Pad[kTokenBytes * 2];
  } fresh;
  iw_detail::RandomBytes(reinterpret_cast<unsigned char*>(&fresh), sizeof fresh);
  char nonce[sizeof fresh.Nonce * 2 + 1];
  sodium_bin2hex(nonce, sizeof nonce, fresh.Nonce, sizeof fresh.Nonce);
  const std::string_view nonceText(nonce, sizeof nonce - 1);
  SecurityHeaders(r, nonceText);

  constexpr std::string_view kHead =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width\"><title>";
  constexpr std::string_view kStyleSheet = "</title><link rel=\"stylesheet\" href=\"";
  const std::string_view styleSheet = StyleSheetAddress(), script = ScriptAddress();
  constexpr std::string_view kStyle = "<style nonce=\"";
  // The lock and the notices live in the page's own style, so that a page
  // whose style sheet or script did not come still covers itself and says
  // why; a page still loading after eight seconds offers to load it again.
  constexpr std::string_view kStyleOpen =
      "\" id=\"iw-style\">\n"
      ".iw-lock{display:none;position:fixed;left:0;top:0;right:0;bottom:0;z-index:1000;"
      "background:rgba(255,255,255,.3);cursor:wait}\n"
      ".iw-loading .iw-lock,.iw-busy .iw-lock{display:block}\n"
      ".iw-notice{display:none;margin:40px auto;max-width:480px;padding:8px 12px;border:1px solid #c00000;"
      "background:#fff4f4;color:#a00000;cursor:auto}\n"
      "#iw-notice{position:fixed;left:0;right:0;top:0;margin:8px auto;z-index:1001}\n"
      "#iw-notice:not(:empty),.iw-loading .iw-stalled{display:block}\n"
      ".iw-loading .iw-stalled{animation:iw-stalled 8s step-end}\n"
      "@keyframes iw-stalled{from{visibility:hidden}}\n";
  constexpr std::string_view kScript = "</style><script src=\"";
  constexpr std::string_view kForm =
      "\" defer></script></head>"
      "<body class=\"iw-loading\">"
      "<form id=\"iw-form\" method=\"post\" action=\"/\" autocomplete=\"off\">"
      "<input type=\"hidden\" name=\"__token\" value=\"";
  constexpr std::string_view kSerial = "\"><input type=\"hidden\" name=\"__serial\" value=\"";
  constexpr std::string_view kFields =
      "\"><input type=\"hidden\" name=\"__event\" value=\"\"><input type=\"hidden\" name=\"__type\" value=\"\">"
      "<input type=\"hidden\" name=\"__param\" value=\"\">";
  constexpr std::string_view kTail =
      "</form><p id=\"iw-notice\" class=\"iw-notice\"></p><div id=\"iw-lock\" class=\"iw-lock\">"
      "<p class=\"iw-notice iw-stalled\">This page did not load completely. <a href=\"/\">Load it again</a></p></div>"
      "</body></html>\n";
  const std::string serialText = std::to_string(serial);
  std::string& html = r.Body;
  // One buffer, sized once: the page is most of what a request costs to write.
  html.reserve(kHead.size() + form->Title().size() * 2 + kStyleSheet.size() + styleSheet.size() + FStyleSheet.size() * 2 +
               64 + kStyle.size() + nonceText.size() + kStyleOpen.size() + ctx.Css.size() + kScript.size() +
               script.size() + kForm.size() + kMaskedTokenSize +
               kSerial.size() + serialText.size() + kFields.size() + ctx.Html.size() + kTail.size());
  html += kHead;
  AppendHtmlEscaped(html, form->Title());
  html += kStyleSheet;
  html += styleSheet;
  html += "\">";
  if (!FStyleSheet.empty()) {
    html += "<link rel=\"stylesheet\" href=\"";
    AppendHtmlEscaped(html, gInternalFiles.AddressOf(FStyleSheet));
    html += "\">";
  }
  html += kStyle;
  html += nonceText;
  html += kStyleOpen;
  html += ctx.Css;
  html += kScript;
  html += script;
  html += kForm;
  AppendMaskedToken(html, FToken, fresh.Pad);
  html += kSerial;
  html += serialText;
  html += kFields;
  html += ctx.Html;
  html += kTail;

  if (!FPage) FPage = std::make_unique<TPageState>();
  FPage->Form = form;
  FPage->Serial = serial;
  FPage->Body = std::move(static_cast<TIWRenderedBody&>(ctx));

  KeepLastPage(ctx.Page, serial, *form);
  return r;
}

void TIWApplication::KeepLastPage(TIWRenderedPage& page, std::uint64_t serial, const TIWAppForm& form) {
  if (FRecordPages) {
    *FLastPage = std::move(page);
  } else {
    FLastPage->Fields.clear();
    FLastPage->Controls.clear();
  }
  FLastPage->Serial = serial;
  FLastPage->FormClass = form.ClassName();
  FLastPage->FormName = form.Name();
}

void TIWApplication::SetStyleSheet(std::string url) {
  const bool internal = url.rfind("/files/", 0) == 0 && url.size() > 7 && url.find("..") == std::string::npos &&
                        url.find_first_of("\"<>'\\ ") == std::string::npos;
  if (!url.empty() && !internal) throw Exception("A style sheet must be an internal file below /files/: \"" + url + "\"");
  FStyleSheet = std::move(url);
}

TIWResponse TIWApplication::ErrorPage(const std::string& message) {
  TIWResponse r;
  r.Outcome = TIWResponse::TOutcome::Error;
  r.Status = message.empty() ? 500 : 200;
  r.Message = message.empty() ? kGenericError : message;
  SecurityHeaders(r, {});
  r.Body = ShortPageHead("Error") +
           "<body class=\"iw-error\"><main class=\"iw-error-box\"><h1>Error</h1><p id=\"iw-error-message\">" +
           HtmlEscape(r.Message) + "</p><p><a href=\"/\">Back to the form</a></p></main></body></html>\n";
  return r;
}

namespace {

TIWResponse Refusal(const std::string& message, bool json) {
  TIWResponse r;
  r.Outcome = TIWResponse::TOutcome::Refused;
  r.Status = 403;
  r.Message = message;
  SecurityHeaders(r, {});
  if (json) {
    r.ContentType = "application/json";
    r.Body = ErrorJson(message);
  } else {
    r.Body = ShortPageHead("Refused") +
             "<body class=\"iw-error\"><main class=\"iw-error-box\"><h1>Refused</h1><p id=\"iw-error-message\">" +
             HtmlEscape(message) + "</p><p><a href=\"/\">Back to the form</a></p></main></body></html>\n";
  }
  return r;
}

}  // namespace

TIWResponse TIWApplication::DoSubmit(const TIWRequest& request) {
  const std::string* token = FindField(request, "__token");
  if (token == nullptr || !TokenMatches(*token, FToken)) return Refusal("The request carries no valid session token.", false);

  try {
    RequireUtf8(request);
    const std::string* serial = FindField(request, "__serial");
    if (!FPage || serial == nullptr || *serial != std::to_string(FPage->Serial) || FPage->Form != ActiveForm()) {
      // An old copy of the page: show the current one, run nothing.
      EnsureForm();
      return RenderActive(TIWResponse::TOutcome::Replayed);
    }
    TIWAppForm* form = FPage->Form;
    form->FFocus = PostedFocus(request);
    FStatus.clear();
    FAlert.clear();
    FFile.reset();
    const std::string* event = FindField(request, "__event");
    const std::string* type = FindField(request, "__type");
    const std::string* param = FindField(request, "__param");
    TIWControl* target = nullptr;
    if (event != nullptr && !event->empty()) {
      const int at = FPage->Body.ActionableIndex(*event);
      int from = 0;
      if (at < 0 ||
          (target = dynamic_cast<TIWControl*>(FindRendered(
               *form, FPage->Body.ActionableControls[static_cast<std::size_t>(at)], *event, from))) == nullptr)
        return Refusal("The control '" + ShownControlName(*event) + "' is not available on this page.", false);
    }
    const std::string eventType = type != nullptr && !type->empty() ? *type : "click";
    if (target != nullptr && eventType == "keyup")
      return Refusal("That event is only accepted asynchronously.", false);
    if (target != nullptr && !target->HasEvent(eventType))
      return Refusal("The control '" + *event + "' has no such event.", false);

    TIWSubmitContext values(request.Fields);
    ApplyInputs(*form, values);
    if (target != nullptr && !target->DoEvent(eventType, param != nullptr ? *param : std::string()))
      return Refusal("The control '" + ShownControlName(*event) + "' has no such event.", false);
    EnsureForm();
    return RenderActive(TIWResponse::TOutcome::Rendered);
  } catch (const std::exception& e) {
    ConsumePage();
    const std::string shown = ShownMessage(e);
    if (IsUserError(e) && !shown.empty()) return AlertOnForm(shown);
    return ErrorPage(shown);
  }
}

TIWResponse TIWApplication::AlertOnForm(const std::string& message) {
  // The form stays as the user left it, with what was typed, so that the
  // mistake can be corrected there; only with no form to show is it an
  // error page.
  FAlert = message;
  try {
    EnsureForm();
    if (ActiveForm() != nullptr) {
      TIWResponse r = RenderActive(TIWResponse::TOutcome::Alerted);
      if (r.Outcome == TIWResponse::TOutcome::Alerted) {
        r.Message = message;
        return r;
      }
    }
  } catch (const std::exception& e) {
    LibraryLog().Write(std::string("error showing a form again: ") + e.what());
  }
  FAlert.clear();
  return ErrorPage(message);
}

void TIWApplication::ConsumePage() {
  // The post that failed must not run again when the browser resends it (a
  // reload of the error page): its page is spent, and the way back is a new
  // page of the form as the handler left it.
  if (FPage) FPage->Serial = ++FSerial;
  FreeReleasedForms();
}

namespace {

// An answer to a background post or call, which the page script reads.
TIWResponse JsonAnswer(TIWResponse::TOutcome outcome, std::string body) {
  TIWResponse r;
  r.Outcome = outcome;
  SecurityHeaders(r, {});
  r.ContentType = "application/json";
  r.Body = std::move(body);
  return r;
}

}  // namespace

TIWResponse TIWApplication::Reload() const {
  // From the active form's address: a form other than the page's is a new
  // entry of the browser's history.
  const TIWAppForm* form = ActiveForm();
  return JsonAnswer(TIWResponse::TOutcome::Replayed, ReloadJson(form != nullptr ? PageAddress(*form) : "/"));
}

// What a background post or call is about, once its checks have passed.
struct TIWApplication::TAsyncCall {
  TIWAppForm* Form = nullptr;
  TIWControl* Target = nullptr;
  std::string EventType;
  std::string Param;
  // A key release updates the page in place and keeps its serial; any other
  // event is a post of the page answered with what changed, and spends it.
  bool KeyUp = false;
  bool ViewOnly = false;  // a "view" of a control shown disabled
  bool Input = false;     // the target is one of the page's inputs
};

TIWResponse TIWApplication::DoAsync(const TIWRequest& request) {
  TAsyncCall call;
  if (std::optional<TIWResponse> refused = CheckAsync(request, call)) return std::move(*refused);
  if (std::optional<TIWResponse> failed = RunAsyncEvent(request, call)) return std::move(*failed);
  TIWRenderContext ctx;
  if (std::optional<TIWResponse> reload = RenderInPlace(call, ctx)) return std::move(*reload);
  return AnswerInPlace(call, ctx);
}

std::optional<TIWResponse> TIWApplication::CheckAsync(const TIWRequest& request, TAsyncCall& call) {
  const std::string* token = FindField(request, "__token");
  if (token == nullptr || !TokenMatches(*token, FToken)) return Refusal("The request carries no valid session token.", true);
  const std::string* serial = FindField(request, "__serial");
  if (!FPage || serial == nullptr || *serial != std::to_string(FPage->Serial) || FPage->Form != ActiveForm())
    return Reload();
  call.Form = FPage->Form;
  const std::string* event = FindField(request, "__event");
  const std::string* type = FindField(request, "__type");
  const std::string* param = FindField(request, "__param");
  call.EventType = type != nullptr ? *type : "";
  call.Param = param != nullptr ? *param : "";
  // A control shown disabled takes no event, but may be viewed (scrolled).
  const bool actionable = event != nullptr && FPage->Body.IsActionable(*event);
  call.ViewOnly = event != nullptr && call.EventType == "view" && !actionable && FPage->Body.IsViewable(*event);
  if (event == nullptr || (!actionable && !call.ViewOnly) ||
      (call.Target = dynamic_cast<TIWControl*>(call.Form->FindComponent(*event))) == nullptr)
    return Refusal("The control is not available on this page.", true);
  call.KeyUp = request.Kind == TIWRequest::TKind::Async;
  const std::string& t = call.EventType;
  // (toggle and extend: several items of a tree selected at once)
  if (call.KeyUp ? t != "keyup" : t != "click" && t != "view" && t != "change" && t != "toggle" && t != "extend")
    return Refusal("That event is not accepted asynchronously.", true);
  const std::vector<std::string>& inputs = FPage->Body.Inputs;
  call.Input = std::find(inputs.begin(), inputs.end(), call.Target->Name()) != inputs.end();
  if (!call.Target->HasEvent(call.EventType)) return Refusal("The control has no such event.", true);
  return std::nullopt;
}

std::optional<TIWResponse> TIWApplication::RunAsyncEvent(const TIWRequest& request, const TAsyncCall& call) {
  try {
    RequireUtf8(request);
    TIWSubmitContext values(request.Fields);
    if (call.ViewOnly) {
      call.Target->ApplyView(values);
    } else if (call.KeyUp || call.EventType == "view") {
      // Only the control's own value: the rest of the page is not being sent.
      if (call.Input) call.Target->ApplySubmit(values);
    } else {
      call.Form->FFocus = PostedFocus(request);
      FStatus.clear();
      FAlert.clear();
      FFile.reset();
      ApplyInputs(*call.Form, values);
    }
    if (!call.Target->DoEvent(call.EventType, call.Param)) return Refusal("The control has no such event.", true);
  } catch (const std::exception& e) {
    if (!call.KeyUp) ConsumePage();
    const std::string shown = ShownMessage(e);
    if (!call.KeyUp && call.EventType != "view" && IsUserError(e) && !shown.empty()) {
      // The browser loads the form again, the alert above it.
      FAlert = shown;
      TIWResponse r = JsonAnswer(TIWResponse::TOutcome::Alerted, ReloadJson());
      r.Message = shown;
      return r;
    }
    TIWResponse r = JsonAnswer(TIWResponse::TOutcome::Error, ErrorJson(shown.empty() ? kGenericError : shown));
    r.Status = shown.empty() ? 500 : 200;
    r.Message = shown.empty() ? kGenericError : shown;
    return r;
  }
  return std::nullopt;
}

std::optional<TIWResponse> TIWApplication::RenderInPlace(const TAsyncCall& call, TIWRenderContext& ctx) {
  FreeReleasedForms();
  if (ActiveForm() != call.Form) {
    // Another form is shown: the browser loads it whole.
    if (!call.KeyUp) FPage.reset();
    EnsureForm();
    return Reload();
  }
  ctx.Async = call.KeyUp;
  ctx.Partial = true;
  ctx.RecordPage = FRecordPages;
  ctx.RecordItems = FRecordItems;
  ctx.ReserveLike(FPage->Body);
  try {
    call.Form->RenderForm(ctx);
  } catch (const std::exception&) {
    // The page cannot be updated in place: the browser loads it whole.
    FPage.reset();
    return Reload();
  }
  FreeReleasedForms();
  if (ActiveForm() != call.Form) {
    FPage.reset();
    EnsureForm();
    return Reload();
  }
  FPage->Body.Settle();
  ctx.Settle();
  return std::nullopt;
}

TIWResponse TIWApplication::AnswerInPlace(const TAsyncCall& call, TIWRenderContext& ctx) {
  TIWResponse r = JsonAnswer(TIWResponse::TOutcome::Updated, "");
  // A password box is emptied by every post of the page, as a new page
  // would show it: what was typed never stays behind.
  auto emptied = [&](const TIWFragment& f) {
    const auto* edit = call.KeyUp ? nullptr : dynamic_cast<const TIWEdit*>(call.Form->FindComponent(f.Name));
    return edit != nullptr && edit->PasswordPrompt();
  };
  std::vector<TIWFragmentUpdate> updates;
  for (std::size_t i : ChangedFragments(FPage->Body, ctx, emptied)) {
    updates.push_back(FragmentUpdate(ctx, i));
    const std::string& name = ctx.Fragments[i].Name;
    if (call.Form->FindComponent(name) != nullptr) r.Updated.push_back(name);
  }
  for (const std::string& name : ctx.PatchedControls)
    if (std::find(r.Updated.begin(), r.Updated.end(), name) == r.Updated.end()) r.Updated.push_back(name);
  const std::uint64_t serial = call.KeyUp ? FPage->Serial : ++FSerial;
  r.Body = UpdateJson(call.KeyUp ? std::nullopt : std::optional<std::uint64_t>(serial), updates, ctx.Patches,
                      DownloadAddress());
  FPage->Serial = serial;
  FPage->Body = std::move(static_cast<TIWRenderedBody&>(ctx));
  KeepLastPage(ctx.Page, serial, *call.Form);
  return r;
}

void TIWApplication::ApplyInputs(TIWAppForm& form, TIWSubmitContext& values) {
  // By position, while the page lasts: a control's value may reach a handler
  // (a dataset's events) that frees the form, and with it the page.
  const TPageState* page = FPage.get();
  // The inputs were rendered in about the order the form owns them: each
  // search starts after the last one found. The names within an owner are
  // unique, so this finds what FindComponent would.
  int from = 0;
  for (std::size_t i = 0; FPage.get() == page && i < page->Body.Inputs.size(); ++i) {
    TComponent* found = FindRendered(form, page->Body.InputControls[i], page->Body.Inputs[i], from);
    if (auto* c = dynamic_cast<TIWControl*>(found)) c->ApplySubmit(values);
  }
}

TIWApplication* FindWebApplication(const TComponent* component) {
  for (const TComponent* c = component; c != nullptr; c = c->Owner()) {
    if (const auto* form = dynamic_cast<const TIWAppForm*>(c)) return &form->WebApplication();
    if (const auto* owner = dynamic_cast<const TIWSessionOwner*>(c)) return &owner->App;
  }
  return nullptr;
}

}  // namespace quelm
