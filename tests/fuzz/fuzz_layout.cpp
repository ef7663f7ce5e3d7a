// Form layouts in the streaming text form, read into a web form. A layout
// that reads must write back to text that reads to the same components and
// properties (the written text is compared, as it lists them all).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

#include <quelm/platform/iw/IWApplication.h>
#include <quelm/platform/iw/IWForm.h>
#include <quelm/platform/iw/IWTreeView.h>
#include <quelm/platform/rtl/Streaming.h>
#include <quelm/platform/rtl/SysUtils.h>

#include "tests/fuzz/FuzzCheck.h"

namespace {

using quelm::fuzz::Require;

// A form of no fixed content: whatever the layout describes.
class TFuzzForm : public quelm::TIWAppForm {
 public:
  explicit TFuzzForm(quelm::TIWApplication& app) : TIWAppForm(app) {}
  static const quelm::TClassInfo& StaticClassInfo() {
    static const quelm::TClassInfo info =
        quelm::TClassBuilder<TFuzzForm>("TFuzzForm", &quelm::TIWAppForm::StaticClassInfo()).Build();
    return info;
  }
  const quelm::TClassInfo& ClassInfo() const override { return StaticClassInfo(); }

  // Registers a do-nothing handler for every "OnXxx = Name" of the text, of
  // the kind its event needs, then reads the text.
  void Load(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
      std::size_t eol = text.find('\n', pos);
      std::string_view line = text.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
      pos = eol == std::string_view::npos ? text.size() : eol + 1;
      std::size_t eq = line.find('=');
      if (eq == std::string_view::npos) continue;
      const std::string event = quelm::Trim(std::string(line.substr(0, eq)));
      const std::string name = quelm::Trim(std::string(line.substr(eq + 1)));
      if (event.rfind("On", 0) != 0 || name.empty()) continue;
      if (event == "OnTreeItemClick")
        RegisterMethod(name, std::function<void(quelm::TObject*, quelm::TIWTreeViewItem*)>(
                                 [](quelm::TObject*, quelm::TIWTreeViewItem*) {}));
      else
        RegisterMethod(name, quelm::TNotifyEvent([](quelm::TObject*) {}));
    }
    LoadLayoutFromText(text, "fuzz");
  }
};

// The text of the form that `text` describes, or "" when it does not read.
std::string ReadAndWrite(std::string_view text, bool mustRead) {
  quelm::TIWApplication app;
  auto* form = new TFuzzForm(app);  // owned by the application
  try {
    form->Load(text);
  } catch (const quelm::Exception& e) {
    if (mustRead) {
      std::fprintf(stderr, "written layout does not read: %s\n---\n%.*s\n---\n", e.what(),
                   static_cast<int>(text.size()), text.data());
      Require(false, "a written layout reads back");
    }
    return {};
  }
  return quelm::WriteComponentToText(*form);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string first = ReadAndWrite(quelm::fuzz::AsText(data, size), false);
  if (first.empty()) return 0;
  const std::string second = ReadAndWrite(first, true);
  if (second != first)
    std::fprintf(stderr, "first:\n%s\n---\nsecond:\n%s\n---\n", first.c_str(), second.c_str());
  Require(second == first, "a written layout reads back to the same components and properties");
  return 0;
}
