// Helpers of the service client's tests: running a coroutine to its end, printing errors.
#pragma once

#include <exception>
#include <future>
#include <memory>
#include <ostream>
#include <utility>

#include <asio.hpp>

#include "api/error.h"
#include "runtime/runtime.h"

namespace zi {
inline void PrintTo(const ApiError& e, std::ostream* os) {
  *os << "ApiError{kind " << static_cast<int>(e.kind()) << ", \"" << e.message() << "\", status "
      << e.status() << "}";
}
}  // namespace zi

namespace zi::testing {

namespace detail {
template <class T>
asio::awaitable<void> fulfil(asio::awaitable<T> task, std::shared_ptr<std::promise<T>> done) {
  try {
    done->set_value(co_await std::move(task));
  } catch (...) {
    done->set_exception(std::current_exception());
  }
}
}  // namespace detail

// (asio's use_future needs a default-constructible result; Expected is not.)
template <class T>
T run_sync(runtime::Runtime& rt, asio::awaitable<T> task) {
  // Shared with the coroutine, which may still be inside set_value when get() returns.
  auto done = std::make_shared<std::promise<T>>();
  std::future<T> result = done->get_future();
  asio::co_spawn(rt.executor(), detail::fulfil(std::move(task), done), asio::detached);
  return result.get();
}

}  // namespace zi::testing
