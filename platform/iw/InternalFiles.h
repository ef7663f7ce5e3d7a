// The internal-file registry: embedded resources served under URL paths
// below "/files/". One registry per process, shared by every session.
//
// Each file answers at two addresses: the path it was registered under
// ("/files/iw.js", which bookmarks and other programs may name), revalidated
// by the browser at each use, and its content address, the same path with a
// digest of its bytes before the extension ("/files/iw.1f2e3d4c5b6a7988.js"),
// which pages link to and which the browser keeps for a year without asking
// (Cache-Control immutable): new bytes make a new address. Both carry an
// ETag (the digest), so a revalidation is answered 304 without the bytes.
// Text files (scripts, style sheets) are compressed with gzip once, when
// registered, and sent so to a browser that accepts it.
//
// Entries are immutable once made. Find reads a published table without
// taking a lock, and what it returns stays valid for the registry's life: a
// path registered again gets a new entry and the old one is kept, so a
// request already holding it finishes with it. Each entry carries the heads
// of its HTTP answers, composed once, so that they are sent without copying.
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

#include <quelm/platform/iw/Http.h>

namespace quelm {

class TIWServerInternalFiles {
 public:
  struct TFile {
    std::string ResourceName;
    std::string Path;         // "/files/user.gif"
    std::string Address;      // "/files/user.<digest>.gif": kept by browsers for good
    std::string ContentType;  // from the resource's kind: "image/gif", ...
    std::string ETag;         // "\"<digest>\"" (of the bytes as sent without compression)
    std::string_view Bytes;   // the embedded bytes
    std::string Gzip;         // the bytes compressed, or "" when not worth it
    std::string GzipETag;     // the compressed bytes' ETag, when there are some
    // The header fields of its answers, each ending in CRLF: content type,
    // no sniffing, caching, ETag, Content-Length (the bytes' or Gzip's);
    // [address][gzip]: at Path (revalidated) or Address (immutable), plain
    // or compressed. NotModified: the same for the 304, without a length.
    std::string Heads[2][2];
    std::string NotModified[2][2];
    // The head of a 200 answer at Path, uncompressed.
    const std::string& Head() const { return Heads[0][0]; }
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
  // The file registered under exactly that path, or whose content address
  // it is; null when none.
  const TFile* Find(std::string_view urlPath) const;
  // The address to link a page to for `urlPath`: its content address when
  // it is a registered path, else `urlPath` itself.
  std::string_view AddressOf(std::string_view urlPath) const;
  // The answer to a GET or HEAD of `request.Path` from memory, as the
  // server's static answers are given (THttpServerOptions::StaticAnswers):
  // 304 when If-None-Match names its ETag, compressed when the request
  // accepts gzip; false when the path is no file's.
  bool StaticAnswer(const THttpStaticRequest& request, THttpStaticAnswer& answer) const;
  std::vector<TFile> Entries() const;

 private:
  struct TTable;  // the entries by path and by address, sorted; immutable once published
  // The file and whether `urlPath` is its content address.
  const TFile* FindAt(std::string_view urlPath, bool& address) const;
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
