// The version editor of the security manager's and the form policy's
// Version property, and the about box it opens.
//
// The row always shows the package version, kPackageVersion, whatever the
// property holds, and ignores what is typed; its dialog button shows the
// about box, whose links open the maker's fixed web and mail addresses with
// the designer's launcher.
//
// Thread safety: none; the design host's thread. Lifetime: the editor is
// created for one use; the about box lives only while Edit runs.
#pragma once

#include <string>

#include <quelm/platform/ide/DesignEditors.h>
#include <quelm/platform/vcl/Forms.h>

namespace quelm {

class TShellLauncher;

inline constexpr const char* kPackageVersion = "2.4.2.2";
inline constexpr const char* kProductName = "Quelm IW Security";
// The about box's addresses; no other address is ever opened.
inline constexpr const char* kMakerWebAddress = "https://www.quelm.example/";
inline constexpr const char* kSupportMailAddress = "support@quelm.example";
inline constexpr const char* kSalesMailAddress = "sales@quelm.example";

class TVersionEditor : public TPropertyEditor {
 public:
  using TPropertyEditor::TPropertyEditor;
  // True with one object selected; with several, whether each holds the
  // first one's stored value.
  bool AllEqual() override;
  // Shows the about box modally and frees it, also when showing fails.
  void Edit() override;
  TPropertyAttributes GetAttributes() override;
  std::string GetValue() override { return kPackageVersion; }
  void SetValue(const std::string& /*Value*/) override {}
};

class TfrmAboutZelUtilities : public TForm {
 public:
  // `launcher` opens the links; it must outlive the box.
  TfrmAboutZelUtilities(TComponent* AOwner, TShellLauncher& launcher);
  static const TClassInfo& StaticClassInfo();
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }

  TLabel* labTitle = nullptr;
  TLabel* Label1 = nullptr;
  TLabel* Label5 = nullptr;
  TLabel* Label7 = nullptr;
  TButton* btnOK = nullptr;

 private:
  void FormCreate(TObject* Sender);
  void Label1Click(TObject* Sender);
  void Label5Click(TObject* Sender);
  void Label7Click(TObject* Sender);
  TShellLauncher& FLauncher;
};

}  // namespace quelm
