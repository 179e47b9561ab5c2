// The one source of "now" for the catalogue: whole seconds since the Unix epoch.
// Tests replace it with a fixed value or a function of their own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace zi::clock {

using Source = std::function<std::int64_t()>;

// The system clock in whole seconds since the epoch (fraction dropped); 0 when
// the clock reads earlier than the epoch. Safe to call from any thread.
std::int64_t now_seconds();

// While alive, now_seconds() answers from the given value or function instead
// of the system clock; the previous source comes back when it ends. Overrides
// nest. Meant for tests; the function may be called from several threads.
class ScopedOverride {
 public:
  explicit ScopedOverride(std::int64_t fixed);
  explicit ScopedOverride(Source source);
  ~ScopedOverride();
  ScopedOverride(const ScopedOverride&) = delete;
  ScopedOverride& operator=(const ScopedOverride&) = delete;

 private:
  std::shared_ptr<const Source> previous_;
};

}  // namespace zi::clock
