// A credential-store item on the freedesktop Secret Service (GNOME Keyring,
// KWallet): one item with the attributes "service" and "account", so that
// `secret-tool lookup service S account A` reads it and `secret-tool store`
// seeds it. Every call is bounded in time: a locked keyring may open a prompt
// that nobody answers, and the program must not wait for it.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "shell/tokens/credential_store.h"

namespace zi::platform {

class SecretItem final : public tokens::CredentialStore {
 public:
  static constexpr std::chrono::milliseconds kDefaultLimit{5000};

  SecretItem(std::string service, std::string account,
             std::chrono::milliseconds limit = kDefaultLimit);

  // Unreachable without a session bus or a secret service, when the item is
  // locked, on any other failure and when the limit passed; nothing when there
  // is no item or its value is not UTF-8.
  tokens::ReadResult read() override;
  // Creates or replaces the item in the default collection; false on any failure.
  bool write(const std::string& value) override;

 private:
  std::string service_;
  std::string account_;
  std::chrono::milliseconds limit_;
};

}  // namespace zi::platform
