// Notice of a Secret Service that may now answer what it refused before: one
// coming up on the session bus, or a collection or an item of it that was
// made, changed or unlocked.
#pragma once

#include <functional>

struct _GDBusConnection;

namespace zi::platform {

class SecretServiceWatch {
 public:
  // Calls `changed` each time a service takes the name org.freedesktop.secrets
  // on the session bus (and once soon after when one already has it), and on
  // each of its signals that a collection or an item was made or changed. The
  // calls come on the main context that was the thread's default here.
  explicit SecretServiceWatch(std::function<void()> changed);
  ~SecretServiceWatch();
  SecretServiceWatch(const SecretServiceWatch&) = delete;
  SecretServiceWatch& operator=(const SecretServiceWatch&) = delete;

 private:
  friend struct SecretServiceWatchAccess;
  std::function<void()> changed_;
  unsigned id_ = 0;
  ::_GDBusConnection* bus_ = nullptr;
  unsigned signals_[5] = {};
};

}  // namespace zi::platform
