// Waits for the answers to the prompts that a Secret Service shows (an
// unlock, an access confirmation, a new keyring's password), on a thread of
// its own: a prompt stays open for as long as the user leaves it, and no
// call waits for it meanwhile.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

struct _GDBusConnection;
struct _GMainContext;
struct _GVariant;

namespace zi::platform {

class PromptAnswers {
 public:
  // `dismissed`, and the prompt's result (null when the service went away).
  using Done = std::function<void(bool dismissed, ::_GVariant* result)>;

  PromptAnswers() = default;
  // Ends the thread; answers that have not come are never reported.
  ~PromptAnswers();
  PromptAnswers(const PromptAnswers&) = delete;
  PromptAnswers& operator=(const PromptAnswers&) = delete;

  // Listens for the answer to the prompt at `path` on `bus`; `done` runs
  // once, on this object's thread, when it comes, or as dismissed when the
  // service leaves the bus first (its prompts are gone with it). Call it
  // before the prompt is shown, so that no answer is missed. False when the
  // listening could not start before `deadline`.
  bool listen(::_GDBusConnection* bus, const std::string& path, Done done,
              std::chrono::steady_clock::time_point deadline);
  // Stops listening for `path` without reporting anything.
  void forget(const std::string& path);

 private:
  struct Waiter;
  friend struct PromptAnswersAccess;

  void start_thread();
  // Removes the waiter of `path` and hands it over; null when there is none.
  std::shared_ptr<Waiter> take(const std::string& path);

  std::mutex mutex_;
  std::condition_variable subscribed_;
  std::map<std::string, std::shared_ptr<Waiter>> waiters_;
  ::_GMainContext* context_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace zi::platform
