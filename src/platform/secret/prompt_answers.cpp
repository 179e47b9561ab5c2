/*
 * Delivers the answers to Secret Service prompts on one thread, started at the first listen, whose
 * own main context receives the D-Bus signals. listen stores a Waiter under the prompt's path,
 * posts its subscription to that thread and blocks until the subscription is made or the deadline
 * passes. A waiter is removed from the map under the mutex before its callback runs, so each
 * callback runs at most once.
 */
#include "platform/secret/prompt_answers.h"

#include <gio/gio.h>
#include <pthread.h>

#include <atomic>
#include <utility>
#include <vector>

namespace zi::platform {

namespace {

constexpr const char* kBusName = "org.freedesktop.secrets";

}  // namespace

// Keeps its own reference to the bus, which its destructor needs in order to unsubscribe.
struct PromptAnswers::Waiter {
  Waiter(GDBusConnection* b, std::string p, Done d)
      : bus(G_DBUS_CONNECTION(g_object_ref(b))), path(std::move(p)), done(std::move(d)) {}
  ~Waiter() {
    // Once unsubscribed, GDBus calls neither handler again.
    if (completed != 0) g_dbus_connection_signal_unsubscribe(bus, completed);
    if (owner_changed != 0) g_dbus_connection_signal_unsubscribe(bus, owner_changed);
    g_object_unref(bus);
  }
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  GDBusConnection* bus;
  std::string path;
  Done done;
  // Zero until subscribed; listen waits for completed to become nonzero.
  guint completed = 0;
  guint owner_changed = 0;
};

struct PromptAnswersAccess {
  // Carries the path, not the waiter, so a waiter erased at its deadline is not kept alive and
  // nothing is subscribed for it.
  struct Subscribe {
    PromptAnswers* self;
    std::string path;
  };

  // On the thread: subscribes for the waiter of the path, if it is still wanted.
  static gboolean subscribe(gpointer data) {
    auto* job = static_cast<Subscribe*>(data);
    PromptAnswers* self = job->self;
    std::lock_guard lock(self->mutex_);
    auto it = self->waiters_.find(job->path);
    if (it == self->waiters_.end()) return G_SOURCE_REMOVE;
    PromptAnswers::Waiter& w = *it->second;
    // GDBus delivers signals to the thread-default context of the subscribing thread, so both
    // subscriptions are made here, on context_.
    w.completed = g_dbus_connection_signal_subscribe(w.bus, kBusName, "org.freedesktop.Secret.Prompt", "Completed",
                                                     w.path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_completed,
                                                     self, nullptr);
    w.owner_changed = g_dbus_connection_signal_subscribe(
        w.bus, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus", kBusName,
        G_DBUS_SIGNAL_FLAGS_NONE, on_owner_changed, self, nullptr);
    self->subscribed_.notify_all();
    return G_SOURCE_REMOVE;
  }

  static void on_completed(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*,
                           GVariant* parameters, gpointer data) {
    // Taken first: a repeated Completed or a later owner change then finds nothing, so done runs
    // once.
    auto waiter = static_cast<PromptAnswers*>(data)->take(path);
    if (waiter == nullptr) return;
    gboolean dismissed = TRUE;
    GVariant* result = nullptr;
    if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(bv)"))) g_variant_get(parameters, "(bv)", &dismissed, &result);
    waiter->done(dismissed != FALSE, result);
    if (result != nullptr) g_variant_unref(result);
  }

  // The service left the bus, or another took its name: its prompts are gone.
  static void on_owner_changed(GDBusConnection* bus, const gchar*, const gchar*, const gchar*, const gchar*,
                               GVariant*, gpointer data) {
    auto* self = static_cast<PromptAnswers*>(data);
    std::vector<std::shared_ptr<PromptAnswers::Waiter>> gone;
    {
      std::lock_guard lock(self->mutex_);
      // Each waiter holds its own owner subscription, so with several waiters on one bus this
      // fires once per waiter; the first call removes them all.
      for (auto it = self->waiters_.begin(); it != self->waiters_.end();) {
        if (it->second->bus == bus) {
          gone.push_back(std::move(it->second));
          it = self->waiters_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (const auto& waiter : gone) waiter->done(true, nullptr);
  }
};

PromptAnswers::~PromptAnswers() {
  if (context_ == nullptr) return;
  // The wakeup ends the blocking iteration so that stop_ is seen; waiters are cleared only after
  // join, when no handler is running.
  stop_.store(true);
  g_main_context_wakeup(context_);
  thread_.join();
  // Unanswered prompts are dropped with their subscriptions.
  waiters_.clear();
  g_main_context_unref(context_);
}

// The thread iterates its context until told to stop: unlike quitting a
// GMainLoop, the stop cannot be lost when it comes before the loop runs.
void PromptAnswers::start_thread() {
  // Runs with mutex_ held, from listen, so the thread starts once.
  if (context_ != nullptr) return;
  context_ = g_main_context_new();
  thread_ = std::thread([context = context_, stop = &stop_] {
    pthread_setname_np(pthread_self(), "zi-prompts");
    g_main_context_push_thread_default(context);
    while (!stop->load()) g_main_context_iteration(context, TRUE);
    g_main_context_pop_thread_default(context);
  });
}

bool PromptAnswers::listen(GDBusConnection* bus, const std::string& path, Done done,
                           std::chrono::steady_clock::time_point deadline) {
  auto waiter = std::make_shared<Waiter>(bus, path, std::move(done));
  std::unique_lock lock(mutex_);
  start_thread();
  waiters_[path] = waiter;
  // Always on the thread, whose context the subscriptions then deliver to.
  GSource* source = g_idle_source_new();
  g_source_set_callback(source, PromptAnswersAccess::subscribe, new PromptAnswersAccess::Subscribe{this, path},
                        [](gpointer data) { delete static_cast<PromptAnswersAccess::Subscribe*>(data); });
  g_source_attach(source, context_);
  g_source_unref(source);
  // wait_until releases the mutex, which subscribe needs; the predicate reads the id under it.
  const bool subscribed = subscribed_.wait_until(lock, deadline, [&] { return waiter->completed != 0; });
  if (subscribed) return true;
  waiters_.erase(path);
  return false;
}

void PromptAnswers::forget(const std::string& path) { take(path); }

std::shared_ptr<PromptAnswers::Waiter> PromptAnswers::take(const std::string& path) {
  std::lock_guard lock(mutex_);
  auto it = waiters_.find(path);
  if (it == waiters_.end()) return nullptr;
  // Handed out rather than destroyed here, so unsubscribing and unreffing happen after the mutex
  // is released.
  auto waiter = std::move(it->second);
  waiters_.erase(it);
  return waiter;
}

}  // namespace zi::platform
