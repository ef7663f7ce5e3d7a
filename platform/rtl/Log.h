// The log: one line per event, time-stamped in UTC, written to a sink.
//
// Control characters in a message (from user input, say) are written as
// \xNN, so no input can forge a line. Callers never hand it passwords or
// hashes.
//
// The library writes its own lines (a failed request's detail, say) to
// LibraryLog(), which writes to standard error until the application gives it
// a sink of its own with SetSink.
//
// Thread safety: Write and SetSink may be called from any thread at once.
// Lifetime: a TLog must outlive everybody who writes to it; LibraryLog()
// lives for the whole program.
#pragma once

#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace quelm {

class TLog {
 public:
  using TSink = std::function<void(const std::string& line)>;
  // An empty sink writes to standard error.
  explicit TLog(TSink sink = {});
  TLog(const TLog&) = delete;
  TLog& operator=(const TLog&) = delete;

  void Write(std::string_view message);
  void SetSink(TSink sink);
  // The message as written: control characters escaped (no time stamp).
  static std::string Clean(std::string_view message);

 private:
  std::mutex FMutex;
  TSink FSink;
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
