#include <glib.h>
#include <libnotify/notify.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/desktop/desktop.h"

namespace zi::platform {

namespace {

// One notification on its way, shared by the waiting caller and the
// notification thread; whichever lets go last frees it.
struct Job {
  NotificationSender sender;
  std::string title;
  std::string body;
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  bool shown = false;
  bool abandoned = false;  // the caller stopped waiting: do not start it any more
};

// libnotify is set up for each notification and let go of after it: it would
// otherwise keep its proxy, and with it the session bus connection, for good,
// and go on using that connection after the bus it led to is gone. Nothing
// waits for the server's later signals (closed, action invoked).
bool show(const Job& job) {
  if (!notify_init(job.sender.app_name.c_str())) return false;
  NotifyNotification* notification =
      notify_notification_new(job.title.c_str(), job.body.c_str(), job.sender.icon.c_str());
  notify_notification_set_hint_string(notification, "desktop-entry", job.sender.desktop_entry.c_str());
  GError* error = nullptr;
  const bool shown = notify_notification_show(notification, &error);
  g_clear_error(&error);
  g_object_unref(notification);
  notify_uninit();
  return shown;
}

gboolean run_job(gpointer data) {
  Job& job = **static_cast<std::shared_ptr<Job>*>(data);
  {
    std::lock_guard lock(job.mutex);
    if (job.abandoned) return G_SOURCE_REMOVE;
  }
  const bool shown = show(job);
  {
    std::lock_guard lock(job.mutex);
    job.done = true;
    job.shown = shown;
  }
  job.finished.notify_all();
  return G_SOURCE_REMOVE;
}

void free_job(gpointer data) { delete static_cast<std::shared_ptr<Job>*>(data); }

// libnotify keeps global state and is not thread-safe, and its proxy delivers
// the server's signals to the main context current where it was made. So all
// of it runs on one thread with a main context of its own; that thread also
// keeps a server that does not answer (D-Bus waits 25 s) from holding the
// caller beyond its limit. The thread and its context live until the process
// ends.
GMainContext* notification_context() {
  static GMainContext* context = [] {
    GMainContext* made = g_main_context_new();
    std::thread([made] {
      g_main_context_push_thread_default(made);
      GMainLoop* loop = g_main_loop_new(made, FALSE);
      g_main_loop_run(loop);
    }).detach();
    return made;
  }();
  return context;
}

}  // namespace

bool notify(const NotificationSender& sender, const std::string& title, const std::string& body,
            std::chrono::milliseconds limit) {
  auto job = std::make_shared<Job>();
  job->sender = sender;
  job->title = title;
  job->body = body;
  g_main_context_invoke_full(notification_context(), G_PRIORITY_DEFAULT, run_job,
                             new std::shared_ptr<Job>(job), free_job);
  std::unique_lock lock(job->mutex);
  if (!job->finished.wait_for(lock, limit, [&] { return job->done; })) {
    job->abandoned = true;
    return false;
  }
  return job->shown;
}

}  // namespace zi::platform
