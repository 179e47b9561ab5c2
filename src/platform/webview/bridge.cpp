#include "platform/webview/bridge.h"

#include <glib.h>

#include <atomic>
#include <utility>

namespace zi::platform {
namespace {

struct Delivery {
  Reply::Sink sink;
  Reply::Answer answer;
};

// Runs the sink at once when already on the main thread inside its loop (a
// synchronous answer reaches the page within the call), else queues it there.
// g_main_context_invoke is not used: between two iterations it would run the
// sink on the calling thread.
void deliver(Reply::Sink sink, Reply::Answer answer) {
  if (g_main_context_is_owner(g_main_context_default())) {
    sink(std::move(answer));
    return;
  }
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        auto* d = static_cast<Delivery*>(data);
        d->sink(std::move(d->answer));
        return G_SOURCE_REMOVE;
      },
      new Delivery{std::move(sink), std::move(answer)},
      [](gpointer data) { delete static_cast<Delivery*>(data); });
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

}  // namespace

struct Reply::State {
  explicit State(Sink s) : sink(std::move(s)) {}
  ~State() {
    if (!answered.exchange(true)) deliver(std::move(sink), unexpected(std::string(kUnansweredText)));
  }
  std::atomic<bool> answered{false};
  Sink sink;
};

Reply::Reply(Sink sink) : state_(std::make_shared<State>(std::move(sink))) {}

void Reply::operator()(Answer answer) const {
  if (state_->answered.exchange(true)) return;
  // Only the winner of the exchange touches the sink, and the destructor sees
  // `answered` set, so the sink moves out exactly once.
  deliver(std::move(state_->sink), std::move(answer));
}

}  // namespace zi::platform
