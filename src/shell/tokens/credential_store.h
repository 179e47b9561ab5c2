// One secret of the user's credential store, addressed by a service and an account.
#pragma once

#include <optional>
#include <string>

namespace zi::tokens {

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The stored text, or nothing when there is no such item or it cannot be read.
  virtual std::optional<std::string> read() = 0;
  // Creates the item or replaces its secret; false when the store failed or did not answer.
  virtual bool write(const std::string& value) = 0;
};

}  // namespace zi::tokens
