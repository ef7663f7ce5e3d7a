#include <quelm/platform/iw/InternalFiles.h>

#include <sodium.h>

#include <algorithm>

#include "platform/iw/internal/Compression.h"
#include <quelm/platform/rtl/Resources.h>
#include <quelm/platform/rtl/SysUtils.h>

// The web layer's own files: the page script, the style sheet and the
// favicon (platform/iw/CMakeLists.txt).
extern "C" const bool quelm_resource_table_quelm_iw;

namespace quelm {

namespace {

std::string ContentTypeOf(std::string_view kind) {
  auto is = [kind](std::string_view k) { return SameText(kind, k); };
  if (is("gif")) return "image/gif";
  if (is("js")) return "text/javascript; charset=utf-8";
  if (is("css")) return "text/css; charset=utf-8";
  return "application/octet-stream";
}

constexpr std::string_view kFilesPrefix = "/files/";

// A digest of the bytes, 64 bits in hex: enough that two versions of one
// file never share an address.
std::string DigestHex(std::string_view bytes) {
  if (sodium_init() < 0) throw Exception("The cryptographic library could not be initialised");
  unsigned char digest[8];
  crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), nullptr,
                     0);
  char hex[sizeof digest * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return hex;
}

// "/files/a/b.js" with `digest` before the extension: "/files/a/b.<digest>.js".
std::string ContentAddress(const std::string& path, const std::string& digest) {
  const std::size_t slash = path.rfind('/');
  const std::size_t dot = path.rfind('.');
  if (dot == std::string::npos || dot < slash || dot == slash + 1) return path + "." + digest;
  return path.substr(0, dot) + "." + digest + path.substr(dot);
}

// Browsers keep a content address for a year without asking again; a path
// they may use only once they have asked whether it changed.
constexpr std::string_view kRevalidate = "no-cache";
constexpr std::string_view kImmutable = "public, max-age=31536000, immutable";

// Whether an If-None-Match value names `etag` (weakly: "W/" aside) or is "*".
bool NamesETag(std::string_view ifNoneMatch, std::string_view etag) {
  if (ifNoneMatch.empty()) return false;
  if (ifNoneMatch.find('*') != std::string_view::npos && ifNoneMatch.find('"') == std::string_view::npos) return true;
  return ifNoneMatch.find(etag) != std::string_view::npos;
}

void ComposeHeads(TIWServerInternalFiles::TFile& file) {
  const bool compressible = IsCompressibleType(file.ContentType);
  if (compressible) {
    std::string gz = CompressBody(file.Bytes, "gzip");
    if (gz.size() < file.Bytes.size()) file.Gzip = std::move(gz);
  }
  // Another representation, another tag.
  if (!file.Gzip.empty()) file.GzipETag = file.ETag.substr(0, file.ETag.size() - 1) + "-gzip\"";
  for (int address = 0; address < 2; ++address)
    for (int gzip = 0; gzip < 2; ++gzip) {
      if (gzip && file.Gzip.empty()) continue;
      const std::string& etag = gzip ? file.GzipETag : file.ETag;
      std::string common = "Content-Type: " + file.ContentType + "\r\nX-Content-Type-Options: nosniff\r\nCache-Control: " +
                           std::string(address ? kImmutable : kRevalidate) + "\r\nETag: " + etag + "\r\n";
      if (compressible) common += "Vary: Accept-Encoding\r\n";
      if (gzip) common += "Content-Encoding: gzip\r\n";
      file.NotModified[address][gzip] = common;
      file.Heads[address][gzip] =
          common + "Content-Length: " + std::to_string(gzip ? file.Gzip.size() : file.Bytes.size()) + "\r\n";
    }
}

// The process-wide registry is built on first use.
TIWServerInternalFiles& ProcessRegistry() {
  static TIWServerInternalFiles registry;
  return registry;
}

}  // namespace

struct TIWServerInternalFiles::TTable {
  std::vector<const TFile*> Files;      // sorted by Path
  std::vector<const TFile*> Addresses;  // the same, sorted by Address
};

// Whatever serves internal files serves the page script and style sheet, so
// a registry keeps the web layer's table in the program.
TIWServerInternalFiles::TIWServerInternalFiles() { KeepResourceTable(quelm_resource_table_quelm_iw); }
TIWServerInternalFiles::~TIWServerInternalFiles() = default;

void TIWServerInternalFiles::Add(const std::string& resourceName, const std::string& urlPath) {
  const TResourceData* resource = FindResource(resourceName);
  if (!resource) throw Exception("No embedded resource named \"" + resourceName + "\"");
  if (urlPath.size() <= kFilesPrefix.size() || urlPath.compare(0, kFilesPrefix.size(), kFilesPrefix) != 0)
    throw Exception("An internal file must be registered below " + std::string(kFilesPrefix) + ": \"" +
                    urlPath + "\"");
  std::lock_guard lock(FAddLock);
  // Forms register their pictures each time they are made: the same pair
  // again changes nothing and publishes nothing.
  const TFile* same = Find(urlPath);
  if (same != nullptr && same->ResourceName == resource->Name) return;
  // The resource's own spelling of its name, so that one pair written in
  // different cases stays one entry.
  auto file = std::make_unique<TFile>();
  file->ResourceName = resource->Name;
  file->Path = urlPath;
  file->ContentType = ContentTypeOf(resource->Kind);
  file->Bytes = resource->Bytes();
  const std::string digest = DigestHex(file->Bytes);
  file->Address = ContentAddress(urlPath, digest);
  file->ETag = "\"" + digest + "\"";
  ComposeHeads(*file);
  auto table = std::make_unique<TTable>();
  if (const TTable* now = FTable.load(std::memory_order_acquire)) table->Files = now->Files;
  auto at = std::lower_bound(table->Files.begin(), table->Files.end(), urlPath,
                             [](const TFile* f, const std::string& p) { return f->Path < p; });
  if (at != table->Files.end() && (*at)->Path == urlPath)
    *at = file.get();
  else
    table->Files.insert(at, file.get());
  // An old version's address keeps answering with its own bytes only while
  // no page links to it any more: the table names the current versions.
  table->Addresses = table->Files;
  std::sort(table->Addresses.begin(), table->Addresses.end(),
            [](const TFile* a, const TFile* b) { return a->Address < b->Address; });
  FFiles.push_back(std::move(file));
  FTable.store(table.get(), std::memory_order_release);
  FTables.push_back(std::move(table));
}

const TIWServerInternalFiles::TFile* TIWServerInternalFiles::FindAt(std::string_view urlPath, bool& address) const {
  address = false;
  const TTable* table = FTable.load(std::memory_order_acquire);
  if (table == nullptr) return nullptr;
  auto at = std::lower_bound(table->Files.begin(), table->Files.end(), urlPath,
                             [](const TFile* f, std::string_view p) { return std::string_view(f->Path) < p; });
  if (at != table->Files.end() && (*at)->Path == urlPath) return *at;
  at = std::lower_bound(table->Addresses.begin(), table->Addresses.end(), urlPath,
                        [](const TFile* f, std::string_view p) { return std::string_view(f->Address) < p; });
  if (at == table->Addresses.end() || (*at)->Address != urlPath) return nullptr;
  address = true;
  return *at;
}

const TIWServerInternalFiles::TFile* TIWServerInternalFiles::Find(std::string_view urlPath) const {
  bool address;
  return FindAt(urlPath, address);
}

std::string_view TIWServerInternalFiles::AddressOf(std::string_view urlPath) const {
  bool address;
  const TFile* file = FindAt(urlPath, address);
  return file != nullptr ? std::string_view(file->Address) : urlPath;
}

bool TIWServerInternalFiles::StaticAnswer(const THttpStaticRequest& request, THttpStaticAnswer& answer) const {
  bool address;
  const TFile* file = FindAt(request.Path, address);
  if (file == nullptr) return false;
  const bool gzip = !file->Gzip.empty() && ChooseContentCoding(request.AcceptEncoding) == "gzip";
  const int a = address ? 1 : 0, g = gzip ? 1 : 0;
  if (NamesETag(request.IfNoneMatch, gzip ? file->GzipETag : file->ETag)) {
    answer = {304, file->NotModified[a][g], {}};
  } else {
    answer = {200, file->Heads[a][g], gzip ? std::string_view(file->Gzip) : file->Bytes};
  }
  return true;
}

std::vector<TIWServerInternalFiles::TFile> TIWServerInternalFiles::Entries() const {
  std::vector<TFile> out;
  if (const TTable* table = FTable.load(std::memory_order_acquire))
    for (const TFile* f : table->Files) out.push_back(*f);
  return out;
}

TIWServerInternalFiles& gInternalFiles = ProcessRegistry();

}  // namespace quelm
