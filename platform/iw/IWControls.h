// The controls of the web layer's forms.
//
// Every control is a component owned by its form (or by whoever created it)
// and shown inside a parent: the form itself, a region, or a tab page. Each
// renders as one element whose id is the control's name, positioned by Left,
// Top, Width and Height relative to its parent. Every text that reaches the
// page from a control is HTML-escaped, except the captions documented as
// markup, which go through the allow-list of RenderCaptionMarkup.
//
// The published properties of each class are exactly what the class has, so
// that TClassInfo::HasProperty answers truthfully ("Enabled", "Visible",
// "ReadOnly", "RawText", ...).
//
// Thread safety: none; a control belongs to its form, which belongs to one
// session and is used by the thread serving that session's request.
// A control created with a form as its owner starts with that form as its
// parent. Lifetime: freed by its owner; a freed control leaves its parent's list, and
// its children are left without a parent (and are no longer rendered).
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <quelm/platform/rtl/Classes.h>

namespace quelm {

class TIWAppForm;
class TIWRenderContext;  // the page being written, the web layer's own (platform/iw/internal/IWRender.h)
class TIWHtmlWriter;     // what a control writes its element through (IWHtmlWriter.h)
class TIWSubmitContext;  // the values of one request (IWHtmlWriter.h)

// Registers every class of the web layer with the class registry, once.
// Called by TIWAppForm's constructor; harmless to call again.
void RegisterIWClasses();

// The font of a control's text. Colour is a CSS colour ("#FF0000", "red");
// an unsafe value is ignored when rendering. Empty values inherit.
// Lifetime: owned by its control.
class TIWFont : public TPersistent {
 public:
  static const TClassInfo& StaticClassInfo();
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }
  void Assign(const TPersistent& Source) override;

  const std::string& Color() const { return FColor; }
  void SetColor(std::string value) { FColor = std::move(value); }
  bool Bold() const { return FBold; }
  void SetBold(bool value) { FBold = value; }
  int Size() const { return FSize; }  // in points; 0 = inherit
  void SetSize(int value) { FSize = value; }
  const std::string& Name() const { return FName; }  // family, e.g. "Tahoma"
  void SetName(std::string value) { FName = std::move(value); }

 private:
  std::string FColor;
  bool FBold = false;
  int FSize = 0;
  std::string FName;
};

// The edges of its parent that a control keeps its distance to when the
// parent is shown larger than the layout made it (a page that fills the
// browser's window, a region anchored to it): with akLeft and akRight the
// control grows with its parent's width, with akRight alone it moves with the
// parent's right edge, with neither it keeps its place relative to the
// parent's middle; akTop and akBottom likewise for the height. At the
// parent's own size every control stands exactly where its Left, Top, Width
// and Height put it, whatever its anchors. The default is {akLeft, akTop}.
// A plain value.
enum class TAnchorKind : std::uint8_t { akLeft, akTop, akRight, akBottom };
class TAnchors {
 public:
  constexpr TAnchors() = default;
  constexpr TAnchors(std::initializer_list<TAnchorKind> kinds) {
    for (TAnchorKind k : kinds) FBits = static_cast<std::uint8_t>(FBits | Bit(k));
  }
  // Bit i stands for TAnchorKind i; bits beyond the four are ignored.
  static constexpr TAnchors FromBits(std::int64_t bits) {
    TAnchors a;
    a.FBits = static_cast<std::uint8_t>(bits & 0xF);
    return a;
  }
  constexpr std::uint8_t Bits() const { return FBits; }
  constexpr bool Contains(TAnchorKind k) const { return (FBits & Bit(k)) != 0; }
  constexpr bool operator==(const TAnchors&) const = default;

 private:
  static constexpr std::uint8_t Bit(TAnchorKind k) { return static_cast<std::uint8_t>(1u << static_cast<unsigned>(k)); }
  std::uint8_t FBits = 0;
};

// Base of every visual control. Publishes Left, Top, Width, Height, Anchors,
// Visible, Enabled, Font, Color (background), BorderWidth and BorderColor.
class TIWControl : public TComponent {
 public:
  explicit TIWControl(TComponent* AOwner);
  ~TIWControl() override;
  static const TClassInfo& StaticClassInfo();
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }

  int Left() const { return FLeft; }
  void SetLeft(int v) { FLeft = v; }
  int Top() const { return FTop; }
  void SetTop(int v) { FTop = v; }
  int Width() const { return FWidth; }
  void SetWidth(int v) { FWidth = v; }
  int Height() const { return FHeight; }
  void SetHeight(int v) { FHeight = v; }
  void SetBounds(int left, int top, int width, int height);
  TAnchors Anchors() const { return FAnchors; }
  void SetAnchors(TAnchors v) { FAnchors = v; }
  // Whether the control follows its parent's right or bottom edge (its
  // anchors are other than {akLeft, akTop}).
  bool Anchored() const { return !(FAnchors == TAnchors{TAnchorKind::akLeft, TAnchorKind::akTop}); }
  bool Visible() const { return FVisible; }
  void SetVisible(bool v) {
    FVisible = v;
    ++FVisibleWrites;
  }
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool v) {
    FEnabled = v;
    ++FEnabledWrites;
  }
  // How many times Visible and Enabled were set, equal values included: a
  // form policy, which shares them with the program, tells the program's
  // writes from its own by them (TPropInfo::WriteCount).
  std::uint64_t VisibleWrites() const { return FVisibleWrites; }
  std::uint64_t EnabledWrites() const { return FEnabledWrites; }
  TIWFont& Font() { return FFont; }
  const TIWFont& Font() const { return FFont; }
  const std::string& Color() const { return FColor; }  // background; "" = none
  void SetColor(std::string v) { FColor = std::move(v); }
  int BorderWidth() const { return FBorderWidth; }  // solid border in pixels; 0 = none
  void SetBorderWidth(int v) { FBorderWidth = v; }
  const std::string& BorderColor() const { return FBorderColor; }
  void SetBorderColor(std::string v) { FBorderColor = std::move(v); }

  // The container the control is shown in: a form, a TIWRegion, a TIWTabPage
  // (or, for a tab page, its TIWTabControl); null when none.
  // REQUIRES (SetParent): `parent` is null, a TIWAppForm or a control that
  // accepts children; otherwise raises Exception.
  TComponent* Parent() const { return FParent; }
  void SetParent(TComponent* parent);
  TComponent* GetParentComponent() const override { return FParent; }
  void SetParentComponent(TComponent* parent) override { SetParent(parent); }
  // The controls shown inside this one, in the order they were given it.
  const std::vector<TIWControl*>& Controls() const { return FControls; }
  virtual bool AcceptsChildren() const { return false; }
  // The form this control is shown on (through its parents), or null.
  TIWAppForm* ParentForm() const;
  // Visible and Enabled, and so are all of its parents.
  bool ShowingEnabled() const;
  bool Showing() const;

  // Hooks of the request cycle, called by the form. Render writes the
  // control's element (and its children's); ApplySubmit takes the control's
  // posted value, called only for controls that were rendered enabled and
  // visible; DoEvent runs the event a request names for this control
  // (`param` is the event's argument, e.g. a tree item id) and returns false
  // when the control has no such event. HasEvent tells that beforehand, so a
  // post naming an event the control lacks is refused before any of its
  // values is applied. ApplyView takes what a control rendered visible but
  // disabled, and marked viewable by its Render, posts with a "view" request
  // (how the browser shows it, such as a disabled tree scrolled): nothing the
  // user could not change without the control being enabled.
  //
  // Render is the web layer's own: its context is not installed. A control
  // of an application's own overrides RenderHtml instead, which Render calls
  // (with ApplySubmit, HasEvent and DoEvent for what it takes back).
  virtual void Render(TIWRenderContext& ctx) const;
  // Writes the control's element through `out` (see IWHtmlWriter.h). The
  // default writes an empty <div>.
  virtual void RenderHtml(TIWHtmlWriter& out) const;
  virtual void ApplySubmit(TIWSubmitContext& ctx);
  virtual void ApplyView(TIWSubmitContext&) {}
  virtual bool DoEvent(std::string_view eventName, std::string_view param);
  virtual bool HasEvent(std::string_view eventName) const;
  // The text a reader of the page sees in the control (caption, edit text;
  // empty for a password edit), used by the test host.
  virtual std::string ShownText() const { return {}; }

 protected:
  // Writes the children in order.
  void RenderChildren(TIWRenderContext& ctx) const;
  // The CSS rules for position (by the anchors, within the parent's size and,
  // on a form, below its messages; see TIWAppForm::MessagesTop), size, font,
  // colour and border.
  std::string BaseStyle() const;
  // The same, appended to `out`.
  void AppendBaseStyle(std::string& out) const;

 private:
  friend class TIWAppForm;
  friend class TIWHtmlWriter;  // places the element by AppendBaseStyle
  // Leaves the parent's controls; never raises, so a destructor may call it.
  void LeaveParent() noexcept;
  int FLeft = 0, FTop = 0, FWidth = 0, FHeight = 0;
  TAnchors FAnchors{TAnchorKind::akLeft, TAnchorKind::akTop};
  bool FVisible = true;
  bool FEnabled = true;
  std::uint64_t FVisibleWrites = 0, FEnabledWrites = 0;
  TIWFont FFont;
  std::string FColor;
  int FBorderWidth = 0;
  std::string FBorderColor;
  TComponent* FParent = nullptr;
  TIWControl* FParentControl = nullptr;  // FParent when it is a control: Showing walks these
  std::vector<TIWControl*> FControls;
};

// A rectangle that holds other controls.
class TIWRegion : public TIWControl {
 public:
  explicit TIWRegion(TComponent* AOwner);
  static const TClassInfo& StaticClassInfo();
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }
  bool AcceptsChildren() const override { return true; }
  void Render(TIWRenderContext& ctx) const override;
};

// A text. Caption is plain text (escaped).
class TIWLabel : public TIWControl {
 public:
  explicit TIWLabel(TComponent* AOwner);
  static const TClassInfo& StaticClassInfo();
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }
  const std::string& Caption() const { return FCaption; }
  void SetCaption(std::string v) { FCaption = std::move(v); }
  // A heading label is written as the page's first-level heading, looking as
  // a label does: the caption of a form's header band.
  bool Heading() const { return FHeading; }
  void SetHeading(bool v) { FHeading = v; }
  void Render(TIWRenderContext& ctx) const override;
  std::string ShownText() const override { return FCaption; }
  // The edit (or list) this caption names: the nearest edit or list shown to
  // its right on the same row of the same container, unless another label
  // stands between them; null when none. Such a label is written as its
  // <label>.
  const TIWControl* CaptionedControl() const;

 private:
  std::string FCaption;
  bool FHeading = false;
};

// A one-line text box. A DateTime box holds a moment as a UTC time in the
// form TzelAuditLog writes ("2026-12-24T08:30:00.000Z"; fewer parts of it,
// or "" for none): the browser offers its date and time picker and shows and
// takes the moment in its own time zone, the page script converting both
// ways, so that the program sees UTC only. A password edit (PasswordPrompt) is masked and never
// renders its value: the box always arrives empty in the browser, and what
// the user types is posted back. AutoComplete tells the browser and its
// password manager what the box holds, as the HTML autocomplete attribute
// ("username", "current-password", "new-password", ...); empty, a password
// box says "new-password", so that a stored password is offered only where
// a form asks for one, and a text box says nothing. OnAsyncKeyUp, when assigned, runs on every
// key release in the browser without a full submit; the text typed so far is
// posted first. ReadOnly edits are shown but their posted value is ignored.
class TIWEdit : public TIWControl {
 public:
  explicit TIWEdit(TComponent* AOwner);
  static const TClassInfo& StaticClassInfo();
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }
  const std::string& Text() const { return FText; }
  void SetText(std::string v) { FText = std::move(v); }
  bool PasswordPrompt() const { return FPasswordPrompt; }
  void SetPasswordPrompt(bool v) { FPasswordPrompt = v; }
  bool DateTime() const { return FDateTime; }
  void SetDateTime(bool v) { FDateTime = v; }
  bool ReadOnly() const { return FReadOnly; }
  void SetReadOnly(bool v) {
    FReadOnly = v;
    ++FReadOnlyWrites;
  }
  // How many times ReadOnly was set (see VisibleWrites).
  std::uint64_t ReadOnlyWrites() const { return FReadOnlyWrites; }
  // What the box is for, in words: its title and its accessible name (for a
  // box with no caption beside it); "" = none.
  const std::string& Hint() const { return FHint; }
  void SetHint(std::string v) { FHint = std::move(v); }
  const std::string& AutoComplete() const { return FAutoComplete; }
  void SetAutoComplete(std::string v) { FAutoComplete = std::move(v); }
  int MaxLength() const { return FMaxLength; }  // 0 = no limit
  void SetMaxLength(int v) { FMaxLength = v; }
  const TNotifyEvent& OnAsyncKeyUp() const { return FOnAsyncKeyUp; }
  void SetOnAsyncKeyUp(TNotifyEvent v) { FOnAsyncKeyUp = std::move(v); }

  void Render(TIWRenderContext& ctx) const override;
  void ApplySubmit(TIWSubmitContext& ctx) override;
  bool DoEvent(std::string_view eventName, std::string_view param) override;
  bool HasEvent(std::string_view eventName) const override;
  std::string ShownText() const override;

 protected:
  // The text the box shows when rendered (data-aware edits read their field).
  virtual std::string DisplayText() const { return FText; }
  // Takes a posted text (data-aware edits also write their field).
  virtual void TakePostedText(const std::string& text) { FText = text; }

 private:
  std::string FHint;
  std::string FAutoComplete;
  std::string FText;
  bool FPasswordPrompt = false;
  bool FDateTime = false;
  bool FReadOnly = false;
  std::uint64_t FReadOnlyWrites = 0;
  int FMaxLength = 0;
  TNotifyEvent FOnAsyncKeyUp;
  std::string FOnAsyncKeyUpName;
};

// A push button. When Confirmation is not empty the browser asks it first
// (OK / Cancel) and sends the click only when confirmed.
class TIWButton : public TIWControl {
 public:
  explicit TIWButton(TComponent* AOwner);
  static const TClassInfo& StaticClassInfo();
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }
  const std::string& Caption() const { return FCaption; }
  void SetCaption(std::string v) { FCaption = std::move(v); }
  const std::string& Confirmation() const { return FConfirmation; }
  void SetConfirmation(std::string v) { FConfirmation = std::move(v); }
  const TNotifyEvent& OnClick() const { return FOnClick; }
  void SetOnClick(TNotifyEvent v) { FOnClick = std::move(v); }

  void Render(TIWRenderContext& ctx) const override;
  bool DoEvent(std::string_view eventName, std::string_view param) override;
  bool HasEvent(std::string_view eventName) const override;
  std::string ShownText() const override { return FCaption; }

 private:
  std::string FCaption;
  std::string FConfirmation;
  TNotifyEvent FOnClick;
  std::string FOnClickName;
};

// A check box with a caption (plain text).
class TIWCheckBox : public TIWControl {
 public:
  explicit TIWCheckBox(TComponent* AOwner);
  static const TClassInfo& StaticClassInfo();
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }
  const std::string& Caption() const { return FCaption; }
  void SetCaption(std::string v) { FCaption = std::move(v); }
  bool Checked() const { return FChecked; }
  void SetChecked(bool v) { FChecked = v; }

  void Render(TIWRenderContext& ctx) const override;
  void ApplySubmit(TIWSubmitContext& ctx) override;
  std::string ShownText() const override { return FCaption; }

 protected:
  // The state shown when rendered (the data-aware box reads its field).
  virtual bool DisplayChecked() const { return FChecked; }
  virtual void TakePostedChecked(bool checked) { FChecked = checked; }

 private:
  std::string FCaption;
  bool FChecked = false;
};

// A set of choices of which at most one is chosen. ItemIndex -1 = none (also
// shown for a value outside the items). Items are plain text unless RawText,
// when they are markup through the allow-list (images and highlight). When
// Editable is false the choice is shown but cannot be changed (the inputs are
// disabled and a posted value is ignored). OnClick, when assigned, posts the
// page as soon as a choice is clicked, after the new ItemIndex is applied.
class TIWRadioGroup : public TIWControl {
 public:
  explicit TIWRadioGroup(TComponent* AOwner);
  static const TClassInfo& StaticClassInfo();
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }
  TStringList& Items() { return FItems; }
  const TStringList& Items() const { return FItems; }
  int ItemIndex() const { return FItemIndex; }
  void SetItemIndex(int v) { FItemIndex = v; }
  bool Editable() const { return FEditable; }
  void SetEditable(bool v) { FEditable = v; }
  bool RawText() const { return FRawText; }
  void SetRawText(bool v) { FRawText = v; }
  const TNotifyEvent& OnClick() const { return FOnClick; }
  void SetOnClick(TNotifyEvent v) { FOnClick = std::move(v); }

  void Render(TIWRenderContext& ctx) const override;
  void ApplySubmit(TIWSubmitContext& ctx) override;
  bool DoEvent(std::string_view eventName, std::string_view param) override;
  bool HasEvent(std::string_view eventName) const override;
  std::string ShownText() const override;  // the chosen item's text, "" for none

 private:
  TStringList FItems;
  int FItemIndex = -1;
  bool FEditable = true;
  bool FRawText = false;
  TNotifyEvent FOnClick;
  std::string FOnClickName;
};

// A list to choose one of Items from, as a select box: ItemIndex -1 = none,
// which the list offers as its first choice when NoneText is set ("Any
// action", say); without it the list holds its items only, and the browser
// shows (and posts) the first while none is chosen. Items are plain text. The choice is posted with the page;
// a posted value outside the items leaves it as it was. A caption standing
// beside the list on its left is its label, as for an edit.
class TIWComboBox : public TIWControl {
 public:
  explicit TIWComboBox(TComponent* AOwner);
  static const TClassInfo& StaticClassInfo();
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }
  TStringList& Items() { return FItems; }
  const TStringList& Items() const { return FItems; }
  int ItemIndex() const { return FItemIndex; }
  void SetItemIndex(int v) { FItemIndex = v; }
  const std::string& NoneText() const { return FNoneText; }
  void SetNoneText(std::string v) { FNoneText = std::move(v); }
  // The chosen item's text; "" for none.
  std::string Text() const;

  void Render(TIWRenderContext& ctx) const override;
  void ApplySubmit(TIWSubmitContext& ctx) override;
  std::string ShownText() const override;  // the chosen item's text, or NoneText

 private:
  TStringList FItems;
  int FItemIndex = -1;
  std::string FNoneText;
};

class TIWTabControl;

// One page of a tab control: its Title on the tab, and the controls shown
// while it is the active page. An invisible page has no tab.
class TIWTabPage : public TIWControl {
 public:
  explicit TIWTabPage(TComponent* AOwner);
  static const TClassInfo& StaticClassInfo();
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }
  const std::string& Title() const { return FTitle; }
  void SetTitle(std::string v) { FTitle = std::move(v); }
  bool AcceptsChildren() const override { return true; }
  TIWTabControl* TabControl() const;
  void Render(TIWRenderContext& ctx) const override;
  std::string ShownText() const override { return FTitle; }

 private:
  std::string FTitle;
};

// Tabs over pages (its TIWTabPage children, in order), as the WAI-ARIA tabs
// pattern. Switching tabs happens in the browser, which posts the choice in
// the background; the active tab is also posted with every submit.
// ActivePage is a position among the pages; when it names no visible page,
// the first visible page is shown.
class TIWTabControl : public TIWControl {
 public:
  explicit TIWTabControl(TComponent* AOwner);
  static const TClassInfo& StaticClassInfo();
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }
  int ActivePage() const { return FActivePage; }
  void SetActivePage(int v) { FActivePage = v; }
  int PageCount() const;
  TIWTabPage* Pages(int index) const;  // raises EListError when out of range
  // The page shown: ActivePage if it names a visible page, else the first
  // visible page; -1 when there is none.
  int ShownPage() const;
  // Tab colours: the active tab, the inactive tabs (background colour of the
  // tab strip); texts follow Font (active tabs bold).
  const std::string& ActiveTabColor() const { return FActiveTabColor; }
  void SetActiveTabColor(std::string v) { FActiveTabColor = std::move(v); }
  const std::string& InactiveTabColor() const { return FInactiveTabColor; }
  void SetInactiveTabColor(std::string v) { FInactiveTabColor = std::move(v); }
  const std::string& ActiveTabFontColor() const { return FActiveTabFontColor; }
  void SetActiveTabFontColor(std::string v) { FActiveTabFontColor = std::move(v); }

  bool AcceptsChildren() const override { return true; }
  void Render(TIWRenderContext& ctx) const override;
  void ApplySubmit(TIWSubmitContext& ctx) override;
  // "change": a tab was chosen in the browser (nothing else runs).
  bool DoEvent(std::string_view eventName, std::string_view param) override;
  bool HasEvent(std::string_view eventName) const override;

 private:
  int FActivePage = 0;
  std::string FActiveTabColor = "#7798C4";
  std::string FInactiveTabColor = "#BBD4F5";
  std::string FActiveTabFontColor = "#FFFFFF";
};

// An image from a URL on this server (e.g. "/files/user.gif"); any other URL
// is not rendered.
class TIWImageFile : public TIWControl {
 public:
  explicit TIWImageFile(TComponent* AOwner);
  static const TClassInfo& StaticClassInfo();
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }
  const std::string& ImageFile() const { return FImageFile; }
  void SetImageFile(std::string v) { FImageFile = std::move(v); }
  void Render(TIWRenderContext& ctx) const override;

 private:
  std::string FImageFile;
};

// A layout manager that a form can name as its LayoutMgr. Controls are laid
// out by their own positions; the manager adds the page's outer frame
// (centred, of the form's size) when Centered is set.
class TIWContainerLayout : public TComponent {
 public:
  explicit TIWContainerLayout(TComponent* AOwner);
  static const TClassInfo& StaticClassInfo();
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }
  bool Centered() const { return FCentered; }
  void SetCentered(bool v) { FCentered = v; }

 private:
  bool FCentered = false;
};

}  // namespace quelm
