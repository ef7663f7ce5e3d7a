// A dataset of any backend that counts how often it reads its whole store,
// for tests of when rows are read again.
// Thread safety: as the backend. Lifetime: as the backend.
#pragma once

#include <vector>

namespace quelm::test_support {

// REQUIRES: TBackend is a TDataSet backend (TMemDataSet, TSQLiteDataSet),
// whose header the test includes.
template <class TBackend>
class TCountingDataSet : public TBackend {
 public:
  using TBackend::TBackend;
  int Loads = 0;

 protected:
  std::vector<typename TBackend::TRow> DoLoadRows() override {
    ++Loads;
    return TBackend::DoLoadRows();
  }
};

}  // namespace quelm::test_support
