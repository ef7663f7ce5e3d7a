// Posts of the page protocol against the web layer's sample form: session
// token, page serial, event, its argument and the inputs' values, decoded
// from a form body as the server decodes it.
//
// The input's first byte picks the kind of post (modulo 3: a submit, a key-up
// or an event answered in place); the rest is up to three form bodies, one per line, posted one after the
// other. In each, "@t" stands for the session's token and "@s" for the serial
// of the page last rendered, so the fuzzer can reach past those checks.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <quelm/platform/iw/Http.h>
#include <quelm/platform/iw/IWApplication.h>
#include <quelm/platform/rtl/SysUtils.h>

#include "tests/fuzz/FuzzCheck.h"
#include "tests/iw/sample_form.h"

namespace {

using quelm::TIWApplication;
using quelm::TIWRequest;
using quelm::TIWResponse;
using quelm::fuzz::Require;
using quelm::test::TIWSampleForm;
using TOutcome = TIWResponse::TOutcome;

// What a post can change on the sample form.
struct TState {
  int Clicks, KeyUps;
  std::string Result, Name, Secret;
  bool Flag;
  int Kind, Tab;
  const void* Clicked;
  bool operator==(const TState&) const = default;
};

TState StateOf(const TIWSampleForm& f) {
  return {f.Clicks, f.KeyUps, f.lbResult->Caption(), f.edName->Text(), f.edSecret->Text(), f.cbFlag->Checked(),
          f.rgKind->ItemIndex(), f.tabs->ActivePage(), f.Clicked};
}

std::string Substitute(std::string_view body, const std::string& token, const std::string& serial) {
  std::string out;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '@' && i + 1 < body.size() && (body[i + 1] == 't' || body[i + 1] == 's')) {
      out += body[i + 1] == 't' ? token : serial;
      ++i;
    } else {
      out += body[i];
    }
  }
  return out;
}

std::string FieldOf(const TIWRequest& r, std::string_view name) {
  for (const auto& [n, v] : r.Fields)
    if (n == name) return v;
  return {};
}

void Post(TIWApplication& app, TIWSampleForm& form, TIWRequest::TKind kind, std::string_view body) {
  const bool keyUp = kind == TIWRequest::TKind::Async;
  TIWRequest request;
  request.Kind = kind;
  request.Fields = quelm::ParseFormUrlEncoded(
      Substitute(body, app.Token(), std::to_string(app.LastPage().Serial)));
  const std::string token = app.Token();
  const std::uint64_t serial = app.LastPage().Serial;
  const TState before = StateOf(form);

  TIWResponse r;
  try {
    r = app.Serve(request);
  } catch (...) {
    Require(false, "a post never escapes the request cycle with an exception");
  }
  const TState after = StateOf(form);
  const std::string event = quelm::LowerCase(FieldOf(request, "__event"));

  Require(r.Status != 500, "no posted value makes the page fail");
  Require(app.Token() == token, "a post never changes the session's token");
  if (r.Outcome == TOutcome::Refused) {
    Require(r.Status == 403, "a refusal is 403");
    Require(after == before, "a refused post changes nothing");
  }
  if (FieldOf(request, "__token") != token)
    Require(r.Outcome == TOutcome::Refused, "a post without the session's token is refused");
  if (r.Outcome == TOutcome::Refused) return;
  bool utf8 = true;
  for (const auto& [name, value] : request.Fields) utf8 = utf8 && quelm::IsValidUtf8(name) && quelm::IsValidUtf8(value);
  const bool tokenOk = FieldOf(request, "__token") == token;
  if (tokenOk && !utf8) {
    Require(r.Outcome == TOutcome::Error || r.Outcome == TOutcome::Alerted || r.Outcome == TOutcome::Replayed,
            "a post that is not UTF-8 is not taken");
    Require(after == before, "a post that is not UTF-8 changes nothing");
    return;
  }
  if (tokenOk && FieldOf(request, "__serial") != std::to_string(serial)) {
    Require(r.Outcome == TOutcome::Replayed, "a post of another page than the last is answered as a replay");
    Require(after == before, "a post of another page than the last changes nothing");
  }
  if (r.Outcome == TOutcome::Error)
    Require(event == "btfail" && r.Message == "Duplicate user name", "only the failing handler's error is shown");
  if (after.Clicks != before.Clicks)
    Require(!keyUp && event == "bthello", "a button's handler runs only for the enabled, visible button");
  if (after.KeyUps != before.KeyUps) Require(keyUp && event == "edname", "a key-up runs only as a key-up");
  if (r.Outcome == TOutcome::Rendered) Require(app.LastPage().Serial > serial, "every new page has a new serial");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr TIWRequest::TKind kinds[] = {TIWRequest::TKind::Submit, TIWRequest::TKind::Async,
                                                TIWRequest::TKind::Event};
  const TIWRequest::TKind kind = kinds[data[0] % 3];
  std::string_view bodies = quelm::fuzz::AsText(data + 1, size - 1);

  TIWSampleForm* form = nullptr;
  TIWApplication app([&form](TIWApplication& a) {
    form = new TIWSampleForm(a);  // owned by the application
    form->Show();
  });
  app.Serve(TIWRequest{});
  Require(form != nullptr, "the first page shows the sample form");

  for (int i = 0; i < 3 && !bodies.empty(); ++i) {
    const std::size_t eol = bodies.find('\n');
    Post(app, *form, kind, bodies.substr(0, eol));
    bodies = eol == std::string_view::npos ? std::string_view{} : bodies.substr(eol + 1);
    if (app.ActiveForm() != form) break;  // the form released itself
  }
  return 0;
}
