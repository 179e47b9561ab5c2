// A credential-store item on the freedesktop Secret Service (GNOME Keyring,
// KWallet, KeePassXC): one item with the attributes "service" and "account",
// so that `secret-tool lookup service S account A` reads it and
// `secret-tool store` seeds it; written to the collection of the "default"
// alias. Every call is bounded in time and none waits for a prompt: a locked
// keyring may open one that nobody answers, and the program must not wait
// for it.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "common/credential_store.h"

namespace zi::platform {

class SecretItem final : public CredentialStore {
 public:
  static constexpr std::chrono::milliseconds kDefaultLimit{5000};

  // `prompts`: whether an unlock prompt can be shown to the user; where it
  // cannot (no graphical session), ask_to_unlock() does nothing.
  SecretItem(std::string service, std::string account, std::chrono::milliseconds limit = kDefaultLimit,
             bool prompts = graphical_session());

  // Locked when the item, or the default collection while the service lists
  // no item, is locked; no service without a session bus, or while nothing
  // owns the service's name and the bus cannot start one; unreachable on any
  // other failure and when the limit passed; nothing when there is no item or
  // its value is not UTF-8. A write fails in the same ways.
  ReadResult read() override;
  // Creates or replaces the item in the default collection; never while that
  // collection is locked, which would make the service prompt and wait.
  WriteResult write(const std::string& value) override;
  // Asks the service to unlock the default collection, and shows its prompt
  // without waiting for the answer.
  void ask_to_unlock() override;

  // Whether the session has a display on which a prompt can appear.
  static bool graphical_session();

 private:
  // The calls of one operation share one deadline.
  using Deadline = std::chrono::steady_clock::time_point;
  enum class Collection { None, Locked, Unlocked, Unknown };

  // libsecret keeps its connection to the service for the life of the
  // process. After a failed call it may point at a service that has gone (a
  // restarted keyring, one started by the bus that exited when idle), and
  // would never reach the new one; the next call drops it first.
  void begin_call();
  template <class Result>
  Result end_call(Result result);
  // The default collection's state and, when there is one to unlock, its
  // path. None: no default, and every collection unlocked.
  Collection default_collection(Deadline deadline, std::string* path = nullptr);
  Collection without_default(Deadline deadline, std::string* path);

  std::string service_;
  std::string account_;
  std::chrono::milliseconds limit_;
  bool prompts_;
  bool failed_ = false;  // the last call did not succeed
};

}  // namespace zi::platform
