#include <quelm/platform/rtl/Tasks.h>

#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <exception>
#include <list>
#include <vector>

#include <quelm/platform/rtl/Log.h>
#include <quelm/platform/rtl/SysUtils.h>

#if defined(__SANITIZE_ADDRESS__)
#define QUELM_TASKS_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUELM_TASKS_ASAN 1
#endif
#endif

#ifdef QUELM_TASKS_ASAN
extern "C" {
void __sanitizer_start_switch_fiber(void** fakeStackSave, const void* bottom, size_t size);
void __sanitizer_finish_switch_fiber(void* fakeStackSave, const void** bottomOld, size_t* sizeOld);
}
#endif

// The exception state the C++ run time keeps per thread: the exceptions
// being handled and the count of those in flight. A task that waits inside a
// catch block, or while a destructor runs during unwinding, takes its own
// with it, and another task on the thread must not see it; so each switch
// trades the thread's for the task's. (The layout is the Itanium ABI's, as
// libstdc++ and libc++ keep it.)
// NOLINTBEGIN(bugprone-reserved-identifier): the run time's own names
namespace __cxxabiv1 {
struct __cxa_eh_globals;
extern "C" __cxa_eh_globals* __cxa_get_globals() noexcept;
}  // namespace __cxxabiv1
// NOLINTEND(bugprone-reserved-identifier)

namespace quelm {

namespace {

struct TExceptionState {
  void* Caught = nullptr;
  unsigned int InFlight = 0;
};

TExceptionState& ThreadExceptionState() {
  return *reinterpret_cast<TExceptionState*>(__cxxabiv1::__cxa_get_globals());
}

// Room for a request's work: pages render, statements run and JSON is parsed
// on it. Only the pages touched become resident; a sanitized build's frames
// are several times larger.
#ifdef QUELM_TASKS_ASAN
constexpr std::size_t kStackBytes = std::size_t{8} << 20;
#else
constexpr std::size_t kStackBytes = std::size_t{2} << 20;
#endif
// Stacks a thread keeps for its next tasks, resident pages and all.
constexpr std::size_t kSpareStacksPerThread = 16;

struct TFiber {
  ucontext_t Context{};
  void* Map = nullptr;  // the stack's mapping, a guard page first
  std::size_t MapSize = 0;
  char* Stack = nullptr;
  std::size_t StackSize = 0;
  std::function<void()> Work;
  TTaskExecutor* Executor = nullptr;
  ucontext_t* Return = nullptr;  // where the fiber goes when it waits or ends
  TExceptionState Exceptions;   // the task's own while it is parked
  // Run by the thread once the fiber has left its stack: what makes the task
  // findable for whoever will resume it.
  std::function<void()> AfterSwitch;
  bool Done = false;
#ifdef QUELM_TASKS_ASAN
  const void* ReturnBottom = nullptr;
  std::size_t ReturnSize = 0;
  void* FakeStack = nullptr;
#endif

  TFiber() {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    MapSize = kStackBytes + page;
    Map = mmap(nullptr, MapSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (Map == MAP_FAILED) throw Exception("No memory for a task's stack");
    // An overrun stops at the guard page instead of writing over a neighbour.
    mprotect(Map, page, PROT_NONE);
    Stack = static_cast<char*>(Map) + page;
    StackSize = kStackBytes;
  }
  ~TFiber() { munmap(Map, MapSize); }
  TFiber(const TFiber&) = delete;
  TFiber& operator=(const TFiber&) = delete;
};

thread_local TFiber* tCurrent = nullptr;
thread_local char tThreadMark;

// The thread's spare fibers; freed with the thread.
struct TSpares {
  std::vector<std::unique_ptr<TFiber>> Fibers;
};
thread_local TSpares tSpares;

std::unique_ptr<TFiber> TakeFiber() {
  if (!tSpares.Fibers.empty()) {
    std::unique_ptr<TFiber> f = std::move(tSpares.Fibers.back());
    tSpares.Fibers.pop_back();
    return f;
  }
  return std::make_unique<TFiber>();
}

void GiveBack(TFiber* fiber) {
  std::unique_ptr<TFiber> owned(fiber);
  owned->Done = false;
  owned->Executor = nullptr;
  owned->Return = nullptr;
  owned->Exceptions = {};
  if (tSpares.Fibers.size() < kSpareStacksPerThread) tSpares.Fibers.push_back(std::move(owned));
}

void FiberEntry() {
  TFiber* self = tCurrent;
#ifdef QUELM_TASKS_ASAN
  __sanitizer_finish_switch_fiber(nullptr, &self->ReturnBottom, &self->ReturnSize);
#endif
  try {
    self->Work();
  } catch (const std::exception& e) {
    LogCleanUpFailure("a task ended with an error", e.what());
  } catch (...) {
    LogCleanUpFailure("a task ended with an error", "an unknown error");
  }
  // The work's captures go while their stack is still there.
  self->Work = nullptr;
  self->Done = true;
#ifdef QUELM_TASKS_ASAN
  __sanitizer_start_switch_fiber(nullptr, self->ReturnBottom, self->ReturnSize);
#endif
  swapcontext(&self->Context, self->Return);
}

// Runs the fiber until it waits or ends, on the calling thread.
void RunSlice(TFiber* fiber) {
  TFiber* outer = tCurrent;
  tCurrent = fiber;
  ucontext_t here;
  fiber->Return = &here;
  TExceptionState& thread = ThreadExceptionState();
  const TExceptionState mine = thread;
  thread = fiber->Exceptions;
#ifdef QUELM_TASKS_ASAN
  void* fake = nullptr;
  __sanitizer_start_switch_fiber(&fake, fiber->Stack, fiber->StackSize);
#endif
  swapcontext(&here, &fiber->Context);
#ifdef QUELM_TASKS_ASAN
  __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#endif
  fiber->Exceptions = thread;
  thread = mine;
  tCurrent = outer;
  if (fiber->Done) {
    TTaskExecutor* executor = fiber->Executor;
    GiveBack(fiber);
    executor->TaskEnded();
    return;
  }
  // After this the task may be resumed by another thread at once.
  std::function<void()> after = std::move(fiber->AfterSwitch);
  fiber->AfterSwitch = nullptr;
  if (after) after();
}

// Parks the running task; `after` runs on the thread once the task has left
// its stack. Returns when the task is resumed (RunSlice), on any thread.
void Suspend(std::function<void()> after) {
  TFiber* self = tCurrent;
  self->AfterSwitch = std::move(after);
#ifdef QUELM_TASKS_ASAN
  __sanitizer_start_switch_fiber(&self->FakeStack, self->ReturnBottom, self->ReturnSize);
#endif
  swapcontext(&self->Context, self->Return);
#ifdef QUELM_TASKS_ASAN
  __sanitizer_finish_switch_fiber(self->FakeStack, &self->ReturnBottom, &self->ReturnSize);
#endif
}

void Resume(TFiber* fiber) {
  fiber->Executor->Post([fiber] { RunSlice(fiber); });
}

}  // namespace

void StartTask(TTaskExecutor& executor, std::function<void()> work) {
  std::unique_ptr<TFiber> fiber = TakeFiber();
  fiber->Work = std::move(work);
  fiber->Executor = &executor;
  if (getcontext(&fiber->Context) != 0) throw Exception("A task cannot be started");
  fiber->Context.uc_stack.ss_sp = fiber->Stack;
  fiber->Context.uc_stack.ss_size = fiber->StackSize;
  fiber->Context.uc_link = nullptr;
  makecontext(&fiber->Context, FiberEntry, 0);
  executor.TaskStarted();
  RunSlice(fiber.release());
}

bool InTask() { return tCurrent != nullptr; }

std::uintptr_t CurrentWorkId() {
  return tCurrent != nullptr ? reinterpret_cast<std::uintptr_t>(tCurrent) : reinterpret_cast<std::uintptr_t>(&tThreadMark);
}

// ---------------------------------------------------------------------------
// TTaskCondition

namespace {

struct TWaiter;
using TWaiterList = std::list<std::shared_ptr<TWaiter>>;

struct TWaiter {
  TFiber* Fiber = nullptr;  // a task's wait; null for a thread's
  // Guarded by the condition's list lock.
  bool Listed = false;
  TWaiterList::iterator Pos;
  // A thread's wait sleeps on these.
  std::mutex SleepLock;
  std::condition_variable Sleep;
  bool Signalled = false;  // guarded by SleepLock
};

}  // namespace

struct TTaskCondition::TWaiters {
  std::mutex Lock;
  TWaiterList List;

  // Takes `w` off the list; false when a notification or its deadline took
  // it first. REQUIRES: Lock is held.
  bool Unlist(TWaiter& w) {
    if (!w.Listed) return false;
    w.Listed = false;
    List.erase(w.Pos);
    return true;
  }
  // Wakes a waiter taken off the list.
  static void Wake(const std::shared_ptr<TWaiter>& w) {
    if (w->Fiber != nullptr) return Resume(w->Fiber);
    {
      std::lock_guard lock(w->SleepLock);
      w->Signalled = true;
    }
    w->Sleep.notify_one();
  }
};

TTaskCondition::TTaskCondition() : FWaiters(std::make_shared<TWaiters>()) {}
TTaskCondition::~TTaskCondition() = default;

void TTaskCondition::wait(std::unique_lock<std::mutex>& lock) {
  WaitUntil(lock, std::chrono::steady_clock::time_point::max());
}

bool TTaskCondition::WaitUntil(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::time_point deadline) {
  const bool bounded = deadline != std::chrono::steady_clock::time_point::max();
  auto w = std::make_shared<TWaiter>();
  TWaiters& waiters = *FWaiters;
  if (tCurrent == nullptr) {
    {
      // Listed before the caller's lock goes, so no notification between
      // the two is lost.
      std::lock_guard guard(waiters.Lock);
      w->Pos = waiters.List.insert(waiters.List.end(), w);
      w->Listed = true;
      lock.unlock();
    }
    {
      std::unique_lock sleep(w->SleepLock);
      if (bounded)
        w->Sleep.wait_until(sleep, deadline, [&] { return w->Signalled; });
      else
        w->Sleep.wait(sleep, [&] { return w->Signalled; });
    }
    bool notified;
    {
      std::lock_guard guard(waiters.Lock);
      notified = !waiters.Unlist(*w);
    }
    lock.lock();
    return notified;
  }

  w->Fiber = tCurrent;
  TTaskExecutor& executor = *tCurrent->Executor;
  // One wake-up only: whichever of the notification and the deadline takes
  // the waiter off the list resumes the task.
  auto timedOut = std::make_shared<bool>(false);
  std::function<void()> cancel;
  Suspend([&] {
    std::lock_guard guard(waiters.Lock);
    w->Pos = waiters.List.insert(waiters.List.end(), w);
    w->Listed = true;
    lock.unlock();
    if (bounded) {
      // Holds the list lock, so the deadline cannot resume the task before
      // `cancel` is set.
      cancel = executor.PostAt(deadline, [list = FWaiters, w, timedOut] {
        {
          std::lock_guard g(list->Lock);
          if (!list->Unlist(*w)) return;
          *timedOut = true;
        }
        TWaiters::Wake(w);
      });
    }
  });
  if (cancel && !*timedOut) cancel();
  lock.lock();
  return !*timedOut;
}

void TTaskCondition::notify_one() {
  std::shared_ptr<TWaiter> w;
  {
    std::lock_guard guard(FWaiters->Lock);
    if (FWaiters->List.empty()) return;
    w = FWaiters->List.front();
    FWaiters->Unlist(*w);
  }
  TWaiters::Wake(w);
}

void TTaskCondition::notify_all() {
  std::vector<std::shared_ptr<TWaiter>> woken;
  {
    std::lock_guard guard(FWaiters->Lock);
    if (FWaiters->List.empty()) return;
    woken.reserve(FWaiters->List.size());
    while (!FWaiters->List.empty()) {
      woken.push_back(FWaiters->List.front());
      FWaiters->Unlist(*woken.back());
    }
  }
  for (const auto& w : woken) TWaiters::Wake(w);
}

// ---------------------------------------------------------------------------
// TTaskMutex

void TTaskMutex::lock() {
  std::unique_lock guard(FGuard);
  const std::uint64_t ticket = FNext++;
  FFree.wait(guard, [&] { return !FHeld && FServing == ticket; });
  FHeld = true;
}

bool TTaskMutex::try_lock() {
  std::lock_guard guard(FGuard);
  if (FHeld || FNext != FServing) return false;
  ++FNext;
  FHeld = true;
  return true;
}

void TTaskMutex::unlock() {
  {
    std::lock_guard guard(FGuard);
    FHeld = false;
    ++FServing;
  }
  FFree.notify_all();
}

}  // namespace quelm
