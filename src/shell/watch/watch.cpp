/*
 * Turns engine status snapshots into the tray tooltip and an "Upload finished" notice. The watch
 * loop sleeps, then takes a snapshot and counts queued plus uploading as pending. It sets the
 * tooltip from that count and feeds it to a Stretch. The Stretch notes the session's upload total
 * when photos start waiting, and reports the difference once none wait.
 */
#include "shell/watch/watch.h"

#include <utility>

namespace zi::shell {

std::string tooltip_text(std::int64_t pending, bool paused) {
  // Pending is checked before paused, so a paused queue with nothing waiting still reads "up to
  // date".
  if (pending <= 0) return "Zevizar Ivovadid: up to date";
  if (paused) return "Zevizar Ivovadid: paused, " + std::to_string(pending) + " waiting";
  return "Zevizar Ivovadid: " + std::to_string(pending) + " to upload";
}

std::string finished_body(std::uint64_t done) {
  // Only exactly 1 drops the "s": 1 gives "1 photo uploaded", 0 or 2 give "photos".
  return std::to_string(done) + " photo" + (done == 1 ? "" : "s") + " uploaded to Zezevid.";
}

std::optional<std::uint64_t> Stretch::look(std::int64_t pending, std::uint64_t session_uploaded) {
  if (pending > 0) {
    if (!busy_) {
      busy_ = true;
      // Example: if session_uploaded is 10 here and 14 when pending next reads 0, look gives 4.
      baseline_ = session_uploaded;
    }
    return std::nullopt;
  }
  // A negative pending neither starts nor ends a stretch; busy_ keeps its value.
  if (pending == 0 && busy_) {
    busy_ = false;
    const std::uint64_t done = session_uploaded - baseline_;
    // A stretch that uploaded nothing ends without a notification.
    if (done != 0) return done;
  }
  return std::nullopt;
}

asio::awaitable<void> watch(std::shared_ptr<Engine> engine, std::shared_ptr<WatchOutput> output,
                            std::chrono::steady_clock::duration period) {
  Stretch stretch;
  for (;;) {
    // The sleep comes first, so the first tooltip appears one period after start.
    co_await runtime::sleep_for(period);
    // The kept snapshot when nothing has changed since the last one; shared
    // with the page's calls when one is being made.
    const auto answer = co_await engine->next_status();
    const Status& status = answer->status;
    const std::int64_t pending = status.counts.queued + status.counts.uploading;
    output->set_tooltip(tooltip_text(pending, status.paused));
    if (auto done = stretch.look(pending, status.session_uploaded))
      output->notify("Upload finished", finished_body(*done));
  }
}

}  // namespace zi::shell
