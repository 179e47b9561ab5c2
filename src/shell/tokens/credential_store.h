// One secret of the user's credential store, addressed by a service and an account.
#pragma once

#include <optional>
#include <string>

#include "common/expected.h"

namespace zi::tokens {

// The store could not be asked: no service, a locked keyring, a refusal, or no
// answer in time. Unlike a missing item this says nothing about what is stored.
struct Unreachable {};

// The stored text; nothing when the store answered that there is no such item
// (or that its value is not text).
using ReadResult = Expected<std::optional<std::string>, Unreachable>;

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  virtual ReadResult read() = 0;
  // Creates the item or replaces its secret; false when the store failed or did not answer.
  virtual bool write(const std::string& value) = 0;
};

}  // namespace zi::tokens
