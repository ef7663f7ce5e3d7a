// TIWEditUserForm: the page that edits one record of the users dataset.
//
// The opening command positions the users dataset (an appended record in the
// insert state, or a located record in the edit state), binds the data
// controls to the field names of the users binding, points dsUsers at the
// dataset, gives the form the security manager whose users binding stores
// passwords, sets OnChange and shows the form. OK stores a typed password
// through the binding's hashing (never as typed), posts, reports the saved
// user name through OnChange and releases the form; Cancel discards the
// pending change and releases the form. The password boxes are never filled:
// they start empty and a password edit never renders its value.
//
// Thread safety: none; the form belongs to one session and is used by the
// thread serving that session's request. Lifetime: owned by its web
// application, freed after the request in which it was released; the
// security manager is a reference, cleared when the manager is destroyed.
#pragma once

#include <functional>
#include <string>

#include <quelm/platform/iw/IWForm.h>

namespace quelm {

class TDataSource;
class TIWButton;
class TIWDBCheckBox;
class TIWDBEdit;
class TIWDBLabel;
class TIWEdit;
class TIWLabel;
class TzelSecurityManager;

// Reports a user that was added, edited or deleted. Assigned = non-empty.
using TzelUserEvent = std::function<void(TObject* Sender, const std::string& Name)>;

class TIWEditUserForm : public TIWAppForm {
 public:
  explicit TIWEditUserForm(TIWApplication& app);
  ~TIWEditUserForm() override;
  static const TClassInfo& StaticClassInfo();
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }

  // Called once, after a successful post, with the form and the saved name.
  const TzelUserEvent& OnChange() const { return FOnChange; }
  void SetOnChange(TzelUserEvent v) { FOnChange = std::move(v); }

  // The manager whose UserBindary hashes and stores a typed password, and
  // whose administration saves the record (core/Administration.h): a renamed
  // user keeps its grants and memberships, in one transaction, and a refusal
  // keeps the form open with the values typed. Without one OK posts the
  // dataset as it is (and refuses a typed password).
  TzelSecurityManager* SecurityManager() const { return FSecurityManager; }
  void SetSecurityManager(TzelSecurityManager* value);
  // The permission the saving administrator must hold ("" = none).
  void SetRequiredPermission(std::string value) { FRequiredPermission = std::move(value); }
  // The name of the user being edited; "" while adding one.
  void SetOriginalName(std::string value) { FOriginalName = std::move(value); }

  void Notification(TComponent* AComponent, TOperation Operation) override;
  // Its record's pending change must not stay open beneath other pages: the
  // browser's Back cancels it, as Cancel does.
  bool StaysOpenBeneath() const override { return false; }

  // The controls of the layout (owned by the form).
  TIWLabel* lbFormPolicy = nullptr;
  TIWDBEdit* edUserName = nullptr;
  TIWDBEdit* edFullName = nullptr;
  // Not data-bound: a typed password reaches the record only hashed.
  TIWEdit* edPassword = nullptr;
  TIWEdit* edVerify = nullptr;
  // Shown beside the password boxes while they disagree.
  TIWLabel* lbPasswordMismatch = nullptr;
  TIWDBLabel* lbAccessCount = nullptr;
  TIWDBCheckBox* cbEnabled = nullptr;
  TIWDBLabel* lbCreatedDate = nullptr;
  TIWDBLabel* lbLastAccess = nullptr;
  TIWButton* cbOK = nullptr;
  TIWButton* btCancel = nullptr;
  TDataSource* dsUsers = nullptr;

  void cbOKClick(TObject* Sender);
  void btCancelClick(TObject* Sender);

 private:
  TzelUserEvent FOnChange;
  TzelSecurityManager* FSecurityManager = nullptr;
  std::string FRequiredPermission;
  std::string FOriginalName;
};

}  // namespace quelm
