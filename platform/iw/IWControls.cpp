#include <quelm/platform/iw/IWControls.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <charconv>
#include <cstring>
#include <mutex>
#include <optional>

#include <quelm/platform/iw/IWDBControls.h>
#include <quelm/platform/iw/IWForm.h>
#include <quelm/platform/iw/IWHtml.h>
#include "platform/iw/internal/IWRender.h"
#include <quelm/platform/iw/IWTreeView.h>
#include <quelm/platform/iw/InternalFiles.h>

namespace quelm {

using namespace std::literals;

namespace {

// Short pieces gathered on the stack and appended to `out` in one go (a
// control's style is a dozen of them); a piece that does not fit goes
// straight through.
class TPieces {
 public:
  explicit TPieces(std::string& out) : FOut(out) {}
  ~TPieces() { FOut.append(FBuf, FLen); }
  TPieces(const TPieces&) = delete;
  TPieces& operator=(const TPieces&) = delete;

  void Add(std::string_view s) {
    if (s.size() > sizeof FBuf - FLen) {
      FOut.append(FBuf, FLen);
      FLen = 0;
      FOut += s;
      return;
    }
    std::memcpy(FBuf + FLen, s.data(), s.size());
    FLen += s.size();
  }
  void Add(char c) {
    if (FLen == sizeof FBuf) {
      FOut.append(FBuf, FLen);
      FLen = 0;
    }
    FBuf[FLen++] = c;
  }
  void AddInt(long long v) {
    char buf[24];
    Add(std::string_view(buf, static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf)));
  }
  void AddPx(int v) {
    AddInt(v);
    Add("px"sv);
  }
  // One declaration, "name:value;" (`name` ends in its colon).
  void Declare(std::string_view name, std::string_view value) {
    Add(name);
    Add(value);
    Add(';');
  }
  void DeclarePx(std::string_view name, int px) {
    Add(name);
    AddPx(px);
    Add(';');
  }

 private:
  std::string& FOut;
  char FBuf[256];
  std::size_t FLen = 0;
};

bool IsFamilyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '-';
}

// What RenderControl recorded the control being rendered shows, escaped.
void WriteShownText(TIWRenderContext& ctx, const TIWControl& c) {
  if (ctx.CurrentControl() == &c && ctx.Current() != nullptr)
    ctx.WriteEscaped(ctx.Current()->Text);
  else
    ctx.WriteEscaped(c.ShownText());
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
          .Set(
              "Anchors", {"akLeft", "akTop", "akRight", "akBottom"},
              [](const TIWControl& c) { return c.Anchors().Bits(); },
              [](TIWControl& c, std::int64_t bits) { c.SetAnchors(TAnchors::FromBits(bits)); },
              TAnchors{TAnchorKind::akLeft, TAnchorKind::akTop}.Bits())
          .Boolean("Visible", &TIWControl::Visible, &TIWControl::SetVisible, true)
          .CountsWrites(&TIWControl::VisibleWrites)
          .Boolean("Enabled", &TIWControl::Enabled, &TIWControl::SetEnabled, true)
          .CountsWrites(&TIWControl::EnabledWrites)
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
  for (TIWControl* child : FControls) {
    child->FParent = nullptr;
    child->FParentControl = nullptr;
  }
  FControls.clear();
  LeaveParent();
}

void TIWControl::LeaveParent() noexcept {
  if (FParent != nullptr) {
    std::vector<TIWControl*>* list = nullptr;
    if (auto* c = dynamic_cast<TIWControl*>(FParent)) {
      list = &c->FControls;
    } else if (auto* f = dynamic_cast<TIWAppForm*>(FParent)) {
      list = &f->FControls;
    }
    if (list != nullptr) list->erase(std::remove(list->begin(), list->end(), this), list->end());
  }
  FParent = nullptr;
  FParentControl = nullptr;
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
  LeaveParent();
  FParent = parent;
  FParentControl = dynamic_cast<TIWControl*>(parent);
  if (FParentControl != nullptr) FParentControl->FControls.push_back(this);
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
  const TIWControl* c = this;
  for (; c->FParentControl != nullptr; c = c->FParentControl)
    if (!c->FVisible) return false;
  return c->FVisible && c->FParent != nullptr;
}

bool TIWControl::ShowingEnabled() const {
  for (const TIWControl* c = this; c != nullptr; c = c->FParentControl)
    if (!c->FEnabled) return false;
  return Showing();
}

void TIWControl::Render(TIWRenderContext& ctx) const {
  TIWHtmlWriter out(ctx, *this);
  RenderHtml(out);
  out.Finish();
}

void TIWControl::RenderHtml(TIWHtmlWriter& out) const {
  out.Markup("<div");
  out.Attr("id", out.Id());
  out.Markup(" class=\"iw-control\"></div>");
}

void TIWControl::ApplySubmit(TIWSubmitContext&) {}

bool TIWControl::DoEvent(std::string_view, std::string_view) { return false; }

bool TIWControl::HasEvent(std::string_view) const { return false; }

void TIWControl::RenderChildren(TIWRenderContext& ctx) const {
  // By position: rendering runs no handlers, but stays safe if a child is
  // moved.
  for (std::size_t i = 0; i < FControls.size(); ++i) ctx.RenderControl(*FControls[i]);
}

std::string TIWControl::BaseStyle() const {
  std::string s;
  AppendBaseStyle(s);
  return s;
}

namespace {

// A length in pixels that may be a half ("12.5px").
void AddHalfPx(TPieces& s, int twice) {
  if (twice < 0) {
    s.Add('-');
    twice = -twice;
  }
  s.AddInt(twice / 2);
  if (twice % 2 != 0) s.Add(".5"sv);
  s.Add("px"sv);
}

// One axis of a control's place: its start (left or top) and its size (width
// or height) in a room of `room` pixels, the parent's inner size as the
// layout made it (0: unknown, when the anchors cannot apply). `shift`, when
// not empty, is a CSS length added to where the room's start stands (a
// form's controls below its messages); the room then is that much larger.
void AppendAxis(TPieces& s, std::string_view startName, std::string_view sizeName, int start, int size, int room,
                bool toStart, bool toEnd, std::string_view shift) {
  if (room <= 0 || (toStart && !toEnd)) {
    if (shift.empty()) {
      s.DeclarePx(startName, start);
    } else {
      s.Add(startName);
      s.Add("calc("sv);
      s.AddPx(start);
      s.Add(" + "sv);
      s.Add(shift);
      s.Add(");"sv);
    }
    if (size > 0) s.DeclarePx(sizeName, size);
    return;
  }
  if (toStart) {
    // Both edges: the size follows the room's.
    AppendAxis(s, startName, sizeName, start, 0, 0, true, false, shift);
    if (size <= 0) return;
    s.Add(sizeName);
    s.Add("calc(100% - "sv);
    s.AddPx(room - size);
    if (!shift.empty()) {
      s.Add(" - "sv);
      s.Add(shift);
    }
    s.Add(");"sv);
    return;
  }
  s.Add(startName);
  if (toEnd) {
    // The far edge: as far from it as the layout puts it.
    s.Add("calc(100% - "sv);
    s.AddPx(room - start);
  } else {
    // Neither: where it stands from the middle, which the shift moves by half.
    s.Add("calc(50% + "sv);
    AddHalfPx(s, 2 * start - room);
    if (!shift.empty()) {
      s.Add(" + "sv);
      s.Add(shift);
      s.Add(" / 2"sv);
    }
  }
  s.Add(");"sv);
  if (size > 0) s.DeclarePx(sizeName, size);
}

}  // namespace

void AppendPlacement(std::string& out, const TIWControl& c, int left, int top, int width, int height) {
  TPieces s(out);
  // The room: the parent's inner size (inside its border), or the form's.
  int roomWidth = 0, roomHeight = 0;
  bool belowMessages = false;
  if (const auto* parent = dynamic_cast<const TIWControl*>(c.Parent())) {
    roomWidth = parent->Width() - 2 * parent->BorderWidth();
    roomHeight = parent->Height() - 2 * parent->BorderWidth();
  } else if (const auto* form = dynamic_cast<const TIWAppForm*>(c.Parent())) {
    roomWidth = form->Width();
    roomHeight = form->Height();
    belowMessages = c.Top() >= form->MessagesTop();
  }
  const TAnchors a = c.Anchors();
  using enum TAnchorKind;
  const std::string_view shift = belowMessages ? "var(--iw-shift)"sv : std::string_view();
  AppendAxis(s, "left:"sv, "width:"sv, left, width, roomWidth, a.Contains(akLeft), a.Contains(akRight), {});
  AppendAxis(s, "top:"sv, "height:"sv, top, height, roomHeight, a.Contains(akTop), a.Contains(akBottom), shift);
}

void TIWControl::AppendBaseStyle(std::string& out) const {
  AppendPlacement(out, *this, FLeft, FTop, FWidth, FHeight);
  TPieces s(out);
  if (!FColor.empty() && IsSafeCssColor(FColor)) s.Declare("background-color:"sv, FColor);
  if (FBorderWidth > 0) {
    s.Add("border:"sv);
    s.AddPx(FBorderWidth);
    s.Add(" solid "sv);
    s.Add(IsSafeCssColor(FBorderColor) ? std::string_view(FBorderColor) : "#000000"sv);
    s.Add(";box-sizing:border-box;"sv);
  }
  if (!FFont.Color().empty() && IsSafeCssColor(FFont.Color())) s.Declare("color:"sv, FFont.Color());
  if (FFont.Bold()) s.Add("font-weight:bold;"sv);
  if (FFont.Size() > 0) {
    s.Add("font-size:"sv);
    s.AddInt(FFont.Size());
    s.Add("pt;"sv);
  }
  // The family reduced to characters that cannot leave a CSS string; none
  // left, no declaration.
  const std::string& family = FFont.Name();
  if (std::none_of(family.begin(), family.end(), IsFamilyChar)) return;
  s.Add("font-family:\""sv);
  for (char c : family)
    if (IsFamilyChar(c)) s.Add(c);
  s.Add("\",\"Liberation Sans\",Arial,sans-serif;"sv);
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
  const std::string& id = ctx.IdOf(*this);
  ctx.Write("<div");
  ctx.WriteAttr("id", id);
  ctx.Write(ctx.Live(*this) ? " class=\"iw-region\">" : " class=\"iw-region iw-disabled\">");
  AppendBaseStyle(ctx.BeginRule(id));
  ctx.EndRule();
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
        (dynamic_cast<const TIWEdit*>(c) != nullptr || dynamic_cast<const TIWComboBox*>(c) != nullptr))
      best = c;
  if (best == nullptr) return nullptr;
  for (const TIWControl* c : *siblings)
    if (c != this && SameRow(*this, *c) && c->Left() > Left() && c->Left() < best->Left() &&
        dynamic_cast<const TIWLabel*>(c) != nullptr)
      return nullptr;
  return best;
}

void TIWLabel::Render(TIWRenderContext& ctx) const {
  const std::string& id = ctx.IdOf(*this);
  const TIWControl* edit = FHeading ? nullptr : CaptionedControl();
  const std::string_view tag = FHeading ? "h1" : edit != nullptr ? "label" : "span";
  ctx.Write("<");
  ctx.Write(tag);
  ctx.WriteAttr("id", id);
  if (edit != nullptr) ctx.WriteAttr("for", ctx.IdOf(*edit));
  ctx.Write(" class=\"iw-label");
  if (FHeading) ctx.Write(" iw-heading");
  if (!ctx.Live(*this)) ctx.Write(" iw-disabled");
  ctx.Write("\">");
  WriteShownText(ctx, *this);
  ctx.Write("</");
  ctx.Write(tag);
  ctx.Write(">");
  AppendBaseStyle(ctx.BeginRule(id));
  ctx.EndRule();
}

// ---------------------------------------------------------------------------
// TIWEdit

const TClassInfo& TIWEdit::StaticClassInfo() {
  static const TClassInfo info =
      TClassBuilder<TIWEdit>("TIWEdit", &TIWControl::StaticClassInfo())
          .String("Text", &TIWEdit::Text, &TIWEdit::SetText, "")
          .Boolean("PasswordPrompt", &TIWEdit::PasswordPrompt, &TIWEdit::SetPasswordPrompt, false)
          .Boolean("DateTime", &TIWEdit::DateTime, &TIWEdit::SetDateTime, false)
          .Boolean("ReadOnly", &TIWEdit::ReadOnly, &TIWEdit::SetReadOnly, false)
          .CountsWrites(&TIWEdit::ReadOnlyWrites)
          .String("Hint", &TIWEdit::Hint, &TIWEdit::SetHint, "")
          .String("AutoComplete", &TIWEdit::AutoComplete, &TIWEdit::SetAutoComplete, "")
          .Integer("MaxLength", &TIWEdit::MaxLength, &TIWEdit::SetMaxLength, 0)
          .Event("OnAsyncKeyUp", &TIWEdit::FOnAsyncKeyUp, &TIWEdit::FOnAsyncKeyUpName)
          .Creatable()
          .Build();
  return info;
}

TIWEdit::TIWEdit(TComponent* AOwner) : TIWControl(AOwner) {}

void TIWEdit::Render(TIWRenderContext& ctx) const {
  const std::string& id = ctx.IdOf(*this);
  const bool live = ctx.Live(*this);
  // A password box never carries a value to the browser.
  std::string value = FPasswordPrompt ? std::string() : DisplayText();
  ctx.Write(FPasswordPrompt ? "<input type=\"password\"" : FDateTime ? "<input type=\"datetime-local\""
                                                                      : "<input type=\"text\"");
  ctx.WriteAttr("id", id);
  ctx.WriteAttr("name", id);
  if (FDateTime) {
    // The moment in UTC; the page script shows it in the browser's zone.
    ctx.WriteAttr("data-iw-utc", value);
    ctx.Write(" step=\"1\"");
  } else {
    ctx.WriteAttr("value", value);
  }
  ctx.Write(" class=\"iw-edit\"");
  if (!live) ctx.Write(" disabled");
  if (FReadOnly) ctx.Write(" readonly");
  if (FMaxLength > 0) {
    ctx.Write(" maxlength=\"");
    ctx.WriteInt(FMaxLength);
    ctx.Write("\"");
  }
  if (!FHint.empty()) {
    ctx.WriteAttr("title", FHint);
    ctx.WriteAttr("aria-label", FHint);
  }
  if (!FAutoComplete.empty()) ctx.WriteAttr("autocomplete", FAutoComplete);
  else if (FPasswordPrompt) ctx.Write(" autocomplete=\"new-password\"");
  if (live && FOnAsyncKeyUp) ctx.Write(" data-iw-keyup=\"1\"");
  ctx.Write(">");
  AppendBaseStyle(ctx.BeginRule(id));
  ctx.EndRule();
  if (live) {
    ctx.AddField(id, std::move(value));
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
  const std::string* v = ctx.Find(Name());
  if (v == nullptr) return;
  if (FMaxLength > 0) TakePostedText(Truncate(*v, FMaxLength));
  else TakePostedText(*v);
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
          .Event("OnClick", &TIWButton::FOnClick, &TIWButton::FOnClickName)
          .Creatable()
          .Build();
  return info;
}

TIWButton::TIWButton(TComponent* AOwner) : TIWControl(AOwner) {}

void TIWButton::Render(TIWRenderContext& ctx) const {
  const std::string& id = ctx.IdOf(*this);
  ctx.Write("<button type=\"button\"");
  ctx.WriteAttr("id", id);
  ctx.Write(ctx.Live(*this) ? " class=\"iw-button\" data-iw-click=\"1\"" : " class=\"iw-button\" disabled");
  if (!FConfirmation.empty()) ctx.WriteAttr("data-iw-confirm", FConfirmation);
  ctx.Write(">");
  ctx.WriteEscaped(FCaption);
  ctx.Write("</button>");
  AppendBaseStyle(ctx.BeginRule(id));
  ctx.EndRule();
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
  const std::string& id = ctx.IdOf(*this);
  const bool live = ctx.Live(*this);
  const bool checked = DisplayChecked();
  ctx.Write("<span");
  ctx.WriteAttr("id", id);
  ctx.Write(" class=\"iw-check\"><input type=\"checkbox\" id=\"");
  ctx.WriteEscaped(id);
  ctx.Write("-box\"");
  ctx.WriteAttr("name", id);
  ctx.Write(" value=\"on\"");
  if (checked) ctx.Write(" checked");
  if (!live) ctx.Write(" disabled");
  ctx.Write("><label for=\"");
  ctx.WriteEscaped(id);
  ctx.Write("-box\">");
  ctx.WriteEscaped(FCaption);
  ctx.Write("</label></span>");
  AppendBaseStyle(ctx.BeginRule(id));
  ctx.EndRule();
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
          .Event("OnClick", &TIWRadioGroup::FOnClick, &TIWRadioGroup::FOnClickName)
          .Creatable()
          .Build();
  return info;
}

TIWRadioGroup::TIWRadioGroup(TComponent* AOwner) : TIWControl(AOwner) {}

void TIWRadioGroup::Render(TIWRenderContext& ctx) const {
  const std::string& id = ctx.IdOf(*this);
  const bool live = ctx.Live(*this) && FEditable;
  ctx.Write("<div");
  ctx.WriteAttr("id", id);
  ctx.Write(live ? " class=\"iw-radio\"" : " class=\"iw-radio iw-disabled\"");
  if (live && FOnClick) ctx.Write(" data-iw-click=\"1\"");
  ctx.Write(">");
  for (int i = 0; i < FItems.Count(); ++i) {
    ctx.Write("<label class=\"iw-radio-item\"><input type=\"radio\"");
    ctx.WriteAttr("name", id);
    ctx.Write(" value=\"");
    ctx.WriteInt(i);
    ctx.Write("\"");
    if (i == FItemIndex) ctx.Write(" checked");
    if (!live) ctx.Write(" disabled");
    ctx.Write("> ");
    if (FRawText) ctx.Write(RenderCaptionMarkup(FItems[i]));
    else ctx.WriteEscaped(FItems[i]);
    ctx.Write("</label>");
  }
  ctx.Write("</div>");
  AppendBaseStyle(ctx.BeginRule(id));
  ctx.EndRule();
  if (ctx.Current() != nullptr) ctx.Current()->Items = FItems.Items();
  if (live) {
    if (FItemIndex >= 0 && FItemIndex < FItems.Count()) ctx.AddField(id, std::to_string(FItemIndex));
    ctx.MarkInput(*this);
  }
}

namespace {

// The choice a list of choices posted as `name`: an item's index, or -1 for
// none where `noneAllowed`; nothing when it posted none, or a value outside
// them (forged: the choice stays as it was).
std::optional<int> PostedChoice(TIWSubmitContext& ctx, const std::string& name, int count, bool noneAllowed) {
  const std::string* v = ctx.Find(name);
  if (v == nullptr) return std::nullopt;
  try {
    const std::int64_t i = StrToInt(*v);
    if (i >= (noneAllowed ? -1 : 0) && i < count) return static_cast<int>(i);
  } catch (const EConvertError&) {
  }
  return std::nullopt;
}

}  // namespace

void TIWRadioGroup::ApplySubmit(TIWSubmitContext& ctx) {
  if (!FEditable) return;
  if (const std::optional<int> i = PostedChoice(ctx, Name(), FItems.Count(), false)) FItemIndex = *i;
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
// TIWComboBox

const TClassInfo& TIWComboBox::StaticClassInfo() {
  static const TClassInfo info =
      TClassBuilder<TIWComboBox>("TIWComboBox", &TIWControl::StaticClassInfo())
          .Object("Items", [](const TIWComboBox& c) -> const TStringList& { return c.Items(); }, TPropKind::StringList)
          .Integer("ItemIndex", &TIWComboBox::ItemIndex, &TIWComboBox::SetItemIndex, -1)
          .String("NoneText", &TIWComboBox::NoneText, &TIWComboBox::SetNoneText, "")
          .Creatable()
          .Build();
  return info;
}

TIWComboBox::TIWComboBox(TComponent* AOwner) : TIWControl(AOwner) {}

std::string TIWComboBox::Text() const {
  return FItemIndex >= 0 && FItemIndex < FItems.Count() ? FItems[FItemIndex] : std::string();
}

std::string TIWComboBox::ShownText() const {
  return FItemIndex >= 0 && FItemIndex < FItems.Count() ? FItems[FItemIndex] : FNoneText;
}

void TIWComboBox::Render(TIWRenderContext& ctx) const {
  const std::string& id = ctx.IdOf(*this);
  const bool live = ctx.Live(*this);
  const bool chosen = FItemIndex >= 0 && FItemIndex < FItems.Count();
  ctx.Write("<select");
  ctx.WriteAttr("id", id);
  ctx.WriteAttr("name", id);
  ctx.Write(live ? " class=\"iw-combo\">" : " class=\"iw-combo\" disabled>");
  if (!FNoneText.empty()) {
    ctx.Write(chosen ? "<option value=\"-1\">" : "<option value=\"-1\" selected>");
    ctx.WriteEscaped(FNoneText);
    ctx.Write("</option>");
  }
  for (int i = 0; i < FItems.Count(); ++i) {
    ctx.Write("<option value=\"");
    ctx.WriteInt(i);
    ctx.Write(i == FItemIndex ? "\" selected>" : "\">");
    ctx.WriteEscaped(FItems[i]);
    ctx.Write("</option>");
  }
  ctx.Write("</select>");
  AppendBaseStyle(ctx.BeginRule(id));
  ctx.EndRule();
  if (ctx.Current() != nullptr) ctx.Current()->Items = FItems.Items();
  if (live) {
    ctx.AddField(id, std::to_string(chosen ? FItemIndex : -1));
    ctx.MarkInput(*this);
  }
}

void TIWComboBox::ApplySubmit(TIWSubmitContext& ctx) {
  if (const std::optional<int> i = PostedChoice(ctx, Name(), FItems.Count(), true)) FItemIndex = *i;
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
  const std::string& id = ctx.IdOf(*this);
  int position = -1;
  bool shown = true;
  TIWTabControl* tabs = TabControl();
  if (tabs != nullptr) {
    for (int i = 0; i < tabs->PageCount(); ++i)
      if (tabs->Pages(i) == this) position = i;
    shown = position == tabs->ShownPage();
  }
  ctx.Write("<div");
  ctx.WriteAttr("id", id);
  ctx.Write(" class=\"iw-tabpage\"");
  if (tabs != nullptr) {
    ctx.Write(" role=\"tabpanel\" aria-labelledby=\"");
    ctx.WriteEscaped(ctx.IdOf(*tabs));
    ctx.Write("-tab");
    ctx.WriteInt(position);
    ctx.Write("\"");
  }
  ctx.Write(" data-iw-page=\"");
  ctx.WriteInt(position);
  ctx.Write(shown ? "\">" : "\" hidden>");
  AppendBaseStyle(ctx.BeginRule(id));
  ctx.EndRule();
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
  const std::string& id = ctx.IdOf(*this);
  const bool live = ctx.Live(*this);
  const int shown = ShownPage();
  ctx.Write("<div");
  ctx.WriteAttr("id", id);
  ctx.Write(" class=\"iw-tabs\" data-iw-tabs=\"1\"><input type=\"hidden\"");
  ctx.WriteAttr("name", id);
  ctx.Write(" value=\"");
  ctx.WriteInt(shown);
  // The tabs pattern: one tab stop (the active tab), arrow keys move along
  // the tabs (iw.js).
  ctx.Write("\"><div class=\"iw-tabstrip\" role=\"tablist\">");
  int index = 0;
  for (TIWControl* c : Controls()) {
    auto* page = dynamic_cast<TIWTabPage*>(c);
    if (page == nullptr) continue;
    const int i = index++;
    if (!page->Visible()) continue;
    const bool active = i == shown;
    ctx.Write("<button type=\"button\" id=\"");
    ctx.WriteEscaped(id);
    ctx.Write("-tab");
    ctx.WriteInt(i);
    ctx.Write(active ? "\" class=\"iw-tab iw-tab-active\" role=\"tab\" aria-selected=\"true\""
                     : "\" class=\"iw-tab\" role=\"tab\" aria-selected=\"false\"");
    ctx.WriteAttr("aria-controls", ctx.IdOf(*page));
    ctx.Write(active ? " tabindex=\"0\" data-iw-tab=\"" : " tabindex=\"-1\" data-iw-tab=\"");
    ctx.WriteInt(i);
    ctx.Write("\">");
    ctx.WriteEscaped(page->Title());
    ctx.Write("</button>");
  }
  ctx.Write("</div>");
  AppendBaseStyle(ctx.BeginRule(id));
  ctx.EndRule();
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
  const std::string& id = ctx.IdOf(*this);
  if (IsSafeLocalUrl(FImageFile)) {
    ctx.Write("<img");
    ctx.WriteAttr("id", id);
    ctx.Write(" class=\"iw-image\"");
    ctx.WriteAttr("src", gInternalFiles.AddressOf(FImageFile));
    ctx.Write(" alt=\"\">");
  } else {
    ctx.Write("<span");
    ctx.WriteAttr("id", id);
    ctx.Write(" class=\"iw-image\"></span>");
  }
  AppendBaseStyle(ctx.BeginRule(id));
  ctx.EndRule();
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
          &TIWComboBox::StaticClassInfo(),
          &TIWContainerLayout::StaticClassInfo(), &TIWTreeView::StaticClassInfo(), &TIWDBEdit::StaticClassInfo(),
          &TIWDBLabel::StaticClassInfo(), &TIWDBCheckBox::StaticClassInfo()})
      RegisterClass(*info);
  });
}

}  // namespace quelm

// The controls are known to streaming before main runs in every program that
// links them. Nothing forces this object into a program: one that uses the
// web layer for its HTML helpers alone carries no controls, and a form or an
// application registers them again before it reads a layout.
extern "C" const bool quelm_classes_quelm_iw = (quelm::RegisterIWClasses(), true);

