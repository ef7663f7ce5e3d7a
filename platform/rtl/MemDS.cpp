#include <quelm/platform/rtl/MemDS.h>

#include <algorithm>
#include <mutex>

namespace quelm {

const TClassInfo& TMemDataSet::StaticClassInfo() {
  static const TClassInfo info =
      TClassBuilder<TMemDataSet>("TMemDataSet", &TDataSet::StaticClassInfo()).Creatable().Build();
  return info;
}

TMemDataSet::TMemDataSet(TComponent* AOwner) : TDataSet(AOwner) {}

void TMemDataSet::CopyRows(const TKeyFilter* filter, TRowBuffer& rows) const {
  for (const TStoredRow& r : FStore) {
    if (filter != nullptr && !filter->Matches(r.Values)) continue;
    rows.Append(r.Key, r.Values);
  }
}

void TMemDataSet::DoLoadRows(const TKeyFilter* filter, TRowBuffer& rows) {
  CopyRows(filter, rows);
  FLoadedVersion = FStoreVersion;
}

void TMemDataSet::DoReadRows(const TKeyFilter& filter, TRowBuffer& rows) { CopyRows(&filter, rows); }

void TMemDataSet::StoreChanged() {
  const bool inStep = FLoadedVersion == FStoreVersion;
  ++FStoreVersion;
  if (inStep) FLoadedVersion = FStoreVersion;
}

void TMemDataSet::AddFieldDef(const std::string& name, TFieldType type, int size, bool required) {
  std::vector<TFieldDef> defs = *FDefs;
  defs.push_back(TFieldDef{name, type, size, required});
  SetFieldDefs(std::move(defs));
}

void TMemDataSet::SetFieldDefs(std::vector<TFieldDef> defs) {
  if (Active()) throw EDatabaseError("Cannot change the field definitions of an open dataset");
  for (std::size_t i = 0; i < defs.size(); ++i) {
    if (Trim(defs[i].Name).empty()) throw EDatabaseError("A field needs a name");
    for (std::size_t j = 0; j < i; ++j)
      if (SameText(defs[i].Name, defs[j].Name)) throw EDatabaseError("Duplicate field name '" + defs[i].Name + "'");
  }
  // Keys name fields by position; a redefinition that drops fields drops the
  // keys with them.
  if (defs.size() < FDefs->size()) FUniqueKeys.clear();
  const std::size_t count = defs.size();
  FDefs = std::make_shared<const std::vector<TFieldDef>>(std::move(defs));
  for (auto& r : FStore) r.Values.resize(count);
  ++FStoreVersion;  // closed: the next Open reads the new shape anyway
}

void TMemDataSet::AddUniqueKey(const std::vector<std::string>& fieldNames) {
  std::vector<int> key;
  for (const auto& n : fieldNames) {
    const std::vector<TFieldDef>& defs = *FDefs;
    auto it = std::find_if(defs.begin(), defs.end(), [&](const TFieldDef& d) { return SameText(d.Name, n); });
    if (it == defs.end()) throw EDatabaseError("Field '" + n + "' not found");
    key.push_back(static_cast<int>(it - defs.begin()));
  }
  if (key.empty()) throw EDatabaseError("A unique key needs at least one field");
  FUniqueKeys.push_back(std::move(key));
}

void TMemDataSet::CheckRow(const std::vector<TVariant>& values, std::int64_t selfKey) const {
  if (!FFailMessage.empty()) throw EDatabaseError(FFailMessage);
  const std::vector<TFieldDef>& defs = *FDefs;
  for (std::size_t i = 0; i < defs.size(); ++i)
    if (defs[i].Required && (i >= values.size() || values[i].IsNull()))
      throw EDatabaseConstraintError("Field '" + defs[i].Name + "' must have a value",
                                     RequiredFieldMessage(defs[i].Name));
  for (const auto& key : FUniqueKeys) {
    // Like SQL UNIQUE: a key with a null part never clashes.
    bool hasNull = false;
    for (int f : key) hasNull = hasNull || values[static_cast<std::size_t>(f)].IsNull();
    if (hasNull) continue;
    for (const auto& row : FStore) {
      if (row.Key == selfKey) continue;
      bool same = true;
      for (int f : key) same = same && row.Values[static_cast<std::size_t>(f)] == values[static_cast<std::size_t>(f)];
      if (same) {
        std::string names;
        for (int f : key) names += (names.empty() ? "" : ", ") + defs[static_cast<std::size_t>(f)].Name;
        throw EDatabaseConstraintError("Key violation: a record with the same " + names + " already exists",
                                       DuplicateKeyMessage(names));
      }
    }
  }
}

std::int64_t TMemDataSet::DoInsertRow(const std::vector<TVariant>& values) {
  CheckRow(values, 0);  // keys start at 1, so 0 is no row
  TStoredRow row{values, FNextKey};
  row.Values.resize(FDefs->size());
  FStore.push_back(std::move(row));
  StoreChanged();
  return FNextKey++;
}

void TMemDataSet::DoUpdateRow(std::int64_t key, const std::vector<TVariant>& values) {
  auto it = std::find_if(FStore.begin(), FStore.end(), [&](const TStoredRow& r) { return r.Key == key; });
  if (it == FStore.end()) throw EDatabaseError("Record not found");
  CheckRow(values, key);
  it->Values = values;
  it->Values.resize(FDefs->size());
  StoreChanged();
}

void TMemDataSet::DoDeleteRow(std::int64_t key) {
  if (!FFailMessage.empty()) throw EDatabaseError(FFailMessage);
  auto it = std::find_if(FStore.begin(), FStore.end(), [&](const TStoredRow& r) { return r.Key == key; });
  if (it != FStore.end()) {
    FStore.erase(it);
    StoreChanged();
  }
}

}  // namespace quelm
