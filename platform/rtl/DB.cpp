#include <quelm/platform/rtl/DB.h>

#include <quelm/platform/rtl/MemDS.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <mutex>
#include <system_error>

namespace quelm {

namespace {

const TVariant kNull;

bool IsTextType(TFieldType t) {
  return t == TFieldType::ftString || t == TFieldType::ftWideString || t == TFieldType::ftFixedChar ||
         t == TFieldType::ftMemo || t == TFieldType::ftUnknown;
}

bool IsIntegerType(TFieldType t) {
  return t == TFieldType::ftSmallint || t == TFieldType::ftInteger || t == TFieldType::ftLargeint;
}

bool IsDateType(TFieldType t) {
  return t == TFieldType::ftDate || t == TFieldType::ftTime || t == TFieldType::ftDateTime;
}

std::string FloatToText(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

double TextToFloat(std::string_view text) {
  std::string t = Trim(text);
  double v = 0;
  const char* b = t.data();
  const char* e = t.data() + t.size();
  if (!t.empty() && *b == '+') ++b;
  auto r = std::from_chars(b, e, v);
  if (t.empty() || r.ec != std::errc() || r.ptr != e) throw EConvertError("'" + t + "' is not a valid floating point value");
  return v;
}

bool TextToBool(std::string_view text) {
  std::string t = Trim(text);
  if (SameText(t, "true") || SameText(t, "t") || t == "1") return true;
  if (SameText(t, "false") || SameText(t, "f") || t == "0") return false;
  throw EConvertError("'" + t + "' is not a valid boolean value");
}

std::int64_t CheckRange(TFieldType t, std::int64_t v) {
  std::int64_t lo = std::numeric_limits<std::int64_t>::min(), hi = std::numeric_limits<std::int64_t>::max();
  if (t == TFieldType::ftSmallint) {
    lo = std::numeric_limits<std::int16_t>::min();
    hi = std::numeric_limits<std::int16_t>::max();
  } else if (t == TFieldType::ftInteger) {
    lo = std::numeric_limits<std::int32_t>::min();
    hi = std::numeric_limits<std::int32_t>::max();
  }
  if (v < lo || v > hi) throw EConvertError(IntToStr(v) + " is out of range for a " + FieldTypeName(t) + " field");
  return v;
}

std::int64_t FloatToInt(double d) {
  if (!std::isfinite(d) || d != std::trunc(d) || d < -9.2e18 || d > 9.2e18)
    throw EConvertError("'" + FloatToText(d) + "' is not a valid integer value");
  return static_cast<std::int64_t>(d);
}

// A date keeps only its whole part, a time only its fraction.
TDateTime Normalize(TFieldType t, TDateTime d) {
  if (t == TFieldType::ftDate) return TDateTime{std::floor(d.Value)};
  if (t == TFieldType::ftTime) return TDateTime{d.Value - std::floor(d.Value)};
  return d;
}

// The value `v` in the natural form of field type `t`.
TVariant ToFieldType(TFieldType t, const TVariant& v) {
  if (v.IsNull()) return v;
  if (v.IsArray()) throw EConvertError("An array cannot be stored in a field");
  const TVarType vt = v.Type();
  if (IsTextType(t)) {
    if (vt == TVarType::String) return v;
    if (vt == TVarType::Integer) return TVariant(IntToStr(v.AsInteger()));
    if (vt == TVarType::Boolean) return TVariant(std::string(v.AsBoolean() ? "true" : "false"));
    if (vt == TVarType::Float) return TVariant(FloatToText(v.AsFloat()));
    return TVariant(DateTimeToISO(v.AsDateTime()));
  }
  if (IsIntegerType(t)) {
    switch (vt) {
      case TVarType::Integer: return TVariant(CheckRange(t, v.AsInteger()));
      case TVarType::String: {
        const std::string s = Trim(v.AsString());
        if (s.empty()) return TVariant();
        return TVariant(CheckRange(t, StrToInt(s)));
      }
      case TVarType::Boolean: return TVariant(static_cast<std::int64_t>(v.AsBoolean() ? 1 : 0));
      case TVarType::Float: return TVariant(CheckRange(t, FloatToInt(v.AsFloat())));
      default: throw EConvertError("A date-time cannot be converted to an integer");
    }
  }
  if (t == TFieldType::ftBoolean) {
    switch (vt) {
      case TVarType::Boolean: return v;
      case TVarType::Integer: return TVariant(v.AsInteger() != 0);
      case TVarType::String: {
        const std::string s = Trim(v.AsString());
        if (s.empty()) return TVariant();
        return TVariant(TextToBool(s));
      }
      default: throw EConvertError("The value cannot be converted to a boolean");
    }
  }
  if (t == TFieldType::ftFloat) {
    switch (vt) {
      case TVarType::Float: return v;
      case TVarType::Integer: return TVariant(static_cast<double>(v.AsInteger()));
      case TVarType::String: {
        const std::string s = Trim(v.AsString());
        if (s.empty()) return TVariant();
        return TVariant(TextToFloat(s));
      }
      case TVarType::DateTime: return TVariant(v.AsDateTime().Value);
      default: throw EConvertError("A boolean cannot be converted to a float");
    }
  }
  if (IsDateType(t)) {
    switch (vt) {
      case TVarType::DateTime: return TVariant(Normalize(t, v.AsDateTime()));
      case TVarType::String: {
        const std::string s = Trim(v.AsString());
        if (s.empty()) return TVariant();
        return TVariant(Normalize(t, ISOToDateTime(s)));
      }
      case TVarType::Float: return TVariant(Normalize(t, TDateTime{v.AsFloat()}));
      case TVarType::Integer: return TVariant(Normalize(t, TDateTime{static_cast<double>(v.AsInteger())}));
      default: throw EConvertError("A boolean cannot be converted to a date-time");
    }
  }
  throw EConvertError("Unsupported field type");
}

std::vector<std::string> SplitFieldNames(std::string_view names) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= names.size()) {
    std::size_t end = names.find(';', start);
    if (end == std::string_view::npos) end = names.size();
    std::string n = Trim(names.substr(start, end - start));
    if (!n.empty()) out.push_back(std::move(n));
    start = end + 1;
  }
  return out;
}

}  // namespace

std::string FieldTypeName(TFieldType t) {
  switch (t) {
    case TFieldType::ftUnknown: return "Unknown";
    case TFieldType::ftString: return "String";
    case TFieldType::ftWideString: return "WideString";
    case TFieldType::ftFixedChar: return "FixedChar";
    case TFieldType::ftMemo: return "Memo";
    case TFieldType::ftSmallint: return "Smallint";
    case TFieldType::ftInteger: return "Integer";
    case TFieldType::ftLargeint: return "Largeint";
    case TFieldType::ftBoolean: return "Boolean";
    case TFieldType::ftFloat: return "Float";
    case TFieldType::ftDate: return "Date";
    case TFieldType::ftTime: return "Time";
    case TFieldType::ftDateTime: return "DateTime";
  }
  return "Unknown";
}

// ---------------------------------------------------------------- TField

TField::TField(TDataSet& owner, int index, TFieldDef def) : FOwner(owner), FIndex(index), FDef(std::move(def)) {}

bool TField::IsNull() const { return FOwner.GetFieldValue(FIndex).IsNull(); }
void TField::Clear() { FOwner.SetFieldValue(FIndex, TVariant()); }
TVariant TField::Value() const { return FOwner.GetFieldValue(FIndex); }
void TField::SetValue(const TVariant& v) { FOwner.SetFieldValue(FIndex, ToFieldType(FDef.DataType, v)); }

std::string TField::AsString() const {
  const TVariant& v = FOwner.GetFieldValue(FIndex);
  switch (v.Type()) {
    case TVarType::Null: return "";
    case TVarType::String: return v.AsString();
    case TVarType::Integer: return IntToStr(v.AsInteger());
    case TVarType::Boolean: return v.AsBoolean() ? "true" : "false";
    case TVarType::Float: return FloatToText(v.AsFloat());
    case TVarType::DateTime:
      if (FDef.DataType == TFieldType::ftDate) return DateToISO(v.AsDateTime());
      if (FDef.DataType == TFieldType::ftTime) return TimeToISO(v.AsDateTime());
      return DateTimeToISO(v.AsDateTime());
    case TVarType::Array: break;
  }
  throw EConvertError("Field '" + FDef.Name + "' holds an array");
}

void TField::SetAsString(const std::string& v) { SetValue(TVariant(v)); }

std::int64_t TField::AsInteger() const {
  const TVariant& v = FOwner.GetFieldValue(FIndex);
  switch (v.Type()) {
    case TVarType::Null: return 0;
    case TVarType::Integer: return v.AsInteger();
    case TVarType::Boolean: return v.AsBoolean() ? 1 : 0;
    case TVarType::String: return StrToInt(v.AsString());
    case TVarType::Float: return FloatToInt(v.AsFloat());
    default: break;
  }
  throw EConvertError("Field '" + FDef.Name + "' cannot be read as an integer");
}

void TField::SetAsInteger(std::int64_t v) { SetValue(TVariant(v)); }

bool TField::AsBoolean() const {
  const TVariant& v = FOwner.GetFieldValue(FIndex);
  switch (v.Type()) {
    case TVarType::Null: return false;
    case TVarType::Boolean: return v.AsBoolean();
    case TVarType::Integer: return v.AsInteger() != 0;
    case TVarType::String: return TextToBool(v.AsString());
    default: break;
  }
  throw EConvertError("Field '" + FDef.Name + "' cannot be read as a boolean");
}

void TField::SetAsBoolean(bool v) { SetValue(TVariant(v)); }

double TField::AsFloat() const {
  const TVariant& v = FOwner.GetFieldValue(FIndex);
  switch (v.Type()) {
    case TVarType::Null: return 0.0;
    case TVarType::Float: return v.AsFloat();
    case TVarType::Integer: return static_cast<double>(v.AsInteger());
    case TVarType::String: return TextToFloat(v.AsString());
    case TVarType::DateTime: return v.AsDateTime().Value;
    default: break;
  }
  throw EConvertError("Field '" + FDef.Name + "' cannot be read as a float");
}

void TField::SetAsFloat(double v) { SetValue(TVariant(v)); }

TDateTime TField::AsDateTime() const {
  const TVariant& v = FOwner.GetFieldValue(FIndex);
  switch (v.Type()) {
    case TVarType::Null: return TDateTime{};
    case TVarType::DateTime: return v.AsDateTime();
    case TVarType::String: return ISOToDateTime(Trim(v.AsString()));
    case TVarType::Float: return TDateTime{v.AsFloat()};
    default: break;
  }
  throw EConvertError("Field '" + FDef.Name + "' cannot be read as a date-time");
}

void TField::SetAsDateTime(TDateTime v) { SetValue(TVariant(v)); }

// ---------------------------------------------------------------- TDataSet

const TClassInfo& TDataSet::StaticClassInfo() {
  static const TClassInfo info = TClassBuilder<TDataSet>("TDataSet", &TComponent::StaticClassInfo())
                                     .Boolean("Active", &TDataSet::Active, &TDataSet::SetActive, false)
                                     .NotStored()
                                     .Build();
  return info;
}

TDataSet::TDataSet(TComponent* AOwner) : TComponent(AOwner) {}

// Derived destructors close their dataset while their backend still exists;
// by now only the cache is left, which the members free.
TDataSet::~TDataSet() = default;

void TDataSet::CheckActive() const {
  if (!Active()) throw EDatabaseError("Cannot perform this operation on a closed dataset");
}

void TDataSet::CheckBrowseCursor() {
  CheckActive();
  if (FState == TDataSetState::dsEdit || FState == TDataSetState::dsInsert) Post();
}

void TDataSet::CheckEditable() const {
  CheckActive();
  if (FState != TDataSetState::dsEdit && FState != TDataSetState::dsInsert)
    throw EDatabaseError("Dataset not in edit or insert mode");
}

void TDataSet::Open() {
  if (Active()) return;
  std::vector<TFieldDef> defs = DoGetFieldDefs();
  std::vector<TRow> rows = DoLoadRows();
  for (auto& r : rows) r.Values.resize(defs.size());
  std::vector<std::unique_ptr<TField>> fields;
  fields.reserve(defs.size());
  for (std::size_t i = 0; i < defs.size(); ++i)
    fields.push_back(std::make_unique<TField>(*this, static_cast<int>(i), std::move(defs[i])));
  FFields = std::move(fields);
  FRows = std::move(rows);
  FIndexes.clear();
  FBuffer.clear();
  FState = TDataSetState::dsBrowse;
  First();
}

void TDataSet::Close() {
  if (!Active()) return;
  FBuffer.clear();
  FRows.clear();
  FIndexes.clear();
  FFields.clear();
  FCurrent = -1;
  FSavedCurrent = -1;
  FEof = FBof = true;
  FState = TDataSetState::dsInactive;
  DoClose();
}

void TDataSet::Refresh() {
  CheckActive();
  Close();
  Open();
}

bool TDataSet::RefreshIfStale() {
  CheckActive();
  if (FState != TDataSetState::dsBrowse)
    throw EDatabaseError("Cannot refresh a dataset with a pending edit or insert");
  if (!DoStoreChangedSinceLoad()) return false;
  Refresh();
  return true;
}

void TDataSet::First() {
  CheckBrowseCursor();
  FCurrent = FRows.empty() ? -1 : 0;
  FBof = true;
  FEof = FRows.empty();
}

void TDataSet::Last() {
  CheckBrowseCursor();
  FCurrent = static_cast<int>(FRows.size()) - 1;
  FEof = true;
  FBof = FRows.empty();
}

void TDataSet::Next() {
  CheckBrowseCursor();
  if (FCurrent + 1 < static_cast<int>(FRows.size())) {
    ++FCurrent;
    FBof = false;
    FEof = false;
  } else {
    FEof = true;
  }
}

void TDataSet::Prior() {
  CheckBrowseCursor();
  if (FCurrent > 0) {
    --FCurrent;
    FBof = false;
    FEof = false;
  } else {
    FBof = true;
  }
}

bool TDataSet::Eof() const {
  CheckActive();
  if (FState == TDataSetState::dsInsert) return false;
  return FEof;
}

bool TDataSet::Bof() const {
  CheckActive();
  if (FState == TDataSetState::dsInsert) return false;
  return FBof;
}

int TDataSet::RecordCount() const {
  CheckActive();
  return static_cast<int>(FRows.size());
}

int TDataSet::RecNo() const {
  CheckActive();
  if (FState == TDataSetState::dsInsert) return static_cast<int>(FRows.size());
  return FCurrent;
}

void TDataSet::SetRecNo(int value) {
  CheckBrowseCursor();
  if (value < 0 || value >= static_cast<int>(FRows.size()))
    throw EDatabaseError("Record number " + std::to_string(value) + " out of range");
  FCurrent = value;
  FBof = FEof = false;
}

TField& TDataSet::Fields(int index) const {
  if (index < 0 || index >= FieldCount())
    throw EListError("Field index " + std::to_string(index) + " out of bounds");
  return *FFields[static_cast<std::size_t>(index)];
}

TField* TDataSet::FindField(std::string_view name) const {
  for (const auto& f : FFields)
    if (SameText(f->FieldName(), name)) return f.get();
  return nullptr;
}

TField& TDataSet::FieldByName(std::string_view name) const {
  if (TField* f = FindField(name)) return *f;
  throw EDatabaseError("Field '" + std::string(name) + "' not found");
}

void TDataSet::GetFieldNames(TStringList& list) const {
  list.Clear();
  if (Active()) {
    for (const auto& f : FFields) list.Add(f->FieldName());
  } else if (CanDescribeClosed()) {
    for (const auto& d : DoGetFieldDefs()) list.Add(d.Name);
  }
}

void TDataSet::Append() {
  CheckBrowseCursor();
  FSavedCurrent = FCurrent;
  FBuffer.assign(FFields.size(), TVariant());
  FState = TDataSetState::dsInsert;
}

void TDataSet::Edit() {
  CheckActive();
  if (FState == TDataSetState::dsEdit || FState == TDataSetState::dsInsert) return;
  if (FRows.empty()) {
    Append();
    return;
  }
  FBuffer = FRows[static_cast<std::size_t>(FCurrent)].Values;
  FState = TDataSetState::dsEdit;
}

void TDataSet::Post() {
  CheckEditable();
  if (FState == TDataSetState::dsInsert) {
    // The store is written first: when it refuses, nothing here has changed.
    TRow row{FBuffer, 0};
    row.Key = DoInsertRow(row.Values);
    DoReloadRow(row.Key, row.Values);
    row.Values.resize(FFields.size());
    FRows.push_back(std::move(row));
    FCurrent = static_cast<int>(FRows.size()) - 1;
    IndexRowAdded(FCurrent);
  } else {
    TRow& current = FRows[static_cast<std::size_t>(FCurrent)];
    std::vector<TVariant> values = FBuffer;
    DoUpdateRow(current.Key, values);
    DoReloadRow(current.Key, values);
    values.resize(FFields.size());
    IndexRowChanging(FCurrent, values);
    current.Values = std::move(values);
  }
  FBuffer.clear();
  FState = TDataSetState::dsBrowse;
  FBof = FEof = false;
}

void TDataSet::Cancel() {
  CheckActive();
  if (FState == TDataSetState::dsInsert) FCurrent = FSavedCurrent;
  if (FState == TDataSetState::dsEdit || FState == TDataSetState::dsInsert) {
    FBuffer.clear();
    FState = TDataSetState::dsBrowse;
    if (FRows.empty()) {
      FBof = FEof = true;
    } else if (FCurrent < 0 || FCurrent >= static_cast<int>(FRows.size())) {
      FCurrent = 0;
    }
  }
}

void TDataSet::Delete() {
  CheckActive();
  if (FState == TDataSetState::dsInsert) {
    Cancel();
    return;
  }
  if (FRows.empty()) throw EDatabaseError("Cannot perform this operation on an empty dataset");
  const auto at = static_cast<std::size_t>(FCurrent);
  DoDeleteRow(FRows[at].Key);
  IndexRowRemoved(FCurrent);
  FRows.erase(FRows.begin() + static_cast<std::ptrdiff_t>(at));
  FBuffer.clear();
  FState = TDataSetState::dsBrowse;
  if (FRows.empty()) {
    FCurrent = -1;
    FBof = FEof = true;
  } else if (FCurrent >= static_cast<int>(FRows.size())) {
    FCurrent = static_cast<int>(FRows.size()) - 1;
    FEof = true;
    FBof = false;
  } else {
    FEof = false;
    FBof = FCurrent == 0 && FBof;
  }
}

bool TDataSet::PrepareKeys(std::string_view keyFields, const TVariant& keyValues,
                           std::vector<const TField*>& fields, std::vector<TVariant>& keys) const {
  const std::vector<std::string> names = SplitFieldNames(keyFields);
  if (names.empty()) throw EDatabaseError("No key fields given");
  for (const auto& n : names) fields.push_back(&FieldByName(n));
  std::vector<TVariant> values;
  if (keyValues.IsArray()) {
    values = keyValues.Items();
  } else {
    values.push_back(keyValues);
  }
  if (values.size() != fields.size())
    throw EDatabaseError("Locate needs one value for each of the fields '" + std::string(keyFields) + "'");

  // Each key in its field's form once; a key that cannot be a value of its
  // field matches no record.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const TFieldType t = fields[i]->DataType();
    try {
      keys.push_back(IsTextType(t) ? TVariant(values[i].IsNull() ? TVariant() : TVariant(values[i].AsString()))
                                   : ToFieldType(t, values[i]));
    } catch (const EConvertError&) {
      return false;
    }
  }
  return true;
}

bool TDataSet::RowMatches(std::size_t row, const std::vector<const TField*>& fields,
                          const std::vector<TVariant>& keys, TLocateOptions options) const {
  auto matches = [&](const TVariant& stored, const TVariant& key, TFieldType t) {
    if (key.IsNull() || stored.IsNull()) return key.IsNull() && stored.IsNull();
    if (!IsTextType(t)) return stored == key;
    const std::string s = stored.AsString();
    const std::string& k = key.AsString();
    if (options.PartialKey) {
      if (k.size() > s.size()) return false;
      const std::string_view head(s.data(), k.size());
      return options.CaseInsensitive ? SameText(head, k) : head == k;
    }
    return options.CaseInsensitive ? SameText(s, k) : s == k;
  };
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (!matches(FRows[row].Values[static_cast<std::size_t>(fields[i]->Index())], keys[i], fields[i]->DataType()))
      return false;
  return true;
}

bool TDataSet::Locate(std::string_view keyFields, const TVariant& keyValues, TLocateOptions options) {
  CheckBrowseCursor();
  std::vector<const TField*> fields;
  std::vector<TVariant> keys;
  if (!PrepareKeys(keyFields, keyValues, fields, keys)) return false;
  auto standOn = [&](std::size_t r) {
    FCurrent = static_cast<int>(r);
    FBof = FEof = false;
    return true;
  };
  if (!options.CaseInsensitive && !options.PartialKey) {
    if (const TKeyIndex* index = IndexFor(fields)) {
      auto it = index->Rows.find(EncodeKeys(keys));
      if (it == index->Rows.end()) return false;
      return standOn(static_cast<std::size_t>(it->second.front()));
    }
  }
  for (std::size_t r = 0; r < FRows.size(); ++r)
    if (RowMatches(r, fields, keys, options)) return standOn(r);
  return false;
}

std::vector<int> TDataSet::MatchingRecords(std::string_view keyFields, const TVariant& keyValues) {
  CheckBrowseCursor();
  std::vector<const TField*> fields;
  std::vector<TVariant> keys;
  std::vector<int> out;
  if (!PrepareKeys(keyFields, keyValues, fields, keys)) return out;
  if (const TKeyIndex* index = IndexFor(fields)) {
    auto it = index->Rows.find(EncodeKeys(keys));
    if (it != index->Rows.end()) out = it->second;
    return out;
  }
  for (std::size_t r = 0; r < FRows.size(); ++r)
    if (RowMatches(r, fields, keys, {})) out.push_back(static_cast<int>(r));
  return out;
}

// A key is each field's text behind a tag and its length, so that no two
// different value lists share an encoding and null differs from "".
std::string TDataSet::EncodeKey(const std::vector<TVariant>& values, const std::vector<int>& fieldIndexes) {
  std::string out;
  for (int f : fieldIndexes) {
    const TVariant& v = values[static_cast<std::size_t>(f)];
    if (v.IsNull()) {
      out += 'N';
      continue;
    }
    const std::string text = v.AsString();
    out += 'S';
    out += std::to_string(text.size());
    out += ':';
    out += text;
  }
  return out;
}

std::string TDataSet::EncodeKeys(const std::vector<TVariant>& keys) {
  std::vector<int> all(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) all[i] = static_cast<int>(i);
  return EncodeKey(keys, all);
}

const TDataSet::TKeyIndex* TDataSet::IndexFor(const std::vector<const TField*>& fields) {
  std::vector<int> fieldIndexes;
  for (const TField* f : fields) {
    // Exact matching of other types compares typed values, which the text
    // encoding does not preserve.
    if (!IsTextType(f->DataType())) return nullptr;
    fieldIndexes.push_back(f->Index());
  }
  for (const TKeyIndex& index : FIndexes)
    if (index.FieldIndexes == fieldIndexes) return &index;
  TKeyIndex index;
  index.FieldIndexes = std::move(fieldIndexes);
  try {
    for (std::size_t r = 0; r < FRows.size(); ++r)
      index.Rows[EncodeKey(FRows[r].Values, index.FieldIndexes)].push_back(static_cast<int>(r));
  } catch (const EConvertError&) {
    return nullptr;  // a value without a text form (an array): scan instead
  }
  FIndexes.push_back(std::move(index));
  return &FIndexes.back();
}

// The index updates below may meet a value without a text form only where
// the index was built without one, and a Post stores only field values, so
// they drop every index rather than risk a wrong answer when one appears.
void TDataSet::IndexRowAdded(int position) {
  try {
    for (TKeyIndex& index : FIndexes)
      index.Rows[EncodeKey(FRows[static_cast<std::size_t>(position)].Values, index.FieldIndexes)].push_back(position);
  } catch (const EConvertError&) {
    FIndexes.clear();
  }
}

void TDataSet::IndexRowChanging(int position, const std::vector<TVariant>& newValues) {
  try {
    for (TKeyIndex& index : FIndexes) {
      const std::string oldKey = EncodeKey(FRows[static_cast<std::size_t>(position)].Values, index.FieldIndexes);
      const std::string newKey = EncodeKey(newValues, index.FieldIndexes);
      if (oldKey == newKey) continue;
      auto it = index.Rows.find(oldKey);
      std::vector<int>& was = it->second;
      was.erase(std::lower_bound(was.begin(), was.end(), position));
      if (was.empty()) index.Rows.erase(it);
      std::vector<int>& now = index.Rows[newKey];
      now.insert(std::lower_bound(now.begin(), now.end(), position), position);
    }
  } catch (const EConvertError&) {
    FIndexes.clear();
  }
}

void TDataSet::IndexRowRemoved(int position) {
  try {
    for (TKeyIndex& index : FIndexes) {
      auto it = index.Rows.find(EncodeKey(FRows[static_cast<std::size_t>(position)].Values, index.FieldIndexes));
      std::vector<int>& was = it->second;
      was.erase(std::lower_bound(was.begin(), was.end(), position));
      if (was.empty()) index.Rows.erase(it);
      // The rows after the removed one move up by one.
      for (auto& [key, rows] : index.Rows)
        for (auto p = std::upper_bound(rows.begin(), rows.end(), position); p != rows.end(); ++p) --*p;
    }
  } catch (const EConvertError&) {
    FIndexes.clear();
  }
}

const TVariant& TDataSet::GetFieldValue(int fieldIndex) const {
  CheckActive();
  if (fieldIndex < 0 || fieldIndex >= FieldCount())
    throw EListError("Field index " + std::to_string(fieldIndex) + " out of bounds");
  const auto i = static_cast<std::size_t>(fieldIndex);
  if (FState == TDataSetState::dsEdit || FState == TDataSetState::dsInsert) return FBuffer[i];
  if (FCurrent < 0 || FCurrent >= static_cast<int>(FRows.size())) return kNull;
  return FRows[static_cast<std::size_t>(FCurrent)].Values[i];
}

void TDataSet::SetFieldValue(int fieldIndex, TVariant value) {
  CheckEditable();
  if (fieldIndex < 0 || fieldIndex >= FieldCount())
    throw EListError("Field index " + std::to_string(fieldIndex) + " out of bounds");
  FBuffer[static_cast<std::size_t>(fieldIndex)] = std::move(value);
}

// ---------------------------------------------------------------- TDataSource

const TClassInfo& TDataSource::StaticClassInfo() {
  static const TClassInfo info = TClassBuilder<TDataSource>("TDataSource", &TComponent::StaticClassInfo())
                                     .Reference<TDataSet>("DataSet", &TDataSource::DataSet, &TDataSource::SetDataSet)
                                     .Creatable()
                                     .Build();
  return info;
}

TDataSource::TDataSource(TComponent* AOwner) : TComponent(AOwner) {}

void TDataSource::SetDataSet(TDataSet* value) {
  if (value == FDataSet) return;
  if (FDataSet != nullptr) FDataSet->RemoveFreeNotification(this);
  FDataSet = value;
  if (FDataSet != nullptr) FDataSet->FreeNotification(this);
}

void TDataSource::Notification(TComponent* AComponent, TOperation Operation) {
  if (Operation == TOperation::opRemove && AComponent == FDataSet) FDataSet = nullptr;
  TComponent::Notification(AComponent, Operation);
}

void WriteWhole(std::initializer_list<TDataSet*> datasets, const std::function<void()>& change) {
  std::vector<TDataSet*> list;
  for (TDataSet* ds : datasets)
    if (ds != nullptr && std::find(list.begin(), list.end(), ds) == list.end()) list.push_back(ds);
  TDataStore* store = list.empty() ? nullptr : list.front()->Store();
  for (TDataSet* ds : list)
    if (ds->Store() != store) store = nullptr;
  try {
    if (store != nullptr)
      store->InTransaction(change);
    else
      change();
  } catch (...) {
    for (TDataSet* ds : list) {
      if (ds->State() != TDataSetState::dsBrowse) continue;
      try {
        ds->RefreshIfStale();
      } catch (...) {
        // The failure being raised says more; a later read reports this one.
      }
    }
    throw;
  }
}

void RegisterDBClasses() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterClass(TDataSource::StaticClassInfo());
    RegisterClass(TMemDataSet::StaticClassInfo());
  });
}

}  // namespace quelm
