// The controls of desktop forms: labels, buttons, edits, images and bevels,
// with the font and bounds they share. Tree views are in ComCtrls.h.
//
// A control sits on the form that owns it (TForm, Forms.h); the form shows
// its controls in its ownership order. Nothing here draws pixels: a modal host
// (Forms.h) decides how a form is presented and turns the user's actions into
// clicks and edits through the operations below.
//
// Thread safety: none; a form and its controls belong to one thread (the
// design host's main thread). Lifetime: components, freed by their owner form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <quelm/platform/rtl/Classes.h>

namespace quelm {

class TForm;

// A font: name, height in pixels (negative: character height, as streamed by
// the form resources), colour and style.
class TFont : public TPersistent {
 public:
  static const TClassInfo& StaticClassInfo();
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }

  const std::string& Name() const { return FName; }
  void SetName(std::string v) { FName = std::move(v); }
  int Height() const { return FHeight; }
  void SetHeight(int v) { FHeight = v; }
  // A colour name ("clWindowText", "clBlue") or "#RRGGBB".
  const std::string& Color() const { return FColor; }
  void SetColor(std::string v) { FColor = std::move(v); }
  bool Bold() const { return FBold; }
  void SetBold(bool v) { FBold = v; }
  bool Italic() const { return FItalic; }
  void SetItalic(bool v) { FItalic = v; }
  bool Underline() const { return FUnderline; }
  void SetUnderline(bool v) { FUnderline = v; }
  void Assign(const TPersistent& Source) override;

 private:
  std::string FName;
  int FHeight = 0;
  std::string FColor = "clWindowText";
  bool FBold = false, FItalic = false, FUnderline = false;
};

// Where a control is pinned to its form: not at all, or along one edge (with
// its own height or width) or over the whole client area.
enum class TAlign { alNone, alTop, alBottom, alLeft, alRight, alClient };

// Base of every desktop control: bounds, alignment, visibility, enabling and
// font. A control owned by a TForm is shown on it and starts with the form's
// font; any other owner only frees it.
class TControl : public TComponent {
 public:
  explicit TControl(TComponent* AOwner);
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
  TAlign Align() const { return FAlign; }
  void SetAlign(TAlign v) { FAlign = v; }
  bool Visible() const { return FVisible; }
  void SetVisible(bool v) { FVisible = v; }
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool v) { FEnabled = v; }
  TFont& Font() { return FFont; }
  const TFont& Font() const { return FFont; }
  // Position in the form's keyboard order; controls without one follow in
  // ownership order.
  int TabOrder() const { return FTabOrder; }
  void SetTabOrder(int v) { FTabOrder = v; }

  // The form that owns the control, or null.
  TForm* Form() const;
  // Whether the user can move the keyboard focus to the control (buttons,
  // edits, trees); labels, images and bevels cannot take it.
  virtual bool CanFocus() const { return false; }

 private:
  int FLeft = 0, FTop = 0, FWidth = 0, FHeight = 0;
  TAlign FAlign = TAlign::alNone;
  bool FVisible = true;
  bool FEnabled = true;
  int FTabOrder = -1;
  TFont FFont;
};

// A line of text, optionally clickable (OnClick).
class TLabel : public TControl {
 public:
  explicit TLabel(TComponent* AOwner);
  static const TClassInfo& StaticClassInfo();
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }

  const std::string& Caption() const { return FCaption; }
  void SetCaption(std::string v) { FCaption = std::move(v); }
  const TNotifyEvent& OnClick() const { return FOnClick; }
  void SetOnClick(TNotifyEvent v) { FOnClick = std::move(v); }
  // What a click of the user does: OnClick when assigned and the label is
  // visible and enabled.
  void Click();
  bool CanFocus() const override { return static_cast<bool>(FOnClick); }

 private:
  std::string FCaption;
  TNotifyEvent FOnClick;
  std::string FOnClickName;
};

// Modal results: the value a form's modal showing ends with.
inline constexpr int mrNone = 0;
inline constexpr int mrOk = 1;
inline constexpr int mrCancel = 2;

// A push button. Default: Enter presses it wherever the focus is; Cancel:
// Escape presses it. A click runs OnClick and then, when ModalResult is not
// mrNone, sets the form's modal result, which ends its modal showing.
class TButton : public TControl {
 public:
  explicit TButton(TComponent* AOwner);
  static const TClassInfo& StaticClassInfo();
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }

  const std::string& Caption() const { return FCaption; }
  void SetCaption(std::string v) { FCaption = std::move(v); }
  bool Default() const { return FDefault; }
  void SetDefault(bool v) { FDefault = v; }
  bool Cancel() const { return FCancel; }
  void SetCancel(bool v) { FCancel = v; }
  int ModalResult() const { return FModalResult; }
  void SetModalResult(int v) { FModalResult = v; }
  const TNotifyEvent& OnClick() const { return FOnClick; }
  void SetOnClick(TNotifyEvent v) { FOnClick = std::move(v); }
  // Does nothing when the button is hidden or disabled.
  void Click();
  bool CanFocus() const override { return Visible() && Enabled(); }

 private:
  std::string FCaption;
  bool FDefault = false, FCancel = false;
  int FModalResult = mrNone;
  TNotifyEvent FOnClick;
  std::string FOnClickName;
};

// A one-line text box.
class TEdit : public TControl {
 public:
  explicit TEdit(TComponent* AOwner);
  static const TClassInfo& StaticClassInfo();
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }

  const std::string& Text() const { return FText; }
  void SetText(std::string v) { FText = std::move(v); }
  bool CanFocus() const override { return Visible() && Enabled(); }

 private:
  std::string FText;
};

// A picture from an embedded bitmap resource, named by Picture.
class TImage : public TControl {
 public:
  explicit TImage(TComponent* AOwner);
  static const TClassInfo& StaticClassInfo();
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }

  const std::string& Picture() const { return FPicture; }
  void SetPicture(std::string v) { FPicture = std::move(v); }

 private:
  std::string FPicture;
};

// A drawn line or frame that separates parts of a form.
enum class TBevelShape { bsBox, bsFrame, bsTopLine, bsBottomLine, bsLeftLine, bsRightLine, bsSpacer };

class TBevel : public TControl {
 public:
  explicit TBevel(TComponent* AOwner);
  static const TClassInfo& StaticClassInfo();
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }

  TBevelShape Shape() const { return FShape; }
  void SetShape(TBevelShape v) { FShape = v; }

 private:
  TBevelShape FShape = TBevelShape::bsBox;
};

// What a device-independent bitmap resource says about itself; read from its
// headers, which are checked for consistency with the data's size.
struct TBitmapInfo {
  int Width = 0;
  int Height = 0;
  int BitCount = 0;    // bits per pixel
  int ColorsUsed = 0;  // palette entries
};
// Raises Exception when `bytes` is not a whole uncompressed Windows bitmap.
TBitmapInfo ReadBitmapInfo(std::string_view bytes);

}  // namespace quelm
