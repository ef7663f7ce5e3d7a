// Datasets: one cursor interface over tables kept by different stores.
//
// TDataSet is the cursor every layer above uses: open, walk (First / Next /
// Eof), read and write fields by name, and change rows with Append / Edit /
// Post / Cancel / Delete. The rows of an open dataset are held in memory in
// store order; a backend (TMemDataSet, the SQLite dataset) supplies the rows
// at Open and writes each Post and Delete through to its store at once. A
// write the store refuses raises EDatabaseError and leaves the dataset exactly
// as it was before the call (same state, same record, same field values), so
// the caller can correct and post again, or cancel.
//
// Thread safety: a dataset is used by one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <unordered_map>
#include <string>
#include <string_view>
#include <vector>

#include <quelm/platform/rtl/Classes.h>
#include <quelm/platform/rtl/Variant.h>

namespace quelm {

enum class TFieldType {
  ftUnknown,
  ftString,      // variable-length narrow text
  ftWideString,  // variable-length wide text
  ftFixedChar,   // fixed-length text
  ftMemo,        // long text
  ftSmallint,    // 16-bit integer
  ftInteger,     // 32-bit integer
  ftLargeint,    // 64-bit integer
  ftBoolean,
  ftFloat,
  ftDate,
  ftTime,
  ftDateTime,
};
std::string FieldTypeName(TFieldType t);

enum class TDataSetState { dsInactive, dsBrowse, dsEdit, dsInsert };

struct TFieldDef {
  std::string Name;
  TFieldType DataType = TFieldType::ftString;
  int Size = 0;           // characters, for text types; 0 = unbounded
  bool Required = false;  // NOT NULL
};

class TDataSet;

// A store that can make the writes of several datasets one transaction: all of
// them happen, or none does.
// Thread safety: as the store's. Lifetime: the store's; a dataset refers to
// its store while it is connected to it.
class TDataStore {
 public:
  // Runs `fn` in one transaction of the store. Nested calls join the outer
  // transaction, which alone commits. When `fn` throws, or the commit fails,
  // everything written since the outermost call began is undone and the
  // exception propagates.
  virtual void InTransaction(const std::function<void()>& fn) = 0;
  // The store's state as a value, taken now, for callers that remember what
  // they read: while stamps taken of one store stay equal, every read through
  // it returns what it returned when the first was taken (no commit by any
  // connection of any process came between them, nor anything else that
  // could change what a read returns). Stamps of different stores never
  // compare equal. Empty when the store cannot tell, as inside a write
  // transaction (whose changes no stamp shows); then nothing read may be
  // reused. Raises nothing: a store that cannot be asked answers empty.
  virtual std::optional<std::uint64_t> ChangeStamp() { return std::nullopt; }

 protected:
  ~TDataStore() = default;
};

// What the keyed reads of one dataset answer, as a value (TDataSet::ReadStamp):
// the dataset's own part (what it reads, from which table and store) and its
// store's ChangeStamp.
struct TDataSetReadStamp {
  std::uint64_t DataSet = 0;
  std::uint64_t Store = 0;
  bool operator==(const TDataSetReadStamp&) const = default;
};

// A column of an open dataset, read and written on the current record.
// Values are kept in their type's natural form (text, integer, boolean,
// float, TDateTime) and converted on access; a conversion that cannot be made
// raises EConvertError. Writing requires the edit or insert state.
// Text given to a field is parsed by the field's type (booleans accept
// "true"/"false"/"T"/"F"/"1"/"0" in any case; dates ISO text); an empty text
// sets a non-text field to null. A date field keeps only the date part, a
// time field only the time of day.
// Lifetime: a field belongs to its dataset and lives while the dataset is
// open; Close frees the fields, Open creates them afresh.
class TField {
 public:
  TField(TDataSet& owner, int index, TFieldDef def);
  const std::string& FieldName() const { return FDef.Name; }
  TFieldType DataType() const { return FDef.DataType; }
  int Size() const { return FDef.Size; }
  bool Required() const { return FDef.Required; }
  int Index() const { return FIndex; }
  TDataSet& DataSet() const { return FOwner; }

  bool IsNull() const;
  void Clear();  // sets null
  TVariant Value() const;
  void SetValue(const TVariant& v);  // converted to the field's type
  // Dates and times as ISO text ("YYYY-MM-DD", "HH:MM:SS",
  // "YYYY-MM-DD HH:MM:SS"), booleans as "true"/"false"; null as "".
  std::string AsString() const;
  void SetAsString(const std::string& v);
  std::int64_t AsInteger() const;
  void SetAsInteger(std::int64_t v);
  bool AsBoolean() const;
  void SetAsBoolean(bool v);
  double AsFloat() const;
  void SetAsFloat(double v);
  TDateTime AsDateTime() const;
  void SetAsDateTime(TDateTime v);

 private:
  TDataSet& FOwner;
  int FIndex;
  TFieldDef FDef;
};

// Rows in compact form: each row's cells encoded one after another in one
// growing byte buffer, each row found by its position. A cell is null, text,
// an integer, a boolean, a float or a date-time (a TVariant's kinds but the
// array). A row built with fewer cells than a reader asks for reads null in
// the rest.
// Thread safety: a value type; one thread at a time. Lifetime: owns its bytes;
// a view returned by Text is valid until the buffer next changes.
class TRowBuffer {
 public:
  // Building, for backends: BeginRow, then one Add per field in field order.
  void BeginRow(std::int64_t key);
  void AddNull();
  void AddText(std::string_view text);
  void AddInteger(std::int64_t value);
  void AddBoolean(bool value);
  void AddFloat(double value);
  void AddDateTime(TDateTime value);
  void AddValue(const TVariant& value);  // EConvertError for an array
  void Reserve(std::size_t rows, std::size_t bytes);

  int Count() const { return static_cast<int>(FRows.size()); }
  bool Empty() const { return FRows.empty(); }
  // The store's key of the row (a rowid; opaque to everyone but its backend).
  std::int64_t Key(int row) const { return FRows[static_cast<std::size_t>(row)].Key; }
  TVarType CellType(int row, int field) const;
  bool IsNull(int row, int field) const { return CellType(row, field) == TVarType::Null; }
  TVariant Value(int row, int field) const;
  // The bytes of a text cell; false, leaving `text` alone, for any other kind.
  bool Text(int row, int field, std::string_view& text) const;
  // The first `fieldCount` cells of the row.
  std::vector<TVariant> Values(int row, int fieldCount) const;

  // Changing rows, for the dataset.
  void Append(std::int64_t key, const std::vector<TVariant>& values);
  void Replace(int row, const std::vector<TVariant>& values);
  // Moves row `from` to position `to`; the rows between shift by one.
  // REQUIRES: both are positions of rows.
  void Move(int from, int to);
  void Erase(int row);
  void Clear();

 private:
  struct TRowRef {
    std::uint64_t Offset;
    std::int64_t Key;
    std::uint32_t Cells;
    std::uint32_t Bytes;
  };
  const char* Cell(int row, int field) const;  // null past the row's last cell
  void EncodeInto(const std::vector<TVariant>& values);
  void CompactIfWasteful();
  std::vector<char> FData;
  std::vector<TRowRef> FRows;
  std::size_t FWaste = 0;  // bytes of replaced and erased rows still in FData
};

// Rows copied out of a store by a keyed read, with the field definitions of
// their dataset. Fields are found by name (ASCII case ignored) and read as
// TField reads them.
// Thread safety: a value type. Lifetime: independent of the dataset it came
// from; it may outlive it.
class TRowSet {
 public:
  TRowSet() = default;
  TRowSet(std::shared_ptr<const std::vector<TFieldDef>> defs, TRowBuffer rows);
  int RecordCount() const { return FRows.Count(); }
  bool IsEmpty() const { return FRows.Empty(); }
  int FieldCount() const { return FDefs ? static_cast<int>(FDefs->size()) : 0; }
  const TFieldDef& FieldDef(int field) const;  // EListError when out of range
  int FindField(std::string_view name) const;  // -1 when absent
  int FieldByName(std::string_view name) const;  // EDatabaseError "Field 'X' not found"
  bool IsNull(int record, int field) const;
  TVariant Value(int record, int field) const;
  std::string AsString(int record, int field) const;  // as TField::AsString
  std::int64_t AsInteger(int record, int field) const;
  bool AsBoolean(int record, int field) const;

 private:
  void Check(int record, int field) const;
  std::shared_ptr<const std::vector<TFieldDef>> FDefs;
  TRowBuffer FRows;
};

struct TLocateOptions {
  bool CaseInsensitive = false;
  bool PartialKey = false;
};

class TDataSet : public TComponent {
 public:
  explicit TDataSet(TComponent* AOwner);
  ~TDataSet() override;
  static const TClassInfo& StaticClassInfo();
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }

  // Opening an open dataset and closing a closed one change nothing. Open
  // reads the rows afresh from the store and stands on the first.
  void Open();
  void Close();  // a pending insert or edit is cancelled
  bool Active() const { return FState != TDataSetState::dsInactive; }

  // Keyed reads. `keyFields` names one field or several separated by ';'
  // (so a field whose name holds ';' cannot be a key); `keyValues` is one
  // value or an array of one value per field. A row matches when every key
  // field holds its value exactly: text byte for byte (letter case counts),
  // other types by value in the field's type; a null key matches a null
  // field only, and a key that cannot be a value of its field matches no row.
  // A key field the store lacks raises EDatabaseError ("Field 'X' not found").
  //
  // OpenKeyed opens the dataset on the store's matching rows only, in store
  // order, and stands on the first. Everything else works as after Open:
  // navigation, Locate, and writes, which go through to the store (a posted
  // row need not match the keys). Refresh and RefreshIfStale read the same
  // keys again; Close ends the restriction. REQUIRES: the dataset is closed
  // (EDatabaseError otherwise).
  void OpenKeyed(std::string_view keyFields, const TVariant& keyValues);
  // Whether the dataset was opened by OpenKeyed.
  bool KeyedOpen() const { return Active() && FKeyed; }
  // The store's matching rows, read now, whether the dataset is open or
  // closed; the dataset is left exactly as it was (rows, record, state and a
  // pending edit or insert). A closed dataset's backend must be able to
  // describe its fields without opening, as every backend here can.
  TRowSet ReadKeyed(std::string_view keyFields, const TVariant& keyValues);
  // The record numbers, in record order, of the rows held that are the
  // store's rows matching these keys (read now, as ReadKeyed reads them),
  // found without a look at any other row's fields; none when the store has
  // none. Null when the rows held may not show the store (it was written
  // elsewhere since they were read) or a matching row of the store is not
  // held: the caller then reads afresh. The cursor does not move.
  // REQUIRES: Active() and the browse state (EDatabaseError otherwise).
  std::optional<std::vector<int>> HeldRecordsKeyed(std::string_view keyFields, const TVariant& keyValues);
  // Taken before reading, for answers built from ReadKeyed: while stamps
  // taken of this dataset stay equal, ReadKeyed answers every key exactly as
  // it did when the first was taken, so such answers may be reused. Empty
  // when the backend cannot tell (the default); then nothing may be reused.
  virtual std::optional<TDataSetReadStamp> ReadStamp() { return std::nullopt; }
  void SetActive(bool value) { value ? Open() : Close(); }
  TDataSetState State() const { return FState; }
  // Close and Open, standing afterwards on the first record.
  void Refresh();
  // Refreshes only when the store may have changed since the rows were read
  // (written by another connection or process); returns whether it did. When
  // it does not, the rows, the record and the state stay as they are.
  // REQUIRES: Active() and the browse state.
  bool RefreshIfStale();

  // Navigation. REQUIRES: Active(). Leaving a record that is being edited or
  // inserted posts it first, as a store would. As with a classic cursor: an
  // empty dataset is at Eof and Bof; First sets Bof; Next from the last record
  // sets Eof and stays on it; Prior from the first sets Bof; Last sets Eof.
  // While inserting, neither Eof nor Bof holds.
  void First();
  void Next();
  void Prior();
  void Last();
  bool Eof() const;
  bool Bof() const;
  bool IsEmpty() const { return RecordCount() == 0; }
  int RecordCount() const;
  int RecNo() const;  // 0-based position of the current record; -1 when empty
  void SetRecNo(int value);

  int FieldCount() const { return static_cast<int>(FFields.size()); }
  TField& Fields(int index) const;
  TField* FindField(std::string_view name) const;  // ignores ASCII case; null when absent
  TField& FieldByName(std::string_view name) const;  // EDatabaseError "Field 'X' not found"
  // Replaces `list` with the field names: of the open dataset, or, when it is
  // closed, of its store's definition where the backend can tell without
  // opening (an empty list otherwise).
  void GetFieldNames(TStringList& list) const;

  // Append: a new, empty record at the end, in the insert state. Edit: the
  // current record in the edit state (nothing to do when already editing or
  // inserting; on an empty dataset, a new record in the insert state, as a
  // classic cursor does). Post: writes the record to the store and returns to
  // browse, still on it; where the rows are read in a field's order
  // (DoReadOrder), the record then stands where a read would put it.
  // Cancel: discards the pending change. Delete: removes the current record
  // (cancelling a pending insert instead), and stands on the next one, or on
  // the new last record with Eof set when it removed the last.
  void Append();
  void Insert() { Append(); }
  void Edit();
  void Post();
  void Cancel();
  void Delete();  // REQUIRES: a current record; EDatabaseError on an empty dataset

  // Moves to the first record whose fields match. `keyFields` names one field
  // or several separated by ';'; `keyValues` is one value or an array of one
  // value per field. Returns false, and stays where it was, when none match.
  // Matching is exact; the options (ignore case, match a prefix) apply to text
  // fields. A null key matches a null field; a key that cannot be a value of
  // its field matches nothing. A pending edit or insert is posted first.
  // An exact, case-sensitive Locate over text fields is answered from an
  // index built on first use for that set of fields and kept in step with
  // every change of the rows, so repeated look-ups cost no scan.
  bool Locate(std::string_view keyFields, const TVariant& keyValues, TLocateOptions options = {});
  // The record numbers of every record that an exact, case-sensitive Locate
  // with these keys could stand on, in record order; the cursor does not
  // move. A pending edit or insert is posted first.
  std::vector<int> MatchingRecords(std::string_view keyFields, const TVariant& keyValues);

  // The store this dataset writes through, when writes of several datasets
  // on it can be made one transaction (see WriteWhole); null otherwise.
  virtual TDataStore* Store() const { return nullptr; }

  // Raw access for the fields and for fast scans. REQUIRES: Active().
  TVariant GetFieldValue(int fieldIndex) const;
  void SetFieldValue(int fieldIndex, TVariant value);  // REQUIRES: dsEdit or dsInsert

 protected:
  // The rows a keyed read asks for: those whose fields `Fields` (positions
  // in DoGetFieldDefs' list) hold `Keys`, matched as described at OpenKeyed.
  // Each key is in its field's natural form (text for text fields) and may be
  // null; the lists have the same length, at least one.
  struct TKeyFilter {
    std::vector<int> Fields;
    std::vector<TVariant> Keys;
    // Whether stored `values` (in field order) match.
    bool Matches(const std::vector<TVariant>& values) const;
  };
  // Backend primitives. Each raises EDatabaseError when the store refuses and
  // must then have changed nothing.
  // The store's field definitions; a backend may share one list between
  // every dataset over the same table.
  virtual std::shared_ptr<const std::vector<TFieldDef>> DoGetFieldDefs() const = 0;
  // Appends to `rows` the store's rows (with `filter`, only the matching
  // ones), in store order, one cell per field definition, for this dataset to
  // hold open: the backend notes what it needs to tell later whether they are
  // stale (DoStoreChangedSinceLoad) or changed under a write.
  virtual void DoLoadRows(const TKeyFilter* filter, TRowBuffer& rows) = 0;
  // The same read of the matching rows, for a caller: it must leave what the
  // backend noted about the rows held open exactly as it was.
  virtual void DoReadRows(const TKeyFilter& filter, TRowBuffer& rows) = 0;
  virtual std::int64_t DoInsertRow(const std::vector<TVariant>& values) = 0;  // returns the new key
  virtual void DoUpdateRow(std::int64_t key, const std::vector<TVariant>& values) = 0;
  virtual void DoDeleteRow(std::int64_t key) = 0;
  virtual void DoClose() {}
  // After a successful DoInsertRow or DoUpdateRow: the row as the store now
  // holds it (column defaults, generated keys), or false to keep the values
  // that were written. Must not throw for a row that was just written.
  virtual bool DoReloadRow(std::int64_t /*key*/, std::vector<TVariant>& /*values*/) { return false; }
  // The order DoLoadRows gives rows in, where it is that of one field's text
  // compared without regard to ASCII letter case (CompareText), rows of equal
  // text in the order of their keys: that field, and whether its null values
  // come last rather than first. Field "" (the default) is any other order.
  // Post puts the row it wrote where a read would, so that the rows held
  // keep that order after an insert or a change of the field.
  struct TReadOrder {
    std::string Field;
    bool NullsLast = false;
  };
  virtual TReadOrder DoReadOrder() const { return {}; }
  // Whether DoGetFieldDefs may be called while closed (ReadKeyed needs it).
  virtual bool CanDescribeClosed() const { return false; }
  // Whether the store may hold other rows than those DoLoadRows returned,
  // taking this dataset's own writes into account. A backend that cannot
  // tell says true, so that RefreshIfStale always re-reads. Must not throw
  // for a store that could be read.
  virtual bool DoStoreChangedSinceLoad() { return true; }

 private:
  void CheckActive() const;
  void CheckBrowseCursor();  // posts a pending edit or insert
  void CheckEditable() const;
  // The fields and keys of a look-up, each key in its field's form; false
  // when a key cannot be a value of its field (then nothing matches).
  bool PrepareKeys(std::string_view keyFields, const TVariant& keyValues, std::vector<const TField*>& fields,
                   std::vector<TVariant>& keys) const;
  bool RowMatches(int row, const std::vector<const TField*>& fields, const std::vector<TVariant>& keys,
                  TLocateOptions options) const;
  // The positions in `defs` of the fields named by `keyFields`; raises
  // EDatabaseError for none or an unknown one.
  static std::vector<int> KeyFieldPositions(const std::vector<TFieldDef>& defs, std::string_view keyFields);
  // KeyFieldPositions, remembered for the key sets this dataset was last
  // read by.
  const std::vector<int>& KeyFieldsOf(const std::shared_ptr<const std::vector<TFieldDef>>& defs,
                                      std::string_view keyFields);
  // The filter of a keyed read over `defs` by the fields at `fields`; false
  // when a key cannot be a value of its field, so that no row matches.
  static bool MakeKeyFilter(const std::vector<TFieldDef>& defs, const std::vector<int>& fields,
                            std::string_view keyFields, const TVariant& keyValues, TKeyFilter& filter);
  void Load();  // reads the rows (by FKeyFilter when keyed) and stands on the first
  // Load for a keyed open; a failed read leaves the dataset closed and no
  // longer keyed.
  void LoadKeyed();

  // Indexes for exact look-ups: per set of text fields, the encoded key of a
  // row -> the positions in FRows of the rows with that key, ascending.
  // Invariant: every index lists every row of FRows exactly once.
  struct TKeyIndex {
    std::vector<int> FieldIndexes;
    std::unordered_map<std::string, std::vector<int>> Rows;
  };
  // The index over `fields`; null when the fields cannot be indexed, or when
  // none is built yet and look-ups have not yet repeated often enough to pay
  // for one (the caller then scans the rows).
  const TKeyIndex* IndexFor(const std::vector<const TField*>& fields);
  static std::string EncodeKey(const std::vector<TVariant>& values, const std::vector<int>& fieldIndexes);
  std::string EncodeRowKey(int row, const std::vector<int>& fieldIndexes) const;
  static std::string EncodeKeys(const std::vector<TVariant>& keys);
  void IndexRowAdded(int position);
  void IndexRowChanging(int position, const std::vector<TVariant>& newValues);
  void IndexRowRemoved(int position);
  void IndexRowMoved(int from, int to);
  // After a Post: moves the current record to its place in DoReadOrder.
  void KeepReadOrder();
  std::vector<TKeyIndex> FIndexes;
  // Look-ups answered by a scan since the rows were read.
  int FScannedLookups = 0;
  // The current record's value of a field as text, without an intermediate
  // variant where the cell is text already (TField::AsString).
  std::string FieldText(int fieldIndex) const;

  std::vector<std::unique_ptr<TField>> FFields;
  std::shared_ptr<const std::vector<TFieldDef>> FDefs;  // of the open fields
  TRowBuffer FRows;
  bool FKeyed = false;  // opened by OpenKeyed; FKeyFilter then says what was read
  bool FKeyedNone = false;  // a key cannot be a value of its field: no row matches
  TKeyFilter FKeyFilter;
  // The key sets read by, with their field positions: Defs held, so that a
  // list freed and another made at its address cannot be taken for it.
  struct TKeyFieldsMemo {
    std::shared_ptr<const std::vector<TFieldDef>> Defs;
    std::string Names;
    std::vector<int> Fields;
  };
  std::vector<TKeyFieldsMemo> FKeyFieldsMemo;
  std::vector<TVariant> FBuffer;  // the record being edited or inserted
  int FCurrent = -1;              // index into FRows; FRows.size() == Eof
  int FSavedCurrent = -1;         // where Append came from, for Cancel
  bool FEof = true;
  bool FBof = true;
  TDataSetState FState = TDataSetState::dsInactive;
  friend class TField;
};

// Runs `change`, which writes through `datasets`, as one change where their
// store allows it: when all of them write through the same TDataStore, in one
// transaction of it; otherwise as it comes (the caller checks everything it
// can before writing). When `change` throws, every one of the datasets that
// is open in the browse state is re-read, so that its rows show the store as
// it now is (without the writes a rollback undid), and the exception
// propagates; a dataset with a pending edit or insert is left as it is.
// Null entries and repeats are ignored.
void WriteWhole(std::initializer_list<TDataSet*> datasets, const std::function<void()>& change);

// Connects data-aware controls and bindings to a dataset. The dataset is a
// reference, cleared when that dataset is destroyed.
class TDataSource : public TComponent {
 public:
  explicit TDataSource(TComponent* AOwner);
  static const TClassInfo& StaticClassInfo();
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }
  TDataSet* DataSet() const { return FDataSet; }
  void SetDataSet(TDataSet* value);
  void Notification(TComponent* AComponent, TOperation Operation) override;

 private:
  TDataSet* FDataSet = nullptr;
};

// Registers the dataset classes of this layer for streaming (idempotent).
void RegisterDBClasses();

}  // namespace quelm
