// The changes an administrator makes to the security data: each one whole,
// checked before anything is written, and never one that locks the
// administrators out.
//
// Whole: a change that touches several rows (a user or a group removed with
// its grants and memberships, a user or group saved under a new name with
// its links) runs in one transaction when the manager's datasets share a
// store (WriteWhole); a failure then leaves every row as it was. What a
// change needs (bound field names, the user or group it is about) is checked
// first, reading the datasets afresh, so that a change another session made
// counts at once: a grant or membership for a user removed elsewhere stores
// nothing. A membership binding without its field names (a set-up without
// groups) is left alone.
//
// Required permission: with a RequiredPermission (say "SecurityAdmin") every
// change is refused, as EUserError, while the signed-in user does not hold it
// ("This needs SecurityAdmin, which you do not hold."); so are the removal and
// the disabling of the signed-in user's own account ("You cannot remove the
// account you are signed in with." / "You cannot disable the account you are
// signed in with.") and any change after which no enabled user would hold it
// ("This would leave nobody holding SecurityAdmin."). The checks run in the
// change's transaction, so two administrators cannot each take the right
// from the other at the same moment. Without a required permission nothing
// is refused for these reasons.
//
// Audit: with the manager's audit log, every change records its entries in
// its own transaction (users and groups added, edited, renamed, removed; a
// password set; grants and memberships as the bindings record them).
//
// Thread safety: none; used with its manager by one thread at a time.
// Lifetime: a small object made for one command; the manager is a reference
// and must outlive it.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace quelm {

class TzelSecurityManager;

class TzelAdministration {
 public:
  explicit TzelAdministration(TzelSecurityManager& manager, std::string requiredPermission = {});

  const std::string& RequiredPermission() const { return FRequiredPermission; }

  // Raises the refusal for a signed-in user who does not hold the required
  // permission; does nothing without one.
  void RequireAdministrator();

  // Whether the user (the group) exists, read afresh.
  bool UserExists(const std::string& userName);
  bool GroupExists(const std::string& groupName);

  // Removes the user with its grants and memberships; returns whether the
  // user's record was there. Links left under the name of a user already
  // gone are removed all the same, so a later account of that name inherits
  // nothing.
  bool RemoveUser(const std::string& userName);
  // The same for a group, its grants and memberships.
  bool RemoveGroup(const std::string& groupName);

  // Saves the pending record of the users dataset: one appended
  // (`originalName` empty) or the record of the user `originalName` in the
  // edit state. A new name is carried to the user's grants and memberships
  // (links left under the new name by an earlier account are dropped, so
  // nothing is inherited), and this session's sign-in follows its own
  // account. Only the fields the form changed are written, onto the record
  // as it now stands. When anything fails or is refused, the rows are as
  // before and the dataset is back in the insert or edit state with the
  // values it had, so the form can be corrected and saved again.
  // REQUIRES: the users dataset is in the insert or edit state.
  void PostUser(const std::string& originalName);
  // The same for the groups dataset, a group's grants and memberships.
  void PostGroup(const std::string& originalName);

  // Link changes. Each checks that its user and group exist (afresh) and
  // answers what the binding answers; false, changing nothing, otherwise.
  bool GrantToUser(const std::string& userName, const std::string& permission);
  // The same for several users in one whole change: each user checked and
  // linked as GrantToUser (AddMember) does, with its own audit entry, all in
  // one transaction. Returns the users linked, in the order given; those
  // gone or already linked are left out. A failure leaves every row as it
  // was.
  std::vector<std::string> GrantToUsers(const std::vector<std::string>& userNames, const std::string& permission);
  std::vector<std::string> AddMembers(const std::vector<std::string>& userNames, const std::string& groupName);
  bool RevokeFromUser(const std::string& userName, const std::string& permission);
  bool GrantToGroup(const std::string& groupName, const std::string& permission);
  bool RevokeFromGroup(const std::string& groupName, const std::string& permission);
  bool AddMember(const std::string& userName, const std::string& groupName);
  // Makes no existence check (there is nothing to add to).
  bool RemoveMember(const std::string& userName, const std::string& groupName);

  // Runs `change`, which writes stored policies through the permission
  // binding, whole, after RequireAdministrator.
  void ChangePolicies(const std::function<void()>& change);

 private:
  TzelSecurityManager& FManager;
  std::string FRequiredPermission;
};

}  // namespace quelm
