// A small set of connections to one database file, shared by many users (the
// sessions of a web server), so that a thousand sessions do not keep a
// thousand connections and their file handles open.
//
// Each call of Connection hands out the pool's connection that the fewest
// others hold at that moment, opening a new one while the pool has fewer than
// its size. A connection serialises its own use, so datasets of different
// threads may share one; their statements then take turns, and a transaction
// (TSQLiteConnection::InTransaction) holds the connection until it commits.
// On a shared connection a transaction must never be left open by a script:
// the statements of the other holders would join it.
//
// Thread safety: Connection may be called from any thread at once. Lifetime:
// the pool holds its connections; a connection handed out lives as long as
// its last holder.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <quelm/platform/db/SQLiteDS.h>

namespace quelm {

class TSQLiteConnectionPool {
 public:
  // REQUIRES: size >= 1; otherwise raises EDatabaseError. Opens nothing yet.
  TSQLiteConnectionPool(std::string path, TSQLiteOptions options, std::size_t size);
  TSQLiteConnectionPool(const TSQLiteConnectionPool&) = delete;
  TSQLiteConnectionPool& operator=(const TSQLiteConnectionPool&) = delete;

  // Raises EDatabaseError with SQLite's message when a connection that is
  // needed cannot be opened.
  std::shared_ptr<TSQLiteConnection> Connection();
  std::size_t Size() const { return FSize; }
  // Connections opened so far.
  std::size_t OpenCount() const;

 private:
  const std::string FPath;
  const TSQLiteOptions FOptions;
  const std::size_t FSize;
  mutable std::mutex FMutex;
  std::vector<std::shared_ptr<TSQLiteConnection>> FConnections;
};

}  // namespace quelm
