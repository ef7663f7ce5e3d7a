// Tasks that wait without holding a thread, and the log written off the
// caller's path.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <quelm/platform/rtl/Log.h>
#include <quelm/platform/rtl/Tasks.h>

using namespace quelm;
using namespace std::chrono_literals;

namespace {

// An executor of one or more threads that the test drives: posted work and
// due timers run on them; it counts the tasks alive.
class TTestExecutor : public TTaskExecutor {
 public:
  explicit TTestExecutor(int threads = 1) {
    for (int i = 0; i < threads; ++i) FThreads.emplace_back([this] { Run(); });
  }
  ~TTestExecutor() override {
    {
      std::lock_guard lock(FMutex);
      FStopping = true;
    }
    FWake.notify_all();
    for (auto& t : FThreads) t.join();
  }
  void Post(std::function<void()> work) override {
    {
      std::lock_guard lock(FMutex);
      FQueue.push_back(std::move(work));
    }
    FWake.notify_one();
  }
  std::function<void()> PostAt(std::chrono::steady_clock::time_point when, std::function<void()> work) override {
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    {
      std::lock_guard lock(FMutex);
      FTimers.push_back({when, [cancelled, work = std::move(work)] {
                           if (!*cancelled) work();
                         }});
    }
    FWake.notify_all();
    return [cancelled] { *cancelled = true; };
  }
  void TaskStarted() override { ++FLive; }
  void TaskEnded() override {
    --FLive;
    FWake.notify_all();
  }
  void WaitForNoTasks() {
    std::unique_lock lock(FMutex);
    FWake.wait_for(lock, 10s, [&] { return FLive == 0; });
  }
  int Live() const { return FLive; }

 private:
  void Run() {
    std::unique_lock lock(FMutex);
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      std::function<void()> work;
      for (auto it = FTimers.begin(); it != FTimers.end(); ++it)
        if (it->first <= now) {
          work = std::move(it->second);
          FTimers.erase(it);
          break;
        }
      if (!work && !FQueue.empty()) {
        work = std::move(FQueue.front());
        FQueue.pop_front();
      }
      if (work) {
        lock.unlock();
        work();
        lock.lock();
        continue;
      }
      if (FStopping) return;
      FWake.wait_for(lock, 1ms);
    }
  }
  std::mutex FMutex;
  std::condition_variable FWake;
  std::deque<std::function<void()>> FQueue;
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::function<void()>>> FTimers;
  std::atomic<int> FLive{0};
  bool FStopping = false;
  std::vector<std::thread> FThreads;
};

}  // namespace

// Many tasks wait at once on one thread's executor, and each goes on when
// it is notified: the waits hold no thread.
TEST(Tasks, ManyTasksWaitOnOneThread) {
  TTestExecutor executor(1);
  std::mutex m;
  TTaskCondition ready;
  bool go = false;
  std::atomic<int> waiting{0}, done{0};
  constexpr int kTasks = 200;
  for (int i = 0; i < kTasks; ++i)
    StartTask(executor, [&] {
      EXPECT_TRUE(InTask());
      std::unique_lock lock(m);
      ++waiting;
      ready.wait(lock, [&] { return go; });
      ++done;
    });
  // Every task began here, on this thread, and is parked.
  EXPECT_EQ(waiting, kTasks);
  EXPECT_EQ(done, 0);
  EXPECT_EQ(executor.Live(), kTasks);
  EXPECT_FALSE(InTask());
  {
    std::lock_guard lock(m);
    go = true;
  }
  ready.notify_all();
  executor.WaitForNoTasks();
  EXPECT_EQ(done, kTasks);
}

// A thread and a task wait on the same condition; a notification reaches
// both, and a deadline ends each wait on its own.
TEST(Tasks, ThreadsAndTasksShareConditionsAndDeadlines) {
  TTestExecutor executor(2);
  std::mutex m;
  TTaskCondition cond;
  bool flag = false;
  std::atomic<bool> taskTimedOut{false}, taskNotified{false};
  std::latch bothWaiting(2);
  StartTask(executor, [&] {
    std::unique_lock lock(m);
    taskTimedOut = !cond.wait_until(lock, std::chrono::steady_clock::now() + 20ms, [] { return false; });
  });
  StartTask(executor, [&] {
    std::unique_lock lock(m);
    bothWaiting.count_down();
    taskNotified = cond.wait_for(lock, 60s, [&] { return flag; });
  });
  std::thread waiter([&] {
    std::unique_lock lock(m);
    bothWaiting.count_down();
    EXPECT_TRUE(cond.wait_for(lock, 60s, [&] { return flag; }));
  });
  bothWaiting.wait();
  {
    std::lock_guard lock(m);
    flag = true;
  }
  cond.notify_all();
  waiter.join();
  executor.WaitForNoTasks();
  EXPECT_TRUE(taskTimedOut);
  EXPECT_TRUE(taskNotified);
  // A thread's own deadline.
  std::unique_lock lock(m);
  EXPECT_FALSE(cond.wait_for(lock, 5ms, [] { return false; }));
}

// A task mutex is held across a wait and given back on another thread;
// those waiting for it get it in the order they came.
TEST(Tasks, TaskMutexServesInOrderAcrossThreads) {
  TTestExecutor executor(3);
  TTaskMutex mutex;
  std::mutex m;
  TTaskCondition release;
  bool go = false;
  std::vector<int> order;
  mutex.lock();  // held by this thread; the tasks queue behind it
  for (int i = 0; i < 5; ++i)
    StartTask(executor, [&, i] {
      std::lock_guard held(mutex);
      order.push_back(i);
      // Waits while holding the mutex: resumed on any of the threads.
      std::unique_lock lock(m);
      release.wait(lock, [&] { return go; });
    });
  EXPECT_FALSE(mutex.try_lock());
  mutex.unlock();
  {
    std::lock_guard lock(m);
    go = true;
  }
  release.notify_all();
  executor.WaitForNoTasks();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(mutex.try_lock());
  mutex.unlock();
}

// A task keeps its own exception state across a wait: a task that waits
// inside a catch block rethrows its own exception, whatever another task
// threw meanwhile on the same thread; work that raises is logged, and work
// id tells tasks and threads apart.
TEST(Tasks, ExceptionsStayWithTheirTask) {
  TTestExecutor executor(1);
  std::mutex m;
  TTaskCondition cond;
  int step = 0;
  std::string first, second;
  std::uintptr_t idFirst = 0, idSecond = 0;
  StartTask(executor, [&] {
    idFirst = CurrentWorkId();
    try {
      throw std::runtime_error("first");
    } catch (const std::exception&) {
      {
        std::unique_lock lock(m);
        cond.wait(lock, [&] { return step == 1; });
      }
      try {
        throw;
      } catch (const std::exception& again) {
        first = again.what();
      }
    }
    EXPECT_EQ(std::uncaught_exceptions(), 0);
  });
  StartTask(executor, [&] {
    idSecond = CurrentWorkId();
    try {
      throw std::runtime_error("second");
    } catch (const std::exception& e) {
      second = e.what();
    }
    std::lock_guard lock(m);
    step = 1;
    cond.notify_all();
  });
  executor.WaitForNoTasks();
  EXPECT_EQ(first, "first");
  EXPECT_EQ(second, "second");
  EXPECT_NE(idFirst, idSecond);
  EXPECT_NE(idFirst, CurrentWorkId());

  std::vector<std::string> logged;
  LibraryLog().SetSink([&](const std::string& line) { logged.push_back(line); });
  StartTask(executor, [] { throw std::runtime_error("lost work"); });
  executor.WaitForNoTasks();
  LibraryLog().SetSink({});
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("lost work"), std::string::npos);
}

// The log writes off the caller's path: a sink that is stuck holds up no
// writer, a full queue drops lines and says how many, and nothing queued is
// lost when the log ends.
TEST(Log, WritesOffThePathDropsWhenFullAndLosesNothingAtTheEnd) {
  std::mutex m;
  std::condition_variable cv;
  bool unblock = false;
  std::vector<std::string> lines;
  std::latch sinkEntered(1);
  {
    TLog log(
        [&](const std::string& line) {
          std::unique_lock lock(m);
          if (lines.empty()) {
            sinkEntered.count_down();
            cv.wait(lock, [&] { return unblock; });
          }
          lines.push_back(line);
        },
        4);
    log.Write("first");
    sinkEntered.wait();  // the writer is stuck in the sink with "first"
    for (int i = 0; i < 10; ++i) log.Write("line " + std::to_string(i));
    EXPECT_EQ(log.Dropped(), 6u);
    {
      std::lock_guard lock(m);
      unblock = true;
    }
    cv.notify_all();
    log.Flush();
    log.Write("after");
    log.Flush();
    std::lock_guard lock(m);
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_NE(lines[0].find("first"), std::string::npos);
    for (int i = 0; i < 4; ++i) EXPECT_NE(lines[1 + i].find("line " + std::to_string(i)), std::string::npos);
    EXPECT_NE(lines[5].find(" 6 lines of the log were dropped"), std::string::npos) << lines[5];
    EXPECT_NE(lines[6].find("after"), std::string::npos);
    lines.clear();
  }
  std::vector<std::string> ended;
  {
    TLog log([&](const std::string& line) { ended.push_back(line); });
    for (int i = 0; i < 100; ++i) log.Write("n" + std::to_string(i));
  }
  ASSERT_EQ(ended.size(), 100u);
  EXPECT_NE(ended[99].find("n99"), std::string::npos);
}
