// Helpers shared by the security core's own .cpp files; not part of its
// interface.
#pragma once

#include <string>

#include "platform/rtl/DB.h"

namespace quelm::core_detail {

// Opens a dataset for the length of an operation and closes it again if, and
// only if, it was closed before. With Fresh, an open dataset in the browse
// state is re-read first, so that rows written by other sessions are seen.
class TDataSetUse {
 public:
  enum class TRead { AsIs, Fresh };
  TDataSetUse(TDataSet& ds, TRead read) : FDataSet(ds), FWasActive(ds.Active()) {
    if (!FWasActive)
      ds.Open();
    else if (read == TRead::Fresh && ds.State() == TDataSetState::dsBrowse)
      ds.Refresh();
  }
  ~TDataSetUse() {
    if (!FWasActive && FDataSet.Active()) {
      try {
        FDataSet.Close();
      } catch (...) {
        // Closing only drops the rows held in memory; nothing to report.
      }
    }
  }
  TDataSetUse(const TDataSetUse&) = delete;
  TDataSetUse& operator=(const TDataSetUse&) = delete;

 private:
  TDataSet& FDataSet;
  bool FWasActive;
};

inline bool InEditOrInsert(const TDataSet& ds) {
  return ds.State() == TDataSetState::dsEdit || ds.State() == TDataSetState::dsInsert;
}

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

}  // namespace quelm::core_detail
