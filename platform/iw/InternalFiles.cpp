#include <quelm/platform/iw/InternalFiles.h>

#include <algorithm>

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

// The process-wide registry is built on first use.
TIWServerInternalFiles& ProcessRegistry() {
  static TIWServerInternalFiles registry;
  return registry;
}

}  // namespace

struct TIWServerInternalFiles::TTable {
  std::vector<const TFile*> Files;  // sorted by Path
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
  file->Head = "Content-Type: " + file->ContentType +
               "\r\nX-Content-Type-Options: nosniff\r\nCache-Control: no-cache\r\nContent-Length: " +
               std::to_string(file->Bytes.size()) + "\r\n";
  auto table = std::make_unique<TTable>();
  if (const TTable* now = FTable.load(std::memory_order_acquire)) table->Files = now->Files;
  auto at = std::lower_bound(table->Files.begin(), table->Files.end(), urlPath,
                             [](const TFile* f, const std::string& p) { return f->Path < p; });
  if (at != table->Files.end() && (*at)->Path == urlPath)
    *at = file.get();
  else
    table->Files.insert(at, file.get());
  FFiles.push_back(std::move(file));
  FTable.store(table.get(), std::memory_order_release);
  FTables.push_back(std::move(table));
}

const TIWServerInternalFiles::TFile* TIWServerInternalFiles::Find(std::string_view urlPath) const {
  const TTable* table = FTable.load(std::memory_order_acquire);
  if (table == nullptr) return nullptr;
  auto at = std::lower_bound(table->Files.begin(), table->Files.end(), urlPath,
                             [](const TFile* f, std::string_view p) { return std::string_view(f->Path) < p; });
  return at != table->Files.end() && (*at)->Path == urlPath ? *at : nullptr;
}

std::vector<TIWServerInternalFiles::TFile> TIWServerInternalFiles::Entries() const {
  std::vector<TFile> out;
  if (const TTable* table = FTable.load(std::memory_order_acquire))
    for (const TFile* f : table->Files) out.push_back(*f);
  return out;
}

TIWServerInternalFiles& gInternalFiles = ProcessRegistry();

}  // namespace quelm
