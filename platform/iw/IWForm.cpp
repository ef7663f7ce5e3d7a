#include <quelm/platform/iw/IWForm.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <quelm/platform/iw/IWApplication.h>
#include <quelm/platform/iw/IWControls.h>
#include <quelm/platform/iw/IWHtml.h>
#include "platform/iw/internal/IWRender.h"
#include <quelm/platform/rtl/Streaming.h>
#include <quelm/platform/rtl/Resources.h>
#include <quelm/platform/rtl/SysUtils.h>

namespace quelm {

const TClassInfo& TIWAppForm::StaticClassInfo() {
  static const TClassInfo info =
      TClassBuilder<TIWAppForm>("TIWAppForm", &TComponent::StaticClassInfo())
          .String("Title", &TIWAppForm::Title, &TIWAppForm::SetTitle, "")
          .Integer("Width", &TIWAppForm::Width, &TIWAppForm::SetWidth, 0)
          .Integer("Height", &TIWAppForm::Height, &TIWAppForm::SetHeight, 0)
          .String("Color", &TIWAppForm::Color, &TIWAppForm::SetColor, "")
          .String("DefaultButton", &TIWAppForm::DefaultButton, &TIWAppForm::SetDefaultButton, "")
          .String("CancelButton", &TIWAppForm::CancelButton, &TIWAppForm::SetCancelButton, "")
          .Reference<TIWContainerLayout>("LayoutMgr", &TIWAppForm::LayoutMgr, &TIWAppForm::SetLayoutMgr)
          .Event("OnCreate", &TIWAppForm::FOnCreate, &TIWAppForm::FOnCreateName)
          .Event("OnRender", &TIWAppForm::FOnRender, &TIWAppForm::FOnRenderName)
          .Build();
  return info;
}

TIWAppForm::TIWAppForm(TIWApplication& app) : TComponent(nullptr), FApplication(app) {
  RegisterIWClasses();
  FApplication.AddForm(this);
}

namespace {

// One class info per form class name, made on first use and kept for the
// program's life (forms of other sessions point at it).
const TClassInfo& NamedFormClass(std::string_view className) {
  static std::mutex lock;
  static std::map<std::string, std::unique_ptr<TClassInfo>, std::less<>> classes;
  std::lock_guard<std::mutex> g(lock);
  auto it = classes.find(LowerCase(className));
  if (it == classes.end()) {
    auto info = std::make_unique<TClassInfo>(
        TClassBuilder<TIWAppForm>(std::string(className), &TIWAppForm::StaticClassInfo()).Build());
    it = classes.emplace(LowerCase(className), std::move(info)).first;
  }
  return *it->second;
}

}  // namespace

TIWAppForm::TIWAppForm(TIWApplication& app, std::string_view className) : TIWAppForm(app) {
  if (className.empty()) throw Exception("A form needs a class name.");
  FClassInfo = &NamedFormClass(className);
}

TIWAppForm::~TIWAppForm() {
  SetLayoutMgr(nullptr);
  // The controls outlive this part of the form (the base frees them), so they
  // must no longer point at it.
  for (TIWControl* c : FControls) c->FParent = nullptr;
  FControls.clear();
  FApplication.FormDestroyed(this);
}

void TIWAppForm::Show() { FApplication.Activate(this); }

void TIWAppForm::Release() {
  if (FReleased) return;
  FReleased = true;
  FApplication.Deactivate(this);
}

void TIWAppForm::SetLayoutMgr(TIWContainerLayout* value) {
  if (value == FLayoutMgr) return;
  if (FLayoutMgr != nullptr) RemoveFreeNotification(FLayoutMgr);
  FLayoutMgr = value;
  if (FLayoutMgr != nullptr) FreeNotification(FLayoutMgr);
}

void TIWAppForm::Notification(TComponent* AComponent, TOperation Operation) {
  if (Operation == TOperation::opRemove && AComponent == FLayoutMgr) FLayoutMgr = nullptr;
  TComponent::Notification(AComponent, Operation);
}

TComponent& TIWAppForm::RequireComponent(std::string_view name) const {
  TComponent* c = FindComponent(name);
  if (c == nullptr) throw Exception("Control '" + std::string(name) + "' not found on " + ClassName());
  return *c;
}

void TIWAppForm::LoadLayout(std::string_view resourceName) {
  const TResourceData* res = FindResource(resourceName);
  if (res == nullptr || std::string_view(res->Kind) != "layout")
    throw Exception("No layout resource named '" + std::string(resourceName) + "'");
  LoadLayoutFromText(res->Bytes(), resourceName);
}

void TIWAppForm::LoadLayoutFromText(std::string_view text, std::string_view sourceName) {
  ReadComponentFromText(*this, text, sourceName);
}

void TIWAppForm::DoCreate() {
  if (FOnCreate) FOnCreate(this);
}

const TIWControl* TIWAppForm::HeaderBand() const {
  for (const TIWControl* c : FControls) {
    if (!c->Visible() || dynamic_cast<const TIWRegion*>(c) == nullptr) continue;
    for (const TIWControl* child : c->Controls())
      if (const auto* label = dynamic_cast<const TIWLabel*>(child); label != nullptr && label->Heading()) return c;
  }
  return nullptr;
}

int TIWAppForm::MessagesTop() const {
  // The band's bottom border is shared with what stands under it.
  if (const TIWControl* band = HeaderBand()) return band->Top() + band->Height() - band->BorderWidth();
  return 0;
}

bool TIWAppForm::FillsWindow() const {
  return std::any_of(FControls.begin(), FControls.end(), [](const TIWControl* c) { return c->Anchored(); });
}

namespace {

// The messages of the page: the alert of an error meant for the user and,
// when there is none, the status line; each a region that assistive
// technology announces, and a piece of its own, so that a partial answer
// sends the one that changed.
void RenderMessages(TIWRenderContext& ctx, const TIWApplication& app, const TIWAppForm& form, const TIWControl* band) {
  ctx.Write("<div id=\"iw-messages\" class=\"iw-messages\">");
  std::string& style = ctx.BeginRule("iw-messages");
  if (band != nullptr) {
    // Under the band, as wide as it and following it as it does.
    AppendPlacement(style, *band, band->Left(), form.MessagesTop(), band->Width(), 0);
    if (band->BorderWidth() > 0) {
      const std::string border = std::to_string(band->BorderWidth()) + "px solid " +
                                 (IsSafeCssColor(band->BorderColor()) ? band->BorderColor() : std::string("#000000"));
      style += "border-left:" + border + ";border-right:" + border + ";";
    }
  } else {
    style += "left:0;right:0;top:0;";
  }
  style += "min-height:" + std::to_string(TIWAppForm::kMessagesRoom + (band != nullptr ? band->BorderWidth() : 0)) +
           "px;";
  ctx.EndRule();
  const std::string& alert = app.Alert();
  ctx.BeginPiece("iw-alert");
  if (alert.empty()) {
    ctx.Write("<div id=\"iw-alert\" hidden></div>");
  } else {
    ctx.Write("<div id=\"iw-alert\" class=\"iw-alert\" role=\"alert\">");
    ctx.WriteEscaped(alert);
    ctx.Write("</div>");
  }
  ctx.EndPiece();
  // The region stays; only its text is replaced, which is what gets read out.
  // A status beside an alert would say what the failed action did not do.
  ctx.Write("<div class=\"iw-status\" role=\"status\">");
  ctx.BeginPiece("iw-status");
  ctx.Write("<span id=\"iw-status\">");
  if (alert.empty()) ctx.WriteEscaped(app.Status());
  ctx.Write("</span>");
  ctx.EndPiece();
  ctx.Write("</div></div>");
}

}  // namespace

void TIWAppForm::RenderForm(TIWRenderContext& ctx) {
  if (!ctx.Async && FOnRender) FOnRender(this);
  // The form's area is the page's main landmark.
  ctx.Write("<main class=\"iw-main\">");
  ctx.Write(FLayoutMgr != nullptr && FLayoutMgr->Centered() ? "<div id=\"iw-page\" class=\"iw-page iw-centered\""
                                                            : "<div id=\"iw-page\" class=\"iw-page\"");
  if (!FDefaultButton.empty()) ctx.WriteAttr("data-iw-default", FDefaultButton);
  if (!FCancelButton.empty()) ctx.WriteAttr("data-iw-cancel", FCancelButton);
  if (!FFocus.empty()) ctx.WriteAttr("data-iw-focus", FFocus);
  // The form's own address in the browser's history, and a file an action
  // offered for saving.
  ctx.WriteAttr("data-iw-form", std::to_string(FNumber));
  if (const std::string download = FApplication.DownloadAddress(); !download.empty())
    ctx.WriteAttr("data-iw-download", download);
  ctx.Write(">");
  std::string& style = ctx.BeginRule("iw-page");
  // The room the messages take; the page script makes it more for a message
  // of several lines.
  style += "--iw-shift:" + std::to_string(kMessagesRoom) + "px;";
  const std::string height = std::to_string(FHeight) + "px + var(--iw-shift)";
  if (FillsWindow()) {
    // The window's size, and at least the form's: anchored controls follow.
    if (FWidth > 0) style += "min-width:" + std::to_string(FWidth) + "px;";
    style += FHeight > 0 ? "height:max(" + height + ",100vh);" : "min-height:100vh;";
  } else {
    if (FWidth > 0) style += "width:" + std::to_string(FWidth) + "px;";
    if (FHeight > 0) style += "height:calc(" + height + ");";
  }
  if (IsSafeCssColor(FColor)) style += "background-color:" + FColor + ";";
  ctx.EndRule();
  const TIWControl* band = HeaderBand();
  if (band == nullptr) RenderMessages(ctx, FApplication, *this, nullptr);
  // By position: rendering runs no handlers, but stays safe if a control is
  // moved. The messages follow the band in the page's order too.
  for (std::size_t i = 0; i < FControls.size(); ++i) {
    ctx.RenderControl(*FControls[i]);
    if (FControls[i] == band) RenderMessages(ctx, FApplication, *this, band);
  }
  ctx.Write("</div></main>");
}

}  // namespace quelm
