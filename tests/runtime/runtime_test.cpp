/*
 * Tests the coroutine runtime inside the live process: spawned tasks sleep and hand work to
 * run_blocking, whose result is empty when the job threw. Further tests check that blocking work
 * resumes the caller on its own executor and that a task that throws does not stop later ones.
 * They also check that stop ends every worker and blocking thread and destroys pending coroutines.
 * Threads are counted and named from /proc/self/task, so every count is compared against a
 * baseline taken before the runtime exists.
 */
#include "runtime/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>

#include "common/wait.h"

namespace zi::runtime {
namespace {

using namespace std::chrono_literals;
// One generous bound for every wait, so a slow machine does not fail a test while a hang still
// ends it.
constexpr auto kDeadline = 30s;

// Each entry of /proc/self/task is one thread of this process, so counting the entries gives the
// number of live threads.
std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The count before a runtime starts, once any helper thread that the process
// (or a sanitizer) starts with its first thread exists.
std::size_t baseline_thread_count() {
  // Starting and joining a throwaway thread makes such helpers appear now rather than midway
  // through a test, where they would inflate a later count.
  std::thread([] {}).join();
  return thread_count();
}

// A multiset, since several threads may share a name; each comm file holds the name followed by a
// newline, which getline drops.
std::multiset<std::string> thread_names() {
  std::multiset<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(e.path() / "comm");
    std::string name;
    std::getline(in, name);
    names.insert(name);
  }
  return names;
}

std::string this_thread_name() {
  // Linux thread names fit in 16 bytes with the terminating NUL, so this buffer holds any of them.
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// A job that returns gives its value and one that throws gives an empty result; a void job gives
// true or false. void_thrown starts true, so a missing assignment would show up as a failure.
TEST(RuntimeTest, SpawnSleepAndBlockingWork) {
  Runtime rt;
  struct Seen {
    std::optional<int> value;
    std::optional<int> thrown;
    bool void_ok = false;
    bool void_thrown = true;
    std::string job_thread;
  };
  std::promise<Seen> done;
  auto f = done.get_future();
  // rt and done are parameters, not captures, because a coroutine frame keeps its parameters but
  // not the lambda object that holds captures.
  rt.spawn([](Runtime& rt, std::promise<Seen>& done) -> asio::awaitable<void> {
    Seen s;
    co_await sleep_for(1ms);
    s.value = co_await rt.run_blocking([&s] {
      s.job_thread = this_thread_name();
      return 42;
    });
    s.thrown = co_await rt.run_blocking([]() -> int { throw std::runtime_error("no"); });
    s.void_ok = co_await rt.run_blocking([] {});
    s.void_thrown = co_await rt.run_blocking([] { throw 1; });
    done.set_value(std::move(s));
  }(rt, done));
  // ASSERT ends the test if the coroutine never finished, so the get below cannot block forever.
  ASSERT_EQ(std::future_status::ready, f.wait_for(kDeadline));
  Seen s = f.get();
  EXPECT_EQ(42, s.value);
  EXPECT_FALSE(s.thrown);
  EXPECT_TRUE(s.void_ok);
  EXPECT_FALSE(s.void_thrown);
  EXPECT_TRUE(s.job_thread.starts_with("zi-blocking-")) << s.job_thread;
}

TEST(RuntimeTest, BlockingWorkResumesOnTheCallersExecutor) {
  Runtime rt(2, 2);
  // The caller runs on an io_context of the test's own thread, not on the runtime.
  asio::io_context caller;
  std::thread::id job_thread, resumed_on;
  std::optional<int> result;
  // The coroutine runs on caller, which only this thread drives, so after the job has run
  // elsewhere its continuation has to come back to this thread.
  asio::co_spawn(
      caller,
      [](Runtime& rt, std::thread::id& job_thread, std::thread::id& resumed_on,
         std::optional<int>& result) -> asio::awaitable<void> {
        result = co_await rt.run_blocking([&job_thread] {
          job_thread = std::this_thread::get_id();
          return 7;
        });
        resumed_on = std::this_thread::get_id();
      }(rt, job_thread, resumed_on, result),
      asio::detached);
  caller.run();  // returns once the coroutine has ended: the job kept it busy meanwhile
  EXPECT_EQ(7, result);
  // Together these two checks show that the job left the caller's thread and the continuation
  // returned to it.
  EXPECT_EQ(std::this_thread::get_id(), resumed_on);
  EXPECT_NE(std::this_thread::get_id(), job_thread);
}

TEST(RuntimeTest, ThrowingTaskIsDroppedAndTheRuntimeGoesOn) {
  Runtime rt(1, 1);
  // The exception is thrown after a suspension, so it escapes inside the runtime rather than from
  // spawn. The second task finishing shows that the runtime went on.
  rt.spawn([]() -> asio::awaitable<void> {
    co_await sleep_for(0ms);
    throw std::runtime_error("dropped");
  }());
  std::atomic<bool> later{false};
  rt.spawn([](std::atomic<bool>& later) -> asio::awaitable<void> {
    co_await sleep_for(1ms);
    later = true;
  }(later));
  EXPECT_TRUE(testing::wait_until([&] { return later.load(); }, kDeadline));
}

TEST(RuntimeTest, StopJoinsEveryThreadAndDestroysPendingWork) {
  const std::size_t before = baseline_thread_count();
  std::weak_ptr<int> sleeper_alive, queued_alive;
  {
    Runtime rt(3, 2);
    // The test expects three workers and two blocking threads above the baseline, with names
    // indexed from 0.
    EXPECT_EQ(before + 5, thread_count());
    auto names = thread_names();
    EXPECT_EQ(1u, names.count("zi-worker-0"));
    EXPECT_EQ(1u, names.count("zi-worker-2"));
    EXPECT_EQ(1u, names.count("zi-blocking-1"));

    auto token = std::make_shared<int>(1);
    sleeper_alive = token;
    // The token lives in the hour-long sleeper's frame, so it expires only if stop or destruction
    // destroys that frame rather than leaving it pending.
    rt.spawn([](std::shared_ptr<int>) -> asio::awaitable<void> { co_await sleep_for(1h); }(std::move(token)));

    // Occupy both blocking threads, then queue a job behind them.
    std::atomic<int> busy{0};
    std::atomic<bool> release{false};
    auto queued = std::make_shared<int>(2);
    queued_alive = queued;
    rt.spawn([](Runtime& rt, std::atomic<int>& busy, std::atomic<bool>& release,
                std::shared_ptr<int> queued) -> asio::awaitable<void> {
      auto hold = [&] {
        ++busy;
        while (!release) std::this_thread::sleep_for(1ms);
      };
      // Spawned detached, so this coroutine does not wait for the hold and can occupy the second
      // blocking thread and then queue its own job.
      asio::co_spawn(co_await asio::this_coro::executor, rt.run_blocking(hold), asio::detached);
      asio::co_spawn(co_await asio::this_coro::executor, rt.run_blocking(hold), asio::detached);
      auto job = [queued] { return *queued; };  // named: see the note on run_blocking
      // queued is held by this job's capture and by the frame's parameter, so it expires only when
      // both the unrun job and this suspended coroutine are destroyed.
      co_await rt.run_blocking(std::move(job));
    }(rt, busy, release, std::move(queued)));
    // Once busy is 2, both blocking threads are held, and no other job can start until release.
    ASSERT_TRUE(testing::wait_until([&] { return busy == 2; }, kDeadline));

    // release is set from another thread shortly after stop begins, so the held jobs are still
    // running when stop is called.
    std::thread releaser([&] {
      std::this_thread::sleep_for(10ms);
      release = true;
    });
    rt.stop();
    rt.stop();  // a second stop is harmless
    releaser.join();
    // Every runtime thread must be gone while rt still exists, which shows that stop itself ends
    // them rather than the destructor.
    EXPECT_TRUE(testing::wait_until([&] { return thread_count() == before; }, kDeadline));
  }
  // Checked once the runtime is destroyed: neither the sleep nor the queued job ever finished, so
  // their tokens expire only if the pending work was destroyed.
  EXPECT_TRUE(sleeper_alive.expired());
  EXPECT_TRUE(queued_alive.expired());
  EXPECT_EQ(before, thread_count());
}

TEST(RuntimeTest, StopFromInsideATaskThenDestroy) {
  const std::size_t before = baseline_thread_count();
  {
    Runtime rt(2, 1);
    std::atomic<bool> stopped{false};
    rt.spawn([](Runtime& rt, std::atomic<bool>& stopped) -> asio::awaitable<void> {
      // stop is called here from one of the runtime's own threads, which cannot join itself, and
      // the rest of the task still runs afterwards.
      rt.stop();
      stopped = true;
      co_return;
    }(rt, stopped));
    ASSERT_TRUE(testing::wait_until([&] { return stopped.load(); }, kDeadline));
  }
  // All threads must be gone once the runtime is destroyed, whether stop or the destructor ended
  // them.
  EXPECT_TRUE(testing::wait_until([&] { return thread_count() == before; }, kDeadline));
}

}  // namespace
}  // namespace zi::runtime
