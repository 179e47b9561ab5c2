// One secret of the user's credential store, addressed by a service and an
// account: the interface that the shell keeps its tokens behind and that the
// platform serves.
#pragma once

#include <optional>
#include <string>

#include "common/expected.h"

namespace zi {

// Why the store could not be asked. Unlike a missing item, none says
// anything about what is stored.
enum class StoreFailure {
  Unreachable,  // a refusal, or no answer in time
  Locked,       // the collection that holds the item is locked
  NoService,    // no store runs, and none can be started on demand
};

// The stored text; nothing when the store answered that there is no such item
// (or that its value is not text).
using ReadResult = Expected<std::optional<std::string>, StoreFailure>;
using WriteResult = Expected<void, StoreFailure>;

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  virtual ReadResult read() = 0;
  // Creates the item or replaces its secret.
  virtual WriteResult write(const std::string& value) = 0;
  // Asks the store to show its own unlock prompt, and returns without waiting
  // for the answer. Does nothing where no prompt can be shown.
  virtual void ask_to_unlock() = 0;
};

}  // namespace zi
