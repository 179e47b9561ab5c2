// The async runtime: worker threads running coroutines, a pool of threads for
// blocking work, timers. Everything it starts is stopped and joined by stop().
#pragma once

#include <asio.hpp>

#include <chrono>
#include <cstddef>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace zi::runtime {

namespace detail {
// What run_blocking gives: the result, or nothing when the job threw; for a
// job without a result, whether it finished without throwing.
template <class R>
struct BlockingResult {
  using type = std::optional<R>;
};
template <>
struct BlockingResult<void> {
  using type = bool;
};
}  // namespace detail

template <class R>
using BlockingResult = typename detail::BlockingResult<R>::type;

class Runtime {
 public:
  // `workers` threads run an asio::io_context; `blocking` threads form the
  // pool for blocking work. Both counts are at least 1.
  explicit Runtime(std::size_t workers = 2, std::size_t blocking = 4);
  ~Runtime();  // stop(); no thread is left behind
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The workers' executor.
  asio::any_io_executor executor();

  // The pool for blocking work, for jobs that are posted rather than awaited.
  asio::thread_pool::executor_type blocking_executor() { return pool_.get_executor(); }

  // Starts `task` detached on the workers; an exception escaping it is dropped.
  void spawn(asio::awaitable<void> task);

  // Runs f() on the blocking pool; the awaiting coroutine resumes on its own
  // executor. Gives the result, or nothing when f threw; for a void f, true
  // when it returned and false when it threw. After stop() the job does not
  // run and the awaiting coroutine is destroyed with its io_context.
  // g++ 12: a lambda with captures that have destructors, written as a
  // temporary inside the co_await expression, is destroyed twice; name it
  // first (`auto job = [p] {...}; co_await rt.run_blocking(std::move(job));`).
  template <class F, class R = std::invoke_result_t<F&>>
  asio::awaitable<BlockingResult<R>> run_blocking(F f);

  // Idempotent and thread-safe: stops the io_context and the pool and joins
  // every thread. Pending timers and handlers are destroyed with the
  // runtime. Called from one of the runtime's own threads it only stops them;
  // the joining is left to a call from outside (the destructor at the latest,
  // which must not run on a runtime thread).
  void stop();

 private:
  void start_threads(std::size_t workers, std::size_t blocking);

  // Declared before pool_: jobs still queued in the pool when it is
  // destroyed hold coroutines whose unwinding is posted to io_.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::thread_pool pool_{0};  // threads are our own, attached (so they are named)
  std::once_flag stopped_;
  std::mutex join_mutex_;
  std::vector<std::thread> threads_;
  std::vector<std::thread::id> thread_ids_;  // fixed after construction
};

// Waits `d` on a timer of the current coroutine's executor. Never throws: a
// cancelled timer simply ends the wait.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d);

template <class F, class R>
asio::awaitable<BlockingResult<R>> Runtime::run_blocking(F f) {
  using Out = BlockingResult<R>;
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Out)>(
      [pool = pool_.get_executor()](auto handler, F job) mutable {
        // Keeps the caller's executor busy until the result is handed back.
        auto home = asio::prefer(asio::get_associated_executor(handler),
                                 asio::execution::outstanding_work.tracked);
        asio::post(pool, [job = std::move(job), handler = std::move(handler),
                          home = std::move(home)]() mutable {
          Out out{};
          try {
            if constexpr (std::is_void_v<R>) {
              job();
              out = true;
            } else {
              out.emplace(job());
            }
          } catch (...) {
          }
          asio::post(home, [handler = std::move(handler), out = std::move(out)]() mutable {
            std::move(handler)(std::move(out));
          });
        });
      },
      asio::use_awaitable, std::move(f));
}

}  // namespace zi::runtime
