// The internal-file registry: embedded resources served under URL paths
// below "/files/". One registry per process, shared by every session.
//
// Thread safety: every member may be called from any thread at once.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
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
  };

  // Registers the embedded resource `resourceName` (matched without regard to
  // case) under `urlPath`. Registering a pair again keeps one entry; a path
  // registered again with another resource is served with the later one.
  // Raises Exception when no resource of that name is embedded, or when
  // `urlPath` is not below "/files/".
  void Add(const std::string& resourceName, const std::string& urlPath);
  // The file registered under exactly that path.
  std::optional<TFile> Find(std::string_view urlPath) const;
  std::vector<TFile> Entries() const;

 private:
  mutable std::mutex FLock;
  std::vector<TFile> FFiles;
};

// The process's registry.
extern TIWServerInternalFiles& gInternalFiles;

}  // namespace quelm
