#include <quelm/platform/rtl/Log.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <utility>

namespace quelm {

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

TLog::TLog(TSink sink, std::size_t maxQueuedLines)
    : FMaxQueued(std::max<std::size_t>(1, maxQueuedLines)), FSink(std::move(sink)) {}

TLog::~TLog() {
  {
    std::lock_guard lock(FMutex);
    FStopping = true;
  }
  FWake.notify_one();
  if (FWriter.joinable()) FWriter.join();
}

void TLog::SetSink(TSink sink) {
  Flush();
  std::lock_guard lock(FMutex);
  FSink = std::move(sink);
}

void TLog::Flush() {
  std::unique_lock lock(FMutex);
  const std::uint64_t target = FQueuedTotal;
  FWritten.wait(lock, [&] { return FWrittenTotal >= target || !FWriter.joinable(); });
}

std::uint64_t TLog::Dropped() const {
  std::lock_guard lock(FMutex);
  return FDropped;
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
  bool wake;
  {
    std::lock_guard lock(FMutex);
    if (FQueue.size() + (FUnreported > 0 ? 1 : 0) >= FMaxQueued) {
      ++FDropped;
      ++FUnreported;
      return;
    }
    wake = FQueue.empty();
    // The lines lost are told where they would have been.
    if (FUnreported > 0) {
      FQueue.push_back(std::string(stamp) + ' ' + std::to_string(std::exchange(FUnreported, 0)) +
                       " lines of the log were dropped: it could not keep up");
      ++FQueuedTotal;
    }
    FQueue.push_back(std::move(line));
    ++FQueuedTotal;
    if (!FWriter.joinable()) FWriter = std::thread([this] { Run(); });
  }
  if (wake) FWake.notify_one();
}

void TLog::Run() {
  std::vector<std::string> lines;
  std::unique_lock lock(FMutex);
  for (;;) {
    FWake.wait(lock, [&] { return FStopping || !FQueue.empty(); });
    if (FQueue.empty()) return;  // stopping, everything written
    lines.swap(FQueue);
    const TSink sink = FSink;
    lock.unlock();
    Deliver(sink, lines);
    const std::uint64_t written = lines.size();
    lines.clear();
    lock.lock();
    FWrittenTotal += written;
    FWritten.notify_all();
  }
}

void TLog::Deliver(const TSink& sink, const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    try {
      if (sink)
        sink(line);
      else
        std::cerr << line << '\n';
    } catch (...) {
      // A sink that fails loses its line, not the writer.
    }
  }
  if (!sink) std::cerr << std::flush;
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
