#include <quelm/platform/iw/TestHost.h>

#include <algorithm>
#include <cstdlib>

#include <quelm/platform/iw/IWControls.h>
#include <quelm/platform/iw/IWForm.h>
#include <quelm/platform/iw/IWTreeView.h>

namespace quelm {

namespace {

// QUELM_TEST_BACKGROUND_POSTS=1 runs a suite with every click posted in the
// background, as the page script posts it.
bool BackgroundByDefault() {
  const char* v = std::getenv("QUELM_TEST_BACKGROUND_POSTS");
  return v != nullptr && std::string_view(v) == "1";
}

}  // namespace

TIWTestHost::TIWTestHost(TIWApplication::TFormFactory firstForm)
    : FOwned(std::make_unique<TIWApplication>(std::move(firstForm))), FApp(FOwned.get()),
      FBackground(BackgroundByDefault()) {
  FApp->SetRecordRenderedPages(true);
  FApp->SetRecordRenderedItems(true);
}

TIWTestHost::TIWTestHost(TIWApplication& app) : FApp(&app), FBackground(BackgroundByDefault()) {
  FApp->SetRecordRenderedPages(true);
  FApp->SetRecordRenderedItems(true);
}

TIWTestHost::~TIWTestHost() = default;

TIWAppForm* TIWTestHost::ActiveForm() const { return FApp->ActiveForm(); }

void TIWTestHost::ShowForm(TIWAppForm& form) {
  form.Show();
  Render();
}

void TIWTestHost::Take(const TIWResponse& response) {
  FLastStatus = response.Status;
  FLastOutcome = response.Outcome;
  FLastMessage = response.Message;
  FLastBody = response.Body;
  // After an error page the browser shows no form until it goes back to one.
  if (response.Outcome == TIWResponse::TOutcome::Error) FOnErrorPage = true;
  if (response.Outcome == TIWResponse::TOutcome::Rendered || response.Outcome == TIWResponse::TOutcome::Replayed ||
      response.Outcome == TIWResponse::TOutcome::Alerted) {
    if (response.Status == 200) FFields = FApp->LastPage().Fields;
  }
}

std::string TIWTestHost::Render() {
  FOnErrorPage = false;
  Take(FApp->Serve(TIWRequest{}));
  return FLastBody;
}

std::string TIWTestHost::GoTo(std::int64_t formNumber) {
  FOnErrorPage = false;
  Take(FApp->Serve(TIWRequest{TIWRequest::TKind::Page, {{"f", std::to_string(formNumber)}}}));
  return FLastBody;
}

TIWResponse TIWTestHost::Download() {
  const std::string address = FApp->DownloadAddress();
  const std::size_t at = address.find("id=");
  if (at == std::string::npos) throw EIWRefused("No file waits to be saved");
  return FApp->Serve(TIWRequest{TIWRequest::TKind::Download, {{"id", address.substr(at + 3)}}});
}

void TIWTestHost::EnsureRendered() {
  if (FApp->LastPage().Serial == 0 || FOnErrorPage) Render();
}

TIWResponse TIWTestHost::Send(const TIWRequest& request) {
  TIWResponse r = FApp->Serve(request);
  Take(r);
  return r;
}

std::vector<std::pair<std::string, std::string>> TIWTestHost::PageFields() const {
  std::vector<std::pair<std::string, std::string>> fields{
      {"__token", FApp->Token()}, {"__serial", std::to_string(FApp->LastPage().Serial)}};
  fields.insert(fields.end(), FFields.begin(), FFields.end());
  return fields;
}

const TIWRenderedControl& TIWTestHost::Require(std::string_view control) const {
  const TIWRenderedControl* c = FApp->LastPage().Find(control);
  if (c == nullptr) throw EIWRefused("The page shows no control '" + std::string(control) + "'");
  return *c;
}

void TIWTestHost::RequireActionable(std::string_view control) const {
  const TIWRenderedControl& c = Require(control);
  if (!c.Visible || !c.Enabled)
    throw EIWRefused("The control '" + std::string(control) + "' is not " + (c.Visible ? "enabled" : "visible"));
}

void TIWTestHost::SetField(std::string_view name, std::string value) {
  std::erase_if(FFields, [&](const auto& f) { return f.first == name; });
  FFields.emplace_back(std::string(name), std::move(value));
}

void TIWTestHost::Submit(std::string_view control, std::string_view event, std::string_view param, bool async) {
  TIWRequest req;
  const bool background = !async && FBackground;
  req.Kind = async ? TIWRequest::TKind::Async : background ? TIWRequest::TKind::Event : TIWRequest::TKind::Submit;
  req.Fields = PageFields();
  req.Fields.emplace_back("__event", std::string(control));
  req.Fields.emplace_back("__type", std::string(event));
  req.Fields.emplace_back("__param", std::string(param));
  TIWResponse r = FApp->Serve(req);
  if (async || background) {
    FLastStatus = r.Status;
    FLastOutcome = r.Outcome;
    FLastMessage = r.Message;
    if (r.Outcome == TIWResponse::TOutcome::Updated) {
      // Inputs the server re-rendered take their new values; the others keep
      // what the user typed, as in a browser.
      const auto& fresh = FApp->LastPage().Fields;
      for (const std::string& name : r.Updated) {
        std::erase_if(FFields, [&](const auto& f) { return SameText(f.first, name); });
        for (const auto& f : fresh)
          if (SameText(f.first, name)) FFields.push_back(f);
      }
    } else if (r.Outcome == TIWResponse::TOutcome::Replayed) {
      Render();
    } else if (r.Outcome == TIWResponse::TOutcome::Alerted) {
      // The page script loads the form again, with its alert.
      Render();
      FLastOutcome = r.Outcome;
      FLastMessage = r.Message;
    } else if (r.Outcome == TIWResponse::TOutcome::Error && background) {
      // The page script shows the error page in place of the form.
      FOnErrorPage = true;
      FLastBody = r.Body;
    }
  } else {
    Take(r);
  }
  if (r.Outcome == TIWResponse::TOutcome::Refused) throw EIWRefused(r.Message);
}

void TIWTestHost::Type(std::string_view edit, std::string_view text) {
  EnsureRendered();
  RequireActionable(edit);
  if (FApp->LastPage().Find(edit) == nullptr ||
      std::none_of(FFields.begin(), FFields.end(), [&](const auto& f) { return SameText(f.first, edit); }))
    throw EIWRefused("The control '" + std::string(edit) + "' takes no typing");
  SetField(Require(edit).Name, std::string(text));
}

void TIWTestHost::Check(std::string_view checkBox, bool checked) {
  EnsureRendered();
  RequireActionable(checkBox);
  const std::string name = Require(checkBox).Name;
  std::erase_if(FFields, [&](const auto& f) { return f.first == name; });
  if (checked) FFields.emplace_back(name, "on");
}

void TIWTestHost::ChooseTab(std::string_view tabControl, int pageIndex) {
  EnsureRendered();
  RequireActionable(tabControl);
  SetField(Require(tabControl).Name, std::to_string(pageIndex));
}

void TIWTestHost::ChooseRadio(std::string_view radioGroup, int index) {
  EnsureRendered();
  RequireActionable(radioGroup);
  const TIWRenderedControl& c = Require(radioGroup);
  const std::string name = c.Name;
  if (index < 0 || index >= static_cast<int>(c.Items.size()))
    throw EIWRefused("The radio group '" + name + "' has no item " + std::to_string(index));
  // A group whose choice cannot be changed posts no value.
  auto* group = ActiveForm() != nullptr ? dynamic_cast<TIWRadioGroup*>(ActiveForm()->FindComponent(name)) : nullptr;
  if (group != nullptr && !group->Editable()) throw EIWRefused("The radio group '" + name + "' cannot be changed");
  SetField(name, std::to_string(index));
  if (group != nullptr && group->OnClick()) Submit(name, "click", "", false);
}

void TIWTestHost::ChooseListItem(std::string_view list, int index) {
  EnsureRendered();
  RequireActionable(list);
  const TIWRenderedControl& c = Require(list);
  if (index < -1 || index >= static_cast<int>(c.Items.size()))
    throw EIWRefused("The list '" + c.Name + "' has no item " + std::to_string(index));
  SetField(c.Name, std::to_string(index));
}

void TIWTestHost::Click(std::string_view button) {
  EnsureRendered();
  Submit(button, "click", "", false);
}

std::string TIWTreePath::Text() const {
  std::string text;
  for (const std::string& key : FKeys) text += (text.empty() ? "" : "/") + key;
  return text;
}

TIWTreeView& TIWTestHost::RequireTree(std::string_view tree) const {
  auto* tv = ActiveForm() != nullptr ? dynamic_cast<TIWTreeView*>(ActiveForm()->FindComponent(tree)) : nullptr;
  if (tv == nullptr) throw EIWRefused("The page shows no tree '" + std::string(tree) + "'");
  return *tv;
}

namespace {

// Whether `item` and the items above it have the keys of `path`, root first.
bool HasPath(const TIWTreeViewItem& item, const std::vector<std::string>& path) {
  const TIWTreeViewItem* at = &item;
  for (auto key = path.rbegin(); key != path.rend(); ++key, at = at->Parent())
    if (at == nullptr || at->KeyList().Count() == 0 || at->KeyList()[0] != *key) return false;
  return at == nullptr;
}

}  // namespace

TIWTreeViewItem& TIWTestHost::TreeItem(std::string_view tree, const TIWTreePath& path) const {
  TIWTreeView& tv = RequireTree(tree);
  TIWTreeViewItem* found = nullptr;
  for (TIWTreeViewItem* item : tv.Items()) {
    if (!HasPath(*item, path.Keys())) continue;
    if (found != nullptr) throw EIWRefused("The tree '" + std::string(tree) + "' has two items " + path.Text());
    found = item;
  }
  if (found == nullptr) throw EIWRefused("The tree '" + std::string(tree) + "' has no item " + path.Text());
  return *found;
}

void TIWTestHost::ClickTreeItem(std::string_view tree, const TIWTreePath& path, TClickKey key) {
  EnsureRendered();
  ClickTreeItem(TreeItem(tree, path), key);
}

void TIWTestHost::ClickTreeItem(std::string_view tree, int index, TClickKey key) {
  EnsureRendered();
  ClickTreeItem(*RequireTree(tree).Items().Item(index), key);
}

void TIWTestHost::ClickTreeItem(const TIWTreeViewItem& item, TClickKey key) {
  EnsureRendered();
  const char* event = key == TClickKey::Ctrl ? "toggle" : key == TClickKey::Shift ? "extend" : "click";
  Submit(item.TreeView().Name(), event, std::to_string(item.Id()), false);
}

void TIWTestHost::ExpandTreeItem(const TIWTreeViewItem& item, bool expanded) {
  EnsureRendered();
  const std::string tree = item.TreeView().Name();
  RequireActionable(tree);
  TStringList ids;
  ids.Split(Field(tree), ',');
  const std::string id = std::to_string(item.Id());
  const int at = ids.IndexOf(id);
  if (expanded && at < 0) ids.Add(id);
  if (!expanded && at >= 0) ids.Delete(at);
  SetField(tree, ids.Join(","));
}

void TIWTestHost::Filter(std::string_view tree, std::string_view text) {
  EnsureRendered();
  RequireActionable(tree);
  SetField(Require(tree).Name + ":filter", std::string(text));
  Submit(Require(tree).Name, "view", "", false);
}

void TIWTestHost::KeyUp(std::string_view edit, std::string_view text) {
  Type(edit, text);
  Submit(Require(edit).Name, "keyup", "", true);
}

std::string TIWTestHost::Text(std::string_view control) const { return Require(control).Text; }
bool TIWTestHost::Enabled(std::string_view control) const {
  if (const TIWRenderedControl* c = FApp->LastPage().Find(control)) return c->Enabled;
  if (OnActiveForm(control)) return false;  // inside a container that was not shown
  return Require(control).Enabled;
}

bool TIWTestHost::Visible(std::string_view control) const {
  if (const TIWRenderedControl* c = FApp->LastPage().Find(control)) return c->Visible;
  if (OnActiveForm(control)) return false;
  return Require(control).Visible;
}

bool TIWTestHost::OnActiveForm(std::string_view control) const {
  return ActiveForm() != nullptr && ActiveForm()->FindComponent(control) != nullptr;
}
bool TIWTestHost::Exists(std::string_view control) const { return FApp->LastPage().Find(control) != nullptr; }
std::vector<std::string> TIWTestHost::TreeItems(std::string_view tree) const { return Require(tree).Items; }

std::string TIWTestHost::Field(std::string_view name) const {
  for (const auto& f : FFields)
    if (SameText(f.first, name)) return f.second;
  return {};
}

}  // namespace quelm
