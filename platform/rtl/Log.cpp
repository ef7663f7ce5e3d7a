#include <quelm/platform/rtl/Log.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>

namespace quelm {

TLog::TLog(TSink sink) : FSink(std::move(sink)) {}

namespace {

void AppendClean(std::string& out, std::string_view message) {
  for (unsigned char c : message) {
    if (c < 0x20 || c == 0x7F) {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
}

}  // namespace

std::string TLog::Clean(std::string_view message) {
  std::string out;
  out.reserve(message.size());
  AppendClean(out, message);
  return out;
}

void TLog::SetSink(TSink sink) {
  std::lock_guard<std::mutex> lock(FMutex);
  FSink = std::move(sink);
}

void TLog::Write(std::string_view message) {
  // The stamp changes once a second; each thread keeps the last one it
  // formatted rather than formatting it for every line.
  thread_local std::time_t lastSecond = -1;
  thread_local char stamp[32];
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  if (t != lastSecond) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
    lastSecond = t;
  }
  std::string line;
  line.reserve(std::strlen(stamp) + 1 + message.size());
  line += stamp;
  line += ' ';
  AppendClean(line, message);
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

void LogCleanUpFailure(std::string_view what, std::string_view why) noexcept {
  try {
    std::string line(what);
    line += ": ";
    line += why;
    LibraryLog().Write(line);
  } catch (...) {
    // Nowhere left to report it.
  }
}

}  // namespace quelm
