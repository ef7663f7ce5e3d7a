// A dataset of any backend that counts how often it reads its whole store,
// and how often it reads rows by key, for tests of when rows are read again.
// Thread safety: as the backend. Lifetime: as the backend.
#pragma once

namespace quelm::test_support {

// REQUIRES: TBackend is a TDataSet backend (TMemDataSet, TSQLiteDataSet),
// whose header the test includes.
template <class TBackend>
class TCountingDataSet : public TBackend {
 public:
  using TBackend::TBackend;
  using typename TBackend::TKeyFilter;
  int Loads = 0;       // whole-store reads
  int KeyedReads = 0;  // keyed opens and keyed reads

 protected:
  void DoLoadRows(const TKeyFilter* filter, TRowBuffer& rows) override {
    ++(filter == nullptr ? Loads : KeyedReads);
    TBackend::DoLoadRows(filter, rows);
  }
  void DoReadRows(const TKeyFilter& filter, TRowBuffer& rows) override {
    ++KeyedReads;
    TBackend::DoReadRows(filter, rows);
  }
};

}  // namespace quelm::test_support
