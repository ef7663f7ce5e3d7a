#include <quelm/design/uIWAboutZELSecurity.h>

#include <memory>

#include <quelm/platform/rtl/Resources.h>
#include <quelm/platform/vcl/Shell.h>

// This library's embedded layouts and images (design/CMakeLists.txt).
extern "C" const bool quelm_resource_table_quelm_design;

namespace quelm {

// ---------------------------------------------------------------------------
// TVersionEditor

bool TVersionEditor::AllEqual() {
  if (PropCount() <= 1) return true;
  const std::string first = GetStrValueAt(0);
  for (int i = 1; i < PropCount(); ++i)
    if (GetStrValueAt(i) != first) return false;
  return true;
}

void TVersionEditor::Edit() {
  auto box = std::make_unique<TfrmAboutZelUtilities>(nullptr, Designer().Launcher());
  box->ShowModal(Designer().ModalHost());
}

TPropertyAttributes TVersionEditor::GetAttributes() {
  return {TPropertyAttribute::paDialog, TPropertyAttribute::paMultiSelect, TPropertyAttribute::paRevertable};
}

// ---------------------------------------------------------------------------
// TfrmAboutZelUtilities

const TClassInfo& TfrmAboutZelUtilities::StaticClassInfo() {
  static const TClassInfo info =
      TClassBuilder<TfrmAboutZelUtilities>("TfrmAboutZelUtilities", &TForm::StaticClassInfo()).Build();
  return info;
}

TfrmAboutZelUtilities::TfrmAboutZelUtilities(TComponent* AOwner, TShellLauncher& launcher)
    : TForm(AOwner), FLauncher(launcher) {
  RegisterHandler("FormCreate", &TfrmAboutZelUtilities::FormCreate);
  RegisterHandler("Label1Click", &TfrmAboutZelUtilities::Label1Click);
  RegisterHandler("Label5Click", &TfrmAboutZelUtilities::Label5Click);
  RegisterHandler("Label7Click", &TfrmAboutZelUtilities::Label7Click);
  KeepResourceTable(quelm_resource_table_quelm_design);
  LoadLayout("TfrmAboutZelUtilities");
  labTitle = FindControl<TLabel>("labTitle");
  Label1 = FindControl<TLabel>("Label1");
  Label5 = FindControl<TLabel>("Label5");
  Label7 = FindControl<TLabel>("Label7");
  btnOK = FindControl<TButton>("btnOK");
  DoCreate();
}

void TfrmAboutZelUtilities::FormCreate(TObject*) { labTitle->SetCaption(labTitle->Caption() + kPackageVersion); }

void TfrmAboutZelUtilities::Label1Click(TObject*) { FLauncher.Open(kMakerWebAddress); }

void TfrmAboutZelUtilities::Label5Click(TObject*) { FLauncher.Open(std::string("mailto:") + kSupportMailAddress); }

void TfrmAboutZelUtilities::Label7Click(TObject*) { FLauncher.Open(std::string("mailto:") + kSalesMailAddress); }

}  // namespace quelm
