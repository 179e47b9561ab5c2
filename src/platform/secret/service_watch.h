// Notice of a Secret Service that may now answer what it refused before: one
// coming up on the session bus, a collection of it that changed (unlocked,
// say), or an unlock prompt of it that was answered.
#pragma once

#include <functional>

struct _GDBusConnection;

namespace zi::platform {

class SecretServiceWatch {
 public:
  // Calls `changed` each time a service takes the name org.freedesktop.secrets
  // on the session bus (and once soon after when one already has it), and on
  // each of its signals that a collection changed or a prompt completed. The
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
  unsigned signals_[3] = {};
};

}  // namespace zi::platform
