// Notice of a Secret Service coming up on the session bus, so that what could
// not be read from it at start is read as soon as it is there.
#pragma once

#include <functional>

namespace zi::platform {

class SecretServiceWatch {
 public:
  // Calls `appeared` each time a service takes the name org.freedesktop.secrets
  // on the session bus, and once soon after when one already has it. The calls
  // come on the main context that was the thread's default here.
  explicit SecretServiceWatch(std::function<void()> appeared);
  ~SecretServiceWatch();
  SecretServiceWatch(const SecretServiceWatch&) = delete;
  SecretServiceWatch& operator=(const SecretServiceWatch&) = delete;

 private:
  friend struct SecretServiceWatchAccess;
  std::function<void()> appeared_;
  unsigned id_ = 0;
};

}  // namespace zi::platform
