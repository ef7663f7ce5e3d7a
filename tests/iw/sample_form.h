// A small form defined by the TIWSampleForm layout, shared by the web
// layer's tests. Its handlers record what ran, so tests can tell a handler
// that ran from one that did not.
#pragma once

#include <string>

#include <quelm/platform/iw/IWControls.h>
#include <quelm/platform/iw/IWForm.h>
#include <quelm/platform/iw/IWTreeView.h>

namespace quelm::test {

class TIWSampleForm : public TIWAppForm {
 public:
  explicit TIWSampleForm(TIWApplication& app) : TIWAppForm(app) {
    RegisterHandler("SampleCreate", &TIWSampleForm::SampleCreate);
    RegisterHandler("SampleRender", &TIWSampleForm::SampleRender);
    RegisterHandler("btHelloClick", &TIWSampleForm::btHelloClick);
    RegisterHandler("btFailClick", &TIWSampleForm::btFailClick);
    RegisterHandler("edNameAsyncKeyUp", &TIWSampleForm::edNameAsyncKeyUp);
    RegisterHandler("rgKindClick", &TIWSampleForm::rgKindClick);
    RegisterHandler("tvItemsClick", &TIWSampleForm::tvItemsClick);
    LoadLayout("TIWSampleForm");
    lbResult = FindControl<TIWLabel>("lbResult");
    edName = FindControl<TIWEdit>("edName");
    edSecret = FindControl<TIWEdit>("edSecret");
    btHello = FindControl<TIWButton>("btHello");
    btDelete = FindControl<TIWButton>("btDelete");
    tvItems = FindControl<TIWTreeView>("tvItems");
    rgKind = FindControl<TIWRadioGroup>("rgKind");
    cbFlag = FindControl<TIWCheckBox>("cbFlag");
    tabs = FindControl<TIWTabControl>("tabs");
    DoCreate();
  }

  static const TClassInfo& StaticClassInfo() {
    static const TClassInfo info = TClassBuilder<TIWSampleForm>("TIWSampleForm", &TIWAppForm::StaticClassInfo()).Build();
    return info;
  }
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }

  void SampleCreate(TObject*) {
    ++Created;
    for (const char* name : {"anna", "ben", "anna"}) {
      TIWTreeViewItem* root = tvItems->Items().Add();
      root->SetCaption(name);
      root->KeyList().Add(name);
      root->SetImageFile("/files/user.gif");
    }
    TIWTreeViewItem* child = tvItems->Items().Add(tvItems->Items().Item(0));
    child->SetCaption("read");
    child->KeyList().Add("read");
  }
  void SampleRender(TObject*) { ++Renders; }
  void btHelloClick(TObject*) {
    ++Clicks;
    lbResult->SetCaption("Hello " + edName->Text());
  }
  void btFailClick(TObject*) {
    lbResult->SetCaption("half done");
    throw EUserError("Duplicate user name");
  }
  void edNameAsyncKeyUp(TObject*) {
    ++KeyUps;
    btDelete->SetEnabled(!edName->Text().empty());
  }
  void rgKindClick(TObject*) { lbResult->SetCaption("kind " + std::to_string(rgKind->ItemIndex())); }
  void tvItemsClick(TObject*, TIWTreeViewItem* item) {
    Clicked = item;
    tvItems->SetSelectedItem(item);
    tvItems->SetSelectedItemId(item->Id());
    lbResult->SetCaption("clicked " + item->KeyList()[0] + " at " + std::to_string(item->Index()));
  }

  TIWLabel* lbResult;
  TIWEdit* edName;
  TIWEdit* edSecret;
  TIWButton* btHello;
  TIWButton* btDelete;
  TIWTreeView* tvItems;
  TIWRadioGroup* rgKind;
  TIWCheckBox* cbFlag;
  TIWTabControl* tabs;
  TIWTreeViewItem* Clicked = nullptr;
  int Created = 0, Renders = 0, Clicks = 0, KeyUps = 0;
};

}  // namespace quelm::test
