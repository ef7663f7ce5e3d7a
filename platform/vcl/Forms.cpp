#include <quelm/platform/vcl/Forms.h>

#include <algorithm>
#include <mutex>

#include <quelm/platform/rtl/Streaming.h>
#include <quelm/platform/vcl/ComCtrls.h>
#include <quelm/platform/rtl/Resources.h>

namespace quelm {

const TClassInfo& TForm::StaticClassInfo() {
  static const TClassInfo info =
      TClassBuilder<TForm>("TForm", &TComponent::StaticClassInfo())
          .String("Caption", &TForm::Caption, &TForm::SetCaption, "")
          .Integer("ClientWidth", &TForm::ClientWidth, &TForm::SetClientWidth, 0)
          .Integer("ClientHeight", &TForm::ClientHeight, &TForm::SetClientHeight, 0)
          .String("Color", &TForm::Color, &TForm::SetColor, "clBtnFace")
          .Enum("BorderStyle", {"bsNone", "bsSingle", "bsSizeable", "bsDialog", "bsToolWindow"}, &TForm::BorderStyle,
                &TForm::SetBorderStyle, 2)
          .Enum("Position", {"poDesigned", "poDefault", "poScreenCenter", "poMainFormCenter"}, &TForm::Position,
                &TForm::SetPosition, 0)
          .Boolean("Scaled", &TForm::Scaled, &TForm::SetScaled, true)
          .Object("Font", [](const TForm& f) -> const TFont& { return f.Font(); })
          .Event("OnCreate", &TForm::FOnCreate, &TForm::FOnCreateName)
          .Event("OnShow", &TForm::FOnShow, &TForm::FOnShowName)
          .Build();
  return info;
}

TForm::TForm(TComponent* AOwner) : TComponent(AOwner) {}

int TForm::ShowModal(TModalHost& host) {
  FModalResult = mrNone;
  if (FOnShow) FOnShow(this);
  host.RunModal(*this);
  return FModalResult;
}

std::vector<TControl*> TForm::Controls() const {
  std::vector<TControl*> out;
  for (int i = 0; i < ComponentCount(); ++i)
    if (auto* c = dynamic_cast<TControl*>(Components(i))) out.push_back(c);
  return out;
}

std::vector<TControl*> TForm::TabOrderControls() const {
  std::vector<TControl*> out;
  for (TControl* c : Controls())
    if (c->CanFocus()) out.push_back(c);
  // Controls with a tab order come first, by it; the rest keep their order.
  std::stable_sort(out.begin(), out.end(), [](const TControl* a, const TControl* b) {
    const bool ha = a->TabOrder() >= 0, hb = b->TabOrder() >= 0;
    if (ha != hb) return ha;
    return ha && a->TabOrder() < b->TabOrder();
  });
  return out;
}

void TForm::LoadLayout(std::string_view resourceName) {
  RegisterVCLClasses();
  const TResourceData* res = FindResource(resourceName);
  if (res == nullptr || std::string_view(res->Kind) != "layout")
    throw Exception("No layout resource named '" + std::string(resourceName) + "'");
  LoadLayoutFromText(res->Bytes(), resourceName);
}

void TForm::LoadLayoutFromText(std::string_view text, std::string_view sourceName) {
  RegisterVCLClasses();
  ReadComponentFromText(*this, text, sourceName);
}

void TForm::DoCreate() {
  if (FOnCreate) FOnCreate(this);
}

void RegisterVCLClasses() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (const TClassInfo* info : {&TLabel::StaticClassInfo(), &TButton::StaticClassInfo(), &TEdit::StaticClassInfo(),
                                   &TImage::StaticClassInfo(), &TBevel::StaticClassInfo(),
                                   &TTreeView::StaticClassInfo()})
      RegisterClass(*info);
  });
}

}  // namespace quelm
