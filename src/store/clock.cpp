/*
 * Keeps one process-wide "now" source. It uses a mutex-guarded override and falls back to the
 * system clock. Each ScopedOverride swaps its source in and holds the displaced one. Its
 * destructor swaps that one back, so destroying overrides in reverse order restores each earlier
 * source.
 */
#include "store/clock.h"

#include <chrono>
#include <mutex>
#include <utility>

namespace zi::clock {
namespace {

std::mutex override_mutex;
std::shared_ptr<const Source> current_override;  // guarded by override_mutex

// Returns the displaced source, which the constructor stores in previous_.
std::shared_ptr<const Source> swap_override(std::shared_ptr<const Source> next) {
  std::lock_guard lock(override_mutex);
  std::swap(current_override, next);
  return next;
}

std::int64_t system_seconds() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock before the epoch gives 0.
  return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

}  // namespace

std::int64_t now_seconds() {
  std::shared_ptr<const Source> source;
  {
    std::lock_guard lock(override_mutex);
    // Copying the shared_ptr keeps the source alive for the call even if its override ends
    // meanwhile.
    source = current_override;
  }
  // Called outside the lock, so an override may itself read other state freely.
  return source ? (*source)() : system_seconds();
}

ScopedOverride::ScopedOverride(std::int64_t fixed)
    : ScopedOverride(Source([fixed] { return fixed; })) {}

ScopedOverride::ScopedOverride(Source source)
    : previous_(swap_override(std::make_shared<const Source>(std::move(source)))) {}

ScopedOverride::~ScopedOverride() { swap_override(std::move(previous_)); }

}  // namespace zi::clock
