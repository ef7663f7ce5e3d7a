#include <quelm/core/SecurityManager.h>

#include <utility>

#include <quelm/core/AuditLog.h>
#include <quelm/core/Bindings.h>
#include "core/internal/AuditInternal.h"
#include "core/internal/CoreInternal.h"
#include <quelm/core/SecurityServices.h>
#include <quelm/core/TwoFactor.h>
#include <quelm/core/WebAuthn.h>
#include <quelm/platform/rtl/DB.h>
#include <quelm/platform/rtl/Log.h>

namespace quelm {

using core_detail::BrowseDataSet;
using core_detail::FindFirst;
using core_detail::PostOrCancel;
using core_detail::ReadByKey;
using core_detail::RequireBrowse;

namespace {

// Moves the users dataset to the first record of that exact name.
bool FindUser(TDataSet& ds, TField& nameField, const std::string& userName) {
  return FindFirst(ds, {&nameField}, {userName});
}

// Checks both field-name properties before the dataset is opened, so an
// unset one is reported as such rather than as a missing field.
TDataSet& UserDataSet(const TzelUserBindary& users) {
  TDataSet& ds = BrowseDataSet(users);
  core_detail::RequireFieldName(users, "UserNameField", users.UserNameField());
  core_detail::RequireFieldName(users, "PasswordField", users.PasswordField());
  return ds;
}

// The users dataset for one password operation on `userName`: in the browse
// state and fresh, holding that user's records (only those when it was
// closed), with its name and password fields.
struct TUserRecords {
  TUserRecords(const TzelUserBindary& users, const std::string& userName)
      : DataSet(UserDataSet(users)),
        Use(DataSet, users.UserNameField(), userName),
        Name(DataSet.FieldByName(users.UserNameField())),
        Password(DataSet.FieldByName(users.PasswordField())) {}
  TDataSet& DataSet;
  core_detail::TKeyedUse Use;
  TField& Name;
  TField& Password;
};

}  // namespace

// Answers of the checks, each kind under the mark of the reads it makes
// (the users dataset for accounts; the three link datasets for grants). A
// mark that does not stand drops its answers; one that is not known keeps
// none. Each list is short (a session asks about its own user and a few
// permissions), searched in order and emptied when full.
struct TzelSecurityManager::TDecisions {
  struct TAccount {
    std::string User;
    bool HasPassword = false;  // the record has the password field
    std::string Password;
    bool Enabled = false;
  };
  struct THolds {
    std::string User;
    std::string Permission;
    bool Holds = false;
  };
  struct THeld {
    std::string User;
    std::set<std::string> Among;
    std::set<std::string> Held;
  };
  static constexpr std::size_t kMaxAnswers = 32;
  template <class T>
  static void Remember(std::vector<T>& answers, T answer) {
    if (answers.size() >= kMaxAnswers) answers.clear();
    answers.push_back(std::move(answer));
  }

  core_detail::TReadMark AccountMark;
  std::vector<TAccount> Accounts;
  core_detail::TReadMark GrantMark;
  std::vector<THolds> Holds;
  std::vector<THeld> Held;
  void ForgetGrants() {
    Holds.clear();
    Held.clear();
  }
};

namespace {

TzelLoginResult Answer(TzelLoginStatus status, std::chrono::seconds retryAfter = {}, std::string deviceToken = {}) {
  TzelLoginResult r;
  r.Status = status;
  r.RetryAfter = retryAfter;
  r.DeviceToken = std::move(deviceToken);
  return r;
}

}  // namespace

std::string TzelLoginResult::Message() const {
  switch (Status) {
    case TzelLoginStatus::Success: return "";
    case TzelLoginStatus::Failed: return "Unknown user name or wrong password.";
    case TzelLoginStatus::Throttled: {
      const auto s = RetryAfter.count();
      return "Too many failed sign-ins. Please try again in " + std::to_string(s) + (s == 1 ? " second." : " seconds.");
    }
    case TzelLoginStatus::Busy: return "The server is busy. Please try again in a moment.";
    case TzelLoginStatus::SecondFactorNeeded:
    case TzelLoginStatus::EnrolmentNeeded: return "";
  }
  return "";
}

TzelSecurityManager::TzelSecurityManager(TComponent* AOwner, std::shared_ptr<TzelSecurityServices> services)
    : TComponent(AOwner),
      FServices(services ? std::move(services) : TzelSecurityServices::ProcessDefault()),
      FUserBindary(std::make_unique<TzelUserBindary>(*this, *this, "UserBindary")),
      FGroupBindary(std::make_unique<TzelGroupBindary>(*this, *this, "GroupBindary")),
      FPermissionBindary(std::make_unique<TzelPermissionBindary>(*this, *this, "PermissionBindary")),
      FDecisions(std::make_unique<TDecisions>()) {}

TzelSecurityManager::~TzelSecurityManager() {
  SetAuditLog(nullptr);
  // Drop the data source subscriptions while the bindings still exist; the
  // owned components (datasets, data sources) are freed by the base after.
  ForEachBinding([](TzelBindary& b) { b.SetDataSource(nullptr); });
}

const TClassInfo& TzelSecurityManager::StaticClassInfo() {
  using M = TzelSecurityManager;
  static const TClassInfo info = TClassBuilder<M>("TzelSecurityManager", &TComponent::StaticClassInfo())
                                     .Object("UserBindary", &M::UserBindary)
                                     .Object("GroupBindary", &M::GroupBindary)
                                     .Object("PermissionBindary", &M::PermissionBindary)
                                     .String("Version", &M::Version, &M::SetVersion, "")
                                     .Creatable()
                                     .Build();
  return info;
}

template <class F>
void TzelSecurityManager::ForEachBinding(F&& f) const {
  f(static_cast<TzelBindary&>(*FUserBindary));
  f(static_cast<TzelBindary&>(FUserBindary->UserPermissions()));
  f(static_cast<TzelBindary&>(*FGroupBindary));
  f(static_cast<TzelBindary&>(FGroupBindary->GroupPermissions()));
  f(static_cast<TzelBindary&>(FGroupBindary->GroupMembershipBindary()));
  f(static_cast<TzelBindary&>(*FPermissionBindary));
}

void TzelSecurityManager::SetServices(std::shared_ptr<TzelSecurityServices> services) {
  if (!services) throw Exception("A security manager needs its security services.");
  FServices = std::move(services);
}

bool TzelSecurityManager::AnyBindingUses(const TComponent* source) const {
  bool used = false;
  ForEachBinding([&](TzelBindary& b) { used = used || (b.DataSource() != nullptr && b.DataSource() == source); });
  return used;
}

void TzelSecurityManager::BindingDataSourceChanged(TComponent* oldSource, TComponent* newSource) {
  if (newSource != nullptr) newSource->FreeNotification(this);
  if (oldSource != nullptr && oldSource != newSource && !AnyBindingUses(oldSource))
    oldSource->RemoveFreeNotification(this);
}

void TzelSecurityManager::SetAuditLog(TzelAuditLog* value) {
  if (value == FAuditLog) return;
  if (FAuditLog != nullptr) FAuditLog->RemoveFreeNotification(this);
  FAuditLog = value;
  if (FAuditLog != nullptr) FAuditLog->FreeNotification(this);
}

void TzelSecurityManager::Audit(std::string_view action, std::string_view subject, std::string_view details) {
  if (FAuditLog == nullptr) return;
  FAuditLog->Write(FCurrentUser, FCurrentAddress, action, TLog::Clean(subject), TLog::Clean(details));
}

void TzelSecurityManager::Notification(TComponent* AComponent, TOperation Operation) {
  if (Operation == TOperation::opRemove && AComponent == FAuditLog) FAuditLog = nullptr;
  if (Operation == TOperation::opRemove && FUserBindary)
    ForEachBinding([&](TzelBindary& b) { b.DataSourceDestroyed(AComponent); });
  TComponent::Notification(AComponent, Operation);
}

// ---------------------------------------------------------------------------
// Sign-in

namespace {

// Counts one sign-in on the user record the dataset stands on: access count
// plus one, last access date and time, and the renewed hash if there is one.
// Sign-ins of one account at the same moment meet as a refused post (the
// record changed since it was read); each then reads the record again and
// counts itself on top of the others, so none of them is lost or fails.
void RecordAccess(TzelUserBindary& users, TDataSet& ds, const std::string& userName, const std::string& verifiedHash,
                  const std::string& rehash) {
  constexpr int kAttempts = 16;
  for (int attempt = 1;; ++attempt) {
    // Looked up on every round: reading the records again makes new fields.
    TField& passField = ds.FieldByName(users.PasswordField());
    const core_detail::TDateAndTime now = core_detail::DateAndTimeNow();
    ds.Edit();
    try {
      if (TField* f = users.AccessCountField().empty() ? nullptr : ds.FindField(users.AccessCountField()))
        f->SetAsInteger(f->IsNull() ? 1 : f->AsInteger() + 1);
      if (TField* f = users.LastAccessField().empty() ? nullptr : ds.FindField(users.LastAccessField()))
        f->SetAsDateTime(now.DatePart);
      if (TField* f = users.LastAccessTimeField().empty() ? nullptr : ds.FindField(users.LastAccessTimeField()))
        f->SetAsDateTime(now.TimePart);
      // A password changed meanwhile is kept: the new hash was made from
      // the one that was checked.
      if (!rehash.empty() && passField.AsString() == verifiedHash) passField.SetAsString(rehash);
    } catch (...) {
      ds.Cancel();
      throw;
    }
    try {
      PostOrCancel(ds);
      return;
    } catch (const EDatabaseError&) {
      // Only a record that changed under us is tried again, at once: the
      // change that refused ours is committed, so the record read again
      // holds it, and every attempt lost is a sign-in of another session
      // won. Any other refusal is the store's answer.
      if (attempt == kAttempts || !ds.RefreshIfStale()) throw;
      if (!FindUser(ds, ds.FieldByName(users.UserNameField()), userName)) throw;
    }
  }
}

}  // namespace

TzelLoginResult TzelSecurityManager::Login(const std::string& userName, const std::string& password,
                                           const std::string& clientAddress, std::string_view deviceToken) {
  Logout();
  const auto wallNow = std::chrono::system_clock::now();
  const TzelDevice device = FServices->DeviceOf(deviceToken, userName, wallNow);
  // A refused attempt touches neither the password nor the account; the
  // name is only looked up for the trail.
  TzelSignInAttempt attempt(*FServices, userName, clientAddress, device);
  if (!attempt.Begun()) {
    const bool busy = attempt.Start() == TzelAttemptStart::Busy;
    AuditSignInTrouble(audit_action::SignInThrottled, userName, clientAddress, IsAccount(userName),
                       busy ? audit_reason::ServerBusy : "");
    return busy ? Answer(TzelLoginStatus::Busy)
                : Answer(TzelLoginStatus::Throttled, attempt.RetryAfter());
  }

  TzelUserBindary& users = *FUserBindary;
  const TUserRecords records(users, userName);
  TDataSet& ds = records.DataSet;
  TField& nameField = records.Name;
  TField& passField = records.Password;

  const bool known = !userName.empty() && FindUser(ds, nameField, userName);
  const std::string stored = known ? passField.AsString() : std::string();
  // Unknown users are verified against a dummy hash, which takes as long.
  const TzelPasswordCheck check = attempt.Check(stored, password);
  // No turn at the hashing queue for this address: nothing was checked, so
  // nothing is counted, and the answer is the same whatever the password.
  if (check == TzelPasswordCheck::Busy) {
    attempt.End();
    AuditSignInTrouble(audit_action::SignInThrottled, userName, clientAddress, known, audit_reason::ServerBusy);
    return Answer(TzelLoginStatus::Busy);
  }
  const bool matches = check == TzelPasswordCheck::Matches;
  const bool enabled = known && users.CurrentUserEnabled();
  if (!(known && matches && enabled)) {
    attempt.Failed();
    attempt.End();
    // The page says the same whatever went wrong; the trail says what did,
    // for the administrator (a disabled account's owner trying, say).
    const std::string_view why = !known ? audit_reason::UnknownUser
                      : !enabled ? (matches ? audit_reason::AccountDisabled : audit_reason::AccountDisabledWrongPassword)
                                 : audit_reason::WrongPassword;
    AuditSignInTrouble(audit_action::SignInFailed, userName, clientAddress, known, why);
    return Answer(TzelLoginStatus::Failed);
  }

  std::string rehash;
  if (FServices->NeedsRehash(stored)) rehash = attempt.Hash(password).value_or("");
  // A password alone does not sign in an account that has a second factor,
  // nor one that must have one: the sign-in waits, and the account's count
  // of failures stays until the second step succeeds.
  TzelPendingSignIn waitFor = TzelPendingSignIn::None;
  if (FSecondFactors != nullptr && FSecondFactors->HasSecondFactor(userName))
    waitFor = TzelPendingSignIn::SecondFactor;
  else if (!FRequireTwoFactor.empty() && UserHasPermission(userName, FRequireTwoFactor)) {
    if (FSecondFactors == nullptr)
      throw Exception("RequireTwoFactor is set, but the security manager has no second factors.");
    waitFor = TzelPendingSignIn::Enrolment;
  }
  if (waitFor != TzelPendingSignIn::None) {
    attempt.End();
    FPending = TPending{waitFor, userName, clientAddress, device, stored, rehash, FServices->Now()};
    return Answer(waitFor == TzelPendingSignIn::SecondFactor ? TzelLoginStatus::SecondFactorNeeded
                                                             : TzelLoginStatus::EnrolmentNeeded);
  }
  RecordSignIn(ds, userName, clientAddress, device, stored, rehash, "");
  attempt.Succeeded();
  attempt.End();
  return Answer(TzelLoginStatus::Success, std::chrono::seconds{0}, FServices->DeviceToken(userName, wallNow));
}

void TzelSecurityManager::RecordSignIn(TDataSet& ds, const std::string& userName, const std::string& address,
                                       TzelDevice device, const std::string& verifiedHash, const std::string& rehash,
                                       std::string_view factor) {
  core_detail::AuditedChange(FAuditLog, &ds, [&] {
    RecordAccess(*FUserBindary, ds, userName, verifiedHash, rehash);
    return true;
  }, [&] {
    if (!factor.empty()) AuditAs(userName, address, audit_action::SecondFactorUsed, userName, factor);
    AuditAs(userName, address, audit_action::SignIn, userName, factor);
  });
  FCurrentUser = userName;
  FCurrentAddress = address;
  FCurrentDevice = device;
  FSignedInPassword = ds.FieldByName(FUserBindary->PasswordField()).AsString();
}

// ---------------------------------------------------------------------------
// Second factors

struct TzelSecurityManager::TFactorCheck {
  TzelPasswordCheck Check = TzelPasswordCheck::DoesNotMatch;
  std::string Why;  // for DoesNotMatch
};

void TzelSecurityManager::SetSecondFactors(std::shared_ptr<TzelSecondFactors> factors,
                                           std::shared_ptr<const TzelWebAuthn> passkeys) {
  FSecondFactors = std::move(factors);
  FPasskeys = std::move(passkeys);
}

TzelPendingSignIn TzelSecurityManager::PendingSignIn() const {
  if (FPending.Kind == TzelPendingSignIn::None || FServices->Now() - FPending.Since > kPendingSignInLifetime)
    return TzelPendingSignIn::None;
  return FPending.Kind;
}

const std::string& TzelSecurityManager::PendingUser() const {
  static const std::string none;
  return PendingSignIn() == TzelPendingSignIn::None ? none : FPending.User;
}

const std::string& TzelSecurityManager::SecondFactorAccount() const {
  return SignedIn() ? FCurrentUser : PendingSignIn() == TzelPendingSignIn::Enrolment ? FPending.User : PendingUser();
}

const std::string& TzelSecurityManager::SecondFactorAddress() const {
  return SignedIn() ? FCurrentAddress : FPending.Address;
}

TzelSecondFactors& TzelSecurityManager::RequireSecondFactors() const {
  if (FSecondFactors == nullptr) throw EUserError("Second factors are not set up.");
  return *FSecondFactors;
}

void TzelSecurityManager::AuditFactor(std::string_view action, std::string_view details) {
  const std::string& account = SecondFactorAccount();
  AuditAs(account, SecondFactorAddress(), action, account, details);
}

bool TzelSecurityManager::PendingAccountStands() {
  TzelUserBindary& users = *FUserBindary;
  const TUserRecords records(users, FPending.User);
  const bool stands = FindUser(records.DataSet, records.Name, FPending.User) && users.CurrentUserEnabled() &&
                      records.Password.AsString() == FPending.Password;
  if (!stands) {
    AuditAs("", FPending.Address, audit_action::SignInFailed, FPending.User,
            audit_reason::AccountChangedDuringSignIn);
    FPending = TPending{};
  }
  return stands;
}

bool TzelSecurityManager::FinishPendingSignIn(std::string_view factor) {
  if (!PendingAccountStands()) return false;
  const TPending pending = std::exchange(FPending, TPending{});
  const TUserRecords records(*FUserBindary, pending.User);
  if (!FindUser(records.DataSet, records.Name, pending.User)) return false;  // removed this very moment
  RecordSignIn(records.DataSet, pending.User, pending.Address, pending.Device, pending.Password, pending.Rehash,
               factor);
  FServices->RecordSuccess(pending.User, pending.Address, pending.Device);
  return true;
}

TzelLoginResult TzelSecurityManager::SecondStep(std::string_view factor,
                                                const std::function<TFactorCheck(TzelSignInAttempt&)>& check) {
  TzelLoginResult failed = Answer(TzelLoginStatus::Failed);
  if (PendingSignIn() != TzelPendingSignIn::SecondFactor) {
    if (FPending.Kind == TzelPendingSignIn::SecondFactor) FPending = TPending{};  // expired
    return failed;
  }
  if (!PendingAccountStands()) return failed;
  const std::string user = FPending.User;
  const std::string address = FPending.Address;
  TzelSignInAttempt attempt(*FServices, user, address, FPending.Device);
  const std::string busyWhy = std::string(audit_reason::SecondFactor) + "; " + std::string(audit_reason::ServerBusy);
  if (!attempt.Begun()) {
    const bool busy = attempt.Start() == TzelAttemptStart::Busy;
    AuditAs(user, address, audit_action::SignInThrottled, user, busy ? busyWhy : std::string(audit_reason::SecondFactor));
    return busy ? Answer(TzelLoginStatus::Busy) : Answer(TzelLoginStatus::Throttled, attempt.RetryAfter());
  }
  const TFactorCheck answer = check(attempt);
  if (answer.Check == TzelPasswordCheck::Busy) {
    attempt.End();
    AuditAs(user, address, audit_action::SignInThrottled, user, busyWhy);
    return Answer(TzelLoginStatus::Busy);
  }
  if (answer.Check == TzelPasswordCheck::DoesNotMatch) {
    attempt.Failed();
    attempt.End();
    AuditAs(user, address, audit_action::SecondFactorFailed, user, std::string(factor) + ": " + answer.Why);
    return failed;
  }
  attempt.End();
  if (!FinishPendingSignIn(factor)) return failed;
  return Answer(TzelLoginStatus::Success, std::chrono::seconds{0},
                FServices->DeviceToken(user, std::chrono::system_clock::now()));
}

TzelLoginResult TzelSecurityManager::SignInWithTotp(std::string_view code) {
  return SecondStep(audit_reason::AuthenticatorApp, [&](TzelSignInAttempt&) {
    return FSecondFactors->VerifyTotp(FPending.User, code)
               ? TFactorCheck{TzelPasswordCheck::Matches, ""}
               : TFactorCheck{TzelPasswordCheck::DoesNotMatch, std::string(audit_reason::CodeDoesNotMatch)};
  });
}

TzelLoginResult TzelSecurityManager::SignInWithRecoveryCode(std::string_view code) {
  return SecondStep(audit_reason::RecoveryCode, [&](TzelSignInAttempt& attempt) {
    return TFactorCheck{FSecondFactors->UseRecoveryCode(FPending.User, code, attempt),
                        std::string(audit_reason::CodeDoesNotMatch)};
  });
}

TzelLoginResult TzelSecurityManager::SignInWithPasskey(TzelWebAuthnChallenge&& challenge,
                                                       std::string_view credentialId, std::string_view clientDataJson,
                                                       std::string_view authenticatorData,
                                                       std::string_view signature) {
  if (FPasskeys == nullptr) return Answer(TzelLoginStatus::Failed);
  return SecondStep(audit_reason::Passkey, [&](TzelSignInAttempt&) {
    const TzelWebAuthnError e = FSecondFactors->VerifyPasskey(FPending.User, *FPasskeys, std::move(challenge),
                                                              credentialId, clientDataJson, authenticatorData,
                                                              signature);
    return e == TzelWebAuthnError::None ? TFactorCheck{TzelPasswordCheck::Matches, ""}
                                        : TFactorCheck{TzelPasswordCheck::DoesNotMatch, Describe(e)};
  });
}

bool TzelSecurityManager::EnrolTotp(const TzelTotpEnrolment& enrolment, std::string_view code) {
  TzelSecondFactors& factors = RequireSecondFactors();
  const std::string account = SecondFactorAccount();
  if (account.empty()) throw EUserError("Nobody is signed in.");
  if (!factors.CompleteTotp(account, enrolment, code)) return false;
  AuditFactor(audit_action::SecondFactorEnrolled, audit_reason::AuthenticatorApp);
  if (!SignedIn()) FinishPendingSignIn(audit_reason::AuthenticatorApp);
  return true;
}

TzelWebAuthnError TzelSecurityManager::EnrolPasskey(TzelWebAuthnChallenge&& challenge,
                                                    std::string_view clientDataJson,
                                                    std::string_view attestationObject) {
  TzelSecondFactors& factors = RequireSecondFactors();
  if (FPasskeys == nullptr) throw EUserError("Passkeys are not set up.");
  const std::string account = SecondFactorAccount();
  if (account.empty()) throw EUserError("Nobody is signed in.");
  const TzelWebAuthnError e =
      factors.AddPasskey(account, *FPasskeys, std::move(challenge), clientDataJson, attestationObject);
  if (e != TzelWebAuthnError::None) return e;
  AuditFactor(audit_action::SecondFactorEnrolled, audit_reason::Passkey);
  if (!SignedIn()) FinishPendingSignIn(audit_reason::Passkey);
  return e;
}

std::vector<std::string> TzelSecurityManager::NewRecoveryCodes() {
  TzelSecondFactors& factors = RequireSecondFactors();
  if (!SignedIn()) throw EUserError("Nobody is signed in.");
  std::vector<std::string> codes = factors.NewRecoveryCodes(FCurrentUser);
  AuditFactor(audit_action::SecondFactorEnrolled, audit_reason::RecoveryCodes);
  return codes;
}

bool TzelSecurityManager::HasSecondFactor(const std::string& userName) {
  return FSecondFactors != nullptr && !userName.empty() && FSecondFactors->HasSecondFactor(userName);
}

void TzelSecurityManager::RemoveSecondFactors(const std::string& userName) {
  RequireSecondFactors().RemoveSecondFactors(userName);
  Audit(audit_action::SecondFactorRemoved, userName);
}

bool TzelSecurityManager::CurrentUserActive() {
  if (!SignedIn()) return false;
  TzelUserBindary& users = *FUserBindary;
  TDataSet& ds = users.RequireDataSet();
  // This session's own pending change of the users may be about this very
  // account; until it is posted or cancelled the account cannot be confirmed.
  if (core_detail::InEditOrInsert(ds)) return false;
  core_detail::RequireFieldName(users, "UserNameField", users.UserNameField());
  TDecisions& d = *FDecisions;
  if (!d.AccountMark.Stands({&ds}, {&users.UserNameField(), &users.PasswordField(), &users.EnabledField()}))
    d.Accounts.clear();
  const TDecisions::TAccount* account = nullptr;
  for (const TDecisions::TAccount& a : d.Accounts)
    if (a.User == FCurrentUser) account = &a;
  TDecisions::TAccount read;
  if (account == nullptr) {
    const TRowSet rows = core_detail::ReadByKey(ds, {users.UserNameField()}, {FCurrentUser});
    const int pass = rows.IsEmpty() || users.PasswordField().empty() ? -1 : rows.FindField(users.PasswordField());
    read.HasPassword = pass >= 0;
    if (read.HasPassword) read.Password = rows.AsString(0, pass);
    // Gone (removed, or renamed elsewhere) or signed in with another
    // password: this sign-in has ended.
    if (rows.IsEmpty() || (read.HasPassword && read.Password != FSignedInPassword)) {
      Logout();
      return false;
    }
    read.Enabled = true;
    if (!users.EnabledField().empty()) {
      const int enabled = rows.FieldByName(users.EnabledField());
      read.Enabled =
          core_detail::EnabledValue(rows.FieldDef(enabled).DataType, core_detail::TRowSetValue{rows, 0, enabled});
    }
    read.User = FCurrentUser;
    if (!d.AccountMark.Known()) return read.Enabled;
    TDecisions::Remember(d.Accounts, std::move(read));
    return d.Accounts.back().Enabled;
  }
  // The sign-in may have followed its own record to a new password since.
  if (account->HasPassword && account->Password != FSignedInPassword) {
    Logout();
    return false;
  }
  return account->Enabled;
}

void TzelSecurityManager::OwnAccountSaved(const std::string& userName, const std::string& storedPassword) {
  if (!SignedIn()) return;
  FCurrentUser = userName;
  FSignedInPassword = storedPassword;
}

bool TzelSecurityManager::CurrentUserHasPermission(const std::string& permission) {
  return CurrentUserActive() && UserHasPermission(FCurrentUser, permission);
}

void TzelSecurityManager::Logout() {
  FPending = TPending{};
  const std::string user = std::move(FCurrentUser);
  const std::string address = std::move(FCurrentAddress);
  FCurrentUser.clear();
  FCurrentAddress.clear();
  FCurrentDevice = {};
  FSignedInPassword.clear();
  if (user.empty()) return;
  // Signing out always succeeds; an entry that cannot be written is reported
  // in the library's log instead.
  try {
    AuditAs(user, address, audit_action::SignOut, user);
  } catch (const std::exception& e) {
    LibraryLog().Write(std::string("The sign-out could not be recorded in the audit log: ") + e.what());
  }
}

bool TzelSecurityManager::IsAccount(const std::string& userName) {
  if (userName.empty()) return false;
  // Without a trail, or without users to look in, it counts as one: its
  // entry (if any) is then written as it is, never folded away.
  TzelUserBindary& users = *FUserBindary;
  TDataSet* ds = users.FindDataSet();
  if (FAuditLog == nullptr || ds == nullptr || users.UserNameField().empty()) return true;
  return !ReadByKey(*ds, {users.UserNameField()}, {userName}).IsEmpty();
}

void TzelSecurityManager::AuditSignInTrouble(std::string_view action, const std::string& userName,
                                             const std::string& address, bool account, std::string_view why) {
  if (FAuditLog == nullptr) return;
  if (!account) {
    std::vector<TRepeatTally::TFolded> due;
    const bool alone = FServices->NoteUnknownName(address, due);
    // The services' clock is a steady one: its times are placed on the
    // calendar by their distance from now.
    const auto steadyNow = FServices->Now();
    const auto wallNow = std::chrono::system_clock::now();
    auto wall = [&](TzelSecurityServices::TimePoint t) {
      return AuditTime(wallNow - std::chrono::duration_cast<std::chrono::system_clock::duration>(steadyNow - t));
    };
    for (const TRepeatTally::TFolded& f : due)
      AuditAs("", f.Key, audit_action::SignInRepeats, std::to_string(f.Count),
              "failed or refused sign-ins for names that are no account, from " + wall(f.First) + " to " +
                  wall(f.Last));
    if (!alone) return;
  }
  AuditAs("", address, action, userName, why);
}

void TzelSecurityManager::AuditAs(std::string_view userName, std::string_view address, std::string_view action,
                                  std::string_view subject, std::string_view details) {
  if (FAuditLog != nullptr) FAuditLog->Write(userName, address, action, TLog::Clean(subject), TLog::Clean(details));
}

TzelLoginResult TzelSecurityManager::CheckCurrentPassword(const std::string& password) {
  TzelLoginResult failed = Answer(TzelLoginStatus::Failed);
  if (!SignedIn()) return failed;
  // Copied: an ended sign-in clears them below.
  const std::string account = FCurrentUser;
  const std::string address = FCurrentAddress;
  // A guess at the current password is a guess at the account's sign-in,
  // and recorded as one.
  TzelSignInAttempt attempt(*FServices, account, address, FCurrentDevice);
  if (!attempt.Begun()) {
    const bool busy = attempt.Start() == TzelAttemptStart::Busy;
    AuditAs(account, address, audit_action::SignInThrottled, account,
            busy ? audit_reason::PasswordChangeServerBusy : audit_reason::PasswordChange);
    return busy ? Answer(TzelLoginStatus::Busy)
                : Answer(TzelLoginStatus::Throttled, attempt.RetryAfter());
  }
  const TUserRecords records(*FUserBindary, account);
  const bool known = FindUser(records.DataSet, records.Name, account);
  const std::string stored = known ? records.Password.AsString() : std::string();
  const TzelPasswordCheck check = attempt.Check(stored, password);
  // Nothing checked, nothing counted.
  if (check == TzelPasswordCheck::Busy) {
    attempt.End();
    return Answer(TzelLoginStatus::Busy);
  }
  if (!known || stored != FSignedInPassword) Logout();  // ended elsewhere, whatever was typed
  if (!(known && check == TzelPasswordCheck::Matches)) {
    attempt.Failed();
    attempt.End();
    AuditAs(account, address, audit_action::SignInFailed, account, audit_reason::WrongCurrentPassword);
    return failed;
  }
  attempt.End();
  if (!SignedIn()) return failed;
  return Answer(TzelLoginStatus::Success);
}

void TzelSecurityManager::ModifyPassword(const std::string& newPassword) {
  if (!SignedIn()) throw EUserError("Nobody is signed in.");
  FServices->CheckNewPassword(newPassword);
  const TUserRecords records(*FUserBindary, FCurrentUser);
  TDataSet& ds = records.DataSet;
  TField& passField = records.Password;
  if (!FindUser(ds, records.Name, FCurrentUser)) throw Exception("The signed-in user no longer exists.");
  const std::string hash = FServices->HashPassword(newPassword);
  ds.Edit();
  try {
    passField.SetAsString(hash);
  } catch (...) {
    ds.Cancel();
    throw;
  }
  core_detail::AuditedChange(*this, &ds, audit_action::PasswordChanged, FCurrentUser, "", [&] {
    PostOrCancel(ds);
    return true;
  });
  FSignedInPassword = passField.AsString();
}

// ---------------------------------------------------------------------------
// Permission checks

namespace {

struct TLinkDataSets {
  TzelUserAccessBindary& UserPerms;
  TzelGroupMembershipBindary& Members;
  TzelGroupAccessBindary& GroupPerms;
  TDataSet& UserPermsDs;
  TDataSet& MembersDs;
  TDataSet& GroupPermsDs;
};

TLinkDataSets LinkDataSets(TzelUserBindary& users, TzelGroupBindary& groups) {
  TLinkDataSets l{users.UserPermissions(),
                  groups.GroupMembershipBindary(),
                  groups.GroupPermissions(),
                  users.UserPermissions().RequireDataSet(),
                  groups.GroupMembershipBindary().RequireDataSet(),
                  groups.GroupPermissions().RequireDataSet()};
  RequireBrowse(l.UserPerms, l.UserPermsDs);
  RequireBrowse(l.Members, l.MembersDs);
  RequireBrowse(l.GroupPerms, l.GroupPermsDs);
  return l;
}

// The link bindings' field names, checked before anything is read.
void RequireLinkFields(const TLinkDataSets& l) {
  core_detail::RequireFieldName(l.UserPerms, "UserNameField", l.UserPerms.UserNameField());
  core_detail::RequireFieldName(l.UserPerms, "PermissionField", l.UserPerms.PermissionField());
  core_detail::RequireFieldName(l.Members, "UserNameField", l.Members.UserNameField());
  core_detail::RequireFieldName(l.Members, "GroupNameField", l.Members.GroupNameField());
  core_detail::RequireFieldName(l.GroupPerms, "GroupNameField", l.GroupPerms.GroupNameField());
  core_detail::RequireFieldName(l.GroupPerms, "PermissionField", l.GroupPerms.PermissionField());
}

// The values of `field` over `rows`.
void Collect(const TRowSet& rows, const std::string& field, std::set<std::string>& into) {
  if (rows.IsEmpty()) return;
  const int f = rows.FieldByName(field);
  for (int r = 0; r < rows.RecordCount(); ++r) into.insert(rows.AsString(r, f));
}

// The groups `userName` is a member of. A membership row without a group
// name names no group.
std::set<std::string> GroupsOf(const TLinkDataSets& l, const std::string& userName) {
  std::set<std::string> groups;
  Collect(ReadByKey(l.MembersDs, {l.Members.UserNameField()}, {userName}), l.Members.GroupNameField(), groups);
  groups.erase(std::string());
  return groups;
}

}  // namespace

// Each check reads by key only the link rows it needs, from the store, so it
// costs the same however many users and grants there are and sees every other
// session's change at once; the datasets themselves are left as they are.
namespace {

// Whether the answers remembered under `mark` stand for the reads of the
// link datasets.
bool LinksStand(core_detail::TReadMark& mark, const TLinkDataSets& l) {
  return mark.Stands({&l.UserPermsDs, &l.MembersDs, &l.GroupPermsDs},
                     {&l.UserPerms.UserNameField(), &l.UserPerms.PermissionField(), &l.Members.UserNameField(),
                      &l.Members.GroupNameField(), &l.GroupPerms.GroupNameField(), &l.GroupPerms.PermissionField()});
}

bool ReadHolds(const TLinkDataSets& l, const std::string& userName, const std::string& permission) {
  if (!ReadByKey(l.UserPermsDs, {l.UserPerms.UserNameField(), l.UserPerms.PermissionField()}, {userName, permission})
           .IsEmpty())
    return true;
  for (const std::string& group : GroupsOf(l, userName))
    if (!ReadByKey(l.GroupPermsDs, {l.GroupPerms.GroupNameField(), l.GroupPerms.PermissionField()}, {group, permission})
             .IsEmpty())
      return true;
  return false;
}

}  // namespace

bool TzelSecurityManager::UserHasPermission(const std::string& userName, const std::string& permission) {
  if (userName.empty() || permission.empty()) return false;
  const TLinkDataSets l = LinkDataSets(*FUserBindary, *FGroupBindary);
  RequireLinkFields(l);
  TDecisions& d = *FDecisions;
  if (!LinksStand(d.GrantMark, l)) d.ForgetGrants();
  for (const TDecisions::THolds& h : d.Holds)
    if (h.User == userName && h.Permission == permission) return h.Holds;
  const bool holds = ReadHolds(l, userName, permission);
  if (d.GrantMark.Known()) TDecisions::Remember(d.Holds, TDecisions::THolds{userName, permission, holds});
  return holds;
}

// The same reads as UserHasPermission, keyed on the user alone: a grant row
// (user, p) is what UserHasPermission's direct read finds for p, and a
// group's row (g, p) for a group g of GroupsOf what its group read finds.
// Calls `onGrant(p, group)` for each such row, `group` null for a direct
// grant; a permission may come more than once, and "" (held by nobody) too.
namespace {

template <class F>
void ForEachGrant(const TLinkDataSets& l, const std::string& userName, F&& onGrant) {
  auto each = [&](const TRowSet& rows, const std::string& field, const std::string* group) {
    if (rows.IsEmpty()) return;
    const int f = rows.FieldByName(field);
    for (int r = 0; r < rows.RecordCount(); ++r) onGrant(rows.AsString(r, f), group);
  };
  each(ReadByKey(l.UserPermsDs, {l.UserPerms.UserNameField()}, {userName}), l.UserPerms.PermissionField(), nullptr);
  for (const std::string& group : GroupsOf(l, userName))
    each(ReadByKey(l.GroupPermsDs, {l.GroupPerms.GroupNameField()}, {group}), l.GroupPerms.PermissionField(), &group);
}

template <class F>
void ForEachGrant(TzelUserBindary& users, TzelGroupBindary& groups, const std::string& userName, F&& onGrant) {
  const TLinkDataSets l = LinkDataSets(users, groups);
  RequireLinkFields(l);
  ForEachGrant(l, userName, std::forward<F>(onGrant));
}

}  // namespace

std::set<std::string> TzelSecurityManager::HeldPermissions(const std::string& userName) {
  std::set<std::string> held;
  if (userName.empty()) return held;
  ForEachGrant(*FUserBindary, *FGroupBindary, userName, [&](std::string&& p, const std::string*) { held.insert(std::move(p)); });
  held.erase(std::string());
  return held;
}

std::set<std::string> TzelSecurityManager::HeldPermissions(const std::string& userName,
                                                           const std::set<std::string>& among) {
  std::set<std::string> held;
  if (userName.empty() || among.empty()) return held;
  const TLinkDataSets l = LinkDataSets(*FUserBindary, *FGroupBindary);
  RequireLinkFields(l);
  TDecisions& d = *FDecisions;
  if (!LinksStand(d.GrantMark, l)) d.ForgetGrants();
  for (const TDecisions::THeld& h : d.Held)
    if (h.User == userName && h.Among == among) return h.Held;
  ForEachGrant(l, userName, [&](std::string&& p, const std::string*) {
    if (!p.empty() && among.count(p) != 0) held.insert(std::move(p));
  });
  if (d.GrantMark.Known()) TDecisions::Remember(d.Held, TDecisions::THeld{userName, among, held});
  return held;
}

TzelPermissionSourceMap TzelSecurityManager::EffectivePermissions(const std::string& userName) {
  TzelPermissionSourceMap held;
  if (userName.empty()) return held;
  ForEachGrant(*FUserBindary, *FGroupBindary, userName, [&](std::string&& p, const std::string* group) {
    TzelPermissionSources& sources = held[std::move(p)];
    if (group == nullptr) sources.Direct = true;
    else sources.Groups.insert(*group);
  });
  held.erase(std::string());  // UserHasPermission holds "" for nobody
  return held;
}

TzelPermissionSourceMap TzelSecurityManager::HoldersOf(const std::string& permission) {
  TzelPermissionSourceMap holders;
  if (permission.empty()) return holders;
  const TLinkDataSets l = LinkDataSets(*FUserBindary, *FGroupBindary);
  RequireLinkFields(l);
  std::set<std::string> direct;
  Collect(ReadByKey(l.UserPermsDs, {l.UserPerms.PermissionField()}, {permission}), l.UserPerms.UserNameField(),
          direct);
  for (const std::string& u : direct) holders[u].Direct = true;
  std::set<std::string> groups;
  Collect(ReadByKey(l.GroupPermsDs, {l.GroupPerms.PermissionField()}, {permission}), l.GroupPerms.GroupNameField(),
          groups);
  groups.erase(std::string());  // a membership without a group name names no group
  for (const std::string& group : groups) {
    std::set<std::string> members;
    Collect(ReadByKey(l.MembersDs, {l.Members.GroupNameField()}, {group}), l.Members.UserNameField(), members);
    for (const std::string& u : members) holders[u].Groups.insert(group);
  }
  holders.erase(std::string());  // UserHasPermission answers false for ""
  return holders;
}

std::optional<std::int64_t> TzelSecurityManager::CountUsersWithout(const std::string& permission) {
  TzelUserBindary& users = *FUserBindary;
  TDataSet& ds = users.RequireDataSet();
  if (core_detail::InEditOrInsert(ds) || ds.KeyedOpen()) return std::nullopt;
  core_detail::RequireFieldName(users, "UserNameField", users.UserNameField());
  const TzelPermissionSourceMap holders = HoldersOf(permission);
  const bool wasActive = ds.Active();
  core_detail::TDataSetUse use(ds, core_detail::TDataSetUse::TRead::AsIs);
  if (wasActive) ds.RefreshIfStale();
  std::int64_t without = ds.RecordCount();
  for (const auto& [user, sources] : holders)
    without -= static_cast<std::int64_t>(ds.MatchingRecords(users.UserNameField(), TVariant(user)).size());
  return without;
}

// ---------------------------------------------------------------------------
// Wiring checks

void CheckSecurityManagerWiring(const TzelSecurityManager& manager) {
  const TzelBindary* bindings[] = {
      &manager.UserBindary(),
      &manager.UserBindary().UserPermissions(),
      &manager.GroupBindary(),
      &manager.GroupBindary().GroupPermissions(),
      &manager.GroupBindary().GroupMembershipBindary(),
      &manager.PermissionBindary(),
  };
  for (const TzelBindary* b : bindings) b->RequireDataSet();
}

}  // namespace quelm
