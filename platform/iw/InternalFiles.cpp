#include <quelm/platform/iw/InternalFiles.h>

#include <quelm/platform/rtl/SysUtils.h>
#include <quelm/platform/rtl/Resources.h>

namespace quelm {

namespace {

std::string ContentTypeOf(std::string_view kind) {
  auto is = [kind](std::string_view k) {
    if (kind.size() != k.size()) return false;
    for (std::size_t i = 0; i < k.size(); ++i) {
      char c = kind[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != k[i]) return false;
    }
    return true;
  };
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

void TIWServerInternalFiles::Add(const std::string& resourceName, const std::string& urlPath) {
  const TResourceData* resource = FindResource(resourceName);
  if (!resource) throw Exception("No embedded resource named \"" + resourceName + "\"");
  if (urlPath.size() <= kFilesPrefix.size() || urlPath.compare(0, kFilesPrefix.size(), kFilesPrefix) != 0)
    throw Exception("An internal file must be registered below " + std::string(kFilesPrefix) + ": \"" +
                    urlPath + "\"");
  // The resource's own spelling of its name, so that one pair written in
  // different cases stays one entry.
  TFile file{resource->Name, urlPath, ContentTypeOf(resource->Kind), resource->Bytes()};
  std::lock_guard lock(FLock);
  for (TFile& existing : FFiles) {
    if (existing.Path == urlPath) {
      existing = std::move(file);
      return;
    }
  }
  FFiles.push_back(std::move(file));
}

std::optional<TIWServerInternalFiles::TFile> TIWServerInternalFiles::Find(std::string_view urlPath) const {
  std::lock_guard lock(FLock);
  for (const TFile& f : FFiles)
    if (f.Path == urlPath) return f;
  return std::nullopt;
}

std::vector<TIWServerInternalFiles::TFile> TIWServerInternalFiles::Entries() const {
  std::lock_guard lock(FLock);
  return FFiles;
}

TIWServerInternalFiles& gInternalFiles = ProcessRegistry();

}  // namespace quelm
