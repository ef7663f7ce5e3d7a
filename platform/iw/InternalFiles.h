// The internal-file registry: embedded resources served under URL paths
// below "/files/". One registry per process, shared by every session.
//
// Entries are immutable once made. Find reads a published table without
// taking a lock, and what it returns stays valid for the registry's life: a
// path registered again gets a new entry and the old one is kept, so a
// request already holding it finishes with it. Each entry carries the head
// of its HTTP answer, composed once, so that it is sent without copying.
//
// Thread safety: every member may be called from any thread at once; Add
// calls are serialised among themselves. Lifetime: the registry and every
// entry it ever made live until the process ends.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quelm {

class TIWServerInternalFiles {
 public:
  struct TFile {
    std::string ResourceName;
    std::string Path;         // "/files/user.gif"
    std::string ContentType;  // from the resource's kind: "image/gif", ...
    std::string_view Bytes;   // the embedded bytes
    // The header fields of the 200 answer, each ending in CRLF: content
    // type, no sniffing, no caching without revalidation, Content-Length.
    std::string Head;
  };

  TIWServerInternalFiles();
  ~TIWServerInternalFiles();
  TIWServerInternalFiles(const TIWServerInternalFiles&) = delete;
  TIWServerInternalFiles& operator=(const TIWServerInternalFiles&) = delete;

  // Registers the embedded resource `resourceName` (matched without regard to
  // case) under `urlPath`. Registering a pair again keeps one entry; a path
  // registered again with another resource is served with the later one.
  // Raises Exception when no resource of that name is embedded, or when
  // `urlPath` is not below "/files/".
  void Add(const std::string& resourceName, const std::string& urlPath);
  // The file registered under exactly that path, or null.
  const TFile* Find(std::string_view urlPath) const;
  std::vector<TFile> Entries() const;

 private:
  struct TTable;  // the entries by path, sorted; immutable once published
  std::atomic<const TTable*> FTable{nullptr};
  std::mutex FAddLock;
  // Every entry and table ever published, for the readers that may still
  // hold them.
  std::vector<std::unique_ptr<const TFile>> FFiles;
  std::vector<std::unique_ptr<const TTable>> FTables;
};

// The process's registry.
extern TIWServerInternalFiles& gInternalFiles;

}  // namespace quelm
