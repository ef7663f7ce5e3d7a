// TMemDataSet: a table kept in memory, for tests and small applications.
//
// Field definitions are given before the first Open; the rows survive Close
// and Open (the memory is the store). Keyed reads filter the stored rows. Required fields and unique keys are
// enforced at Post, so the in-memory table refuses the same writes a database
// would.
//
// Thread safety: one thread at a time, like every dataset.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <quelm/platform/rtl/DB.h>

namespace quelm {

class TMemDataSet : public TDataSet {
 public:
  explicit TMemDataSet(TComponent* AOwner);
  static const TClassInfo& StaticClassInfo();
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }

  // REQUIRES: the dataset is closed; otherwise raises EDatabaseError.
  void AddFieldDef(const std::string& name, TFieldType type, int size = 0, bool required = false);
  void SetFieldDefs(std::vector<TFieldDef> defs);
  const std::vector<TFieldDef>& FieldDefs() const { return *FDefs; }
  // Fields whose combined values must be unique over all rows (like a UNIQUE
  // constraint); may be called several times for several keys.
  void AddUniqueKey(const std::vector<std::string>& fieldNames);
  // For fault-injection tests: while set, every write raises EDatabaseError
  // with this message.
  void SetFailWrites(std::string message) { FFailMessage = std::move(message); }

 protected:
  std::shared_ptr<const std::vector<TFieldDef>> DoGetFieldDefs() const override { return FDefs; }
  void DoLoadRows(const TKeyFilter* filter, TRowBuffer& rows) override;
  void DoReadRows(const TKeyFilter& filter, TRowBuffer& rows) override;
  std::int64_t DoInsertRow(const std::vector<TVariant>& values) override;
  void DoUpdateRow(std::int64_t key, const std::vector<TVariant>& values) override;
  void DoDeleteRow(std::int64_t key) override;
  bool CanDescribeClosed() const override { return true; }
  bool DoStoreChangedSinceLoad() override { return FStoreVersion != FLoadedVersion; }

 private:
  struct TStoredRow {
    std::vector<TVariant> Values;
    std::int64_t Key = 0;
  };
  void CheckRow(const std::vector<TVariant>& values, std::int64_t selfKey) const;
  void CopyRows(const TKeyFilter* filter, TRowBuffer& rows) const;
  std::shared_ptr<const std::vector<TFieldDef>> FDefs = std::make_shared<const std::vector<TFieldDef>>();
  std::vector<std::vector<int>> FUniqueKeys;
  std::vector<TStoredRow> FStore;
  std::int64_t FNextKey = 1;
  // Bumped by every change of FStore. The store is written only through this
  // dataset, whose rows follow each write, so a write that finds the rows in
  // step with the store leaves them in step.
  std::uint64_t FStoreVersion = 0;
  std::uint64_t FLoadedVersion = 0;
  void StoreChanged();
  std::string FFailMessage;
};

}  // namespace quelm
