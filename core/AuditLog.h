// The audit trail: who changed which security data, from where, and when,
// and every sign-in outcome.
//
// A TzelAuditLog keeps its entries in a dataset (through DataSource), like
// the rest of the security data; the security manager it is given to
// (TzelSecurityManager::SetAuditLog) writes one entry for every change it
// makes or is told of, in the same transaction as the change when the
// change's dataset and the log's share a store, so that neither is kept
// without the other. The dataset's columns are fixed (see the default
// schema): Seq (a number the store assigns, increasing: an SQLite INTEGER
// PRIMARY KEY AUTOINCREMENT or a serial column), Time (UTC as
// "YYYY-MM-DDTHH:MM:SS.mmmZ", so text order is time order), UserName (the
// acting user, "" for nobody signed in), Address (the client's address),
// Action (one of the names below), Subject and Details (text).
//
// The library only appends: no operation edits an entry or deletes one,
// except the retention rule, which removes the entries older than
// RetentionDays (0: keep everything) in one statement, at most once an hour
// per store however many logs (one per session, say) write to it.
//
// Every sign-in at an account has an entry of its own. Failed and refused
// sign-ins for names that are no account are folded per client address: the
// first of a minute has its entry, the others are counted into one
// SignInRepeats entry (TzelSecurityServices::NoteUnknownName), so that a
// flood of made-up names cannot fill the trail.
//
// No entry ever holds a password or a password hash: a password change is
// recorded as the fact alone, and a failed sign-in by the name typed.
// Outside text in an entry (names typed at sign-in, field values) is stored
// with control characters escaped as the library's log writes them
// (TLog::Clean), so an entry is one line and cannot pass for another.
//
// Thread safety: none; used with its security manager by one thread at a
// time. Lifetime: a component, freed by its owner; its DataSource is a
// reference, cleared when that data source is destroyed.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <quelm/platform/rtl/Classes.h>

namespace quelm {

class TDataSet;
class TDataSource;
class TDBConnection;

// The actions an entry records.
namespace audit_action {
inline constexpr std::string_view UserAdded = "UserAdded";
inline constexpr std::string_view UserEdited = "UserEdited";      // Details: the changed fields
inline constexpr std::string_view UserRenamed = "UserRenamed";    // Details: "from OLD"
inline constexpr std::string_view UserRemoved = "UserRemoved";
inline constexpr std::string_view UserEnabled = "UserEnabled";
inline constexpr std::string_view UserDisabled = "UserDisabled";
inline constexpr std::string_view GroupAdded = "GroupAdded";
inline constexpr std::string_view GroupEdited = "GroupEdited";
inline constexpr std::string_view GroupRenamed = "GroupRenamed";
inline constexpr std::string_view GroupRemoved = "GroupRemoved";
inline constexpr std::string_view PermissionGrantedToUser = "PermissionGrantedToUser";    // Subject: user
inline constexpr std::string_view PermissionRevokedFromUser = "PermissionRevokedFromUser";
inline constexpr std::string_view PermissionGrantedToGroup = "PermissionGrantedToGroup";  // Subject: group
inline constexpr std::string_view PermissionRevokedFromGroup = "PermissionRevokedFromGroup";
inline constexpr std::string_view MemberAdded = "MemberAdded";      // Subject: user; Details: "group G"
inline constexpr std::string_view MemberRemoved = "MemberRemoved";
inline constexpr std::string_view PasswordChanged = "PasswordChanged";  // by the user, of its own account
inline constexpr std::string_view PasswordSet = "PasswordSet";          // by an administrator
inline constexpr std::string_view PolicyStored = "PolicyStored";    // Subject: policy; Details: form, kind, components
inline constexpr std::string_view PolicyDeleted = "PolicyDeleted";
inline constexpr std::string_view SignIn = "SignIn";
inline constexpr std::string_view SignInFailed = "SignInFailed";        // Subject: the name typed; Details: why
inline constexpr std::string_view SignInThrottled = "SignInThrottled";  // Subject: the name typed
inline constexpr std::string_view SignOut = "SignOut";
// Failed and refused sign-ins for names that are no account, from the
// entry's address, that have no entry of their own: Subject the number,
// Details from when to when (one such entry per address per minute at most).
inline constexpr std::string_view SignInRepeats = "SignInRepeats";
// Second factors; Subject: the account; Details: which factor
// (audit_reason::AuthenticatorApp, Passkey, RecoveryCode or RecoveryCodes),
// and for a failure why. A SignIn that took one names it in its Details.
// Never a secret, a code or a recovery code.
inline constexpr std::string_view SecondFactorEnrolled = "SecondFactorEnrolled";
inline constexpr std::string_view SecondFactorUsed = "SecondFactorUsed";
inline constexpr std::string_view SecondFactorFailed = "SecondFactorFailed";
inline constexpr std::string_view SecondFactorRemoved = "SecondFactorRemoved";  // by an administrator
// Every action above, in the order above (the audit viewer's choices).
inline constexpr std::array<std::string_view, 29> All = {
    UserAdded, UserEdited, UserRenamed, UserRemoved, UserEnabled, UserDisabled, GroupAdded, GroupEdited,
    GroupRenamed, GroupRemoved, PermissionGrantedToUser, PermissionRevokedFromUser, PermissionGrantedToGroup,
    PermissionRevokedFromGroup, MemberAdded, MemberRemoved, PasswordChanged, PasswordSet, PolicyStored,
    PolicyDeleted, SignIn, SignInFailed, SignInThrottled, SignOut, SignInRepeats, SecondFactorEnrolled,
    SecondFactorUsed, SecondFactorFailed, SecondFactorRemoved};
}  // namespace audit_action

// Why a sign-in failed (the Details of a SignInFailed entry), which the page
// never tells: it says the same for all. A wrong current password given to
// change one's password is a failed sign-in of one's own account (the
// entry's user is then the account's), and a check of it refused by the
// throttle a SignInThrottled entry with PasswordChange as its Details.
namespace audit_reason {
inline constexpr std::string_view UnknownUser = "no such user";
inline constexpr std::string_view WrongPassword = "the password does not match";
inline constexpr std::string_view AccountDisabled = "the account is disabled";
inline constexpr std::string_view AccountDisabledWrongPassword = "the account is disabled; the password does not match";
inline constexpr std::string_view WrongCurrentPassword = "the current password does not match (changing the password)";
inline constexpr std::string_view PasswordChange = "changing the password";
// The Details of a SignInThrottled entry refused for the server's capacity
// rather than for failures counted.
inline constexpr std::string_view ServerBusy = "the server was busy";
inline constexpr std::string_view PasswordChangeServerBusy = "changing the password; the server was busy";
// The second factors, as the Details of their entries name them.
inline constexpr std::string_view AuthenticatorApp = "authenticator app";
inline constexpr std::string_view Passkey = "passkey";
inline constexpr std::string_view RecoveryCode = "recovery code";
inline constexpr std::string_view RecoveryCodes = "recovery codes";
// Why a second factor failed (after the factor's name and ": ").
inline constexpr std::string_view CodeDoesNotMatch = "the code does not match";
// The Details of a SignInThrottled entry for a second factor refused
// without looking, for the failures counted or (with ServerBusy) the
// server's capacity.
inline constexpr std::string_view SecondFactor = "second factor";
// A sign-in that waited for its second factor while its account was
// removed, disabled or given a new password: it ends, whatever the factor.
inline constexpr std::string_view AccountChangedDuringSignIn =
    "the account was removed, disabled or given a new password during the sign-in";
}  // namespace audit_reason

// One entry as read back; a plain value.
struct TzelAuditEntry {
  std::int64_t Sequence = 0;
  std::string Time;  // UTC, "YYYY-MM-DDTHH:MM:SS.mmmZ"
  std::string UserName;
  std::string Address;
  std::string Action;
  std::string Subject;
  std::string Details;
};

// Which entries a reader wants; empty members do not restrict.
struct TzelAuditFilter {
  std::string From;  // entries at or after this time (a prefix of the Time form, e.g. "2026-12-24")
  std::string To;    // entries before this time
  std::string UserName;  // exact
  std::string Subject;   // exact
  std::string Action;    // exact
  std::string Text;      // in the user name, subject, action or details, letter case aside (ASCII)
};

class TzelAuditLog : public TComponent {
 public:
  explicit TzelAuditLog(TComponent* AOwner);
  ~TzelAuditLog() override;
  static const TClassInfo& StaticClassInfo();
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }

  TDataSource* DataSource() const { return FDataSource; }
  void SetDataSource(TDataSource* value);
  // The data source's dataset, or null.
  TDataSet* FindDataSet() const;
  // Raises "You must specify a DataSource for the AuditLog." (or "... a
  // DataSet for the DataSource of the AuditLog.").
  TDataSet& RequireDataSet() const;

  // Days an entry is kept; 0 (the default) keeps every entry.
  int RetentionDays() const { return FRetentionDays; }
  void SetRetentionDays(int value);  // REQUIRES: value >= 0 (Exception otherwise)

  // Appends one entry stamped with the current UTC time; raises
  // EDatabaseError when the store refuses, having stored nothing. Applies
  // the retention rule first when it has not run for an hour.
  void Write(std::string_view userName, std::string_view address, std::string_view action, std::string_view subject,
             std::string_view details);

  // Removes, in one statement, the entries older than RetentionDays before
  // `now`; returns how many. Nothing when RetentionDays is 0.
  std::int64_t ApplyRetention(std::chrono::system_clock::time_point now);

  // Up to `limit` entries matching `filter` with a sequence number below
  // `before` (0: from the newest), newest first: on an SQLite store one
  // ordered, limited query walking the sequence index backwards, never the
  // whole table. The next page starts before the last entry's Sequence.
  std::vector<TzelAuditEntry> ReadPage(const TzelAuditFilter& filter, std::int64_t before, int limit);
  // Every entry with a Time at or after `since` ("" for all), oldest first,
  // handed to `visit` one at a time.
  void ForEachSince(const std::string& since, const std::function<void(const TzelAuditEntry&)>& visit);

  void Notification(TComponent* AComponent, TOperation Operation) override;

 private:
  TDataSource* FDataSource = nullptr;
  int FRetentionDays = 0;
  std::int64_t FRetentionAppliedAt = 0;  // steady-clock seconds; 0 = not yet
};

// The audit table of the default schema, where it does not exist yet:
//   AuditLog  Seq INTEGER PRIMARY KEY AUTOINCREMENT (PostgreSQL: a bigint
//             identity), Time VARCHAR(24),
//             UserName, Address, Action, Subject, Details (text, '' when empty)
// with indexes for the viewer's filters, and a trigger refusing any UPDATE.
// Raises EDatabaseError.
void CreateDefaultAuditSchema(TDBConnection& connection);
// A log owned by `owner` with its dataset (closed) and data source, wired to
// that table (which must exist).
TzelAuditLog* CreateDefaultAuditLog(const std::shared_ptr<TDBConnection>& connection, TComponent& owner);

// A UTC time typed by a person ("YYYY-MM-DD", "YYYY-MM-DDTHH:MM",
// "YYYY-MM-DDTHH:MM:SS" or with milliseconds; a space for the "T" and a final
// "Z" allowed) in the form the log compares with its Time column, so that it
// works as TzelAuditFilter::From or To; nothing when it is not such a time
// or names no real one (2026-02-31, 25:61). The viewer's page and quelm-audit
// both read typed times with it.
std::optional<std::string> NormalizeAuditTime(std::string_view typed);

// A moment as UTC in the Time form.
std::string AuditTime(std::chrono::system_clock::time_point t);

}  // namespace quelm
