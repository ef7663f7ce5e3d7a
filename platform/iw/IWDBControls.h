// Data-aware controls: an edit, a label and a check box that show one field
// of the current record of a data source's dataset.
//
// Each names its DataSource (a reference, cleared when that data source is
// destroyed) and its DataField (looked up by name, ignoring case, when
// rendering and when a value is posted). The controls never change the
// dataset's state: a posted value is written to the field only when the
// dataset is in the edit or insert state, and is ignored otherwise. Without a
// data source, an open dataset or the field, a control shows its own text
// (an edit: Text; a label: Caption; a check box: Checked) and keeps what is
// posted to it.
//
// Thread safety and lifetime: as every control (IWControls.h).
#pragma once

#include <string>

#include <quelm/platform/iw/IWControls.h>

namespace quelm {

class TDataSource;
class TField;

// The part shared by the three: the data link.
class TIWDataLink {
 public:
  TDataSource* DataSource() const { return FDataSource; }
  const std::string& DataField() const { return FDataField; }
  // The field the control shows: its data source's dataset is open and has a
  // field of that name; else null.
  TField* Field() const;
  // Field() when its dataset is in the edit or insert state; else null.
  TField* EditableField() const;

 private:
  friend class TIWDBEdit;
  friend class TIWDBLabel;
  friend class TIWDBCheckBox;
  TDataSource* FDataSource = nullptr;
  std::string FDataField;
};

// An edit showing the field's text (AsString); on a record being edited, a
// posted text equal to that writes nothing. With PasswordPrompt it never shows
// the stored value, and an empty posted text leaves the field as it is, so
// that a password kept in the record is not blanked by an untouched box.
class TIWDBEdit : public TIWEdit {
 public:
  explicit TIWDBEdit(TComponent* AOwner);
  ~TIWDBEdit() override;
  static const TClassInfo& StaticClassInfo();
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }
  TDataSource* DataSource() const { return FLink.DataSource(); }
  void SetDataSource(TDataSource* value);
  const std::string& DataField() const { return FLink.DataField(); }
  void SetDataField(std::string value) { FLink.FDataField = std::move(value); }
  const TIWDataLink& DataLink() const { return FLink; }
  void Notification(TComponent* AComponent, TOperation Operation) override;

 protected:
  std::string DisplayText() const override;
  void TakePostedText(const std::string& text) override;

 private:
  TIWDataLink FLink;
};

// A label showing the field's text (AsString; dates and times in ISO form).
class TIWDBLabel : public TIWLabel {
 public:
  explicit TIWDBLabel(TComponent* AOwner);
  ~TIWDBLabel() override;
  static const TClassInfo& StaticClassInfo();
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }
  TDataSource* DataSource() const { return FLink.DataSource(); }
  void SetDataSource(TDataSource* value);
  const std::string& DataField() const { return FLink.DataField(); }
  void SetDataField(std::string value) { FLink.FDataField = std::move(value); }
  const TIWDataLink& DataLink() const { return FLink; }
  void Notification(TComponent* AComponent, TOperation Operation) override;
  void Render(TIWRenderContext& ctx) const override;
  std::string ShownText() const override;

 private:
  TIWDataLink FLink;
};

// A check box bound to a field, with ValueChecked ("true") and ValueUnchecked
// ("false").
//
// Shown checked when the field's value is the checked value: a boolean field
// that is true; an integer field that is not 0; a text field equal to
// ValueChecked (ignoring ASCII case) or to a true-like text ("T", "true",
// "1", "yes"). A null field shows unchecked.
// Written when posted: a boolean field gets true/false; an integer field
// 1/0; any other field the text ValueChecked/ValueUnchecked. On a record
// being edited, a box posted in the state it shows writes nothing, so that a
// save sees the stored value unchanged however it is spelt ("T", "true").
class TIWDBCheckBox : public TIWCheckBox {
 public:
  explicit TIWDBCheckBox(TComponent* AOwner);
  ~TIWDBCheckBox() override;
  static const TClassInfo& StaticClassInfo();
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }
  TDataSource* DataSource() const { return FLink.DataSource(); }
  void SetDataSource(TDataSource* value);
  const std::string& DataField() const { return FLink.DataField(); }
  void SetDataField(std::string value) { FLink.FDataField = std::move(value); }
  const std::string& ValueChecked() const { return FValueChecked; }
  void SetValueChecked(std::string v) { FValueChecked = std::move(v); }
  const std::string& ValueUnchecked() const { return FValueUnchecked; }
  void SetValueUnchecked(std::string v) { FValueUnchecked = std::move(v); }
  const TIWDataLink& DataLink() const { return FLink; }
  void Notification(TComponent* AComponent, TOperation Operation) override;

 protected:
  bool DisplayChecked() const override;
  void TakePostedChecked(bool checked) override;

 private:
  TIWDataLink FLink;
  std::string FValueChecked = "true";
  std::string FValueUnchecked = "false";
};

}  // namespace quelm
