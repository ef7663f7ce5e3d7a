#include <quelm/platform/iw/IWDBControls.h>

#include <quelm/platform/iw/IWHtml.h>
#include "platform/iw/internal/IWRender.h"
#include <quelm/platform/rtl/DB.h>

namespace quelm {

TField* TIWDataLink::Field() const {
  if (FDataSource == nullptr || FDataField.empty()) return nullptr;
  TDataSet* ds = FDataSource->DataSet();
  if (ds == nullptr || !ds->Active()) return nullptr;
  return ds->FindField(FDataField);
}

TField* TIWDataLink::EditableField() const {
  TField* f = Field();
  if (f == nullptr) return nullptr;
  const TDataSetState s = f->DataSet().State();
  return s == TDataSetState::dsEdit || s == TDataSetState::dsInsert ? f : nullptr;
}

namespace {

// Points a control's link at `value`, keeping the removal notification in
// step so the reference is cleared when the data source goes.
void Relink(TComponent& self, TDataSource*& link, TDataSource* value) {
  if (link == value) return;
  if (link != nullptr) self.RemoveFreeNotification(link);
  link = value;
  if (link != nullptr) self.FreeNotification(link);
}

// Whether a control posting what it showed (`asShown`) leaves its field
// alone: so on a record being edited, where writing back what was read would
// be saved, and audited, as a change. A new record takes what every control
// shows.
bool Unchanged(const TField& field, bool asShown) {
  return asShown && field.DataSet().State() == TDataSetState::dsEdit;
}

bool IsTrueLike(const std::string& text, const std::string& checkedValue) {
  std::string t = Trim(text);
  if (!checkedValue.empty() && SameText(t, checkedValue)) return true;
  return SameText(t, "T") || SameText(t, "true") || t == "1" || SameText(t, "yes");
}

}  // namespace

// ---------------------------------------------------------------------------

const TClassInfo& TIWDBEdit::StaticClassInfo() {
  static const TClassInfo info =
      TClassBuilder<TIWDBEdit>("TIWDBEdit", &TIWEdit::StaticClassInfo())
          .Reference<TDataSource>("DataSource", &TIWDBEdit::DataSource, &TIWDBEdit::SetDataSource)
          .String("DataField", &TIWDBEdit::DataField, &TIWDBEdit::SetDataField, "")
          .Creatable()
          .Build();
  return info;
}

TIWDBEdit::TIWDBEdit(TComponent* AOwner) : TIWEdit(AOwner) {}
TIWDBEdit::~TIWDBEdit() { SetDataSource(nullptr); }

void TIWDBEdit::SetDataSource(TDataSource* value) { Relink(*this, FLink.FDataSource, value); }

void TIWDBEdit::Notification(TComponent* AComponent, TOperation Operation) {
  if (Operation == TOperation::opRemove && AComponent == FLink.FDataSource) FLink.FDataSource = nullptr;
  TIWEdit::Notification(AComponent, Operation);
}

std::string TIWDBEdit::DisplayText() const {
  if (TField* f = FLink.Field()) return f->AsString();
  return Text();
}

void TIWDBEdit::TakePostedText(const std::string& text) {
  // An untouched password box posts "", which must not blank the stored value.
  if (PasswordPrompt() && text.empty()) return;
  if (FLink.Field() == nullptr) {
    TIWEdit::TakePostedText(text);
    return;
  }
  TField* f = FLink.EditableField();
  if (f == nullptr || Unchanged(*f, text == f->AsString())) return;
  f->SetAsString(text);
}

// ---------------------------------------------------------------------------

const TClassInfo& TIWDBLabel::StaticClassInfo() {
  static const TClassInfo info =
      TClassBuilder<TIWDBLabel>("TIWDBLabel", &TIWLabel::StaticClassInfo())
          .Reference<TDataSource>("DataSource", &TIWDBLabel::DataSource, &TIWDBLabel::SetDataSource)
          .String("DataField", &TIWDBLabel::DataField, &TIWDBLabel::SetDataField, "")
          .Creatable()
          .Build();
  return info;
}

TIWDBLabel::TIWDBLabel(TComponent* AOwner) : TIWLabel(AOwner) {}
TIWDBLabel::~TIWDBLabel() { SetDataSource(nullptr); }

void TIWDBLabel::SetDataSource(TDataSource* value) { Relink(*this, FLink.FDataSource, value); }

void TIWDBLabel::Notification(TComponent* AComponent, TOperation Operation) {
  if (Operation == TOperation::opRemove && AComponent == FLink.FDataSource) FLink.FDataSource = nullptr;
  TIWLabel::Notification(AComponent, Operation);
}

std::string TIWDBLabel::ShownText() const {
  if (TField* f = FLink.Field()) return f->AsString();
  return Caption();
}

void TIWDBLabel::Render(TIWRenderContext& ctx) const { TIWLabel::Render(ctx); }

// ---------------------------------------------------------------------------

const TClassInfo& TIWDBCheckBox::StaticClassInfo() {
  static const TClassInfo info =
      TClassBuilder<TIWDBCheckBox>("TIWDBCheckBox", &TIWCheckBox::StaticClassInfo())
          .Reference<TDataSource>("DataSource", &TIWDBCheckBox::DataSource, &TIWDBCheckBox::SetDataSource)
          .String("DataField", &TIWDBCheckBox::DataField, &TIWDBCheckBox::SetDataField, "")
          .String("ValueChecked", &TIWDBCheckBox::ValueChecked, &TIWDBCheckBox::SetValueChecked, "true")
          .String("ValueUnchecked", &TIWDBCheckBox::ValueUnchecked, &TIWDBCheckBox::SetValueUnchecked, "false")
          .Creatable()
          .Build();
  return info;
}

TIWDBCheckBox::TIWDBCheckBox(TComponent* AOwner) : TIWCheckBox(AOwner) {}
TIWDBCheckBox::~TIWDBCheckBox() { SetDataSource(nullptr); }

void TIWDBCheckBox::SetDataSource(TDataSource* value) { Relink(*this, FLink.FDataSource, value); }

void TIWDBCheckBox::Notification(TComponent* AComponent, TOperation Operation) {
  if (Operation == TOperation::opRemove && AComponent == FLink.FDataSource) FLink.FDataSource = nullptr;
  TIWCheckBox::Notification(AComponent, Operation);
}

bool TIWDBCheckBox::DisplayChecked() const {
  TField* f = FLink.Field();
  if (f == nullptr) return Checked();
  if (f->IsNull()) return false;
  switch (f->DataType()) {
    case TFieldType::ftBoolean:
      return f->AsBoolean();
    case TFieldType::ftSmallint:
    case TFieldType::ftInteger:
    case TFieldType::ftLargeint:
      return f->AsInteger() != 0;
    default:
      return IsTrueLike(f->AsString(), FValueChecked);
  }
}

void TIWDBCheckBox::TakePostedChecked(bool checked) {
  if (FLink.Field() == nullptr) {
    TIWCheckBox::TakePostedChecked(checked);
    return;
  }
  TField* f = FLink.EditableField();
  // The box is posted with every submit: the state it showed is no change,
  // whatever form the field stores it in ("T" as well as "true").
  if (f == nullptr || Unchanged(*f, checked == DisplayChecked())) return;
  switch (f->DataType()) {
    case TFieldType::ftBoolean:
      f->SetAsBoolean(checked);
      break;
    case TFieldType::ftSmallint:
    case TFieldType::ftInteger:
    case TFieldType::ftLargeint:
      f->SetAsInteger(checked ? 1 : 0);
      break;
    default:
      f->SetAsString(checked ? FValueChecked : FValueUnchecked);
  }
}

}  // namespace quelm
