#include <quelm/core/FactorStore.h>

#include <algorithm>

#include <quelm/platform/rtl/SysUtils.h>

namespace quelm {

std::optional<TzelTotpFactor> TzelMemoryFactorStore::Totp(const std::string& user) {
  std::lock_guard lock(FMutex);
  const auto it = FUsers.find(user);
  return it == FUsers.end() ? std::nullopt : it->second.Totp;
}

void TzelMemoryFactorStore::SetTotp(const std::string& user, const TzelTotpFactor& factor) {
  std::lock_guard lock(FMutex);
  FUsers[user].Totp = factor;
}

bool TzelMemoryFactorStore::AcceptTotpStep(const std::string& user, std::int64_t step) {
  std::lock_guard lock(FMutex);
  const auto it = FUsers.find(user);
  if (it == FUsers.end() || !it->second.Totp) return false;
  std::optional<std::int64_t>& last = it->second.Totp->LastStep;
  if (last && step <= *last) return false;
  last = step;
  return true;
}

void TzelMemoryFactorStore::RemoveTotp(const std::string& user) {
  std::lock_guard lock(FMutex);
  const auto it = FUsers.find(user);
  if (it != FUsers.end()) it->second.Totp.reset();
}

std::vector<TzelRecoveryCode> TzelMemoryFactorStore::RecoveryCodes(const std::string& user) {
  std::lock_guard lock(FMutex);
  const auto it = FUsers.find(user);
  return it == FUsers.end() ? std::vector<TzelRecoveryCode>{} : it->second.Codes;
}

void TzelMemoryFactorStore::SetRecoveryCodes(const std::string& user, const std::vector<std::string>& hashes) {
  std::lock_guard lock(FMutex);
  std::vector<TzelRecoveryCode>& codes = FUsers[user].Codes;
  codes.clear();
  for (const std::string& h : hashes) codes.push_back({h, false});
}

bool TzelMemoryFactorStore::UseRecoveryCode(const std::string& user, const std::string& hash) {
  std::lock_guard lock(FMutex);
  const auto it = FUsers.find(user);
  if (it == FUsers.end()) return false;
  for (TzelRecoveryCode& c : it->second.Codes) {
    if (c.Hash != hash) continue;
    if (c.Used) return false;
    c.Used = true;
    return true;
  }
  return false;
}

std::vector<TzelPasskey> TzelMemoryFactorStore::Passkeys(const std::string& user) {
  std::lock_guard lock(FMutex);
  const auto it = FUsers.find(user);
  return it == FUsers.end() ? std::vector<TzelPasskey>{} : it->second.Passkeys;
}

void TzelMemoryFactorStore::AddPasskey(const std::string& user, const TzelPasskey& passkey) {
  std::lock_guard lock(FMutex);
  for (const auto& [name, u] : FUsers)
    for (const TzelPasskey& p : u.Passkeys)
      if (p.CredentialId == passkey.CredentialId) throw EUserError("This passkey is already registered.");
  FUsers[user].Passkeys.push_back(passkey);
}

bool TzelMemoryFactorStore::AdvancePasskeyCounter(const std::string& user, const std::string& credentialId,
                                                  std::uint32_t counter) {
  std::lock_guard lock(FMutex);
  const auto it = FUsers.find(user);
  if (it == FUsers.end()) return false;
  for (TzelPasskey& p : it->second.Passkeys) {
    if (p.CredentialId != credentialId) continue;
    if (counter <= p.Counter && !(counter == 0 && p.Counter == 0)) return false;
    p.Counter = counter;
    return true;
  }
  return false;
}

void TzelMemoryFactorStore::RemovePasskey(const std::string& user, const std::string& credentialId) {
  std::lock_guard lock(FMutex);
  const auto it = FUsers.find(user);
  if (it == FUsers.end()) return;
  std::erase_if(it->second.Passkeys, [&](const TzelPasskey& p) { return p.CredentialId == credentialId; });
}

void TzelMemoryFactorStore::RemoveAll(const std::string& user) {
  std::lock_guard lock(FMutex);
  FUsers.erase(user);
}

void TzelMemoryFactorStore::RenameUser(const std::string& from, const std::string& to) {
  std::lock_guard lock(FMutex);
  if (from == to) return;
  FUsers.erase(to);
  auto node = FUsers.extract(from);
  if (node.empty()) return;
  node.key() = to;
  FUsers.insert(std::move(node));
}

}  // namespace quelm
