// Numbers for the read stamps of every store's connections and datasets in
// the process (TDataStore::ChangeStamp, TDataSet::ReadStamp): drawn once per
// state a connection sees and once per change of a dataset, from one
// sequence for every store, so that two stamps are equal only when they
// stand for one state of one thing. Not installed.
//
// Thread safety: may be called from any thread.
#pragma once

#include <cstdint>

namespace quelm::db_detail {

std::uint64_t NextStampSerial();

}  // namespace quelm::db_detail
