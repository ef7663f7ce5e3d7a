#include <quelm/core/SqlFactorStore.h>

#include <quelm/platform/db/DBConnection.h>
#include <quelm/platform/rtl/SysUtils.h>

#include "core/internal/Sodium.h"

namespace quelm {

namespace {

constexpr int kVariant = sodium_base64_VARIANT_ORIGINAL;
constexpr int kNameSize = 255;

TDBColumnDef Column(const char* name, TFieldType type, bool required, int size = 0) {
  TDBColumnDef c;
  c.Name = name;
  c.DataType = type;
  c.Required = required;
  c.Size = size;
  return c;
}

std::vector<TDBTableDef> Tables() {
  TDBTableDef totp;
  totp.Name = "TwoFactorTotp";
  totp.Columns = {Column("UserName", TFieldType::ftString, true, kNameSize),
                  Column("SealedSecret", TFieldType::ftString, true), Column("LastStep", TFieldType::ftLargeint, false)};
  totp.PrimaryKey = {"UserName"};
  totp.ForDataSets = false;

  TDBTableDef codes;
  codes.Name = "TwoFactorRecoveryCodes";
  codes.Columns = {Column("UserName", TFieldType::ftString, true, kNameSize),
                   Column("Position", TFieldType::ftInteger, true), Column("Hash", TFieldType::ftString, true),
                   Column("Used", TFieldType::ftInteger, true)};
  codes.PrimaryKey = {"UserName", "Position"};
  codes.ForDataSets = false;

  TDBTableDef passkeys;
  passkeys.Name = "TwoFactorPasskeys";
  passkeys.Columns = {Column("CredentialId", TFieldType::ftString, true, 1400),
                      Column("UserName", TFieldType::ftString, true, kNameSize),
                      Column("PublicKey", TFieldType::ftString, true), Column("Algorithm", TFieldType::ftInteger, true),
                      Column("Counter", TFieldType::ftLargeint, true)};
  passkeys.PrimaryKey = {"CredentialId"};
  passkeys.Indexes = {{"TwoFactorPasskeysByUser", {"UserName"}}};
  passkeys.ForDataSets = false;
  return {totp, codes, passkeys};
}

std::string Encoded(const std::string& bytes) { return core_detail::ToBase64(bytes, kVariant); }

std::string Decoded(const std::string& text) {
  std::string out;
  if (!core_detail::FromBase64(text, kVariant, out)) throw EDatabaseError("A stored passkey is damaged.");
  return out;
}

}  // namespace

TzelSqlFactorStore::TzelSqlFactorStore(std::shared_ptr<TDBConnection> connection, TTables tables)
    : FConnection(std::move(connection)) {
  if (!FConnection) throw Exception("A database connection is needed for the second factors.");
  if (tables == TTables::Existing) return;
  FConnection->InExclusiveTransaction("quelm second factors", [&] {
    for (const TDBTableDef& t : Tables()) FConnection->CreateTable(t);
  });
}

std::optional<TzelTotpFactor> TzelSqlFactorStore::Totp(const std::string& user) {
  const TSQLDialect& sql = FConnection->SQL();
  std::optional<TzelTotpFactor> out;
  FConnection->Query("SELECT \"SealedSecret\", \"LastStep\" FROM \"TwoFactorTotp\" WHERE \"UserName\" = " +
                         sql.Parameter(1),
                     {TVariant(user)}, [&](const std::vector<TVariant>& row) {
                       TzelTotpFactor f;
                       f.SealedSecret = row[0].AsString();
                       if (!row[1].IsNull()) f.LastStep = row[1].AsInteger();
                       out = f;
                     });
  return out;
}

void TzelSqlFactorStore::SetTotp(const std::string& user, const TzelTotpFactor& factor) {
  const TSQLDialect& sql = FConnection->SQL();
  FConnection->InTransaction([&] {
    FConnection->Query("DELETE FROM \"TwoFactorTotp\" WHERE \"UserName\" = " + sql.Parameter(1), {TVariant(user)});
    FConnection->Query("INSERT INTO \"TwoFactorTotp\" (\"UserName\", \"SealedSecret\", \"LastStep\") VALUES (" +
                           sql.Parameter(1) + ", " + sql.Parameter(2) + ", " + sql.Parameter(3) + ")",
                       {TVariant(user), TVariant(factor.SealedSecret),
                        factor.LastStep ? TVariant(*factor.LastStep) : TVariant()});
  });
}

bool TzelSqlFactorStore::AcceptTotpStep(const std::string& user, std::int64_t step) {
  const TSQLDialect& sql = FConnection->SQL();
  return FConnection->Query("UPDATE \"TwoFactorTotp\" SET \"LastStep\" = " + sql.Parameter(2) +
                                " WHERE \"UserName\" = " + sql.Parameter(1) + " AND (\"LastStep\" IS NULL OR " +
                                "\"LastStep\" < " + sql.Parameter(2) + ")",
                            {TVariant(user), TVariant(step)}) == 1;
}

void TzelSqlFactorStore::RemoveTotp(const std::string& user) {
  FConnection->Query("DELETE FROM \"TwoFactorTotp\" WHERE \"UserName\" = " + FConnection->SQL().Parameter(1),
                     {TVariant(user)});
}

std::vector<TzelRecoveryCode> TzelSqlFactorStore::RecoveryCodes(const std::string& user) {
  std::vector<TzelRecoveryCode> out;
  FConnection->Query("SELECT \"Hash\", \"Used\" FROM \"TwoFactorRecoveryCodes\" WHERE \"UserName\" = " +
                         FConnection->SQL().Parameter(1) + " ORDER BY \"Position\"",
                     {TVariant(user)}, [&](const std::vector<TVariant>& row) {
                       out.push_back({row[0].AsString(), row[1].AsInteger() != 0});
                     });
  return out;
}

void TzelSqlFactorStore::SetRecoveryCodes(const std::string& user, const std::vector<std::string>& hashes) {
  const TSQLDialect& sql = FConnection->SQL();
  FConnection->InTransaction([&] {
    FConnection->Query("DELETE FROM \"TwoFactorRecoveryCodes\" WHERE \"UserName\" = " + sql.Parameter(1),
                       {TVariant(user)});
    const std::string insert = "INSERT INTO \"TwoFactorRecoveryCodes\" (\"UserName\", \"Position\", \"Hash\", "
                               "\"Used\") VALUES (" + sql.Parameter(1) + ", " + sql.Parameter(2) + ", " +
                               sql.Parameter(3) + ", 0)";
    for (std::size_t i = 0; i < hashes.size(); ++i)
      FConnection->Query(insert, {TVariant(user), TVariant(static_cast<std::int64_t>(i)), TVariant(hashes[i])});
  });
}

bool TzelSqlFactorStore::UseRecoveryCode(const std::string& user, const std::string& hash) {
  const TSQLDialect& sql = FConnection->SQL();
  return FConnection->Query("UPDATE \"TwoFactorRecoveryCodes\" SET \"Used\" = 1 WHERE \"UserName\" = " +
                                sql.Parameter(1) + " AND \"Hash\" = " + sql.Parameter(2) + " AND \"Used\" = 0",
                            {TVariant(user), TVariant(hash)}) >= 1;
}

std::vector<TzelPasskey> TzelSqlFactorStore::Passkeys(const std::string& user) {
  std::vector<TzelPasskey> out;
  FConnection->Query("SELECT \"CredentialId\", \"PublicKey\", \"Algorithm\", \"Counter\" FROM \"TwoFactorPasskeys\" "
                     "WHERE \"UserName\" = " + FConnection->SQL().Parameter(1) + " ORDER BY \"CredentialId\"",
                     {TVariant(user)}, [&](const std::vector<TVariant>& row) {
                       TzelPasskey p;
                       p.CredentialId = Decoded(row[0].AsString());
                       p.PublicKey = Decoded(row[1].AsString());
                       p.Algorithm = static_cast<TzelCoseAlgorithm>(row[2].AsInteger());
                       p.Counter = static_cast<std::uint32_t>(row[3].AsInteger());
                       out.push_back(p);
                     });
  return out;
}

void TzelSqlFactorStore::AddPasskey(const std::string& user, const TzelPasskey& passkey) {
  const TSQLDialect& sql = FConnection->SQL();
  // A credential id that any user has already leaves the table as it is.
  const std::int64_t added = FConnection->Query(
      sql.InsertIgnoringTakenKey("TwoFactorPasskeys", {"CredentialId", "UserName", "PublicKey", "Algorithm", "Counter"}),
      {TVariant(Encoded(passkey.CredentialId)), TVariant(user), TVariant(Encoded(passkey.PublicKey)),
       TVariant(static_cast<std::int64_t>(passkey.Algorithm)), TVariant(static_cast<std::int64_t>(passkey.Counter))});
  if (added != 1) throw EUserError("This passkey is already registered.");
}

bool TzelSqlFactorStore::AdvancePasskeyCounter(const std::string& user, const std::string& credentialId,
                                               std::uint32_t counter) {
  const TSQLDialect& sql = FConnection->SQL();
  // Above the stored counter, or zero again on an authenticator that keeps
  // none.
  return FConnection->Query("UPDATE \"TwoFactorPasskeys\" SET \"Counter\" = " + sql.Parameter(3) +
                                " WHERE \"UserName\" = " + sql.Parameter(1) + " AND \"CredentialId\" = " +
                                sql.Parameter(2) + " AND (\"Counter\" < " + sql.Parameter(3) + " OR (\"Counter\" = 0 AND " +
                                "\"Counter\" = " + sql.Parameter(3) + "))",
                            {TVariant(user), TVariant(Encoded(credentialId)),
                             TVariant(static_cast<std::int64_t>(counter))}) == 1;
}

void TzelSqlFactorStore::RemovePasskey(const std::string& user, const std::string& credentialId) {
  const TSQLDialect& sql = FConnection->SQL();
  FConnection->Query("DELETE FROM \"TwoFactorPasskeys\" WHERE \"UserName\" = " + sql.Parameter(1) +
                         " AND \"CredentialId\" = " + sql.Parameter(2),
                     {TVariant(user), TVariant(Encoded(credentialId))});
}

namespace {

constexpr const char* kFactorTables[] = {"TwoFactorTotp", "TwoFactorRecoveryCodes", "TwoFactorPasskeys"};

void DeleteFactors(TDBConnection& connection, const std::string& user) {
  for (const char* table : kFactorTables)
    connection.Query("DELETE FROM " + QuoteIdentifier(table) + " WHERE \"UserName\" = " + connection.SQL().Parameter(1),
                     {TVariant(user)});
}

}  // namespace

void TzelSqlFactorStore::RemoveAll(const std::string& user) {
  FConnection->InTransaction([&] { DeleteFactors(*FConnection, user); });
}

void TzelSqlFactorStore::RenameUser(const std::string& from, const std::string& to) {
  if (from == to) return;
  const TSQLDialect& sql = FConnection->SQL();
  FConnection->InTransaction([&] {
    DeleteFactors(*FConnection, to);
    for (const char* table : kFactorTables)
      FConnection->Query("UPDATE " + QuoteIdentifier(table) + " SET \"UserName\" = " + sql.Parameter(2) +
                             " WHERE \"UserName\" = " + sql.Parameter(1),
                         {TVariant(from), TVariant(to)});
  });
}

}  // namespace quelm
