// The security manager: the three bindings to the security data, the
// signed-in user, sign-in, passwords and permission checks.
//
// Sign-in: Login checks an enabled user's password against its argon2id hash
// and records the sign-in (access count, last access date and time, where
// those fields are bound). Failed attempts are throttled through the
// manager's TzelSecurityServices, which all sessions of a process share
// unless an application passes its own. A failed or refused sign-in never tells an unknown user name from a
// wrong password or a disabled account.
//
// Second factors (SetSecondFactors): an account that has one is not signed
// in by its password alone. Login then answers SecondFactorNeeded and keeps
// the sign-in pending, for kPendingSignInLifetime, until SignInWithTotp,
// SignInWithRecoveryCode or SignInWithPasskey completes it; meanwhile
// nobody is signed in, so nothing the sign-in would open opens. Each wrong
// second factor counts as a failed sign-in of the account and address, and
// nothing but the successful second step clears the account's count (a
// known password does not buy more guesses at the code). The sign-in's
// bookkeeping (access count, last access, the SignIn entry) is done when
// the second step succeeds. With RequireTwoFactor, a holder of that
// permission who has no second factor is answered EnrolmentNeeded: the
// sign-in waits until the account has set one up (EnrolTotp, EnrolPasskey),
// which completes it.
//
// Security decisions read the store afresh, so a change made by another
// session counts at once, and they read by key only the rows they need, so
// they cost the same at any number of users and grants. A check asked again
// is answered from memory while every dataset it read from has the same
// read stamp (TDataSet::ReadStamp: no commit anywhere, no change of the
// dataset) and its bindings name the same fields; without a stamp (a store
// that cannot tell, a write transaction under way) it reads again. The checks
// (CurrentUserActive, UserHasPermission, HeldPermissions, and the form
// policies' loading) copy out the matching rows (TDataSet::ReadKeyed) and
// leave every dataset as it is, open or closed, cursor and all. The password
// operations (Login, VerifyCurrentPassword, ModifyPassword) open a closed
// users dataset on the one user's records only (OpenKeyed) and close it
// again; an open one in the browse state is re-read when its store changed,
// and its cursor then stands on the first record.
//
// Thread safety: none; a manager (with its bindings and datasets) belongs to
// one thread at a time, typically one per web session; the services it holds
// are shared safely. Lifetime: a component, freed by its owner (or held in a
// std::unique_ptr when it has none); it owns its bindings; the data sources
// its bindings refer to are references, cleared when they are destroyed.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <quelm/platform/rtl/Classes.h>

namespace quelm {

class TzelUserBindary;
class TzelGroupBindary;
class TzelPermissionBindary;
class TzelBindary;
class TzelSecurityServices;
class TRowSet;
class TzelAuditLog;
class TDataSet;
class TzelSecondFactors;
class TzelSignInAttempt;
class TzelWebAuthn;
class TzelWebAuthnChallenge;
struct TzelTotpEnrolment;
enum class TzelWebAuthnError;
enum class TzelDevice;

enum class TzelLoginStatus {
  Success,
  Failed,     // unknown user, wrong password or disabled account: one answer for all
  Throttled,  // refused for the failures counted, without looking at the password; try again after RetryAfter
  Busy,       // refused for the server's capacity (no turn at password hashing): nothing was checked or counted
  // The password was right; the sign-in waits for the account's second
  // factor (TzelSecurityManager::PendingSignIn).
  SecondFactorNeeded,
  // The password was right; the sign-in waits for the account to set up a
  // second factor, which RequireTwoFactor asks of it.
  EnrolmentNeeded,
};

// What a sign-in whose password was accepted waits for.
enum class TzelPendingSignIn { None, SecondFactor, Enrolment };

// The answer to one sign-in attempt; a plain value.
struct TzelLoginResult {
  TzelLoginStatus Status = TzelLoginStatus::Failed;
  std::chrono::seconds RetryAfter{0};
  // For Success: a new device token for the account, for the browser to
  // keep in place of the one it sent (TzelSecurityServices::DeviceToken).
  std::string DeviceToken;
  bool Succeeded() const { return Status == TzelLoginStatus::Success; }
  // "Unknown user name or wrong password." for Failed; for Throttled
  // "Too many failed sign-ins. Please try again in N seconds."; for Busy
  // "The server is busy. Please try again in a moment."; "" for Success and
  // for the two that wait for a second step.
  std::string Message() const;
};

// Where a holder gets a permission from: a grant of its own, and the groups
// (each a member of which it is) that hold the permission. A plain value.
struct TzelPermissionSources {
  bool Direct = false;
  std::set<std::string> Groups;
  bool operator==(const TzelPermissionSources&) const = default;
};
// Permission name -> sources (EffectivePermissions), or user name -> sources
// (HoldersOf); only names that are held appear.
using TzelPermissionSourceMap = std::map<std::string, TzelPermissionSources>;

class TzelSecurityManager : public TComponent {
 public:
  // A manager without services uses the process's
  // (TzelSecurityServices::ProcessDefault), shared by every such manager.
  explicit TzelSecurityManager(TComponent* AOwner, std::shared_ptr<TzelSecurityServices> services = nullptr);
  ~TzelSecurityManager() override;
  static const TClassInfo& StaticClassInfo();
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }

  TzelUserBindary& UserBindary() const { return *FUserBindary; }
  TzelGroupBindary& GroupBindary() const { return *FGroupBindary; }
  TzelPermissionBindary& PermissionBindary() const { return *FPermissionBindary; }
  // Stored and streamed; not interpreted.
  const std::string& Version() const { return FVersion; }
  void SetVersion(const std::string& value) { FVersion = value; }

  TzelSecurityServices& Services() const { return *FServices; }
  const std::shared_ptr<TzelSecurityServices>& SharedServices() const { return FServices; }
  // REQUIRES: services is not null; otherwise raises Exception.
  void SetServices(std::shared_ptr<TzelSecurityServices> services);

  // Signs in. Any earlier sign-in of this manager ends first, so a failed
  // attempt leaves nobody signed in. `clientAddress` ("" when unknown) is
  // throttled alongside the account. `deviceToken` is what the browser kept
  // from its last sign-in ("" for none): one valid for this account makes
  // the attempt Trusted, throttled apart from all others, so that guesses
  // from elsewhere do not keep the account's owner out. Raises what the
  // store, the audit log's store or the throttle's store raises
  // (EDatabaseConstraintError, whose UserMessage() says so, when one cannot
  // be reached); nobody is then signed in.
  TzelLoginResult Login(const std::string& userName, const std::string& password,
                        const std::string& clientAddress = "", std::string_view deviceToken = {});
  // Ends the sign-in, and a pending one.
  void Logout();
  // "" when nobody is signed in.
  const std::string& CurrentUser() const { return FCurrentUser; }
  bool SignedIn() const { return !FCurrentUser.empty(); }
  // Whether `password` is the signed-in user's current password. A wrong
  // guess counts toward the sign-in throttling of the account and address
  // (of the kind the sign-in was: trusted or not),
  // and is audited as a failed sign-in of the account by its own user;
  // while they are throttled the answer is Throttled without looking (and
  // audited as a throttled sign-in), and Busy when the hashing queue had no
  // turn for it. Failed when nobody is signed in, and when the sign-in has
  // ended (see CurrentUserActive).
  TzelLoginResult CheckCurrentPassword(const std::string& password);
  bool VerifyCurrentPassword(const std::string& password) { return CheckCurrentPassword(password).Succeeded(); }
  // Stores `newPassword` (hashed) as the signed-in user's password, after the
  // services' rules for a new password (CheckNewPassword). Raises EUserError
  // "Nobody is signed in." when nobody is, the rule's EUserError, and
  // Exception when the user's record is gone. Every other session signed in
  // with the account ends.
  void ModifyPassword(const std::string& newPassword);

  // Whether the user holds the permission directly or through any group it is
  // a member of: one keyed read of the user's grant, one of the user's
  // memberships, and one per group of its grant. A membership row without a
  // group name names no group. Raises when a link binding is not wired or a
  // field-name property it needs is empty.
  bool UserHasPermission(const std::string& userName, const std::string& permission);
  // Whether somebody is signed in whose account still exists and is enabled
  // (read afresh), so that disabling or removing an account takes effect in
  // the sessions already signed in with it. False, without raising, while
  // the users dataset has a pending change, which must not be disturbed.
  // A sign-in ends (as Logout) when its account is gone (removed, or renamed
  // by another session) or its password is no longer the one it signed in
  // with: a password change, here or elsewhere, ends every other session of
  // the account. (A re-hash at another session's sign-in counts as a change.)
  bool CurrentUserActive();
  // UserHasPermission for the signed-in user; false unless CurrentUserActive.
  bool CurrentUserHasPermission(const std::string& permission);
  // Every permission the user holds, directly or through a group, read by
  // key as UserHasPermission reads; empty for "".
  std::set<std::string> HeldPermissions(const std::string& userName);
  // The permissions of `among` that the user holds: HeldPermissions(userName)
  // intersected with `among`, from the same reads, without gathering the
  // rest (a form asks about its few policies).
  std::set<std::string> HeldPermissions(const std::string& userName, const std::set<std::string>& among);
  // Every permission the user holds, each with where it comes from. A
  // permission appears exactly when UserHasPermission(userName, it) answers
  // true: the same keyed reads and the same rules (exact names, membership
  // rows without a group name ignored, "" held by nobody). Empty for "".
  TzelPermissionSourceMap EffectivePermissions(const std::string& userName);
  // The reverse: every user name holding `permission`, directly or through a
  // group, with its sources; a name counts as UserHasPermission counts it,
  // whether or not a user record of that name exists. One keyed read of the
  // grants of the permission to users, one of those to groups, and one of the
  // members of each such group. Empty for "".
  TzelPermissionSourceMap HoldersOf(const std::string& permission);
  // How many user records do not hold `permission`: whom a form policy of
  // that name reaches. The holders are read by key as HoldersOf reads them,
  // and each is looked up among the user records by name (their index),
  // without moving the users dataset's cursor; a closed users dataset is
  // opened for it and closed again, an open one re-read when stale. Nothing
  // while the users dataset has a pending change, which must not be
  // disturbed, or is open on some keys only.
  std::optional<std::int64_t> CountUsersWithout(const std::string& permission);

  // --- Second factors
  // The accounts' second factors and, when passkeys are offered, the relying
  // party they are made for; shared, kept until replaced. Without second
  // factors (the default) a password alone signs in, and RequireTwoFactor
  // cannot be met. The factors' store should be on the connection of this
  // manager's datasets, so that a user removed or renamed takes its factors
  // along in the same transaction.
  void SetSecondFactors(std::shared_ptr<TzelSecondFactors> factors,
                        std::shared_ptr<const TzelWebAuthn> passkeys = nullptr);
  TzelSecondFactors* SecondFactors() const { return FSecondFactors.get(); }
  // Null when passkeys are not offered.
  const TzelWebAuthn* Passkeys() const { return FPasskeys.get(); }
  // A permission whose holders sign in only with a second factor; "" (the
  // default) asks it of nobody. A holder without one is answered
  // EnrolmentNeeded; Login raises Exception for a holder when the manager
  // has no second factors.
  const std::string& RequireTwoFactor() const { return FRequireTwoFactor; }
  void SetRequireTwoFactor(std::string permission) { FRequireTwoFactor = std::move(permission); }

  // How long a sign-in waits for its second step, by the services' clock.
  static constexpr std::chrono::minutes kPendingSignInLifetime{5};
  // What the pending sign-in waits for; None when there is none, or it has
  // waited longer than kPendingSignInLifetime.
  TzelPendingSignIn PendingSignIn() const;
  // The account of the pending sign-in; "" when PendingSignIn() is None.
  const std::string& PendingUser() const;
  // Complete a sign-in waiting for its second factor (PendingSignIn()
  // SecondFactor) with a code of the account's authenticator app, one of its
  // recovery codes (used up), or an assertion of one of its passkeys (its
  // credential id, client data, authenticator data and signature, raw, for
  // `challenge`, which is spent). Success signs the account in, as Login
  // would have. A wrong factor answers Failed and counts as a failed sign-in;
  // while the account or address is throttled the answer is Throttled
  // without looking, Busy when the hashing queue had no turn. Failed without
  // counting when nothing waits (none, expired, or for an enrolment), and
  // when the account was removed, disabled or given a new password since
  // its password was checked: the pending sign-in then ends. Every outcome
  // is audited; no code reaches the trail. Raises what the stores raise.
  TzelLoginResult SignInWithTotp(std::string_view code);
  TzelLoginResult SignInWithRecoveryCode(std::string_view code);
  TzelLoginResult SignInWithPasskey(TzelWebAuthnChallenge&& challenge, std::string_view credentialId,
                                    std::string_view clientDataJson, std::string_view authenticatorData,
                                    std::string_view signature);

  // The account that a second factor is set up for: the signed-in user, or
  // the account whose sign-in waits for its enrolment; "" for none.
  const std::string& SecondFactorAccount() const;
  // Stores the enrolment's TOTP secret for SecondFactorAccount() when `code`
  // is its code now (TzelSecondFactors::CompleteTotp), audited; completes a
  // sign-in waiting for the enrolment. False, storing nothing, for a wrong
  // code. REQUIRES: second factors and an account (EUserError "Nobody is
  // signed in." otherwise).
  bool EnrolTotp(const TzelTotpEnrolment& enrolment, std::string_view code);
  // Checks and stores a new passkey of SecondFactorAccount()
  // (TzelSecondFactors::AddPasskey), audited; completes a sign-in waiting
  // for the enrolment. REQUIRES: as EnrolTotp's, and Passkeys().
  TzelWebAuthnError EnrolPasskey(TzelWebAuthnChallenge&& challenge, std::string_view clientDataJson,
                                 std::string_view attestationObject);
  // New recovery codes for the signed-in user, replacing any before them
  // (audited as such): the only time they are seen. REQUIRES: second
  // factors and a signed-in user (EUserError otherwise).
  std::vector<std::string> NewRecoveryCodes();
  // Whether `userName` has a second factor (TOTP or a passkey); false
  // without second factors.
  bool HasSecondFactor(const std::string& userName);
  // Removes every second factor of `userName` (an administrator's reset, for
  // a lost phone), audited. Who may is the caller's to check. REQUIRES:
  // second factors (EUserError otherwise).
  void RemoveSecondFactors(const std::string& userName);

  // The audit trail this manager records its changes and sign-ins in; a
  // reference, cleared when the log is destroyed; null keeps none.
  TzelAuditLog* AuditLog() const { return FAuditLog; }
  void SetAuditLog(TzelAuditLog* value);
  // Records one change made by the signed-in user (as acting user, with the
  // address it signed in from); nothing without an audit log. Subject and
  // details are stored with control characters escaped (TLog::Clean). Raises what the log's store
  // raises. A caller making a change writes its entry inside the change's
  // transaction, so that one fails with the other.
  void Audit(std::string_view action, std::string_view subject, std::string_view details = {});
  // The address the signed-in user signed in from ("" when unknown).
  const std::string& CurrentAddress() const { return FCurrentAddress; }

  void Notification(TComponent* AComponent, TOperation Operation) override;

  // Internal: called by a binding whose data source changed.
  void BindingDataSourceChanged(TComponent* oldSource, TComponent* newSource);
  // Internal: the signed-in user's own record was saved by this session,
  // perhaps under a new name or with a new password: the sign-in follows it.
  void OwnAccountSaved(const std::string& userName, const std::string& storedPassword);

 private:
  bool AnyBindingUses(const TComponent* source) const;
  void AuditAs(std::string_view userName, std::string_view address, std::string_view action, std::string_view subject,
               std::string_view details = {});
  // Whether `userName` names an account, read for the trail only; true
  // without a trail or a wired users binding to read.
  bool IsAccount(const std::string& userName);
  // Audits a failed or refused sign-in; those for names that are no
  // account are folded per address (TzelSecurityServices::NoteUnknownName).
  void AuditSignInTrouble(std::string_view action, const std::string& userName, const std::string& address,
                          bool account, std::string_view why);
  template <class F>
  void ForEachBinding(F&& f) const;

  // A sign-in whose password was accepted, waiting for its second step.
  struct TPending {
    TzelPendingSignIn Kind = TzelPendingSignIn::None;
    std::string User;
    std::string Address;
    TzelDevice Device{};
    std::string Password;  // the stored hash that was checked
    std::string Rehash;    // its replacement, when the limits changed ("" for none)
    std::chrono::steady_clock::time_point Since{};
  };
  // The outcome of checking a second factor within a sign-in attempt: the
  // check's answer and, for DoesNotMatch, why (for the trail).
  struct TFactorCheck;
  // The second step of the pending sign-in with `factor` (its name in the
  // trail), checked by `check` within the attempt.
  TzelLoginResult SecondStep(std::string_view factor, const std::function<TFactorCheck(TzelSignInAttempt&)>& check);
  // Whether the account of the pending sign-in is as its password was
  // checked: there, enabled, with that password. When not, the pending
  // sign-in ends, audited.
  bool PendingAccountStands();
  // Signs in the account of the pending sign-in, which it ends, with the
  // bookkeeping of a sign-in (RecordSignIn); false (audited) when the
  // account changed since its password was checked.
  bool FinishPendingSignIn(std::string_view factor);
  // The bookkeeping of a sign-in that succeeded, with the users dataset on
  // the account's record: the access counted, the trail's entries (with
  // the second factor it took, if any) and the signed-in state.
  void RecordSignIn(TDataSet& ds, const std::string& userName, const std::string& address, TzelDevice device,
                    const std::string& verifiedHash, const std::string& rehash, std::string_view factor);
  const std::string& SecondFactorAddress() const;
  TzelSecondFactors& RequireSecondFactors() const;
  // The acting user and address of an entry about the second factor
  // account, signed in or not yet.
  void AuditFactor(std::string_view action, std::string_view details);

  std::shared_ptr<TzelSecurityServices> FServices;
  std::unique_ptr<TzelUserBindary> FUserBindary;
  std::unique_ptr<TzelGroupBindary> FGroupBindary;
  std::unique_ptr<TzelPermissionBindary> FPermissionBindary;
  std::string FVersion;
  std::string FCurrentUser;
  std::string FCurrentAddress;
  // Whether the sign-in came from a trusted browser.
  TzelDevice FCurrentDevice{};
  // The stored password the sign-in was made (or last changed) with.
  std::string FSignedInPassword;
  TzelAuditLog* FAuditLog = nullptr;
  std::shared_ptr<TzelSecondFactors> FSecondFactors;
  std::shared_ptr<const TzelWebAuthn> FPasskeys;
  std::string FRequireTwoFactor;
  TPending FPending;
  // The checks' answers, given again while nothing they were read from has
  // changed (see the .cpp).
  struct TDecisions;
  std::unique_ptr<TDecisions> FDecisions;
};

// The twelve checks of a manager's wiring, in binding order (UserBindary,
// UserBindary.UserPermissions, GroupBindary, GroupBindary.GroupPermissions,
// GroupBindary.GroupMembershipBindary, PermissionBindary), each first for its
// data source and then for that data source's dataset. The first failure
// raises Exception with its message, e.g.
// "You must specify a DataSource for the SecurityManager's UserBindary.".
void CheckSecurityManagerWiring(const TzelSecurityManager& manager);

}  // namespace quelm
