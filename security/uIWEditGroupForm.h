// TIWEditGroupForm: the page that edits one record of the groups dataset.
//
// The opening command positions the groups dataset (appended or located and
// put into the edit state), binds edGroupName and edGroupDescription to the
// groups binding's field names, points dsGroups at the dataset, sets OnChange
// and shows the form. OK posts, reports the saved group name through OnChange
// and releases the form; Cancel discards the pending change and releases it.
// Given a security manager, OK saves through its administration
// (core/Administration.h): a renamed group keeps its grants and members, in
// one transaction, and a refusal keeps the form open with the values typed.
//
// Thread safety: none; the form belongs to one session. Lifetime: owned by
// its web application, freed after the request in which it was released; the
// security manager is a reference, cleared when the manager is destroyed.
#pragma once

#include <functional>
#include <string>

#include <quelm/platform/iw/IWForm.h>

namespace quelm {

class TDataSource;
class TIWButton;
class TIWDBEdit;
class TIWLabel;
class TzelSecurityManager;

// Reports a group that was added, edited or deleted. Assigned = non-empty.
using TzelGroupEvent = std::function<void(TObject* Sender, const std::string& Name)>;

class TIWEditGroupForm : public TIWAppForm {
 public:
  explicit TIWEditGroupForm(TIWApplication& app);
  ~TIWEditGroupForm() override;
  static const TClassInfo& StaticClassInfo();
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }

  const TzelGroupEvent& OnChange() const { return FOnChange; }
  void SetOnChange(TzelGroupEvent v) { FOnChange = std::move(v); }

  // The manager whose administration saves the record; without one OK posts
  // the dataset as it is.
  TzelSecurityManager* SecurityManager() const { return FSecurityManager; }
  void SetSecurityManager(TzelSecurityManager* value);
  // The permission the saving administrator must hold ("" = none).
  void SetRequiredPermission(std::string value) { FRequiredPermission = std::move(value); }
  // The name of the group being edited; "" while adding one.
  void SetOriginalName(std::string value) { FOriginalName = std::move(value); }

  void Notification(TComponent* AComponent, TOperation Operation) override;
  // Its record's pending change must not stay open beneath other pages: the
  // browser's Back cancels it, as Cancel does.
  bool StaysOpenBeneath() const override { return false; }

  TIWLabel* lbFormPolicy = nullptr;
  TIWDBEdit* edGroupName = nullptr;
  TIWDBEdit* edGroupDescription = nullptr;
  TIWButton* cbOK = nullptr;
  TIWButton* btCancel = nullptr;
  TDataSource* dsGroups = nullptr;

  void cbOKClick(TObject* Sender);
  void btCancelClick(TObject* Sender);

 private:
  TzelGroupEvent FOnChange;
  TzelSecurityManager* FSecurityManager = nullptr;
  std::string FRequiredPermission;
  std::string FOriginalName;
};

}  // namespace quelm
