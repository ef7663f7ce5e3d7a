#include <quelm/platform/iw/IWControls.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>

#include <quelm/platform/iw/IWDBControls.h>
#include <quelm/platform/iw/IWForm.h>
#include <quelm/platform/iw/IWHtml.h>
#include "platform/iw/IWRender.h"
#include <quelm/platform/iw/IWTreeView.h>

namespace quelm {

namespace {

std::string Px(int v) { return std::to_string(v) + "px"; }

// A font family name reduced to characters that cannot leave a CSS string.
std::string SafeFamily(std::string_view name) {
  std::string out;
  for (char c : name)
    if (std::isalnum(static_cast<unsigned char>(c)) || c == ' ' || c == '-') out += c;
  return out;
}

std::string Attr(std::string_view name, std::string_view value) {
  std::string out = " ";
  out += name;
  out += "=\"";
  out += HtmlEscape(value);
  out += '"';
  return out;
}

bool Actionable(const TIWControl& c) { return c.Showing() && c.ShowingEnabled(); }

// Binds a notify event named by a layout to the root's handler of that name.
template <class T>
void BindNotify(T& target, TNotifyEvent T::*event, std::string T::*boundName, const std::string& handler,
                TComponent& root) {
  target.*event = ResolveMethod<void(TObject*)>(root, handler);
  target.*boundName = handler;
}

}  // namespace

// ---------------------------------------------------------------------------
// TIWFont

const TClassInfo& TIWFont::StaticClassInfo() {
  static const TClassInfo info = TClassBuilder<TIWFont>("TIWFont", &TPersistent::StaticClassInfo())
                                     .String("Color", &TIWFont::Color, &TIWFont::SetColor, "")
                                     .Boolean("Bold", &TIWFont::Bold, &TIWFont::SetBold, false)
                                     .Integer("Size", &TIWFont::Size, &TIWFont::SetSize, 0)
                                     .String("Name", &TIWFont::Name, &TIWFont::SetName, "")
                                     .Build();
  return info;
}

void TIWFont::Assign(const TPersistent& Source) {
  const auto& f = As<const TIWFont>(Source);
  FColor = f.FColor;
  FBold = f.FBold;
  FSize = f.FSize;
  FName = f.FName;
}

// ---------------------------------------------------------------------------
// TIWControl

const TClassInfo& TIWControl::StaticClassInfo() {
  static const TClassInfo info =
      TClassBuilder<TIWControl>("TIWControl", &TComponent::StaticClassInfo())
          .Integer("Left", &TIWControl::Left, &TIWControl::SetLeft, 0)
          .Integer("Top", &TIWControl::Top, &TIWControl::SetTop, 0)
          .Integer("Width", &TIWControl::Width, &TIWControl::SetWidth, 0)
          .Integer("Height", &TIWControl::Height, &TIWControl::SetHeight, 0)
          .Boolean("Visible", &TIWControl::Visible, &TIWControl::SetVisible, true)
          .Boolean("Enabled", &TIWControl::Enabled, &TIWControl::SetEnabled, true)
          .Object("Font", [](const TIWControl& c) -> const TIWFont& { return c.Font(); })
          .String("Color", &TIWControl::Color, &TIWControl::SetColor, "")
          .Integer("BorderWidth", &TIWControl::BorderWidth, &TIWControl::SetBorderWidth, 0)
          .String("BorderColor", &TIWControl::BorderColor, &TIWControl::SetBorderColor, "")
          .Build();
  return info;
}

TIWControl::TIWControl(TComponent* AOwner) : TComponent(AOwner) {
  if (auto* form = dynamic_cast<TIWAppForm*>(AOwner)) SetParent(form);
}

TIWControl::~TIWControl() {
  for (TIWControl* child : FControls) child->FParent = nullptr;
  FControls.clear();
  SetParent(nullptr);
}

void TIWControl::SetBounds(int left, int top, int width, int height) {
  FLeft = left;
  FTop = top;
  FWidth = width;
  FHeight = height;
}

void TIWControl::SetParent(TComponent* parent) {
  if (parent == FParent) return;
  if (parent != nullptr) {
    auto* asControl = dynamic_cast<TIWControl*>(parent);
    auto* asForm = dynamic_cast<TIWAppForm*>(parent);
    if (asForm == nullptr && (asControl == nullptr || !asControl->AcceptsChildren()))
      throw Exception("A " + parent->ClassName() + " cannot hold controls");
    for (TIWControl* p = asControl; p != nullptr; p = dynamic_cast<TIWControl*>(p->FParent))
      if (p == this) throw Exception("A control cannot be placed inside itself");
  }
  if (FParent != nullptr) {
    std::vector<TIWControl*>* list = nullptr;
    if (auto* c = dynamic_cast<TIWControl*>(FParent)) list = &c->FControls;
    else if (auto* f = dynamic_cast<TIWAppForm*>(FParent)) list = &f->FControls;
    if (list != nullptr) list->erase(std::remove(list->begin(), list->end(), this), list->end());
  }
  FParent = parent;
  if (auto* c = dynamic_cast<TIWControl*>(parent)) c->FControls.push_back(this);
  else if (auto* f = dynamic_cast<TIWAppForm*>(parent)) f->FControls.push_back(this);
}

TIWAppForm* TIWControl::ParentForm() const {
  for (TComponent* p = FParent; p != nullptr;) {
    if (auto* f = dynamic_cast<TIWAppForm*>(p)) return f;
    auto* c = dynamic_cast<TIWControl*>(p);
    if (c == nullptr) return nullptr;
    p = c->FParent;
  }
  return nullptr;
}

bool TIWControl::Showing() const {
  if (!FVisible) return false;
  auto* c = dynamic_cast<TIWControl*>(FParent);
  if (c != nullptr) return c->Showing();
  return FParent != nullptr;
}

bool TIWControl::ShowingEnabled() const {
  for (const TIWControl* c = this; c != nullptr; c = dynamic_cast<const TIWControl*>(c->FParent))
    if (!c->FEnabled) return false;
  return Showing();
}

void TIWControl::Render(TIWRenderContext& ctx) const {
  std::string id = ctx.IdOf(*this);
  ctx.Write("<div" + Attr("id", id) + " class=\"iw-control\"></div>");
  ctx.Rule(id, BaseStyle());
}

void TIWControl::ApplySubmit(TIWSubmitContext&) {}

bool TIWControl::DoEvent(std::string_view, std::string_view) { return false; }

bool TIWControl::HasEvent(std::string_view) const { return false; }

void TIWControl::RenderChildren(TIWRenderContext& ctx) const {
  // A copy: rendering runs no handlers, but stays safe if a child is moved.
  std::vector<TIWControl*> children = FControls;
  for (TIWControl* child : children) ctx.RenderControl(*child);
}

std::string TIWControl::BaseStyle() const {
  std::string s = "left:" + Px(FLeft) + ";top:" + Px(FTop) + ";";
  if (FWidth > 0) s += "width:" + Px(FWidth) + ";";
  if (FHeight > 0) s += "height:" + Px(FHeight) + ";";
  if (IsSafeCssColor(FColor)) s += "background-color:" + FColor + ";";
  if (FBorderWidth > 0) {
    s += "border:" + Px(FBorderWidth) + " solid " + (IsSafeCssColor(FBorderColor) ? FBorderColor : "#000000") + ";";
    s += "box-sizing:border-box;";
  }
  if (IsSafeCssColor(FFont.Color())) s += "color:" + FFont.Color() + ";";
  if (FFont.Bold()) s += "font-weight:bold;";
  if (FFont.Size() > 0) s += "font-size:" + std::to_string(FFont.Size()) + "pt;";
  std::string family = SafeFamily(FFont.Name());
  if (!family.empty()) s += "font-family:\"" + family + "\",\"Liberation Sans\",Arial,sans-serif;";
  return s;
}

// ---------------------------------------------------------------------------
// TIWRegion

const TClassInfo& TIWRegion::StaticClassInfo() {
  static const TClassInfo info =
      TClassBuilder<TIWRegion>("TIWRegion", &TIWControl::StaticClassInfo()).Creatable().Build();
  return info;
}

TIWRegion::TIWRegion(TComponent* AOwner) : TIWControl(AOwner) {}

void TIWRegion::Render(TIWRenderContext& ctx) const {
  std::string id = ctx.IdOf(*this);
  ctx.Write("<div" + Attr("id", id) + " class=\"iw-region" + (ShowingEnabled() ? "" : " iw-disabled") + "\">");
  ctx.Rule(id, BaseStyle());
  RenderChildren(ctx);
  ctx.Write("</div>");
}

// ---------------------------------------------------------------------------
// TIWLabel

const TClassInfo& TIWLabel::StaticClassInfo() {
  static const TClassInfo info = TClassBuilder<TIWLabel>("TIWLabel", &TIWControl::StaticClassInfo())
                                     .String("Caption", &TIWLabel::Caption, &TIWLabel::SetCaption, "")
                                     .Boolean("Heading", &TIWLabel::Heading, &TIWLabel::SetHeading, false)
                                     .Creatable()
                                     .Build();
  return info;
}

TIWLabel::TIWLabel(TComponent* AOwner) : TIWControl(AOwner) {}

namespace {

// Rows of a layout line up within a few pixels: a caption 16px high sits
// beside a 21px edit with their tops equal or nearly so.
constexpr int kRowSlack = 6;

bool SameRow(const TIWControl& a, const TIWControl& b) { return std::abs(a.Top() - b.Top()) <= kRowSlack; }

}  // namespace

const TIWControl* TIWLabel::CaptionedControl() const {
  const std::vector<TIWControl*>* siblings = nullptr;
  if (auto* c = dynamic_cast<const TIWControl*>(Parent())) siblings = &c->Controls();
  else if (auto* f = dynamic_cast<const TIWAppForm*>(Parent())) siblings = &f->Controls();
  if (siblings == nullptr) return nullptr;
  const TIWControl* best = nullptr;
  // The geometry first: it rules out most siblings more cheaply than their type.
  for (const TIWControl* c : *siblings)
    if (c->Visible() && SameRow(*this, *c) && c->Left() > Left() && (best == nullptr || c->Left() < best->Left()) &&
        dynamic_cast<const TIWEdit*>(c) != nullptr)
      best = c;
  if (best == nullptr) return nullptr;
  for (const TIWControl* c : *siblings)
    if (c != this && SameRow(*this, *c) && c->Left() > Left() && c->Left() < best->Left() &&
        dynamic_cast<const TIWLabel*>(c) != nullptr)
      return nullptr;
  return best;
}

void TIWLabel::Render(TIWRenderContext& ctx) const {
  std::string id = ctx.IdOf(*this);
  const std::string cls = std::string(" class=\"iw-label") + (FHeading ? " iw-heading" : "") +
                          (ShowingEnabled() ? "" : " iw-disabled") + "\">";
  const std::string text = HtmlEscape(ShownText());
  if (FHeading) {
    ctx.Write("<h1" + Attr("id", id) + cls + text + "</h1>");
  } else if (const TIWControl* edit = CaptionedControl()) {
    ctx.Write("<label" + Attr("id", id) + Attr("for", ctx.IdOf(*edit)) + cls + text + "</label>");
  } else {
    ctx.Write("<span" + Attr("id", id) + cls + text + "</span>");
  }
  ctx.Rule(id, BaseStyle());
}

// ---------------------------------------------------------------------------
// TIWEdit

const TClassInfo& TIWEdit::StaticClassInfo() {
  static const TClassInfo info =
      TClassBuilder<TIWEdit>("TIWEdit", &TIWControl::StaticClassInfo())
          .String("Text", &TIWEdit::Text, &TIWEdit::SetText, "")
          .Boolean("PasswordPrompt", &TIWEdit::PasswordPrompt, &TIWEdit::SetPasswordPrompt, false)
          .Boolean("ReadOnly", &TIWEdit::ReadOnly, &TIWEdit::SetReadOnly, false)
          .String("Hint", &TIWEdit::Hint, &TIWEdit::SetHint, "")
          .Integer("MaxLength", &TIWEdit::MaxLength, &TIWEdit::SetMaxLength, 0)
          .Event(
              "OnAsyncKeyUp",
              [](TIWEdit& e, const std::string& h, TComponent& root) {
                BindNotify(e, &TIWEdit::FOnAsyncKeyUp, &TIWEdit::FOnAsyncKeyUpName, h, root);
              },
              [](const TIWEdit& e) { return e.FOnAsyncKeyUpName; })
          .Creatable()
          .Build();
  return info;
}

TIWEdit::TIWEdit(TComponent* AOwner) : TIWControl(AOwner) {}

void TIWEdit::Render(TIWRenderContext& ctx) const {
  std::string id = ctx.IdOf(*this);
  const bool live = Actionable(*this);
  // A password box never carries a value to the browser.
  std::string value = FPasswordPrompt ? std::string() : DisplayText();
  std::string html = "<input" + Attr("type", FPasswordPrompt ? "password" : "text") + Attr("id", id) +
                     Attr("name", id) + Attr("value", value) + " class=\"iw-edit\"";
  if (!live) html += " disabled";
  if (FReadOnly) html += " readonly";
  if (FMaxLength > 0) html += Attr("maxlength", std::to_string(FMaxLength));
  if (!FHint.empty()) html += Attr("title", FHint) + Attr("aria-label", FHint);
  if (FPasswordPrompt) html += " autocomplete=\"new-password\"";
  if (live && FOnAsyncKeyUp) html += " data-iw-keyup=\"1\"";
  html += ">";
  ctx.Write(html);
  ctx.Rule(id, BaseStyle());
  if (live) {
    ctx.AddField(id, value);
    if (!FReadOnly) ctx.MarkInput(*this);
  }
}

namespace {
// The first `max` characters (UTF-8 code points) of `s`.
std::string Truncate(const std::string& s, int max) {
  if (max <= 0) return s;
  int count = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (count == max) return s.substr(0, i);
      ++count;
    }
  }
  return s;
}
}  // namespace

void TIWEdit::ApplySubmit(TIWSubmitContext& ctx) {
  if (FReadOnly) return;
  if (const std::string* v = ctx.Find(Name())) TakePostedText(Truncate(*v, FMaxLength));
}

bool TIWEdit::HasEvent(std::string_view eventName) const { return eventName == "keyup"; }

bool TIWEdit::DoEvent(std::string_view eventName, std::string_view) {
  if (!HasEvent(eventName)) return false;
  if (FOnAsyncKeyUp) FOnAsyncKeyUp(this);
  return true;
}

std::string TIWEdit::ShownText() const { return FPasswordPrompt ? std::string() : DisplayText(); }

// ---------------------------------------------------------------------------
// TIWButton

const TClassInfo& TIWButton::StaticClassInfo() {
  static const TClassInfo info =
      TClassBuilder<TIWButton>("TIWButton", &TIWControl::StaticClassInfo())
          .String("Caption", &TIWButton::Caption, &TIWButton::SetCaption, "")
          .String("Confirmation", &TIWButton::Confirmation, &TIWButton::SetConfirmation, "")
          .Event(
              "OnClick",
              [](TIWButton& b, const std::string& h, TComponent& root) {
                BindNotify(b, &TIWButton::FOnClick, &TIWButton::FOnClickName, h, root);
              },
              [](const TIWButton& b) { return b.FOnClickName; })
          .Creatable()
          .Build();
  return info;
}

TIWButton::TIWButton(TComponent* AOwner) : TIWControl(AOwner) {}

void TIWButton::Render(TIWRenderContext& ctx) const {
  std::string id = ctx.IdOf(*this);
  const bool live = Actionable(*this);
  std::string html = "<button type=\"button\"" + Attr("id", id) + " class=\"iw-button\"";
  if (live) html += " data-iw-click=\"1\"";
  else html += " disabled";
  if (!FConfirmation.empty()) html += Attr("data-iw-confirm", FConfirmation);
  html += '>';
  html += HtmlEscape(FCaption);
  html += "</button>";
  ctx.Write(html);
  ctx.Rule(id, BaseStyle());
}

bool TIWButton::HasEvent(std::string_view eventName) const { return eventName == "click"; }

bool TIWButton::DoEvent(std::string_view eventName, std::string_view) {
  if (!HasEvent(eventName)) return false;
  if (FOnClick) FOnClick(this);
  return true;
}

// ---------------------------------------------------------------------------
// TIWCheckBox

const TClassInfo& TIWCheckBox::StaticClassInfo() {
  static const TClassInfo info = TClassBuilder<TIWCheckBox>("TIWCheckBox", &TIWControl::StaticClassInfo())
                                     .String("Caption", &TIWCheckBox::Caption, &TIWCheckBox::SetCaption, "")
                                     .Boolean("Checked", &TIWCheckBox::Checked, &TIWCheckBox::SetChecked, false)
                                     .Creatable()
                                     .Build();
  return info;
}

TIWCheckBox::TIWCheckBox(TComponent* AOwner) : TIWControl(AOwner) {}

void TIWCheckBox::Render(TIWRenderContext& ctx) const {
  std::string id = ctx.IdOf(*this);
  const bool live = Actionable(*this);
  const bool checked = DisplayChecked();
  std::string html = "<span" + Attr("id", id) + " class=\"iw-check\"><input type=\"checkbox\"" +
                     Attr("id", id + "-box") + Attr("name", id) + " value=\"on\"";
  if (checked) html += " checked";
  if (!live) html += " disabled";
  html += "><label" + Attr("for", id + "-box") + ">" + HtmlEscape(FCaption) + "</label></span>";
  ctx.Write(html);
  ctx.Rule(id, BaseStyle());
  if (ctx.Current() != nullptr) ctx.Current()->Text = FCaption;
  if (live) {
    if (checked) ctx.AddField(id, "on");
    ctx.MarkInput(*this);
  }
}

void TIWCheckBox::ApplySubmit(TIWSubmitContext& ctx) {
  // An unticked box is not posted at all.
  TakePostedChecked(ctx.Has(Name()));
}

// ---------------------------------------------------------------------------
// TIWRadioGroup

const TClassInfo& TIWRadioGroup::StaticClassInfo() {
  static const TClassInfo info =
      TClassBuilder<TIWRadioGroup>("TIWRadioGroup", &TIWControl::StaticClassInfo())
          .Object("Items", [](const TIWRadioGroup& r) -> const TStringList& { return r.Items(); },
                  TPropKind::StringList)
          .Integer("ItemIndex", &TIWRadioGroup::ItemIndex, &TIWRadioGroup::SetItemIndex, -1)
          .Boolean("Editable", &TIWRadioGroup::Editable, &TIWRadioGroup::SetEditable, true)
          .Boolean("RawText", &TIWRadioGroup::RawText, &TIWRadioGroup::SetRawText, false)
          .Event(
              "OnClick",
              [](TIWRadioGroup& r, const std::string& h, TComponent& root) {
                BindNotify(r, &TIWRadioGroup::FOnClick, &TIWRadioGroup::FOnClickName, h, root);
              },
              [](const TIWRadioGroup& r) { return r.FOnClickName; })
          .Creatable()
          .Build();
  return info;
}

TIWRadioGroup::TIWRadioGroup(TComponent* AOwner) : TIWControl(AOwner) {}

void TIWRadioGroup::Render(TIWRenderContext& ctx) const {
  std::string id = ctx.IdOf(*this);
  const bool live = Actionable(*this) && FEditable;
  std::string html = "<div" + Attr("id", id) + " class=\"iw-radio" + (live ? "" : " iw-disabled") + "\"";
  if (live && FOnClick) html += " data-iw-click=\"1\"";
  html += ">";
  for (int i = 0; i < FItems.Count(); ++i) {
    html += "<label class=\"iw-radio-item\"><input type=\"radio\"" + Attr("name", id) +
            Attr("value", std::to_string(i));
    if (i == FItemIndex) html += " checked";
    if (!live) html += " disabled";
    html += "> ";
    html += FRawText ? RenderCaptionMarkup(FItems[i]) : HtmlEscape(FItems[i]);
    html += "</label>";
  }
  html += "</div>";
  ctx.Write(html);
  ctx.Rule(id, BaseStyle());
  if (ctx.Current() != nullptr) ctx.Current()->Items = FItems.Items();
  if (live) {
    if (FItemIndex >= 0 && FItemIndex < FItems.Count()) ctx.AddField(id, std::to_string(FItemIndex));
    ctx.MarkInput(*this);
  }
}

void TIWRadioGroup::ApplySubmit(TIWSubmitContext& ctx) {
  if (!FEditable) return;
  const std::string* v = ctx.Find(Name());
  if (v == nullptr) return;
  try {
    std::int64_t i = StrToInt(*v);
    if (i >= 0 && i < FItems.Count()) FItemIndex = static_cast<int>(i);
  } catch (const EConvertError&) {
    // A forged value: the choice stays as it was.
  }
}

bool TIWRadioGroup::HasEvent(std::string_view eventName) const { return eventName == "click" && FEditable; }

bool TIWRadioGroup::DoEvent(std::string_view eventName, std::string_view) {
  if (!HasEvent(eventName)) return false;
  if (FOnClick) FOnClick(this);
  return true;
}

std::string TIWRadioGroup::ShownText() const {
  if (FItemIndex < 0 || FItemIndex >= FItems.Count()) return {};
  return FItems[FItemIndex];
}

// ---------------------------------------------------------------------------
// Tabs

const TClassInfo& TIWTabPage::StaticClassInfo() {
  static const TClassInfo info = TClassBuilder<TIWTabPage>("TIWTabPage", &TIWControl::StaticClassInfo())
                                     .String("Title", &TIWTabPage::Title, &TIWTabPage::SetTitle, "")
                                     .Creatable()
                                     .Build();
  return info;
}

TIWTabPage::TIWTabPage(TComponent* AOwner) : TIWControl(AOwner) {}

TIWTabControl* TIWTabPage::TabControl() const { return dynamic_cast<TIWTabControl*>(Parent()); }

void TIWTabPage::Render(TIWRenderContext& ctx) const {
  std::string id = ctx.IdOf(*this);
  int position = -1;
  bool shown = true;
  if (TIWTabControl* tabs = TabControl()) {
    for (int i = 0; i < tabs->PageCount(); ++i)
      if (tabs->Pages(i) == this) position = i;
    shown = position == tabs->ShownPage();
  }
  std::string aria;
  if (TIWTabControl* tabs = TabControl()) {
    const std::string tabsId = ctx.IdOf(*tabs);
    aria = " role=\"tabpanel\"" + Attr("aria-labelledby", tabsId + "-tab" + std::to_string(position));
  }
  ctx.Write("<div" + Attr("id", id) + " class=\"iw-tabpage\"" + aria + Attr("data-iw-page", std::to_string(position)) +
            (shown ? "" : " hidden") + ">");
  ctx.Rule(id, BaseStyle());
  RenderChildren(ctx);
  ctx.Write("</div>");
}

const TClassInfo& TIWTabControl::StaticClassInfo() {
  static const TClassInfo info =
      TClassBuilder<TIWTabControl>("TIWTabControl", &TIWControl::StaticClassInfo())
          .Integer("ActivePage", &TIWTabControl::ActivePage, &TIWTabControl::SetActivePage, 0)
          .String("ActiveTabColor", &TIWTabControl::ActiveTabColor, &TIWTabControl::SetActiveTabColor, "#7798C4")
          .String("InactiveTabColor", &TIWTabControl::InactiveTabColor, &TIWTabControl::SetInactiveTabColor,
                  "#BBD4F5")
          .String("ActiveTabFontColor", &TIWTabControl::ActiveTabFontColor, &TIWTabControl::SetActiveTabFontColor,
                  "#FFFFFF")
          .Creatable()
          .Build();
  return info;
}

TIWTabControl::TIWTabControl(TComponent* AOwner) : TIWControl(AOwner) {}

int TIWTabControl::PageCount() const {
  int n = 0;
  for (TIWControl* c : Controls())
    if (dynamic_cast<TIWTabPage*>(c) != nullptr) ++n;
  return n;
}

TIWTabPage* TIWTabControl::Pages(int index) const {
  int n = 0;
  for (TIWControl* c : Controls()) {
    if (auto* p = dynamic_cast<TIWTabPage*>(c)) {
      if (n == index) return p;
      ++n;
    }
  }
  throw EListError("Tab page index out of bounds (" + std::to_string(index) + ")");
}

int TIWTabControl::ShownPage() const {
  const int count = PageCount();
  if (FActivePage >= 0 && FActivePage < count && Pages(FActivePage)->Visible()) return FActivePage;
  for (int i = 0; i < count; ++i)
    if (Pages(i)->Visible()) return i;
  return -1;
}

void TIWTabControl::Render(TIWRenderContext& ctx) const {
  std::string id = ctx.IdOf(*this);
  const bool live = Actionable(*this);
  const int shown = ShownPage();
  std::string html = "<div" + Attr("id", id) + " class=\"iw-tabs\" data-iw-tabs=\"1\">";
  html += "<input type=\"hidden\"" + Attr("name", id) + Attr("value", std::to_string(shown)) + ">";
  // The tabs pattern: one tab stop (the active tab), arrow keys move along
  // the tabs (iw.js).
  html += "<div class=\"iw-tabstrip\" role=\"tablist\">";
  for (int i = 0; i < PageCount(); ++i) {
    TIWTabPage* page = Pages(i);
    if (!page->Visible()) continue;
    const bool active = i == shown;
    html += "<button type=\"button\"" + Attr("id", id + "-tab" + std::to_string(i)) + " class=\"iw-tab" +
            std::string(active ? " iw-tab-active" : "") + "\" role=\"tab\"" +
            Attr("aria-selected", active ? "true" : "false") + Attr("aria-controls", ctx.IdOf(*page)) +
            Attr("tabindex", active ? "0" : "-1") + Attr("data-iw-tab", std::to_string(i)) + ">" +
            HtmlEscape(page->Title()) + "</button>";
  }
  html += "</div>";
  ctx.Write(html);
  ctx.Rule(id, BaseStyle());
  const std::string base = "#" + id;
  if (IsSafeCssColor(FInactiveTabColor)) {
    ctx.RuleSelector(base + ">.iw-tabstrip", "background-color:" + FInactiveTabColor + ";");
    ctx.RuleSelector(base + ">.iw-tabstrip>.iw-tab", "background-color:" + FInactiveTabColor + ";");
  }
  std::string active;
  if (IsSafeCssColor(FActiveTabColor)) active += "background-color:" + FActiveTabColor + ";";
  if (IsSafeCssColor(FActiveTabFontColor)) active += "color:" + FActiveTabFontColor + ";";
  ctx.RuleSelector(base + ">.iw-tabstrip>.iw-tab-active", active + "font-weight:bold;");
  RenderChildren(ctx);
  ctx.Write("</div>");
  if (ctx.Current() != nullptr && shown >= 0) ctx.Current()->Text = Pages(shown)->Title();
  if (live) {
    ctx.AddField(id, std::to_string(shown));
    ctx.MarkInput(*this);
  }
}

bool TIWTabControl::HasEvent(std::string_view eventName) const { return eventName == "change"; }

bool TIWTabControl::DoEvent(std::string_view eventName, std::string_view) {
  // A tab chosen in the browser: its page was applied with the posted values.
  return HasEvent(eventName);
}

void TIWTabControl::ApplySubmit(TIWSubmitContext& ctx) {
  const std::string* v = ctx.Find(Name());
  if (v == nullptr) return;
  try {
    std::int64_t i = StrToInt(*v);
    if (i >= 0 && i < PageCount() && Pages(static_cast<int>(i))->Visible()) FActivePage = static_cast<int>(i);
  } catch (const EConvertError&) {
    // A forged value: the page stays as it was.
  }
}

// ---------------------------------------------------------------------------
// TIWImageFile

const TClassInfo& TIWImageFile::StaticClassInfo() {
  static const TClassInfo info =
      TClassBuilder<TIWImageFile>("TIWImageFile", &TIWControl::StaticClassInfo())
          .String("ImageFile", &TIWImageFile::ImageFile, &TIWImageFile::SetImageFile, "")
          .Creatable()
          .Build();
  return info;
}

TIWImageFile::TIWImageFile(TComponent* AOwner) : TIWControl(AOwner) {}

void TIWImageFile::Render(TIWRenderContext& ctx) const {
  std::string id = ctx.IdOf(*this);
  if (IsSafeLocalUrl(FImageFile))
    ctx.Write("<img" + Attr("id", id) + " class=\"iw-image\"" + Attr("src", FImageFile) + " alt=\"\">");
  else
    ctx.Write("<span" + Attr("id", id) + " class=\"iw-image\"></span>");
  ctx.Rule(id, BaseStyle());
  if (ctx.Current() != nullptr) ctx.Current()->Text = FImageFile;
}

// ---------------------------------------------------------------------------
// TIWContainerLayout

const TClassInfo& TIWContainerLayout::StaticClassInfo() {
  static const TClassInfo info =
      TClassBuilder<TIWContainerLayout>("TIWContainerLayout", &TComponent::StaticClassInfo())
          .Boolean("Centered", &TIWContainerLayout::Centered, &TIWContainerLayout::SetCentered, false)
          .Creatable()
          .Build();
  return info;
}

TIWContainerLayout::TIWContainerLayout(TComponent* AOwner) : TComponent(AOwner) {}

// ---------------------------------------------------------------------------

void RegisterIWClasses() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (const TClassInfo* info :
         {&TIWRegion::StaticClassInfo(), &TIWLabel::StaticClassInfo(), &TIWEdit::StaticClassInfo(),
          &TIWButton::StaticClassInfo(), &TIWCheckBox::StaticClassInfo(), &TIWRadioGroup::StaticClassInfo(),
          &TIWTabControl::StaticClassInfo(), &TIWTabPage::StaticClassInfo(), &TIWImageFile::StaticClassInfo(),
          &TIWContainerLayout::StaticClassInfo(), &TIWTreeView::StaticClassInfo(), &TIWDBEdit::StaticClassInfo(),
          &TIWDBLabel::StaticClassInfo(), &TIWDBCheckBox::StaticClassInfo()})
      RegisterClass(*info);
  });
}

}  // namespace quelm

// The library's classes are known to streaming before main runs; the anchor
// keeps this initialiser when the library is linked statically.
extern "C" const bool quelm_classes_quelm_iw = (quelm::RegisterIWClasses(), true);

