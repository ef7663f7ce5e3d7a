#include <quelm/platform/rtl/DB.h>

#include <quelm/platform/rtl/MemDS.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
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

// A value as TField::AsString shows it, for a field of type `t` named `name`.
std::string ValueText(const TVariant& v, TFieldType t, const std::string& name) {
  switch (v.Type()) {
    case TVarType::Null: return "";
    case TVarType::String: return v.AsString();
    case TVarType::Integer: return IntToStr(v.AsInteger());
    case TVarType::Boolean: return v.AsBoolean() ? "true" : "false";
    case TVarType::Float: return FloatToText(v.AsFloat());
    case TVarType::DateTime:
      if (t == TFieldType::ftDate) return DateToISO(v.AsDateTime());
      if (t == TFieldType::ftTime) return TimeToISO(v.AsDateTime());
      return DateTimeToISO(v.AsDateTime());
    case TVarType::Array: break;
  }
  throw EConvertError("Field '" + name + "' holds an array");
}

std::int64_t ValueInteger(const TVariant& v, const std::string& name) {
  switch (v.Type()) {
    case TVarType::Null: return 0;
    case TVarType::Integer: return v.AsInteger();
    case TVarType::Boolean: return v.AsBoolean() ? 1 : 0;
    case TVarType::String: return StrToInt(v.AsString());
    case TVarType::Float: return FloatToInt(v.AsFloat());
    default: break;
  }
  throw EConvertError("Field '" + name + "' cannot be read as an integer");
}

bool ValueBoolean(const TVariant& v, const std::string& name) {
  switch (v.Type()) {
    case TVarType::Null: return false;
    case TVarType::Boolean: return v.AsBoolean();
    case TVarType::Integer: return v.AsInteger() != 0;
    case TVarType::String: return TextToBool(v.AsString());
    default: break;
  }
  throw EConvertError("Field '" + name + "' cannot be read as a boolean");
}

// A key in the form its field compares it: text for text fields, the
// field's natural form otherwise. Raises EConvertError when it cannot be a
// value of the field.
TVariant KeyForField(TFieldType t, const TVariant& v) {
  if (IsTextType(t)) return v.IsNull() ? TVariant() : TVariant(v.AsString());
  return ToFieldType(t, v);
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

// ---------------------------------------------------------------- TRowBuffer

namespace {

// Cell tags. Text is followed by its length (LEB128) and bytes; integers,
// floats and date-times by their 8 bytes; booleans carry their value in the tag.
enum : unsigned char { kCellNull, kCellText, kCellInteger, kCellFalse, kCellTrue, kCellFloat, kCellDateTime };

template <class T>
T Load8(const char* p) {
  static_assert(sizeof(T) == 8);
  T v;
  std::memcpy(&v, p, 8);
  return v;
}

// The cell after the one at `p`.
const char* SkipCell(const char* p) {
  switch (static_cast<unsigned char>(*p)) {
    case kCellText: {
      ++p;
      std::uint64_t n = 0;
      for (int shift = 0;; shift += 7) {
        const auto b = static_cast<unsigned char>(*p++);
        n |= static_cast<std::uint64_t>(b & 0x7f) << shift;
        if ((b & 0x80) == 0) break;
      }
      return p + n;
    }
    case kCellInteger:
    case kCellFloat:
    case kCellDateTime: return p + 9;
    default: return p + 1;
  }
}

std::string_view CellText(const char* p) {
  ++p;
  std::uint64_t n = 0;
  for (int shift = 0;; shift += 7) {
    const auto b = static_cast<unsigned char>(*p++);
    n |= static_cast<std::uint64_t>(b & 0x7f) << shift;
    if ((b & 0x80) == 0) break;
  }
  return {p, static_cast<std::size_t>(n)};
}

}  // namespace

void TRowBuffer::BeginRow(std::int64_t key) {
  FRows.push_back(TRowRef{FData.size(), key, 0, 0});
}

void TRowBuffer::Reserve(std::size_t rows, std::size_t bytes) {
  FRows.reserve(rows);
  FData.reserve(bytes);
}

// Every Add counts one more cell and its bytes for the last row begun.
void TRowBuffer::AddNull() {
  FData.push_back(static_cast<char>(kCellNull));
  ++FRows.back().Cells;
  FRows.back().Bytes += 1;
}

void TRowBuffer::AddText(std::string_view text) {
  // The kind, the length as a varint, the bytes: written in one go.
  char head[1 + 10];
  std::size_t h = 0;
  head[h++] = static_cast<char>(kCellText);
  std::uint64_t n = text.size();
  do {
    unsigned char b = n & 0x7f;
    n >>= 7;
    if (n != 0) b |= 0x80;
    head[h++] = static_cast<char>(b);
  } while (n != 0);
  const std::size_t before = FData.size();
  FData.resize(before + h + text.size());
  std::memcpy(FData.data() + before, head, h);
  if (!text.empty()) std::memcpy(FData.data() + before + h, text.data(), text.size());
  ++FRows.back().Cells;
  FRows.back().Bytes += static_cast<std::uint32_t>(h + text.size());
}

namespace {
template <class T>
void Store8(std::vector<char>& data, unsigned char tag, T v) {
  static_assert(sizeof(T) == 8);
  char bytes[9];
  bytes[0] = static_cast<char>(tag);
  std::memcpy(bytes + 1, &v, 8);
  data.insert(data.end(), bytes, bytes + 9);
}
}  // namespace

void TRowBuffer::AddInteger(std::int64_t value) {
  Store8(FData, kCellInteger, value);
  ++FRows.back().Cells;
  FRows.back().Bytes += 9;
}

void TRowBuffer::AddBoolean(bool value) {
  FData.push_back(static_cast<char>(value ? kCellTrue : kCellFalse));
  ++FRows.back().Cells;
  FRows.back().Bytes += 1;
}

void TRowBuffer::AddFloat(double value) {
  Store8(FData, kCellFloat, value);
  ++FRows.back().Cells;
  FRows.back().Bytes += 9;
}

void TRowBuffer::AddDateTime(TDateTime value) {
  Store8(FData, kCellDateTime, value.Value);
  ++FRows.back().Cells;
  FRows.back().Bytes += 9;
}

void TRowBuffer::AddValue(const TVariant& value) {
  switch (value.Type()) {
    case TVarType::Null: AddNull(); break;
    case TVarType::String: AddText(value.AsString()); break;
    case TVarType::Integer: AddInteger(value.AsInteger()); break;
    case TVarType::Boolean: AddBoolean(value.AsBoolean()); break;
    case TVarType::Float: AddFloat(value.AsFloat()); break;
    case TVarType::DateTime: AddDateTime(value.AsDateTime()); break;
    case TVarType::Array: throw EConvertError("An array cannot be stored in a field");
  }
}

const char* TRowBuffer::Cell(int row, int field) const {
  const TRowRef& r = FRows[static_cast<std::size_t>(row)];
  if (field < 0 || static_cast<std::uint32_t>(field) >= r.Cells) return nullptr;
  const char* p = FData.data() + r.Offset;
  for (int i = 0; i < field; ++i) p = SkipCell(p);
  return p;
}

TVarType TRowBuffer::CellType(int row, int field) const {
  const char* p = Cell(row, field);
  if (p == nullptr) return TVarType::Null;
  switch (static_cast<unsigned char>(*p)) {
    case kCellText: return TVarType::String;
    case kCellInteger: return TVarType::Integer;
    case kCellFalse:
    case kCellTrue: return TVarType::Boolean;
    case kCellFloat: return TVarType::Float;
    case kCellDateTime: return TVarType::DateTime;
    default: return TVarType::Null;
  }
}

TVariant TRowBuffer::Value(int row, int field) const {
  const char* p = Cell(row, field);
  if (p == nullptr) return TVariant();
  switch (static_cast<unsigned char>(*p)) {
    case kCellText: return TVariant(CellText(p));
    case kCellInteger: return TVariant(Load8<std::int64_t>(p + 1));
    case kCellFalse: return TVariant(false);
    case kCellTrue: return TVariant(true);
    case kCellFloat: return TVariant(Load8<double>(p + 1));
    case kCellDateTime: return TVariant(TDateTime{Load8<double>(p + 1)});
    default: return TVariant();
  }
}

bool TRowBuffer::Text(int row, int field, std::string_view& text) const {
  const char* p = Cell(row, field);
  if (p == nullptr || static_cast<unsigned char>(*p) != kCellText) return false;
  text = CellText(p);
  return true;
}

std::vector<TVariant> TRowBuffer::Values(int row, int fieldCount) const {
  std::vector<TVariant> out;
  out.reserve(static_cast<std::size_t>(fieldCount));
  for (int f = 0; f < fieldCount; ++f) out.push_back(Value(row, f));
  return out;
}

void TRowBuffer::EncodeInto(const std::vector<TVariant>& values) {
  for (const TVariant& v : values) AddValue(v);
}

void TRowBuffer::Append(std::int64_t key, const std::vector<TVariant>& values) {
  const std::size_t size = FData.size();
  BeginRow(key);
  try {
    EncodeInto(values);
  } catch (...) {
    FRows.pop_back();
    FData.resize(size);
    throw;
  }
}

void TRowBuffer::Replace(int row, const std::vector<TVariant>& values) {
  const auto at = static_cast<std::size_t>(row);
  const TRowRef old = FRows[at];
  Append(old.Key, values);
  FRows[at] = FRows.back();
  FRows.pop_back();
  FWaste += old.Bytes;
  CompactIfWasteful();
}

void TRowBuffer::Move(int from, int to) {
  const auto first = FRows.begin();
  if (from < to) std::rotate(first + from, first + from + 1, first + to + 1);
  else if (to < from) std::rotate(first + to, first + from, first + from + 1);
}

void TRowBuffer::Erase(int row) {
  const auto at = static_cast<std::size_t>(row);
  FWaste += FRows[at].Bytes;
  FRows.erase(FRows.begin() + static_cast<std::ptrdiff_t>(at));
  CompactIfWasteful();
}

void TRowBuffer::Clear() {
  FData.clear();
  FRows.clear();
  FWaste = 0;
}

// Rewritten once the bytes of replaced and erased rows outweigh the live
// ones, so that a long run of edits costs amortised constant space and time.
void TRowBuffer::CompactIfWasteful() {
  if (FWaste < 4096 || FWaste * 2 < FData.size()) return;
  std::vector<char> data;
  data.reserve(FData.size() - FWaste);
  for (TRowRef& r : FRows) {
    const std::uint64_t offset = data.size();
    data.insert(data.end(), FData.begin() + static_cast<std::ptrdiff_t>(r.Offset),
                FData.begin() + static_cast<std::ptrdiff_t>(r.Offset + r.Bytes));
    r.Offset = offset;
  }
  FData = std::move(data);
  FWaste = 0;
}

// ---------------------------------------------------------------- TRowSet

TRowSet::TRowSet(std::shared_ptr<const std::vector<TFieldDef>> defs, TRowBuffer rows)
    : FDefs(std::move(defs)), FRows(std::move(rows)) {}

const TFieldDef& TRowSet::FieldDef(int field) const {
  if (field < 0 || field >= FieldCount()) throw EListError("Field index " + std::to_string(field) + " out of bounds");
  return (*FDefs)[static_cast<std::size_t>(field)];
}

int TRowSet::FindField(std::string_view name) const {
  for (int i = 0; i < FieldCount(); ++i)
    if (SameText((*FDefs)[static_cast<std::size_t>(i)].Name, name)) return i;
  return -1;
}

int TRowSet::FieldByName(std::string_view name) const {
  const int i = FindField(name);
  if (i < 0) throw EDatabaseError("Field '" + std::string(name) + "' not found");
  return i;
}

void TRowSet::Check(int record, int field) const {
  FieldDef(field);
  if (record < 0 || record >= RecordCount())
    throw EListError("Record " + std::to_string(record) + " out of bounds");
}

bool TRowSet::IsNull(int record, int field) const {
  Check(record, field);
  return FRows.IsNull(record, field);
}

TVariant TRowSet::Value(int record, int field) const {
  Check(record, field);
  return FRows.Value(record, field);
}

std::string TRowSet::AsString(int record, int field) const {
  Check(record, field);
  std::string_view text;
  if (FRows.Text(record, field, text)) return std::string(text);
  const TFieldDef& d = (*FDefs)[static_cast<std::size_t>(field)];
  return ValueText(FRows.Value(record, field), d.DataType, d.Name);
}

std::int64_t TRowSet::AsInteger(int record, int field) const {
  Check(record, field);
  return ValueInteger(FRows.Value(record, field), (*FDefs)[static_cast<std::size_t>(field)].Name);
}

bool TRowSet::AsBoolean(int record, int field) const {
  Check(record, field);
  return ValueBoolean(FRows.Value(record, field), (*FDefs)[static_cast<std::size_t>(field)].Name);
}

// ---------------------------------------------------------------- TField

TField::TField(TDataSet& owner, int index, TFieldDef def) : FOwner(owner), FIndex(index), FDef(std::move(def)) {}

bool TField::IsNull() const { return FOwner.GetFieldValue(FIndex).IsNull(); }
void TField::Clear() { FOwner.SetFieldValue(FIndex, TVariant()); }
TVariant TField::Value() const { return FOwner.GetFieldValue(FIndex); }
void TField::SetValue(const TVariant& v) { FOwner.SetFieldValue(FIndex, ToFieldType(FDef.DataType, v)); }

std::string TField::AsString() const { return FOwner.FieldText(FIndex); }

void TField::SetAsString(const std::string& v) { SetValue(TVariant(v)); }

std::int64_t TField::AsInteger() const { return ValueInteger(FOwner.GetFieldValue(FIndex), FDef.Name); }

void TField::SetAsInteger(std::int64_t v) { SetValue(TVariant(v)); }

bool TField::AsBoolean() const { return ValueBoolean(FOwner.GetFieldValue(FIndex), FDef.Name); }

void TField::SetAsBoolean(bool v) { SetValue(TVariant(v)); }

double TField::AsFloat() const {
  const TVariant v = FOwner.GetFieldValue(FIndex);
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
  const TVariant v = FOwner.GetFieldValue(FIndex);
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
  FKeyed = false;
  FKeyedNone = false;
  FKeyFilter = {};
  Load();
}

void TDataSet::OpenKeyed(std::string_view keyFields, const TVariant& keyValues) {
  if (Active()) throw EDatabaseError("Cannot open an open dataset by key; close it first");
  std::shared_ptr<const std::vector<TFieldDef>> defs = DoGetFieldDefs();
  TKeyFilter filter;
  const bool possible = MakeKeyFilter(*defs, KeyFieldPositions(*defs, keyFields), keyFields, keyValues, filter);
  FKeyed = true;
  FKeyedNone = !possible;
  FKeyFilter = std::move(filter);
  LoadKeyed();
}

void TDataSet::LoadKeyed() {
  try {
    Load();
  } catch (...) {
    FKeyed = false;
    FKeyFilter = {};
    throw;
  }
}

void TDataSet::Load() {
  std::shared_ptr<const std::vector<TFieldDef>> defs = DoGetFieldDefs();
  TRowBuffer rows;
  if (!FKeyed) {
    DoLoadRows(nullptr, rows);
  } else if (!FKeyedNone) {
    DoLoadRows(&FKeyFilter, rows);
  }
  std::vector<std::unique_ptr<TField>> fields;
  fields.reserve(defs->size());
  for (std::size_t i = 0; i < defs->size(); ++i)
    fields.push_back(std::make_unique<TField>(*this, static_cast<int>(i), (*defs)[i]));
  FFields = std::move(fields);
  FDefs = std::move(defs);
  FRows = std::move(rows);
  FIndexes.clear();
  FScannedLookups = 0;
  FBuffer.clear();
  FState = TDataSetState::dsBrowse;
  First();
}

TRowSet TDataSet::ReadKeyed(std::string_view keyFields, const TVariant& keyValues) {
  std::shared_ptr<const std::vector<TFieldDef>> defs;
  if (Active()) {
    defs = FDefs;
  } else {
    if (!CanDescribeClosed()) throw EDatabaseError("The dataset cannot be read by key while it is closed");
    defs = DoGetFieldDefs();
  }
  TKeyFilter filter;
  TRowBuffer rows;
  if (MakeKeyFilter(*defs, KeyFieldsOf(defs, keyFields), keyFields, keyValues, filter)) DoReadRows(filter, rows);
  return TRowSet(std::move(defs), std::move(rows));
}

std::optional<std::vector<int>> TDataSet::HeldRecordsKeyed(std::string_view keyFields, const TVariant& keyValues) {
  CheckActive();
  if (FState != TDataSetState::dsBrowse) throw EDatabaseError("Cannot read by key a dataset with a pending change");
  if (DoStoreChangedSinceLoad()) return std::nullopt;
  TKeyFilter filter;
  TRowBuffer found;
  if (MakeKeyFilter(*FDefs, KeyFieldsOf(FDefs, keyFields), keyFields, keyValues, filter)) DoReadRows(filter, found);
  std::vector<int> records;
  if (found.Empty()) return records;
  // A key is matched by few rows: their store keys, sorted, against each
  // row's key alone.
  std::vector<std::int64_t> keys;
  keys.reserve(static_cast<std::size_t>(found.Count()));
  for (int r = 0; r < found.Count(); ++r) keys.push_back(found.Key(r));
  std::sort(keys.begin(), keys.end());
  for (int i = 0; i < FRows.Count() && records.size() < keys.size(); ++i)
    if (std::binary_search(keys.begin(), keys.end(), FRows.Key(i))) records.push_back(i);
  if (records.size() != keys.size()) return std::nullopt;
  return records;
}

const std::vector<int>& TDataSet::KeyFieldsOf(const std::shared_ptr<const std::vector<TFieldDef>>& defs,
                                              std::string_view keyFields) {
  for (const TKeyFieldsMemo& memo : FKeyFieldsMemo)
    if (memo.Defs == defs && memo.Names == keyFields) return memo.Fields;
  std::vector<int> fields = KeyFieldPositions(*defs, keyFields);
  // A dataset is read by a few sets of keys; more are not worth a search.
  constexpr std::size_t kMemos = 8;
  if (FKeyFieldsMemo.size() >= kMemos) FKeyFieldsMemo.clear();
  FKeyFieldsMemo.push_back({defs, std::string(keyFields), std::move(fields)});
  return FKeyFieldsMemo.back().Fields;
}

std::vector<int> TDataSet::KeyFieldPositions(const std::vector<TFieldDef>& defs, std::string_view keyFields) {
  const std::vector<std::string> names = SplitFieldNames(keyFields);
  if (names.empty()) throw EDatabaseError("No key fields given");
  std::vector<int> fields;
  for (const std::string& name : names) {
    auto it = std::find_if(defs.begin(), defs.end(), [&](const TFieldDef& d) { return SameText(d.Name, name); });
    if (it == defs.end()) throw EDatabaseError("Field '" + name + "' not found");
    fields.push_back(static_cast<int>(it - defs.begin()));
  }
  return fields;
}

bool TDataSet::MakeKeyFilter(const std::vector<TFieldDef>& defs, const std::vector<int>& fields,
                             std::string_view keyFields, const TVariant& keyValues, TKeyFilter& filter) {
  const std::size_t count = keyValues.IsArray() ? keyValues.Items().size() : 1;
  if (count != fields.size())
    throw EDatabaseError("A keyed read needs one value for each of the fields '" + std::string(keyFields) + "'");
  bool possible = true;
  filter.Fields = fields;
  filter.Keys.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const TVariant& value = keyValues.IsArray() ? keyValues.Items()[i] : keyValues;
    try {
      filter.Keys.push_back(KeyForField(defs[static_cast<std::size_t>(fields[i])].DataType, value));
    } catch (const EConvertError&) {
      possible = false;
      filter.Keys.emplace_back();
    }
  }
  return possible;
}

bool TDataSet::TKeyFilter::Matches(const std::vector<TVariant>& values) const {
  for (std::size_t i = 0; i < Fields.size(); ++i) {
    const auto f = static_cast<std::size_t>(Fields[i]);
    const TVariant& stored = f < values.size() ? values[f] : kNull;
    const TVariant& key = Keys[i];
    if (key.IsNull() || stored.IsNull()) {
      if (!(key.IsNull() && stored.IsNull())) return false;
    } else if (key.Type() == TVarType::String) {
      if (stored.Type() != TVarType::String || stored.AsString() != key.AsString()) return false;
    } else if (!(stored == key)) {
      return false;
    }
  }
  return true;
}

void TDataSet::Close() {
  if (!Active()) return;
  FBuffer.clear();
  FRows.Clear();
  FIndexes.clear();
  FScannedLookups = 0;
  FFields.clear();
  FDefs.reset();
  FKeyed = false;
  FKeyedNone = false;
  FKeyFilter = {};
  FCurrent = -1;
  FSavedCurrent = -1;
  FEof = FBof = true;
  FState = TDataSetState::dsInactive;
  DoClose();
}

void TDataSet::Refresh() {
  CheckActive();
  // Close ends a keyed open; the same keys are read again.
  const bool keyed = FKeyed, none = FKeyedNone;
  TKeyFilter filter = FKeyFilter;
  Close();
  FKeyed = keyed;
  FKeyedNone = none;
  FKeyFilter = std::move(filter);
  LoadKeyed();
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
  FCurrent = FRows.Empty() ? -1 : 0;
  FBof = true;
  FEof = FRows.Empty();
}

void TDataSet::Last() {
  CheckBrowseCursor();
  FCurrent = FRows.Count() - 1;
  FEof = true;
  FBof = FRows.Empty();
}

void TDataSet::Next() {
  CheckBrowseCursor();
  if (FCurrent + 1 < FRows.Count()) {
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
  return FRows.Count();
}

int TDataSet::RecNo() const {
  CheckActive();
  if (FState == TDataSetState::dsInsert) return FRows.Count();
  return FCurrent;
}

void TDataSet::SetRecNo(int value) {
  CheckBrowseCursor();
  if (value < 0 || value >= FRows.Count())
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
    for (const auto& d : *DoGetFieldDefs()) list.Add(d.Name);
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
  if (FRows.Empty()) {
    Append();
    return;
  }
  FBuffer = FRows.Values(FCurrent, FieldCount());
  FState = TDataSetState::dsEdit;
}

void TDataSet::Post() {
  CheckEditable();
  if (FState == TDataSetState::dsInsert) {
    // The store is written first: when it refuses, nothing here has changed.
    std::vector<TVariant> values = FBuffer;
    const std::int64_t key = DoInsertRow(values);
    DoReloadRow(key, values);
    values.resize(FFields.size());
    FRows.Append(key, values);
    FCurrent = FRows.Count() - 1;
    IndexRowAdded(FCurrent);
  } else {
    const std::int64_t key = FRows.Key(FCurrent);
    std::vector<TVariant> values = FBuffer;
    DoUpdateRow(key, values);
    DoReloadRow(key, values);
    values.resize(FFields.size());
    IndexRowChanging(FCurrent, values);
    FRows.Replace(FCurrent, values);
  }
  FBuffer.clear();
  FState = TDataSetState::dsBrowse;
  FBof = FEof = false;
  KeepReadOrder();
}

void TDataSet::KeepReadOrder() {
  const TReadOrder order = DoReadOrder();
  if (order.Field.empty()) return;
  const TField* field = FindField(order.Field);
  if (field == nullptr) return;
  const int f = field->Index();
  const int from = FCurrent;
  // A row's value as text, in `held` when it is not a text cell.
  auto Text = [&](int row, std::string& held) {
    std::string_view text;
    if (!FRows.Text(row, f, text)) text = held = FRows.Value(row, f).AsString();
    return text;
  };
  // Whether row a reads before row b.
  auto before = [&](int a, int b) {
    const bool nullA = FRows.IsNull(a, f), nullB = FRows.IsNull(b, f);
    if (nullA != nullB) return nullA != order.NullsLast;
    if (!nullA) {
      std::string heldA, heldB;
      if (const int c = CompareText(Text(a, heldA), Text(b, heldB)); c != 0) return c < 0;
    }
    return FRows.Key(a) < FRows.Key(b);
  };
  // The other rows are in order: the row goes after those that read before it.
  int low = 0, high = FRows.Count() - 1;
  while (low < high) {
    const int mid = low + (high - low) / 2;
    if (before(mid < from ? mid : mid + 1, from)) low = mid + 1;
    else high = mid;
  }
  if (low == from) return;
  IndexRowMoved(from, low);
  FRows.Move(from, low);
  FCurrent = low;
}

void TDataSet::Cancel() {
  CheckActive();
  if (FState == TDataSetState::dsInsert) FCurrent = FSavedCurrent;
  if (FState == TDataSetState::dsEdit || FState == TDataSetState::dsInsert) {
    FBuffer.clear();
    FState = TDataSetState::dsBrowse;
    if (FRows.Empty()) {
      FBof = FEof = true;
    } else if (FCurrent < 0 || FCurrent >= FRows.Count()) {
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
  if (FRows.Empty()) throw EDatabaseError("Cannot perform this operation on an empty dataset");
  DoDeleteRow(FRows.Key(FCurrent));
  IndexRowRemoved(FCurrent);
  FRows.Erase(FCurrent);
  FBuffer.clear();
  FState = TDataSetState::dsBrowse;
  if (FRows.Empty()) {
    FCurrent = -1;
    FBof = FEof = true;
  } else if (FCurrent >= FRows.Count()) {
    FCurrent = FRows.Count() - 1;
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

bool TDataSet::RowMatches(int row, const std::vector<const TField*>& fields, const std::vector<TVariant>& keys,
                          TLocateOptions options) const {
  auto matches = [&](int field, const TVariant& key, TFieldType t) {
    const bool storedNull = FRows.IsNull(row, field);
    if (key.IsNull() || storedNull) return key.IsNull() && storedNull;
    if (!IsTextType(t)) return FRows.Value(row, field) == key;
    std::string_view s;
    std::string converted;
    if (!FRows.Text(row, field, s)) {
      converted = FRows.Value(row, field).AsString();
      s = converted;
    }
    const std::string& k = key.AsString();
    if (options.PartialKey) {
      if (k.size() > s.size()) return false;
      const std::string_view head(s.data(), k.size());
      return options.CaseInsensitive ? SameText(head, k) : head == k;
    }
    return options.CaseInsensitive ? SameText(s, k) : s == k;
  };
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (!matches(fields[i]->Index(), keys[i], fields[i]->DataType())) return false;
  return true;
}

bool TDataSet::Locate(std::string_view keyFields, const TVariant& keyValues, TLocateOptions options) {
  CheckBrowseCursor();
  std::vector<const TField*> fields;
  std::vector<TVariant> keys;
  if (!PrepareKeys(keyFields, keyValues, fields, keys)) return false;
  auto standOn = [&](int r) {
    FCurrent = r;
    FBof = FEof = false;
    return true;
  };
  if (!options.CaseInsensitive && !options.PartialKey) {
    if (const TKeyIndex* index = IndexFor(fields)) {
      auto it = index->Rows.find(EncodeKeys(keys));
      if (it == index->Rows.end()) return false;
      return standOn(it->second.front());
    }
  }
  for (int r = 0; r < FRows.Count(); ++r)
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
  for (int r = 0; r < FRows.Count(); ++r)
    if (RowMatches(r, fields, keys, {})) out.push_back(r);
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

std::string TDataSet::EncodeRowKey(int row, const std::vector<int>& fieldIndexes) const {
  std::string out;
  for (int f : fieldIndexes) {
    if (FRows.IsNull(row, f)) {
      out += 'N';
      continue;
    }
    std::string_view text;
    std::string converted;
    if (!FRows.Text(row, f, text)) {
      converted = FRows.Value(row, f).AsString();
      text = converted;
    }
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
  // Building an index encodes every row's key, many times the cost of one
  // scan (which compares cells in place): a single look-up, such as one
  // revocation on a page holding a large table, scans instead, and the index
  // is built once look-ups repeat.
  constexpr int kScansBeforeIndex = 8;
  if (FScannedLookups < kScansBeforeIndex) {
    ++FScannedLookups;
    return nullptr;
  }
  TKeyIndex index;
  index.FieldIndexes = std::move(fieldIndexes);
  try {
    for (int r = 0; r < FRows.Count(); ++r) index.Rows[EncodeRowKey(r, index.FieldIndexes)].push_back(r);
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
      index.Rows[EncodeRowKey(position, index.FieldIndexes)].push_back(position);
  } catch (const EConvertError&) {
    FIndexes.clear();
  }
}

void TDataSet::IndexRowChanging(int position, const std::vector<TVariant>& newValues) {
  try {
    for (TKeyIndex& index : FIndexes) {
      const std::string oldKey = EncodeRowKey(position, index.FieldIndexes);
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
      auto it = index.Rows.find(EncodeRowKey(position, index.FieldIndexes));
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

void TDataSet::IndexRowMoved(int from, int to) {
  // Positions keep their order but for the moved row's, whose list is sorted
  // again.
  auto moved = [from, to](int p) {
    if (p == from) return to;
    if (from < to) return p > from && p <= to ? p - 1 : p;
    return p >= to && p < from ? p + 1 : p;
  };
  for (TKeyIndex& index : FIndexes)
    for (auto& [key, rows] : index.Rows) {
      bool had = false;
      for (int& p : rows) {
        had = had || p == from;
        p = moved(p);
      }
      if (had) std::sort(rows.begin(), rows.end());
    }
}

TVariant TDataSet::GetFieldValue(int fieldIndex) const {
  CheckActive();
  if (fieldIndex < 0 || fieldIndex >= FieldCount())
    throw EListError("Field index " + std::to_string(fieldIndex) + " out of bounds");
  const auto i = static_cast<std::size_t>(fieldIndex);
  if (FState == TDataSetState::dsEdit || FState == TDataSetState::dsInsert) return FBuffer[i];
  if (FCurrent < 0 || FCurrent >= FRows.Count()) return kNull;
  return FRows.Value(FCurrent, fieldIndex);
}

std::string TDataSet::FieldText(int fieldIndex) const {
  CheckActive();
  if (fieldIndex < 0 || fieldIndex >= FieldCount())
    throw EListError("Field index " + std::to_string(fieldIndex) + " out of bounds");
  const TFieldDef& def = (*FDefs)[static_cast<std::size_t>(fieldIndex)];
  const bool buffered = FState == TDataSetState::dsEdit || FState == TDataSetState::dsInsert;
  if (!buffered && FCurrent >= 0 && FCurrent < FRows.Count()) {
    std::string_view text;
    if (FRows.Text(FCurrent, fieldIndex, text)) return std::string(text);
  }
  return ValueText(GetFieldValue(fieldIndex), def.DataType, def.Name);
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

// The library's classes are known to streaming before main runs; the anchor
// keeps this initialiser when the library is linked statically.
extern "C" const bool quelm_classes_quelm_rtl = (quelm::RegisterDBClasses(), true);

