#include "core/internal/NetTransfer.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

namespace quelm::core_detail {

namespace {

// libcurl's global set-up is not safe beside other threads using it; the
// first transfer of the process does it, once.
void GlobalInit() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (result != CURLE_OK) throw ETransferError("The network library could not be initialised.");
}

struct TEasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct TListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using TEasy = std::unique_ptr<CURL, TEasyDeleter>;
using TList = std::unique_ptr<curl_slist, TListDeleter>;

void Append(TList& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (!grown) throw ETransferError("Out of memory building a request.");
  static_cast<void>(list.release());  // the same list, grown, or a new one: owned again at once
  list.reset(grown);
}

// The answer's bytes, up to the bound: past it the transfer is stopped.
struct TSink {
  std::string Body;
  std::size_t Limit = 0;
  bool Overflow = false;
};

std::size_t Write(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<TSink*>(user);
  const std::size_t n = size * count;
  if (sink->Body.size() + n > sink->Limit) {
    sink->Overflow = true;
    return 0;
  }
  sink->Body.append(data, n);
  return n;
}

// The message as libcurl reads it for an upload.
struct TSource {
  std::string_view Rest;
};

std::size_t Read(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* source = static_cast<TSource*>(user);
  const std::size_t n = std::min(size * count, source->Rest.size());
  std::memcpy(buffer, source->Rest.data(), n);
  source->Rest.remove_prefix(n);
  return n;
}

// Setting an option fails only for an option or value this libcurl does not
// know; that is the library's fault, reported as a transfer that failed.
template <typename T>
void Set(CURL* c, CURLoption option, T value) {
  if (curl_easy_setopt(c, option, value) != CURLE_OK)
    throw ETransferError("The network library refused an option of the transfer.");
}

TEasy Start(const std::string& url, const char* protocols, const TTransferLimits& limits, char* errors) {
  GlobalInit();
  TEasy easy(curl_easy_init());
  if (!easy) throw ETransferError("The network library could not start a transfer.");
  CURL* c = easy.get();
  Set(c, CURLOPT_ERRORBUFFER, errors);
  Set(c, CURLOPT_URL, url.c_str());
  Set(c, CURLOPT_PROTOCOLS_STR, protocols);
  Set(c, CURLOPT_FOLLOWLOCATION, 0L);
  Set(c, CURLOPT_NOSIGNAL, 1L);
  Set(c, CURLOPT_SSL_VERIFYPEER, 1L);
  Set(c, CURLOPT_SSL_VERIFYHOST, 2L);
  Set(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (!limits.CaFile.empty()) Set(c, CURLOPT_CAINFO, limits.CaFile.c_str());
  Set(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.ConnectTimeout.count()));
  Set(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.TotalTimeout.count()));
  return easy;
}

[[noreturn]] void Fail(CURLcode code, const char* errors, const TSink* sink) {
  if (sink && sink->Overflow) throw ETransferError("The answer is larger than the limit of the transfer.");
  throw ETransferError(errors[0] ? std::string(errors) : std::string(curl_easy_strerror(code)));
}

THttpAnswer Exchange(const std::string& url, const std::vector<std::string>& headers, const std::string* formBody,
                     const TTransferLimits& limits) {
  char errors[CURL_ERROR_SIZE] = {};
  TEasy easy = Start(url, "https", limits, errors);
  CURL* c = easy.get();
  TSink sink;
  sink.Limit = limits.MaxResponseBytes;
  Set(c, CURLOPT_WRITEFUNCTION, &Write);
  Set(c, CURLOPT_WRITEDATA, &sink);
  Set(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.MaxResponseBytes));
  Set(c, CURLOPT_USERAGENT, "Quelm IW Security");
  TList list;
  for (const std::string& h : headers) Append(list, h);
  Append(list, "Accept: application/json");
  Set(c, CURLOPT_HTTPHEADER, list.get());
  if (formBody) {
    Set(c, CURLOPT_POSTFIELDS, formBody->c_str());
    Set(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(formBody->size()));
  }
  const CURLcode code = curl_easy_perform(c);
  if (code != CURLE_OK) Fail(code, errors, &sink);
  THttpAnswer answer;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.Status);
  const char* type = nullptr;
  if (curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type) answer.ContentType = type;
  answer.Body = std::move(sink.Body);
  return answer;
}

}  // namespace

THttpAnswer HttpsGet(const std::string& url, const std::vector<std::string>& headers, const TTransferLimits& limits) {
  return Exchange(url, headers, nullptr, limits);
}

THttpAnswer HttpsPost(const std::string& url, const std::vector<std::string>& headers, const std::string& formBody,
                      const TTransferLimits& limits) {
  return Exchange(url, headers, &formBody, limits);
}

std::string UrlEscape(std::string_view text) {
  if (text.empty()) return {};
  // A null handle is allowed here since libcurl 7.82.
  char* escaped = curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size()));
  if (!escaped) throw ETransferError("Out of memory escaping a value.");
  std::string out(escaped);
  curl_free(escaped);
  return out;
}

void SmtpSend(const TSmtpDelivery& delivery, const TTransferLimits& limits) {
  char errors[CURL_ERROR_SIZE] = {};
  TEasy easy = Start(delivery.Url, "smtp,smtps", limits, errors);
  CURL* c = easy.get();
  Set(c, CURLOPT_USE_SSL, static_cast<long>(delivery.RequireStartTls ? CURLUSESSL_ALL : CURLUSESSL_TRY));
  if (!delivery.UserName.empty()) {
    Set(c, CURLOPT_USERNAME, delivery.UserName.c_str());
    Set(c, CURLOPT_PASSWORD, delivery.Password.c_str());
  }
  Set(c, CURLOPT_MAIL_FROM, ("<" + delivery.From + ">").c_str());
  TList rcpt;
  for (const std::string& to : delivery.To) Append(rcpt, "<" + to + ">");
  Set(c, CURLOPT_MAIL_RCPT, rcpt.get());
  TSource source{delivery.Message};
  Set(c, CURLOPT_UPLOAD, 1L);
  Set(c, CURLOPT_READFUNCTION, &Read);
  Set(c, CURLOPT_READDATA, &source);
  Set(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(delivery.Message.size()));
  const CURLcode code = curl_easy_perform(c);
  if (code != CURLE_OK) Fail(code, errors, nullptr);
}

}  // namespace quelm::core_detail
