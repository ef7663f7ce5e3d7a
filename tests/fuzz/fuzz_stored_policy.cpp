// Stored form policies: the action text kept in the permission table, and a
// policy stored through the permission binding and loaded back. The input is
// the kind byte, then NUL-separated: policy name, form name, component list
// (names joined by ","), and a stored action text as another writer (or a
// damaged row) might have left it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <quelm/core/Bindings.h>
#include <quelm/core/CoreInit.h>
#include <quelm/core/DefaultSchema.h>
#include <quelm/core/FormPolicy.h>
#include <quelm/core/SecurityManager.h>
#include <quelm/platform/db/SQLiteDS.h>
#include <quelm/platform/rtl/SysUtils.h>

#include "tests/fuzz/FuzzCheck.h"

namespace {

using quelm::TzelPermissionBindary;
using quelm::fuzz::Require;

std::vector<std::string_view> SplitNul(std::string_view s, std::size_t parts) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < parts) {
    std::size_t nul = s.find('\0');
    if (nul == std::string_view::npos) break;
    out.push_back(s.substr(0, nul));
    s.remove_prefix(nul + 1);
  }
  out.push_back(s);
  out.resize(parts);
  return out;
}

void CheckAction(const std::string& action) {
  std::uint8_t kind = 0;
  std::string list;
  if (!TzelPermissionBindary::DecodePolicyAction(action, kind, list)) return;
  const std::size_t colon = action.find(':');
  Require(colon != std::string::npos && list == action.substr(colon + 1),
          "the component list is the action after its first colon, byte for byte");
  unsigned written = 0;
  for (std::size_t i = 0; i < colon; ++i) {
    Require(action[i] >= '0' && action[i] <= '9' && i < 3, "the kind is written in at most three decimal digits");
    written = written * 10 + static_cast<unsigned>(action[i] - '0');
  }
  Require(written == kind, "the kind read is the number written");
  std::uint8_t kind2 = 0;
  std::string list2;
  Require(TzelPermissionBindary::DecodePolicyAction(TzelPermissionBindary::EncodePolicyAction(kind, list), kind2,
                                                    list2) &&
              kind2 == kind && list2 == list,
          "a decoded action encodes to one that decodes the same");
}

// One database for the run; each input stores one policy and deletes it
// again, so the table stays small.
struct TStore {
  TStore() {
    quelm::RegisterSecurityCoreClasses();
    Manager = quelm::CreateDefaultSecurityManager(quelm::TSQLiteConnection::Open(":memory:"), *Owner);
    Policy = new quelm::TzelFormPolicy(Owner.get());  // owned by Owner
    Policy->SetSecurityManager(Manager);
  }
  std::unique_ptr<quelm::TComponent> Owner = std::make_unique<quelm::TComponent>(nullptr);
  quelm::TzelSecurityManager* Manager = nullptr;
  quelm::TzelFormPolicy* Policy = nullptr;
};

void CheckStoreAndLoad(std::uint8_t kind, const std::string& name, const std::string& form, const std::string& list) {
  static TStore store;
  try {
    store.Manager->PermissionBindary().StorePolicy(name, list, form, kind);
  } catch (const quelm::Exception&) {
    return;  // refused (no name, no form, a constraint): nothing stored
  }
  store.Policy->LoadPolicies(form);
  const quelm::TzelPolicy& policies = store.Policy->Policies();
  Require(policies.Count() == 1, "a form with one stored policy loads one policy");
  const quelm::TzelPolicyItem& p = *policies.GetItem(0);
  Require(p.PolicyName() == name, "a stored policy reads back with its name");
  Require(p.PolicyKind() == kind, "a stored policy reads back with its kind");
  std::string joined;
  for (int i = 0; i < p.ComponentNames().Count(); ++i)
    joined += (i > 0 ? "," : "") + p.ComponentNames().Strings(i);
  Require(joined == list, "a stored policy reads back with its components, in order");
  store.Policy->DeletePolicy(form, name);
  store.Policy->LoadPolicies(form);
  Require(store.Policy->Policies().Count() == 0, "a deleted policy is gone");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto parts = SplitNul(quelm::fuzz::AsText(data + 1, size - 1), 4);
  CheckAction(std::string(parts[3]));
  CheckStoreAndLoad(data[0], std::string(parts[0]), std::string(parts[1]), std::string(parts[2]));
  return 0;
}
