// The headless test host: drives one TIWApplication through the same request
// cycle as HTTP (TIWApplication::Serve), without sockets, acting as a browser
// would: it keeps the last rendered page's inputs, lets the test change them
// (type, tick, choose), and posts them with the clicked control's event.
//
//   TIWTestHost host;
//   auto& form = host.Show<TMyForm>();        // new TMyForm(app), Show, render
//   host.Type("edName", "anna");
//   host.Click("btOK");                       // posts, runs the handler, renders
//   EXPECT_EQ(host.Text("lbResult"), "Hello anna");
//   EXPECT_FALSE(host.Enabled("btDelete"));
//   host.ClickTreeItem("tvUsers", "anna");            // a root, by its key
//   host.ClickTreeItem("tvUsers", {"anna", "read"});  // read under anna
//
// Actions honour the server's refusals: acting on a control the last page did
// not offer enabled and visible raises EIWRefused; an error page raises
// nothing (see LastOutcome / LastMessage), and the next action first goes
// back to the form (renders it), as a user would. Readers read the last
// rendered page, so render (or act) after changing controls in code.
//
// Thread safety: none; one test thread. Lifetime: owns its application
// unless given one; the forms belong to the application.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <quelm/platform/iw/IWApplication.h>

namespace quelm {

class TIWTreeView;
class TIWTreeViewItem;

// A tree item named by the keys (KeyList entry 0) of the items from its root
// down to it: "anna" is the root anna, {"anna", "read"} the item read under
// it. Names an item as a user sees it, whatever the rows above it.
// Thread safety: a value. Lifetime: holds its own strings.
class TIWTreePath {
 public:
  TIWTreePath(const char* key) : FKeys{key} {}  // a key reads as a path
  TIWTreePath(std::string key) : FKeys{std::move(key)} {}
  TIWTreePath(std::initializer_list<std::string> keys) : FKeys(keys) {}
  const std::vector<std::string>& Keys() const { return FKeys; }
  std::string Text() const;  // "anna/read", for messages

 private:
  std::vector<std::string> FKeys;
};

class TIWTestHost {
 public:
  explicit TIWTestHost(TIWApplication::TFormFactory firstForm = {});
  explicit TIWTestHost(TIWApplication& app);  // not owned
  ~TIWTestHost();
  TIWTestHost(const TIWTestHost&) = delete;
  TIWTestHost& operator=(const TIWTestHost&) = delete;

  TIWApplication& Application() const { return *FApp; }
  TIWAppForm* ActiveForm() const;

  // Creates a form of class F for the application (F(app, args...)), shows it
  // and renders the page.
  template <class F, class... A>
  F& Show(A&&... args) {
    F* form = new F(*FApp, std::forward<A>(args)...);
    ShowForm(*form);
    return *form;
  }
  void ShowForm(TIWAppForm& form);

  // GET: renders the active form; returns the HTML.
  std::string Render();
  // GET of a form's address (TIWApplication::PageAddress), as the browser's
  // Back and Forward load it: renders the form moved to, or the active form.
  std::string GoTo(std::int64_t formNumber);
  // Fetches the file the last answer offered for saving (SendFile), as the
  // page does; its Body holds the file. Raises EIWRefused when none waits.
  TIWResponse Download();

  // Changes an input of the current page (as a user would in the browser).
  // REQUIRES: the control was rendered enabled and visible; else EIWRefused.
  void Type(std::string_view edit, std::string_view text);
  void Check(std::string_view checkBox, bool checked);
  void ChooseTab(std::string_view tabControl, int pageIndex);
  // Chooses item `index` of a radio group; posts the page when the group has
  // an OnClick handler.
  void ChooseRadio(std::string_view radioGroup, int index);
  // Chooses item `index` of a list (TIWComboBox); -1 for none.
  void ChooseListItem(std::string_view list, int index);

  // Whether clicks are posted in the background, as the page script posts
  // them (answered with what changed), rather than as whole-page submits.
  // Either way the readers below see the page as the browser would. Off
  // unless the environment sets QUELM_TEST_BACKGROUND_POSTS=1.
  void SetBackgroundPosts(bool v) { FBackground = v; }
  bool BackgroundPosts() const { return FBackground; }

  // Posts the page with a click on a button (after any confirmation, which a
  // test accepts by calling this).
  void Click(std::string_view button);
  // Posts a click on a tree item: by its keys (see TIWTreePath), by its
  // position in the tree's Items (as the page was rendered: for trees whose
  // items share keys) or by the item itself; with Ctrl or Shift held, as a
  // tree that takes several items takes them (TIWTreeView::MultiSelect).
  // REQUIRES: exactly one item of the tree has the path; else EIWRefused.
  enum class TClickKey { None, Ctrl, Shift };
  void ClickTreeItem(std::string_view tree, const TIWTreePath& path, TClickKey key = TClickKey::None);
  void ClickTreeItem(std::string_view tree, int index, TClickKey key = TClickKey::None);
  void ClickTreeItem(const TIWTreeViewItem& item, TClickKey key = TClickKey::None);
  // The item of the active form's tree at `path`.
  // REQUIRES: as ClickTreeItem's.
  TIWTreeViewItem& TreeItem(std::string_view tree, const TIWTreePath& path) const;
  // Expands or collapses a tree item in the page, as its toggle does in the
  // browser; the state is posted with the next submit.
  void ExpandTreeItem(const TIWTreeViewItem& item, bool expanded);
  // Types `text` into an edit and sends its asynchronous key-up.
  void KeyUp(std::string_view edit, std::string_view text);
  // Types `text` into a tree's filter box and posts it, as the page script
  // does (TIWTreeView::ShowFilter).
  void Filter(std::string_view tree, std::string_view text);

  // What the last rendered page shows. Text: a label's or button's caption,
  // an edit's text (empty for a password edit), a radio group's chosen item,
  // a tab page's title. A control that was not rendered: EIWRefused (but
  // Enabled and Visible answer false for a control of the active form that
  // was left out because a container of it was hidden).
  std::string Text(std::string_view control) const;
  bool Enabled(std::string_view control) const;
  bool Visible(std::string_view control) const;
  bool Exists(std::string_view control) const;
  // A tree's items as rendered: captions (markup as given) in Items order.
  std::vector<std::string> TreeItems(std::string_view tree) const;
  // The value an input of the current page would post, "" when none.
  std::string Field(std::string_view name) const;

  const std::string& LastHtml() const { return FLastBody; }
  int LastStatus() const { return FLastStatus; }
  TIWResponse::TOutcome LastOutcome() const { return FLastOutcome; }
  const std::string& LastMessage() const { return FLastMessage; }

  // Sends a raw request (fields as given, nothing added): for tests of the
  // token, serial and refusal rules. Does not raise for a refusal.
  TIWResponse Send(const TIWRequest& request);
  // The fields a submit of the current page carries (token, serial, inputs).
  std::vector<std::pair<std::string, std::string>> PageFields() const;

 private:
  void Submit(std::string_view control, std::string_view event, std::string_view param, bool async);
  const TIWRenderedControl& Require(std::string_view control) const;
  TIWTreeView& RequireTree(std::string_view tree) const;
  void RequireActionable(std::string_view control) const;
  bool OnActiveForm(std::string_view control) const;
  void SetField(std::string_view name, std::string value);
  void Take(const TIWResponse& response);
  void EnsureRendered();

  std::unique_ptr<TIWApplication> FOwned;
  TIWApplication* FApp;
  std::vector<std::pair<std::string, std::string>> FFields;
  std::string FLastBody;
  int FLastStatus = 0;
  TIWResponse::TOutcome FLastOutcome = TIWResponse::TOutcome::Rendered;
  std::string FLastMessage;
  bool FOnErrorPage = false;
  bool FBackground = false;
};

}  // namespace quelm
