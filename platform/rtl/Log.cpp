#include <quelm/platform/rtl/Log.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>

namespace quelm {

TLog::TLog(TSink sink) : FSink(std::move(sink)) {}

std::string TLog::Clean(std::string_view message) {
  std::string out;
  out.reserve(message.size());
  for (unsigned char c : message) {
    if (c < 0x20 || c == 0x7F) {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

void TLog::SetSink(TSink sink) {
  std::lock_guard<std::mutex> lock(FMutex);
  FSink = std::move(sink);
}

void TLog::Write(std::string_view message) {
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
  const std::string line = std::string(stamp) + " " + Clean(message);
  std::lock_guard<std::mutex> lock(FMutex);
  if (FSink) {
    FSink(line);
  } else {
    std::cerr << line << '\n' << std::flush;
  }
}

TLog& LibraryLog() {
  static TLog log;
  return log;
}

}  // namespace quelm
