// Shared fixture of the form policy tests: one session whose host form holds
// the components IWButton1, IWEdit1 and IWButton2 (in this order), a form
// policy and the dialog, over a fresh database with the default schema.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <quelm/core/Bindings.h>
#include <quelm/core/CoreInit.h>
#include <quelm/core/DefaultSchema.h>
#include <quelm/core/FormPolicy.h>
#include <quelm/core/SecurityManager.h>
#include <quelm/platform/db/SQLiteDS.h>
#include <quelm/platform/iw/IWControls.h>
#include <quelm/platform/iw/IWForm.h>
#include <quelm/platform/iw/IWTreeView.h>
#include <quelm/platform/iw/TestHost.h>
#include <quelm/platform/rtl/DB.h>
#include <quelm/policy/uIWFormPolicyDesigner.h>
#include <quelm/policy/uIWFormPolicyDlg.h>
#include "tests/support/HostForm.h"
#include "tests/support/TestSupport.h"

namespace quelm::testing_support {

using test_support::THostForm;

using test_support::FreshDbPath;

// The stored policies of a form as the permission dataset holds them:
// policy name -> action ("<kind>:<component list>").
inline std::map<std::string, std::string> StoredPolicies(TzelSecurityManager& manager, const std::string& formName) {
  TDataSet& ds = manager.PermissionBindary().RequireDataSet();
  const bool wasActive = ds.Active();
  if (wasActive) ds.Refresh();
  else ds.Open();
  std::map<std::string, std::string> rows;
  for (ds.First(); !ds.Eof(); ds.Next())
    if (ds.FieldByName("FormName").AsString() == formName)
      rows[ds.FieldByName("PermissionName").AsString()] = ds.FieldByName("Action").AsString();
  if (!wasActive) ds.Close();
  return rows;
}

class PolicyFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterSecurityCoreClasses();
    FConnection = TSQLiteConnection::Open(FreshDbPath("policy_"));
    FForm = &FHost.Show<THostForm>();
    FManager = CreateDefaultSecurityManager(FConnection, FHost.Application().SessionOwner());
    IWButton1 = NewControl<TIWButton>("IWButton1");
    IWEdit1 = NewControl<TIWEdit>("IWEdit1");
    IWButton2 = NewControl<TIWButton>("IWButton2");
    FFormPolicy = new TzelFormPolicy(FForm);
    FFormPolicy->SetName("FormPolicy1");
    FFormPolicy->SetSecurityManager(FManager);
    FDialog = new TzelIWFormPolicyDlg(FForm);
    FDialog->SetName("FormPolicyDlg1");
    FDialog->SetFormPolicy(FFormPolicy);
  }

  template <class C>
  C* NewControl(const std::string& name, TComponent* owner = nullptr) {
    auto* c = new C(owner != nullptr ? owner : FForm);
    if (!name.empty()) c->SetName(name);
    return c;
  }

  // Execute, then render the designer.
  TIWFormPolicyDesigner& OpenDesigner() {
    FDialog->Execute();
    FHost.Render();
    auto* designer = dynamic_cast<TIWFormPolicyDesigner*>(FHost.ActiveForm());
    EXPECT_NE(designer, nullptr);
    return *designer;
  }

  TzelPermissionBindary& Perms() { return FManager->PermissionBindary(); }

  std::shared_ptr<TSQLiteConnection> FConnection;
  TIWTestHost FHost;
  THostForm* FForm = nullptr;
  TzelSecurityManager* FManager = nullptr;
  TIWButton* IWButton1 = nullptr;
  TIWEdit* IWEdit1 = nullptr;
  TIWButton* IWButton2 = nullptr;
  TzelFormPolicy* FFormPolicy = nullptr;
  TzelIWFormPolicyDlg* FDialog = nullptr;
};

// A tree's items as (caption-free) facts: key, name, parent's index.
struct TItemFacts {
  std::string Key;
  std::string Name;
  int Parent;
  friend bool operator==(const TItemFacts&, const TItemFacts&) = default;
  friend std::ostream& operator<<(std::ostream& os, const TItemFacts& f) {
    return os << "{" << f.Key << ", " << f.Name << ", " << f.Parent << "}";
  }
};

inline std::vector<TItemFacts> Facts(const TIWTreeView& tree) {
  std::vector<TItemFacts> facts;
  for (const auto& item : tree.Items())
    facts.push_back({item->KeyList()[0], item->Name(), item->Parent() != nullptr ? item->Parent()->Index() : -1});
  return facts;
}

}  // namespace quelm::testing_support
