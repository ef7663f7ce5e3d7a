// Shared fixtures of the design-time tests: a designed form holding a
// security manager wired to a fresh SQLite database and a form policy, a
// design host whose modal windows are answered by the test, and a recording
// launcher.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <quelm/core/Bindings.h>
#include <quelm/core/CoreInit.h>
#include <quelm/core/DefaultSchema.h>
#include <quelm/core/FormPolicy.h>
#include <quelm/core/SecurityManager.h>
#include <quelm/core/SecurityServices.h>
#include <quelm/design/uIWSecuReg.h>
#include <quelm/platform/db/SQLiteDS.h>
#include <quelm/platform/ide/DesignIntf.h>
#include <quelm/platform/rtl/DB.h>
#include <quelm/platform/vcl/Forms.h>
#include <quelm/platform/vcl/Shell.h>
#include "tests/support/TestSupport.h"

namespace quelm::design_test {

// A modal host that hands each shown form to the test's `Answer`, which
// looks at it, changes it and sets its modal result (or throws). Without an
// answer the form is confirmed.
class TScriptedHost : public TModalHost {
 public:
  void RunModal(TForm& form) override {
    Shown.push_back(form.ClassName());
    if (Answer) Answer(form);
    if (form.ModalResult() == mrNone) form.SetModalResult(mrOk);
  }
  std::function<void(TForm&)> Answer;
  std::vector<std::string> Shown;
};

inline std::shared_ptr<TzelSecurityServices> SharedServices() {
  static auto services = std::make_shared<TzelSecurityServices>();
  return services;
}

// The designed form "Form1": a security manager over the default schema
// (datasets closed) and a form policy pointing at it, registered into a
// registry of the test's own.
class DesignedForm : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterSecurityCoreClasses();
    FConnection = TSQLiteConnection::Open(test_support::FreshDbPath("design_"));
    FRoot = std::make_unique<TComponent>(nullptr);
    FRoot->SetName("Form1");
    FManager = CreateDefaultSecurityManager(FConnection, *FRoot, SharedServices());
    FManager->SetName("SecurityManager1");
    FFormPolicy = new TzelFormPolicy(FRoot.get());
    FFormPolicy->SetName("FormPolicy1");
    FFormPolicy->SetSecurityManager(FManager);
    Register(FRegistry);
    FDesigner = std::make_unique<TDesigner>(*FRoot, FRegistry, FHost, FLauncher);
  }

  // The six datasets in binding order (null where a binding is unwired).
  std::vector<TDataSet*> DataSets() const {
    TzelSecurityManager& m = *FManager;
    return {m.UserBindary().FindDataSet(), m.UserBindary().UserPermissions().FindDataSet(),
            m.GroupBindary().FindDataSet(), m.GroupBindary().GroupPermissions().FindDataSet(),
            m.GroupBindary().GroupMembershipBindary().FindDataSet(), m.PermissionBindary().FindDataSet()};
  }
  std::vector<bool> Active() const {
    std::vector<bool> out;
    for (TDataSet* ds : DataSets()) out.push_back(ds != nullptr && ds->Active());
    return out;
  }
  TDataSet& PermissionDataSet() const { return FManager->PermissionBindary().RequireDataSet(); }

  std::unique_ptr<TComponentEditor> EditorOf(TComponent& c) { return FRegistry.GetComponentEditor(c, *FDesigner); }
  std::unique_ptr<TPropertyEditor> PropertyEditor(std::vector<TPersistent*> selection, const std::string& name) {
    const TPropInfo* p = selection.front()->ClassInfo().FindProp(name);
    if (p == nullptr) throw Exception("no property " + name);
    return FRegistry.GetPropertyEditor(*FDesigner, std::move(selection), *p);
  }

  std::shared_ptr<TSQLiteConnection> FConnection;
  std::unique_ptr<TComponent> FRoot;
  TzelSecurityManager* FManager = nullptr;
  TzelFormPolicy* FFormPolicy = nullptr;
  TDesignRegistry FRegistry;
  TScriptedHost FHost;
  TRecordingLauncher FLauncher;
  std::unique_ptr<TDesigner> FDesigner;
};

}  // namespace quelm::design_test
