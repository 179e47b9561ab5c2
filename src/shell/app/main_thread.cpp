/*
 * Hands closures to the GLib main loop. post_to_main boxes each closure on the heap as an idle
 * source, and run_posted unboxes it, runs it and frees it. call_on_main posts a closure that
 * raises a shared flag, then waits for that flag in 100 ms slices, checking g_ended each time so
 * that the wait stops once main_loop_ended is called.
 */
#include "shell/app/main_thread.h"

#include <glib.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <chrono>
#include <thread>

namespace zi::shell {

namespace {

// Until mark_main_thread runs, this holds the id of no thread, so on_main_thread is false on every
// thread.
std::atomic<std::thread::id> g_main_id{};
std::atomic<bool> g_ended{false};

struct Call {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

gboolean run_posted(gpointer data) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(data));
  (*fn)();
  return G_SOURCE_REMOVE;
}

}  // namespace

void mark_main_thread() { g_main_id.store(std::this_thread::get_id()); }

bool on_main_thread() { return g_main_id.load() == std::this_thread::get_id(); }

void post_to_main(std::function<void()> fn) {
  // g_idle_add keeps the order of posting: sources of one priority run first in, first out.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(fn)), nullptr);
}

void call_on_main(const std::function<void()>& fn) {
  if (on_main_thread()) {
    fn();
    return;
  }
  // Shared, so the flag stays alive for whichever side, waiter or posted closure, finishes last.
  auto call = std::make_shared<Call>();
  post_to_main([call, &fn] {
    fn();
    std::lock_guard lock(call->mu);
    call->done = true;
    call->cv.notify_all();
  });
  std::unique_lock lock(call->mu);
  while (!call->done && !g_ended.load())
    call->cv.wait_for(lock, std::chrono::milliseconds(100));
}

void main_loop_ended() { g_ended.store(true); }

}  // namespace zi::shell
