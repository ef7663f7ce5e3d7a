// TIWAppForm: a page of a web application.
//
// A form is created with no owner, for one application (its session):
//     explicit TMyForm(TIWApplication& app) : TIWAppForm(app, "TMyForm") {
//       RegisterHandler("btOKClick", &TMyForm::btOKClick);   // handlers by name,
//                                       // their signatures checked as it compiles
//       LoadLayout("TMyForm");          // an embedded TMyForm.layout
//       btOK = FindControl<TIWButton>("btOK");
//       DoCreate();                     // fires OnCreate
//     }
// The application owns it from the moment it is constructed and frees it
// after the request in which it was released (Release), or with the session.
// The class name given to the constructor is the form's class name, which the
// layout's root object must carry; a form that publishes properties of its own
// declares its own class info instead (parent TIWAppForm) and overrides
// ClassInfo.
//
// Thread safety: none; a form belongs to its application's session and is
// used only by the thread serving that session's current request.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <quelm/platform/rtl/Classes.h>

namespace quelm {

class TIWApplication;
class TIWContainerLayout;
class TIWControl;
class TIWTreeViewItem;
class TIWRenderContext;

class TIWAppForm : public TComponent {
 public:
  // Registers the new form with `app`, which owns it from here on.
  explicit TIWAppForm(TIWApplication& app);
  // The same, for a form whose class is known by `className` (for layouts and
  // type information) with TIWAppForm's properties. Forms of one class name
  // share one class info.
  TIWAppForm(TIWApplication& app, std::string_view className);
  ~TIWAppForm() override;
  static const TClassInfo& StaticClassInfo();
  const TClassInfo& ClassInfo() const override { return FClassInfo != nullptr ? *FClassInfo : StaticClassInfo(); }

  TIWApplication& WebApplication() const { return FApplication; }
  // Makes this form the application's active form (the one rendered next).
  void Show();
  // Frees the form after the current request; the form that was active before
  // it becomes active again. Releasing twice is harmless.
  void Release();
  bool Released() const { return FReleased; }
  // The form's number in its session, from 1 in the order forms are
  // created; never given to another form of the session.
  std::int64_t Number() const { return FNumber; }
  // Whether the form may stay open, kept for the browser's Forward, while
  // the history moves back to a form shown before it. A form holding a
  // change it must not leave pending while other pages act (an edit form's
  // record being added or edited) answers false: moving back then presses
  // its CancelButton (or, without one, releases it), as leaving a dialog
  // does.
  virtual bool StaysOpenBeneath() const { return true; }

  // The page title (plain text).
  const std::string& Title() const { return FTitle; }
  void SetTitle(std::string v) { FTitle = std::move(v); }
  int Width() const { return FWidth; }
  void SetWidth(int v) { FWidth = v; }
  int Height() const { return FHeight; }
  void SetHeight(int v) { FHeight = v; }
  // Background colour of the page; "" = white.
  const std::string& Color() const { return FColor; }
  void SetColor(std::string v) { FColor = std::move(v); }
  // The name of the button that Enter in an edit presses (as a click would,
  // confirmation included, and only while that button is offered); "" = none.
  const std::string& DefaultButton() const { return FDefaultButton; }
  void SetDefaultButton(std::string v) { FDefaultButton = std::move(v); }
  // The name of the button that Escape presses, the same way; "" = none.
  const std::string& CancelButton() const { return FCancelButton; }
  void SetCancelButton(std::string v) { FCancelButton = std::move(v); }
  // A layout manager not owned by the form; cleared when it is destroyed.
  TIWContainerLayout* LayoutMgr() const { return FLayoutMgr; }
  void SetLayoutMgr(TIWContainerLayout* value);

  const TNotifyEvent& OnCreate() const { return FOnCreate; }
  void SetOnCreate(TNotifyEvent v) { FOnCreate = std::move(v); }
  // Runs at every render, before the page is written.
  const TNotifyEvent& OnRender() const { return FOnRender; }
  void SetOnRender(TNotifyEvent v) { FOnRender = std::move(v); }

  // The controls shown directly on the form, in order.
  const std::vector<TIWControl*>& Controls() const { return FControls; }

  // Where the page shows its messages (the status line and the alert of an
  // error meant for the user: TIWApplication::Status and Alert), the same on
  // every page: directly under the header band, the first region shown on
  // the form that holds a heading label (TIWLabel::Heading), or, on a form
  // without one, above its controls. The form's controls below that line
  // stand kMessagesRoom pixels lower than their Top says (more while a
  // message takes more lines), so that a message covers nothing and its
  // coming and going moves nothing.
  static constexpr int kMessagesRoom = 24;
  // The header band, or null.
  const TIWControl* HeaderBand() const;
  // The line, in the form's pixels, from which its controls stand lower.
  int MessagesTop() const;
  // Whether the page fills the browser's window (at least the form's own
  // size): when a control on the form is anchored to its right or bottom.
  bool FillsWindow() const;

  // The component of that name owned by the form, as a T. Raises Exception
  // "Control 'X' not found on TMyForm" when there is none and EInvalidCast
  // when it is of another class.
  template <class T>
  T* FindControl(std::string_view name) const {
    return &As<T>(RequireComponent(name));
  }

  void Notification(TComponent* AComponent, TOperation Operation) override;

  // Called by the application to produce a page: runs OnRender (not for an
  // in-place update of an asynchronous call) and writes the form's body.
  void RenderForm(TIWRenderContext& ctx);

 protected:
  // Reads the form's layout from the embedded resource of that name (the
  // streaming text form, see platform/rtl/Streaming.h). Handlers named by the
  // layout must be the class's (TClassBuilder::Handler) or registered before
  // (RegisterHandler); an unknown handler or class is an EParserError with
  // line and column, prefixed by the resource name. Raises Exception when no
  // such resource is embedded.
  void LoadLayout(std::string_view resourceName);
  // The same from a text (`sourceName` prefixes messages).
  void LoadLayoutFromText(std::string_view text, std::string_view sourceName);
  // Fires OnCreate. A derived constructor calls it last.
  void DoCreate();

  // Handlers for layouts (TComponent::RegisterHandler): void (C::*)(TObject*)
  // for notify events (OnClick, OnCreate, OnRender, OnAsyncKeyUp),
  // void (C::*)(TObject*, TIWTreeViewItem*) for OnTreeItemClick. A form
  // class with class info of its own offers its handlers there instead
  // (TClassBuilder::Handler), where a design host finds them without making
  // a form.
  using TComponent::RegisterHandler;

 private:
  friend class TIWControl;
  friend class TIWApplication;
  TComponent& RequireComponent(std::string_view name) const;
  TIWApplication& FApplication;
  const TClassInfo* FClassInfo = nullptr;
  bool FReleased = false;
  std::int64_t FNumber = 0;
  std::string FTitle;
  int FWidth = 0, FHeight = 0;
  std::string FColor;
  std::string FDefaultButton;
  std::string FCancelButton;
  std::string FFocus;  // id of the element focused when the form was last posted
  TIWContainerLayout* FLayoutMgr = nullptr;
  TNotifyEvent FOnCreate, FOnRender;
  std::string FOnCreateName, FOnRenderName;
  std::vector<TIWControl*> FControls;
};

}  // namespace quelm
