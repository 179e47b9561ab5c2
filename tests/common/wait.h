// Waiting on a condition with a deadline: tests never sleep a fixed time.
#pragma once

#include <chrono>
#include <thread>

namespace zi::testing {

template <typename Pred>
bool wait_until(Pred&& pred, std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace zi::testing
