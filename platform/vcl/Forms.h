// Desktop forms: windows with a caption, a client area, controls and a modal
// result, whose layout comes from a form resource.
//
// A form is shown modally through a TModalHost, which presents it and turns
// the user's actions into clicks and edits until the form's ModalResult is
// set. The host is passed in, so a test decides what the user does and a
// terminal (TerminalHost.h) or any other front end can be plugged in.
//
//     class TMyDlg : public TForm {
//      public:
//       explicit TMyDlg(TComponent* owner) : TForm(owner) {
//         RegisterHandler("btGoClick", &TMyDlg::btGoClick);  // handlers by name
//         LoadLayout("TMyDlg");     // the form resource of that name
//         btGo = FindControl<TButton>("btGo");
//         DoCreate();               // OnCreate
//       }
//     };
//
// Thread safety: none; a form belongs to the design host's main thread.
// Lifetime: a component; the design-time editors create forms without owner,
// hold them in a std::unique_ptr and free them before returning.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <quelm/platform/vcl/Controls.h>

namespace quelm {

class TForm;

// Presents a form modally. REQUIRES of an implementation: RunModal returns
// once form.ModalResult() is not mrNone (setting mrCancel itself when the user
// closes the window by other means); exceptions raised by the form's handlers
// propagate out of RunModal.
class TModalHost {
 public:
  virtual ~TModalHost() = default;
  virtual void RunModal(TForm& form) = 0;
};

enum class TFormBorderStyle { bsNone, bsSingle, bsSizeable, bsDialog, bsToolWindow };
enum class TPosition { poDesigned, poDefault, poScreenCenter, poMainFormCenter };

class TForm : public TComponent {
 public:
  explicit TForm(TComponent* AOwner);
  static const TClassInfo& StaticClassInfo();
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }

  const std::string& Caption() const { return FCaption; }
  void SetCaption(std::string v) { FCaption = std::move(v); }
  int ClientWidth() const { return FClientWidth; }
  void SetClientWidth(int v) { FClientWidth = v; }
  int ClientHeight() const { return FClientHeight; }
  void SetClientHeight(int v) { FClientHeight = v; }
  const std::string& Color() const { return FColor; }  // a colour name or "#RRGGBB"
  void SetColor(std::string v) { FColor = std::move(v); }
  TFormBorderStyle BorderStyle() const { return FBorderStyle; }
  void SetBorderStyle(TFormBorderStyle v) { FBorderStyle = v; }
  TPosition Position() const { return FPosition; }
  void SetPosition(TPosition v) { FPosition = v; }
  bool Scaled() const { return FScaled; }
  void SetScaled(bool v) { FScaled = v; }
  TFont& Font() { return FFont; }
  const TFont& Font() const { return FFont; }

  int ModalResult() const { return FModalResult; }
  void SetModalResult(int v) { FModalResult = v; }
  // Shows the form through `host` until a modal result is set, and returns
  // it. The result starts at mrNone for every showing; OnShow runs first.
  int ShowModal(TModalHost& host);

  const TNotifyEvent& OnCreate() const { return FOnCreate; }
  void SetOnCreate(TNotifyEvent v) { FOnCreate = std::move(v); }
  const TNotifyEvent& OnShow() const { return FOnShow; }
  void SetOnShow(TNotifyEvent v) { FOnShow = std::move(v); }

  // The controls of the form, in ownership order.
  std::vector<TControl*> Controls() const;
  // The controls that can take the keyboard focus, in tab order.
  std::vector<TControl*> TabOrderControls() const;

  // The control of that name, as a T. Raises Exception "Control 'X' not
  // found on TMyDlg" when there is none and EInvalidCast when it is of
  // another class.
  template <class T>
  T* FindControl(std::string_view name) const {
    TComponent* c = FindComponent(name);
    if (c == nullptr) throw Exception("Control '" + std::string(name) + "' not found on " + ClassName());
    return &As<T>(*c);
  }

 protected:
  // Reads the form resource `resourceName` (a "layout" resource) into this
  // form. Raises Exception when there is none.
  void LoadLayout(std::string_view resourceName);
  void LoadLayoutFromText(std::string_view text, std::string_view sourceName);
  void DoCreate();
  using TComponent::RegisterHandler;

 private:
  std::string FCaption;
  int FClientWidth = 0, FClientHeight = 0;
  std::string FColor = "clBtnFace";
  TFormBorderStyle FBorderStyle = TFormBorderStyle::bsSizeable;
  TPosition FPosition = TPosition::poDesigned;
  bool FScaled = true;
  TFont FFont;
  int FModalResult = mrNone;
  TNotifyEvent FOnCreate, FOnShow;
  std::string FOnCreateName, FOnShowName;
};

// Registers the classes of this layer for streaming (idempotent).
void RegisterVCLClasses();

}  // namespace quelm
