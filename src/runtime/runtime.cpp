#include "runtime/runtime.h"

#include <pthread.h>

#include <latch>
#include <string>

namespace zi::runtime {

namespace {

// Each thread names itself before the constructor returns, so the names are
// there for debuggers and tests from the start. Linux limits them to 15 bytes.
void name_this_thread(const std::string& name) {
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace

Runtime::Runtime(std::size_t workers, std::size_t blocking) : work_(asio::make_work_guard(io_)) {
  start_threads(workers == 0 ? 1 : workers, blocking == 0 ? 1 : blocking);
}

Runtime::~Runtime() { stop(); }

void Runtime::start_threads(std::size_t workers, std::size_t blocking) {
  threads_.reserve(workers + blocking);
  std::latch named(static_cast<std::ptrdiff_t>(workers + blocking));
  for (std::size_t i = 0; i < workers; ++i) {
    threads_.emplace_back([this, &named, name = "zi-worker-" + std::to_string(i)] {
      name_this_thread(name);
      named.count_down();
      // A handler that throws must not end the worker; the runtime keeps going.
      for (;;) {
        try {
          io_.run();
          return;
        } catch (...) {
        }
      }
    });
  }
  for (std::size_t i = 0; i < blocking; ++i) {
    threads_.emplace_back([this, &named, name = "zi-blocking-" + std::to_string(i)] {
      name_this_thread(name);
      named.count_down();
      pool_.attach();
    });
  }
  for (auto& t : threads_) thread_ids_.push_back(t.get_id());
  named.wait();
}

asio::any_io_executor Runtime::executor() { return io_.get_executor(); }

void Runtime::spawn(asio::awaitable<void> task) {
  asio::co_spawn(io_, std::move(task), [](std::exception_ptr) {});
}

void Runtime::stop() {
  std::call_once(stopped_, [this] {
    work_.reset();
    io_.stop();
    pool_.stop();
  });
  const auto self = std::this_thread::get_id();
  for (auto id : thread_ids_) {
    if (id == self) return;  // a thread cannot join itself; a later call from outside joins
  }
  std::lock_guard lock(join_mutex_);
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  std::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace zi::runtime
