// The watch task: keeps the tray tooltip in step with the queue and says when a
// stretch of uploading has finished.
#pragma once

#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "engine/engine.h"

namespace zi::shell {

// Where the watch task shows what it sees. Both calls may fail quietly.
class WatchOutput {
 public:
  virtual ~WatchOutput() = default;
  // Sets the tooltip of the tray item `main`; returns once it is done (or found missing).
  virtual void set_tooltip(const std::string& text) = 0;
  virtual void notify(const std::string& title, const std::string& body) = 0;
};

// The tooltip for a snapshot.
std::string tooltip_text(std::int64_t pending, bool paused);
// The body of the "Upload finished" notification.
std::string finished_body(std::uint64_t done);

// One stretch of uploading: from the first look that sees photos waiting to the
// first look that sees none.
class Stretch {
 public:
  // Takes one look; gives the number of photos uploaded during a stretch that
  // has just ended with at least one upload, else nothing.
  std::optional<std::uint64_t> look(std::int64_t pending, std::uint64_t session_uploaded);
  bool busy() const { return busy_; }

 private:
  bool busy_ = false;
  std::uint64_t baseline_ = 0;
};

// Runs forever: every `period` after the previous look, a snapshot, the tooltip
// and, at the end of a stretch, the notification.
asio::awaitable<void> watch(std::shared_ptr<Engine> engine, std::shared_ptr<WatchOutput> output,
                            std::chrono::steady_clock::duration period = std::chrono::seconds(3));

}  // namespace zi::shell
