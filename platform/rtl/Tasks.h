// Tasks: work that may wait without holding a thread.
//
// A task runs a function on a stack of its own (a fiber), on the thread that
// starts it, until the function returns or waits. A wait of a task (for a
// TTaskCondition, a TTaskMutex) gives the thread back to its caller at once;
// when what the task waits for comes, the task is handed to its executor and
// goes on, on whichever of the executor's threads runs it. So a server can
// run one thread per core and still have any number of requests waiting for a
// password hash, a turn to write or their session: the waits cost a parked
// stack each, not a thread.
//
// Outside a task the same waits block the calling thread, as a
// std::condition_variable does, so code that waits need not know where it
// runs. A task never moves while it runs; it may resume on another thread
// after a wait, so nothing that belongs to a thread (a std::mutex, a
// thread-local value) may be held across a wait. CurrentWorkId names the task
// (or, outside one, the thread) for code that must know who holds something.
//
// Thread safety: StartTask may be called from any thread; TTaskCondition and
// TTaskMutex are safe to use from any task and thread at once. Lifetime: a
// task lives until its function returns; its executor must outlive it (the
// executor is told of each task's start and end, so that it keeps running
// while any task lives).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace quelm {

// Where tasks go on after a wait: a pool of threads (the HTTP server's).
// Thread safety: every member is called from any thread at once.
class TTaskExecutor {
 public:
  virtual ~TTaskExecutor() = default;
  // Runs `work` soon on one of the executor's threads.
  virtual void Post(std::function<void()> work) = 0;
  // Runs `work` at `when`, or soon after, unless the function returned is
  // called first (from any thread, at most once; after the work ran it does
  // nothing). A cancelled wait keeps no thread running.
  virtual std::function<void()> PostAt(std::chrono::steady_clock::time_point when, std::function<void()> work) = 0;
  // A task began, or ended: while any lives the executor keeps its threads.
  virtual void TaskStarted() = 0;
  virtual void TaskEnded() = 0;
};

// Runs `work` as a task: on this thread, now, until it returns or waits. What
// `work` raises is written to the library's log and goes no further.
void StartTask(TTaskExecutor& executor, std::function<void()> work);
// Whether the caller runs in a task.
bool InTask();
// The running task, or outside one the calling thread, as a number that no
// other live task or thread has.
std::uintptr_t CurrentWorkId();

// A condition variable for tasks and threads alike, used as
// std::condition_variable is: waited on with a std::unique_lock<std::mutex>
// held, which the wait releases and takes again. A task that waits gives its
// thread back. Spurious wake-ups may happen; the predicate forms loop.
class TTaskCondition {
 public:
  TTaskCondition();
  ~TTaskCondition();  // REQUIRES: nobody waits
  TTaskCondition(const TTaskCondition&) = delete;
  TTaskCondition& operator=(const TTaskCondition&) = delete;

  // REQUIRES (the waits): `lock` holds its mutex.
  void wait(std::unique_lock<std::mutex>& lock);
  // False when `deadline` passed before a notification.
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::time_point deadline);

  template <class Predicate>
  void wait(std::unique_lock<std::mutex>& lock, Predicate ready) {
    while (!ready()) wait(lock);
  }
  // Whether `ready` holds: false when the deadline came first.
  template <class Clock, class Duration, class Predicate>
  bool wait_until(std::unique_lock<std::mutex>& lock, std::chrono::time_point<Clock, Duration> deadline,
                  Predicate ready) {
    const auto until = ToSteady(deadline);
    while (!ready())
      if (!WaitUntil(lock, until)) return ready();
    return true;
  }
  template <class Rep, class Period, class Predicate>
  bool wait_for(std::unique_lock<std::mutex>& lock, std::chrono::duration<Rep, Period> timeout, Predicate ready) {
    return wait_until(lock, std::chrono::steady_clock::now() + timeout, ready);
  }

  void notify_one();
  void notify_all();

 private:
  template <class Clock, class Duration>
  static std::chrono::steady_clock::time_point ToSteady(std::chrono::time_point<Clock, Duration> t) {
    if constexpr (std::is_same_v<Clock, std::chrono::steady_clock>) {
      return std::chrono::time_point_cast<std::chrono::steady_clock::duration>(t);
    } else {
      return std::chrono::steady_clock::now() +
             std::chrono::duration_cast<std::chrono::steady_clock::duration>(t - Clock::now());
    }
  }
  struct TWaiters;
  std::shared_ptr<TWaiters> FWaiters;  // shared with timers still pending
};

// A mutex that a task may hold across a wait and release on another thread,
// and that a task waiting for it gives its thread back meanwhile. Lockable
// (std::unique_lock works with it); not recursive; fair enough for a
// session's requests: waiters are served in the order they came.
class TTaskMutex {
 public:
  void lock();
  bool try_lock();
  void unlock();

 private:
  std::mutex FGuard;
  TTaskCondition FFree;
  std::uint64_t FNext = 0;     // the ticket the next comer draws
  std::uint64_t FServing = 0;  // the ticket that may hold the mutex
  bool FHeld = false;
};

}  // namespace quelm
