// Helpers shared by the security core's own .cpp files; not part of its
// interface.
#pragma once

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <quelm/platform/rtl/DB.h>
#include <quelm/platform/rtl/Log.h>

namespace quelm {
class TzelBindary;
}

namespace quelm::core_detail {

// Opens a dataset for the length of an operation and closes it again if, and
// only if, it was closed before. With Fresh, an open dataset in the browse
// state is re-read first when its store changed since it was read, so that
// rows written by other sessions are seen; either way it then stands on its
// first record, as a re-read leaves it.
class TDataSetUse {
 public:
  enum class TRead { AsIs, Fresh };
  TDataSetUse(TDataSet& ds, TRead read) : FDataSet(ds), FWasActive(ds.Active()) {
    if (!FWasActive)
      ds.Open();
    else if (read == TRead::Fresh && ds.State() == TDataSetState::dsBrowse && !ds.RefreshIfStale())
      ds.First();
  }
  ~TDataSetUse() {
    if (!FWasActive && FDataSet.Active()) CleanUpLogged("A dataset could not be closed", [this] { FDataSet.Close(); });
  }
  TDataSetUse(const TDataSetUse&) = delete;
  TDataSetUse& operator=(const TDataSetUse&) = delete;

 private:
  TDataSet& FDataSet;
  bool FWasActive;
};

// Opens a dataset for the length of an operation on the records of one key:
// a closed dataset is opened on just the store's rows whose `keyField` holds
// `key` and closed again afterwards; an open one is used as TDataSetUse with
// Fresh uses it (re-read when stale, standing on its first record), since its
// rows are someone else's and stay whole.
class TKeyedUse {
 public:
  TKeyedUse(TDataSet& ds, const std::string& keyField, const std::string& key) : FDataSet(ds), FWasActive(ds.Active()) {
    if (!FWasActive)
      ds.OpenKeyed(keyField, TVariant(key));
    else if (ds.State() == TDataSetState::dsBrowse && !ds.RefreshIfStale())
      ds.First();
  }
  ~TKeyedUse() {
    if (!FWasActive && FDataSet.Active()) CleanUpLogged("A dataset could not be closed", [this] { FDataSet.Close(); });
  }
  TKeyedUse(const TKeyedUse&) = delete;
  TKeyedUse& operator=(const TKeyedUse&) = delete;

 private:
  TDataSet& FDataSet;
  bool FWasActive;
};

// The store's rows whose text `fields` hold `values` exactly, read now by
// key whatever the dataset holds; the dataset is left as it is. The field
// names are joined as a keyed read takes them.
inline TRowSet ReadByKey(TDataSet& ds, const std::vector<std::string>& fields, const std::vector<std::string>& values) {
  std::string names;
  std::vector<TVariant> keys;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    names += (i == 0 ? "" : ";") + fields[i];
    keys.emplace_back(values[i]);
  }
  return ds.ReadKeyed(names, keys.size() == 1 ? keys[0] : TVariant(std::move(keys)));
}

// What remembered answers were read under: the datasets they were read from,
// each with its read stamp, and the field names the reads used. Stands()
// takes the stamps now, before anything is read, so answers read after it
// are never older than the mark; a change of the store, of a dataset or of
// a field name shows as a new mark.
class TReadMark {
 public:
  // Whether answers remembered under the current mark may be given again for
  // reads of `dataSets` by `fields`. When not, the caller drops them; the
  // mark then becomes this one, and Known() says whether answers read now
  // may be remembered (not when a stamp is unknown).
  bool Stands(std::initializer_list<TDataSet*> dataSets, std::initializer_list<const std::string*> fields) {
    FNow.clear();
    for (TDataSet* ds : dataSets) {
      const std::optional<TDataSetReadStamp> stamp = ds->ReadStamp();
      if (!stamp) {
        FKnown = false;
        return false;
      }
      FNow.push_back({ds, *stamp});
    }
    bool same = FKnown && FNow == FSources && fields.size() == FFields.size();
    std::size_t i = 0;
    for (const std::string* field : fields) same = same && *field == FFields[i++];
    if (same) return true;
    FSources.swap(FNow);
    FFields.clear();
    for (const std::string* field : fields) FFields.push_back(*field);
    FKnown = true;
    return false;
  }
  bool Known() const { return FKnown; }

 private:
  struct TSource {
    const TDataSet* DataSet;
    TDataSetReadStamp Stamp;
    bool operator==(const TSource&) const = default;
  };
  bool FKnown = false;
  std::vector<TSource> FSources;
  std::vector<TSource> FNow;
  std::vector<std::string> FFields;
};

// The EnabledField rule (core/Bindings.h) over one value of a field of type
// `t`, read through `r` (a TField, or a record of a TRowSet through
// TRowSetValue).
template <class TReader>
bool EnabledValue(TFieldType t, const TReader& r) {
  if (r.IsNull()) return false;
  switch (t) {
    case TFieldType::ftBoolean: return r.AsBoolean();
    case TFieldType::ftSmallint:
    case TFieldType::ftInteger:
    case TFieldType::ftLargeint: return r.AsInteger() != 0;
    case TFieldType::ftString:
    case TFieldType::ftWideString:
    case TFieldType::ftFixedChar:
    case TFieldType::ftMemo: {
      const std::string v = LowerCase(Trim(r.AsString()));
      return v == "t" || v == "true" || v == "1";
    }
    default: return false;
  }
}

// One value of a TRowSet, read as a TField reads its value.
struct TRowSetValue {
  const TRowSet& Rows;
  int Record;
  int Field;
  bool IsNull() const { return Rows.IsNull(Record, Field); }
  bool AsBoolean() const { return Rows.AsBoolean(Record, Field); }
  std::int64_t AsInteger() const { return Rows.AsInteger(Record, Field); }
  std::string AsString() const { return Rows.AsString(Record, Field); }
};

// The date part and the time-of-day part of one reading of the clock, so a
// record written around midnight never gets a date and a time of different
// days.
struct TDateAndTime {
  TDateTime DatePart;
  TDateTime TimePart;
};
inline TDateAndTime DateAndTimeNow() {
  const TDateTime now = Now();
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, msec = 0;
  DecodeDate(now, year, month, day);
  DecodeTime(now, hour, minute, second, msec);
  return {EncodeDate(year, month, day), EncodeTime(hour, minute, second, msec)};
}

inline bool InEditOrInsert(const TDataSet& ds) {
  return ds.State() == TDataSetState::dsEdit || ds.State() == TDataSetState::dsInsert;
}

// The binding rules every operation shares, with the messages that name the
// binding (see core/Bindings.h).
// Raises when `ds`, the dataset of `binding`, is being edited or inserted.
void RequireBrowse(const TzelBindary& binding, const TDataSet& ds);
// The binding's dataset, which must be in the browse state (as above).
TDataSet& BrowseDataSet(const TzelBindary& binding);
// Raises when the field-name property `property` of `binding` is empty.
void RequireFieldName(const TzelBindary& binding, std::string_view property, const std::string& fieldName);
// The field a field-name property names; raises when the property is empty,
// or EDatabaseError when the dataset lacks the field.
TField& BoundField(const TzelBindary& binding, TDataSet& ds, std::string_view property, const std::string& fieldName);

// A dataset opened for one operation (TDataSetUse) together with two of its
// bound fields, bound in that order.
struct TFieldPair {
  TFieldPair(const TzelBindary& binding, TDataSet& ds, TDataSetUse::TRead read, std::string_view prop1,
             const std::string& field1, std::string_view prop2, const std::string& field2)
      : Use(ds, read), First(BoundField(binding, ds, prop1, field1)), Second(BoundField(binding, ds, prop2, field2)) {}
  TDataSetUse Use;
  TField& First;
  TField& Second;
};

// Posts the pending record; on failure cancels it and rethrows, so the
// dataset is back in browse state either way.
inline void PostOrCancel(TDataSet& ds) {
  try {
    ds.Post();
  } catch (...) {
    ds.Cancel();
    throw;
  }
}

// Key look-ups that answer exactly what a walk from First to Eof comparing
// each field's AsString() with its value answers, and leave the cursor where
// that walk would (on the record it stopped at, or at Eof past the last).
// When the dataset's index can tell the same (text fields, non-empty values:
// an empty value also matches a null field, which an exact Locate does not)
// only the matching records are visited; otherwise the walk is made.
// REQUIRES: `ds` is open and in the browse state; `fields` belong to it.
using TKeyValues = std::vector<std::string>;

namespace scan_detail {

inline bool IsTextField(const TField& f) {
  switch (f.DataType()) {
    case TFieldType::ftUnknown:
    case TFieldType::ftString:
    case TFieldType::ftWideString:
    case TFieldType::ftFixedChar:
    case TFieldType::ftMemo: return true;
    default: return false;
  }
}

// The key field list for Locate, or "" when the index cannot answer.
inline std::string IndexedKeyFields(TDataSet& ds, const std::vector<TField*>& fields,
                                    const std::vector<TKeyValues>& alternatives) {
  std::string names;
  for (TField* f : fields) {
    if (!IsTextField(*f) || f->FieldName().find(';') != std::string::npos || ds.FindField(f->FieldName()) != f)
      return "";
    names += (names.empty() ? "" : ";") + f->FieldName();
  }
  for (const TKeyValues& values : alternatives)
    for (const std::string& v : values)
      if (v.empty()) return "";
  return names;
}

inline TVariant KeyVariant(const TKeyValues& values) {
  if (values.size() == 1) return TVariant(values[0]);
  std::vector<TVariant> items;
  for (const std::string& v : values) items.emplace_back(v);
  return TVariant(std::move(items));
}

inline bool RowMatches(const std::vector<TField*>& fields, const std::vector<TKeyValues>& alternatives) {
  for (const TKeyValues& values : alternatives) {
    bool all = true;
    for (std::size_t i = 0; i < fields.size() && all; ++i) all = fields[i]->AsString() == values[i];
    if (all) return true;
  }
  return false;
}

inline std::vector<int> MatchingRecords(TDataSet& ds, const std::string& keyFields,
                                        const std::vector<TKeyValues>& alternatives) {
  std::vector<int> records;
  for (const TKeyValues& values : alternatives) {
    std::vector<int> some = ds.MatchingRecords(keyFields, KeyVariant(values));
    records.insert(records.end(), some.begin(), some.end());
  }
  if (alternatives.size() > 1) {
    std::sort(records.begin(), records.end());
    records.erase(std::unique(records.begin(), records.end()), records.end());
  }
  return records;
}

// Stands on record `r` with Bof and Eof as a walk from First reaching it.
inline void StandAsWalk(TDataSet& ds, int r) {
  if (r == 0)
    ds.First();
  else
    ds.SetRecNo(r);
}

// Leaves the cursor where a walk from First past the last record ends: Eof
// on the last record, Bof only when there was no record to move to. `moved`:
// whether that walk moved from one record to another.
inline void EndAsWalk(TDataSet& ds, bool moved) {
  ds.First();
  if (ds.Eof()) return;
  const int count = ds.RecordCount();
  if (count > 1 || moved) ds.SetRecNo(count - 1);
  ds.Next();
}

}  // namespace scan_detail

// Visits the matching records in record order, standing on each; stops when
// `visit` returns true, staying there, and returns true. Otherwise returns
// false, at Eof.
inline bool ForEachMatch(TDataSet& ds, const std::vector<TField*>& fields, const std::vector<TKeyValues>& alternatives,
                         const std::function<bool()>& visit) {
  using namespace scan_detail;
  const std::string keyFields = IndexedKeyFields(ds, fields, alternatives);
  if (keyFields.empty()) {
    for (ds.First(); !ds.Eof(); ds.Next())
      if (RowMatches(fields, alternatives) && visit()) return true;
    return false;
  }
  for (int r : MatchingRecords(ds, keyFields, alternatives)) {
    StandAsWalk(ds, r);
    if (visit()) return true;
  }
  EndAsWalk(ds, false);
  return false;
}

inline bool FindFirst(TDataSet& ds, const std::vector<TField*>& fields, const TKeyValues& values) {
  return ForEachMatch(ds, fields, {values}, [] { return true; });
}

// Deletes the records at `records` (record numbers in record order) and
// leaves the cursor where a walk from First past the last record that
// deleted them would; returns whether any was deleted. A refused delete
// stops there, on that record, and raises.
inline bool DeleteRecords(TDataSet& ds, const std::vector<int>& records) {
  using namespace scan_detail;
  const int count = ds.RecordCount();
  int deleted = 0;
  for (int r : records) {
    ds.SetRecNo(r - deleted);
    ds.Delete();
    ++deleted;
  }
  // The walk moved only from a kept record with a record after it.
  bool moved = false;
  for (std::size_t i = 0, pos = 0; pos < static_cast<std::size_t>(count) && !moved; ++pos) {
    if (i < records.size() && records[i] == static_cast<int>(pos))
      ++i;
    else
      moved = static_cast<int>(pos) + 1 < count;
  }
  EndAsWalk(ds, moved);
  return !records.empty();
}

// Deletes the matching records in record order; returns whether any was
// deleted. A refused delete stops there, on that record, and raises.
inline bool DeleteMatches(TDataSet& ds, const std::vector<TField*>& fields, const TKeyValues& values) {
  using namespace scan_detail;
  const std::vector<TKeyValues> alternatives{values};
  const std::string keyFields = IndexedKeyFields(ds, fields, alternatives);
  bool removed = false;
  if (keyFields.empty()) {
    ds.First();
    while (!ds.Eof()) {
      if (RowMatches(fields, alternatives)) {
        ds.Delete();  // stands on the next record
        removed = true;
      } else {
        ds.Next();
      }
    }
    return removed;
  }
  return DeleteRecords(ds, MatchingRecords(ds, keyFields, alternatives));
}

}  // namespace quelm::core_detail
