// TIWApplication: one browser session of a web application: its forms, the
// active form, and the request cycle that turns a posted page into the next.
//
// The request cycle (Serve), the same for HTTP and for the test host:
//  - a page request renders the active form. Each form shown has an address
//    of its own (PageAddress), which its pages carry, so that the browser's
//    history holds one entry per form: a page request for the address of a
//    form of the session moves to it, as Back and Forward do (MoveTo), and
//    one for a form that is gone shows the active form;
//  - a submit carries the session token, the serial of the page it came from,
//    the name of the control whose event it fires (and an argument, e.g. a
//    tree item id) and the values of the page's inputs. A wrong or missing
//    token is refused (403); a post with text that is not valid UTF-8 gets
//    an error page and changes nothing. A serial other than the current page's is a post
//    of an old copy: nothing is applied, no event runs, the current page is
//    rendered again. Otherwise the posted values of the controls that were
//    rendered enabled and visible are applied, the event runs (refused with
//    403 when its control was not rendered enabled and visible), the forms
//    marked by Release are freed and the active form is rendered;
//  - an event posted in the background (a click, a tree's "view" of a scroll,
//    an expansion or a filter, a tab "change") follows the submit's rules
//    (token, serial, only controls that were offered) but is answered with
//    the controls whose rendering changed and the rows of the trees that
//    changed (JSON, see iw.js) and a new serial; when another form becomes
//    active the answer asks the browser to load the page whole. A "view"
//    applies only its tree's posted state;
//  - an asynchronous call is the same without a new serial: it applies the
//    one posted edit text, runs OnAsyncKeyUp and answers what changed;
//  - a download request fetches the file an action offered (SendFile),
//    once.
// A quelm::Exception from a handler yields an error page with its message and
// a way back to the form; an EDatabaseError, whose text comes from the
// database engine (tables, columns, files), and any other exception a fixed
// message. Either way
// the session, its forms and their state stay as the handler left them, and
// the page that was posted is spent (resending it runs nothing).
//
// TIWRequest, TIWResponse and the rendered-page records are plain values.
// Thread safety: none; one request at a time (the session table serialises
// the requests of a session). Lifetime: owned by the session table (or by a
// test host); frees its forms, then its session objects, when destroyed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <quelm/platform/iw/Sessions.h>
#include <quelm/platform/rtl/Classes.h>

namespace quelm {

class TIWAppForm;
class TIWApplication;
class TIWRenderContext;
class TIWSubmitContext;

// A request refused by the server (bad token, event of a control that was not
// offered). The test host raises it for a refused action.
class EIWRefused : public Exception {
 public:
  explicit EIWRefused(const std::string& message) : Exception(message) {}
};

struct TIWRequest {
  enum class TKind { Page, Submit, Async, Event, Download };
  TKind Kind = TKind::Page;
  // The posted fields (application/x-www-form-urlencoded, decoded); for a
  // page or a download, those of its address's query.
  std::vector<std::pair<std::string, std::string>> Fields;
};

// What the last rendered page showed, control by control (for the test host
// and for diagnostics).
struct TIWRenderedControl {
  std::string Name;
  std::string ClassName;
  std::string Text;    // what the control shows (caption, edit text, chosen item)
  bool Visible = false;  // rendered and shown (its parents too)
  bool Enabled = false;  // rendered enabled (its parents too)
  // A radio group's item texts, or a tree's item captions (when the
  // application records them), in order.
  std::vector<std::string> Items;
};

struct TIWRenderedPage {
  std::uint64_t Serial = 0;
  std::string FormClass;  // class name of the form rendered
  std::string FormName;
  // The inputs the browser would post, as rendered: name -> initial value
  // (check boxes and radio groups only when checked/chosen).
  std::vector<std::pair<std::string, std::string>> Fields;
  std::vector<TIWRenderedControl> Controls;
  const TIWRenderedControl* Find(std::string_view name) const;  // ignores ASCII case
};

struct TIWResponse {
  // Alerted: an error meant for the user, shown above the form it came from,
  // which stays as the user left it (Message holds the text).
  enum class TOutcome { Rendered, Replayed, Refused, Error, Updated, Alerted };
  TOutcome Outcome = TOutcome::Rendered;
  int Status = 200;
  std::string ContentType = "text/html; charset=utf-8";
  // Security headers (Content-Security-Policy with this page's style nonce,
  // nosniff, no-store, no referrer, frame denial).
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
  std::string Message;  // for Refused, Error and Alerted: what went wrong
  // For an asynchronous call: the controls whose rendering was sent anew.
  std::vector<std::string> Updated;
};

class TIWApplication : public TSessionData {
 public:
  // Called when the application has no form to show (a new session, or one
  // whose last form was released): creates the first form and shows it.
  using TFormFactory = std::function<void(TIWApplication&)>;

  explicit TIWApplication(TFormFactory firstForm = {});
  ~TIWApplication() override;
  TIWApplication(const TIWApplication&) = delete;
  TIWApplication& operator=(const TIWApplication&) = delete;

  // The form rendered next, or null.
  TIWAppForm* ActiveForm() const;
  // Every form of the session (not yet freed), in creation order.
  std::vector<TIWAppForm*> Forms() const;
  int FormCount() const { return static_cast<int>(FForms.size()); }

  // Owner for per-session objects (data modules, security managers): they
  // live as long as the session, and are freed after its forms.
  TComponent& SessionOwner() const { return *FSessionOwner; }

  // The signed-in user's name, for the application's use; "" = nobody. The
  // server counts the session for this account (or, for nobody, for the
  // client's address) against its limits of sessions per client.
  const std::string& UserName() const { return FUserName; }
  void SetUserName(std::string v) { FUserName = std::move(v); }
  // The address of the client of the request being served, for throttling
  // sign-ins by address: the peer's IP address, or behind a TLS-terminating
  // proxy the client address the proxy reports; "" when not served over HTTP.
  const std::string& ClientAddress() const { return FClientAddress; }
  void SetClientAddress(std::string v) { FClientAddress = std::move(v); }
  // Whether this session began for a request that named a session the
  // server does not know (one that ended, or another instance's), so that a
  // sign-in page can say why it shows; reading clears it.
  bool TakeSessionEnded();
  // Marks it so (for the server).
  void SetSessionEnded() { FSessionEnded = true; }
  // The application's own cookies, beside the session's. Cookie is the
  // value the request being served carries for `name` ("" for none); on a
  // Secure request (one that came over TLS to a trusted proxy) the cookie
  // read is "__Host-" + name, which only a Secure answer can have set.
  std::string Cookie(std::string_view name) const;
  // Sets cookie `name` with the answer to this request: HttpOnly,
  // SameSite=Strict, Path=/, kept for `maxAge` (0 removes it); on a Secure
  // request Secure as well, under the "__Host-" prefix. REQUIRES: `name` and
  // `value` hold only letters, digits and "-_." (`value` may be empty);
  // otherwise raises Exception.
  void SetCookie(const std::string& name, const std::string& value, std::chrono::seconds maxAge);
  // The request's Cookie header(s) and whether it is Secure (for the
  // server, before each request).
  void SetRequestCookies(std::string cookieHeader, bool secure);
  bool Secure() const { return FSecure; }
  // The Set-Cookie values SetCookie asked for, cleared (for the server).
  std::vector<std::string> TakeCookies();
  // Asks for a new session id at the end of this request (after sign-in);
  // the session's token is replaced at once, so pages from before no longer
  // post.
  void RequestNewSessionId();
  // Reads and clears the request (for the server).
  bool TakeNewSessionIdRequest();
  // Whether LastPage records what each control showed and the values the
  // page's inputs would post (the test host reads them); off by default,
  // since a served page needs neither and the record copies every control's
  // texts at every render. Serial, FormClass and FormName are kept either way.
  void SetRecordRenderedPages(bool v) { FRecordPages = v; }
  // Whether those records include every tree's item captions; off by
  // default, since a large tree's captions would be copied at every render.
  void SetRecordRenderedItems(bool v) { FRecordItems = v; }

  // The page's messages, shown in one place on every page, directly under
  // the form's header band (TIWAppForm::MessagesTop), until the next action
  // of the page (a post or an event) removes them.
  // The status line: a short text saying what the last action did, announced
  // by screen readers without interrupting.
  void SetStatus(std::string text) { FStatus = std::move(text); }
  const std::string& Status() const { return FStatus; }
  // The error meant for the user that the last action raised (EUserError),
  // or that a handler refused it with without raising (SetAlert): an alert,
  // shown in place of the status line; "" when none.
  const std::string& Alert() const { return FAlert; }
  void SetAlert(std::string text) { FAlert = std::move(text); }

  // A file the action under way made for the browser to save: the page
  // fetches it once from DownloadAddress, as an attachment named
  // `fileName` (letters, digits, '.', '-' and '_' kept, others replaced),
  // of `contentType` ("text/csv; charset=utf-8"); it is forgotten then, or
  // at the next action of the page.
  void SendFile(std::string fileName, std::string contentType, std::string bytes);
  // Where the page fetches that file; "" when none waits.
  std::string DownloadAddress() const;

  // The address of a page of `form` ("/?f=N"), by the form's number, which
  // no other form of the session has had.
  static std::string PageAddress(const TIWAppForm& form);
  // Makes the form of that number the active form, as the browser's history
  // moves: back to a form shown before the active one, whose later forms are
  // kept for Forward (or, for one holding a change it cannot leave pending,
  // cancelled: TIWAppForm::StaysOpenBeneath), or forward to one of those.
  // Returns false, changing nothing, when the session has no such form to
  // move to (it was released, or never shown).
  bool MoveTo(std::int64_t formNumber);

  // The application's own style sheet, linked after the library's on every
  // page, so that its rules win: an internal file's URL below /files/
  // (TIWServerInternalFiles), which the pages' Content-Security-Policy
  // allows; "" = none. Raises Exception for any other URL.
  void SetStyleSheet(std::string url);
  const std::string& StyleSheet() const { return FStyleSheet; }

  // The session's token, rendered into every page and required of every post.
  const std::string& Token() const { return FToken; }

  // Serves one request (see above).
  TIWResponse Serve(const TIWRequest& request);
  // What the page rendered last showed (its controls and fields only while
  // SetRecordRenderedPages is on); Serial 0 before the first render.
  const TIWRenderedPage& LastPage() const { return *FLastPage; }

  // Frees the forms marked by Release. Serve does this at the end of every
  // request; exposed for code that runs outside a request.
  void FreeReleasedForms();

 private:
  friend class TIWAppForm;
  struct TPageState;
  void AddForm(TIWAppForm* form);
  TIWResponse Reload() const;
  TIWResponse SendDownload(const TIWRequest& request);
  // Leaves `form` for an earlier one: cancelled (its CancelButton pressed,
  // or released) unless it may stay open beneath.
  void LeaveBackward(TIWAppForm* form);
  void FormDestroyed(TIWAppForm* form);
  void Activate(TIWAppForm* form);
  void Deactivate(TIWAppForm* form);
  TIWResponse RenderActive(TIWResponse::TOutcome outcome);
  TIWResponse ErrorPage(const std::string& message);
  TIWResponse AlertOnForm(const std::string& message);
  TIWResponse DoSubmit(const TIWRequest& request);
  // A background post or call, in steps: the request's checks, the event,
  // the form rendered again in place, and the answer of what changed. A
  // step that ends the request gives its answer.
  struct TAsyncCall;
  TIWResponse DoAsync(const TIWRequest& request);
  std::optional<TIWResponse> CheckAsync(const TIWRequest& request, TAsyncCall& call);
  std::optional<TIWResponse> RunAsyncEvent(const TIWRequest& request, const TAsyncCall& call);
  std::optional<TIWResponse> RenderInPlace(const TAsyncCall& call, TIWRenderContext& ctx);
  TIWResponse AnswerInPlace(const TAsyncCall& call, TIWRenderContext& ctx);
  void ConsumePage();
  // Makes `page` (taken when recorded) LastPage.
  void KeepLastPage(TIWRenderedPage& page, std::uint64_t serial, const TIWAppForm& form);
  void EnsureForm();
  // Gives each input of the current page its posted value.
  void ApplyInputs(TIWAppForm& form, TIWSubmitContext& values);

  TFormFactory FFactory;
  std::unique_ptr<TComponent> FSessionOwner;
  std::vector<TIWAppForm*> FForms;   // owned
  std::vector<TIWAppForm*> FActive;  // activation order; back() is active
  // Forms left by moving back in the browser's history, nearest first: kept
  // for Forward until another form is shown.
  std::vector<TIWAppForm*> FAhead;
  std::int64_t FFormNumbers = 0;
  struct TFileOffer;
  std::unique_ptr<TFileOffer> FFile;
  std::string FUserName;
  std::string FClientAddress;
  std::string FRequestCookies;
  std::vector<std::string> FSetCookies;
  bool FSecure = false;
  std::string FStatus;
  std::string FStyleSheet;
  std::string FAlert;
  std::string FToken;
  bool FRotateRequested = false;
  bool FSessionEnded = false;
  bool FRecordPages = false;
  bool FRecordItems = false;
  bool FDestroying = false;
  std::uint64_t FSerial = 0;
  std::unique_ptr<TIWRenderedPage> FLastPage;
  std::unique_ptr<TPageState> FPage;
};

// The application a component belongs to: walks the owners up to the first
// TIWAppForm (or the session owner) and answers its application; null when
// the component belongs to none.
TIWApplication* FindWebApplication(const TComponent* component);

}  // namespace quelm
