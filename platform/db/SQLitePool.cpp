#include <quelm/platform/db/SQLitePool.h>

namespace quelm {

TSQLiteConnectionPool::TSQLiteConnectionPool(std::string path, TSQLiteOptions options, std::size_t size)
    : FPath(std::move(path)), FOptions(options), FSize(size) {
  if (FSize < 1) throw EDatabaseError("A connection pool needs at least one connection");
}

std::shared_ptr<TSQLiteConnection> TSQLiteConnectionPool::Connection() {
  std::lock_guard lock(FMutex);
  std::shared_ptr<TSQLiteConnection>* fewest = nullptr;
  for (auto& c : FConnections)
    if (fewest == nullptr || c.use_count() < fewest->use_count()) fewest = &c;
  // A connection nobody else holds is as good as a new one.
  if (FConnections.size() < FSize && (fewest == nullptr || fewest->use_count() > 1)) {
    FConnections.push_back(TSQLiteConnection::Open(FPath, FOptions));
    return FConnections.back();
  }
  return *fewest;
}

std::size_t TSQLiteConnectionPool::OpenCount() const {
  std::lock_guard lock(FMutex);
  return FConnections.size();
}

}  // namespace quelm
