// The second factors in the application's database (SQLite or PostgreSQL,
// through TDBConnection), so that every instance of an application on that
// database sees the same factors and each code or counter is used once
// across all of them.
//
// Three tables, made when missing: "TwoFactorTotp" (a row per user: the
// sealed secret and the step of the last accepted code), "TwoFactorRecoveryCodes"
// (a row per code: the user, its place, its argon2id hash and whether it was
// used) and "TwoFactorPasskeys" (a row per credential: its id, the user, the
// public key, the algorithm and the signature counter). Credential ids and
// keys are stored as base64 text. Each once-only call is one conditional
// UPDATE, which the store applies to the row as it is when the UPDATE gets
// it: of two at the same time, the second finds the condition no longer
// holds. Calls made inside a transaction of the connection (an
// administrator's removal of a user, say) join it.
//
// Thread safety: every member may be called from any thread at once; the
// connection serialises them. Lifetime: held by std::shared_ptr by the
// services; it shares its connection.
#pragma once

#include <memory>

#include <quelm/core/FactorStore.h>

namespace quelm {

class TDBConnection;

class TzelSqlFactorStore : public TzelFactorStore {
 public:
  // Whether making a store makes its tables where they are missing (Create),
  // or takes them as made (Existing): an application makes them once at
  // start-up and then a store per web session over that session's
  // connection, which so takes no write lock to set up.
  enum class TTables { Create, Existing };

  // REQUIRES: connection is not null (otherwise raises Exception). Raises
  // EDatabaseError when the tables cannot be made.
  explicit TzelSqlFactorStore(std::shared_ptr<TDBConnection> connection, TTables tables = TTables::Create);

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
  std::shared_ptr<TDBConnection> FConnection;
};

}  // namespace quelm
