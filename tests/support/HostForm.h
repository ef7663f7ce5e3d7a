// The application's own page in the page tests: nothing on it but what a
// test puts there, such as the dialog under test.
// Thread safety and lifetime: those of TIWAppForm (owned by its application).
#pragma once

#include <string>

#include <quelm/platform/iw/IWForm.h>

namespace quelm::test_support {

class THostForm : public TIWAppForm {
 public:
  explicit THostForm(TIWApplication& app, const std::string& name = "HostForm") : TIWAppForm(app) {
    SetName(name);
    DoCreate();
  }
};

}  // namespace quelm::test_support
