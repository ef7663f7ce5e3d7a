// Where each user's second factors are kept: the TOTP secret (sealed, see
// core/SecretBox.h) with the step of the last code accepted, the hashes of
// the recovery codes with a mark for each used one, and the passkeys.
//
// The calls that decide whether a code or a signature may be used once
// (AcceptTotpStep, UseRecoveryCode, AdvancePasskeyCounter) are each one
// step: of two calls at the same time with the same step, code or counter,
// one succeeds and the other is told no. A store shared by several
// processes (a database) must keep that across them.
//
// Users are named as the security manager names them; the store compares
// names exactly.
//
// Thread safety: every member may be called from any thread at once.
// Lifetime: held by std::shared_ptr by the services that use it.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <quelm/core/WebAuthn.h>

namespace quelm {

// A user's TOTP factor; a plain value.
struct TzelTotpFactor {
  std::string SealedSecret;
  std::optional<std::int64_t> LastStep;  // of the last code accepted; none yet
};

// One recovery code, as stored; a plain value.
struct TzelRecoveryCode {
  std::string Hash;  // argon2id string of the code
  bool Used = false;
};

class TzelFactorStore {
 public:
  virtual ~TzelFactorStore() = default;

  virtual std::optional<TzelTotpFactor> Totp(const std::string& user) = 0;
  // Sets (or replaces) the user's TOTP factor.
  virtual void SetTotp(const std::string& user, const TzelTotpFactor& factor) = 0;
  // Stores `step` as the last accepted step when the user has a TOTP factor
  // and `step` is later than the one stored; says whether it did.
  virtual bool AcceptTotpStep(const std::string& user, std::int64_t step) = 0;
  virtual void RemoveTotp(const std::string& user) = 0;

  virtual std::vector<TzelRecoveryCode> RecoveryCodes(const std::string& user) = 0;
  // Replaces the user's recovery codes with these, none used.
  virtual void SetRecoveryCodes(const std::string& user, const std::vector<std::string>& hashes) = 0;
  // Marks the user's code of this hash used when it is not yet; says
  // whether it did.
  virtual bool UseRecoveryCode(const std::string& user, const std::string& hash) = 0;

  virtual std::vector<TzelPasskey> Passkeys(const std::string& user) = 0;
  // Adds a passkey. Raises EUserError "This passkey is already registered."
  // when any user has one of the same credential id.
  virtual void AddPasskey(const std::string& user, const TzelPasskey& passkey) = 0;
  // Stores `counter` for the user's passkey `credentialId` when it is above
  // the stored one, or when both are zero; says whether it did (false also
  // for an unknown passkey).
  virtual bool AdvancePasskeyCounter(const std::string& user, const std::string& credentialId,
                                     std::uint32_t counter) = 0;
  virtual void RemovePasskey(const std::string& user, const std::string& credentialId) = 0;

  // Removes every factor of the user.
  virtual void RemoveAll(const std::string& user) = 0;
  // Moves every factor of `from` to `to`, whose own factors (left by an
  // earlier account of that name) go first, so that nothing is inherited.
  // Nothing when the names are equal.
  virtual void RenameUser(const std::string& from, const std::string& to) = 0;
};

// A store in the memory of one process, for tests and single-process use.
class TzelMemoryFactorStore : public TzelFactorStore {
 public:
  std::optional<TzelTotpFactor> Totp(const std::string& user) override;
  void SetTotp(const std::string& user, const TzelTotpFactor& factor) override;
  bool AcceptTotpStep(const std::string& user, std::int64_t step) override;
  void RemoveTotp(const std::string& user) override;
  std::vector<TzelRecoveryCode> RecoveryCodes(const std::string& user) override;
  void SetRecoveryCodes(const std::string& user, const std::vector<std::string>& hashes) override;
  bool UseRecoveryCode(const std::string& user, const std::string& hash) override;
  std::vector<TzelPasskey> Passkeys(const std::string& user) override;
  void AddPasskey(const std::string& user, const TzelPasskey& passkey) override;
  bool AdvancePasskeyCounter(const std::string& user, const std::string& credentialId,
                             std::uint32_t counter) override;
  void RemovePasskey(const std::string& user, const std::string& credentialId) override;
  void RemoveAll(const std::string& user) override;
  void RenameUser(const std::string& from, const std::string& to) override;

 private:
  struct TUser {
    std::optional<TzelTotpFactor> Totp;
    std::vector<TzelRecoveryCode> Codes;
    std::vector<TzelPasskey> Passkeys;
  };
  std::mutex FMutex;
  std::unordered_map<std::string, TUser> FUsers;
};

}  // namespace quelm
