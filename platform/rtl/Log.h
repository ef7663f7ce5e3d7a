// The log: one line per event, time-stamped in UTC, written to a sink.
//
// Control characters in a message (from user input, say) are written as
// \xNN, so no input can forge a line. Callers never hand it passwords or
// hashes.
//
// Lines are written off the caller's path: Write stamps the line and queues
// it, and a writer thread of the log's own hands the queue to the sink, so a
// slow sink (a terminal, a pipe, a disk) never holds up a request. The queue
// holds MaxQueuedLines; a line that finds it full is dropped and counted, and
// the next line that finds room is preceded by one saying how many were
// lost. Flush, SetSink and the destructor write what was queued first, so
// nothing is lost at an orderly end.
//
// The library writes its own lines (a failed request's detail, say) to
// LibraryLog(), which writes to standard error until the application gives it
// a sink of its own with SetSink.
//
// Thread safety: Write, Flush and SetSink may be called from any thread at
// once; the sink is called from the writer thread only, one line at a time.
// Lifetime: a TLog must outlive everybody who writes to it; LibraryLog()
// lives for the whole program.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quelm {

class TLog {
 public:
  using TSink = std::function<void(const std::string& line)>;
  static constexpr std::size_t kDefaultMaxQueuedLines = 8192;
  // An empty sink writes to standard error.
  explicit TLog(TSink sink = {}, std::size_t maxQueuedLines = kDefaultMaxQueuedLines);
  ~TLog();  // writes what is queued, then stops the writer
  TLog(const TLog&) = delete;
  TLog& operator=(const TLog&) = delete;

  // Queues the line; never waits for the sink.
  void Write(std::string_view message);
  // Writes what is queued to the sink in use, then uses `sink`.
  void SetSink(TSink sink);
  // Returns once every line written before the call has reached the sink
  // (or been dropped). REQUIRES: not called by the sink.
  void Flush();
  // Lines dropped so far because the queue was full.
  std::uint64_t Dropped() const;
  // The message as written: control characters escaped (no time stamp).
  static std::string Clean(std::string_view message);

 private:
  void Run();  // the writer thread
  // Hands `lines` to the sink. REQUIRES: called by the writer thread, FMutex
  // not held.
  static void Deliver(const TSink& sink, const std::vector<std::string>& lines);

  const std::size_t FMaxQueued;
  mutable std::mutex FMutex;
  std::condition_variable FWake;     // the writer: lines queued, or stopping
  std::condition_variable FWritten;  // Flush: the writer caught up
  TSink FSink;
  std::vector<std::string> FQueue;
  std::uint64_t FQueuedTotal = 0;   // lines queued, ever
  std::uint64_t FWrittenTotal = 0;  // of those, handed to the sink
  std::uint64_t FDropped = 0;
  std::uint64_t FUnreported = 0;    // dropped since a line last said so
  bool FStopping = false;
  std::thread FWriter;  // started by the first Write
};

// Where the library's own lines go.
TLog& LibraryLog();

// Runs `cleanUp` where no exception may leave (a destructor, a scope guard):
// whatever it raises is written to LibraryLog() as "`what`: <its message>"
// and goes no further, so a store or a network that fails while a scope
// ends is reported without ending the process. Never raises.
template <class F>
void CleanUpLogged(std::string_view what, F&& cleanUp) noexcept;

// Writes "`what`: `why`" to LibraryLog(); a log that cannot write drops the
// line. Never raises. CleanUpLogged's one way of reporting.
void LogCleanUpFailure(std::string_view what, std::string_view why) noexcept;

template <class F>
void CleanUpLogged(std::string_view what, F&& cleanUp) noexcept {
  try {
    cleanUp();
  } catch (const std::exception& e) {
    LogCleanUpFailure(what, e.what());
  } catch (...) {
    LogCleanUpFailure(what, "an unknown error");
  }
}

}  // namespace quelm
