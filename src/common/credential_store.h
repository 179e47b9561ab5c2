// One secret of the user's credential store, addressed by a service and an
// account: the interface that the shell keeps its tokens behind and that the
// platform serves.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>

#include "common/expected.h"

namespace zi {

// Why the store could not be asked. Unlike a missing item, none says
// anything about what is stored.
enum class StoreFailure {
  Unreachable,  // a refusal, or no answer in time
  Locked,       // what holds the item (or may hold it) is locked, or the user must allow the call
  Prompted,     // the store shows a prompt for the call; the answer comes later
  NoService,    // no store runs, and none can be started on demand
};

// The stored text; nothing when the store answered that there is no such item
// (or that its value is not text).
using ReadResult = Expected<std::optional<std::string>, StoreFailure>;
using WriteResult = Expected<void, StoreFailure>;

// What the user answered to a prompt that the store showed.
enum class PromptAnswer {
  Written,    // the write that showed it is done
  Ready,      // unlocked, allowed or made ready: the call can be made again now
  Dismissed,  // refused, closed, or the service went away: nothing changed
};

// The prompts of one purpose (the read of one start, the write of one
// change): each question is put to the user once, and each prompt shown is
// answered once through `answered`, on a thread of the store, whenever the
// user gets to it.
struct PromptScope {
  std::set<std::string> asked;  // the store's own names of the questions put so far
  std::function<void(PromptAnswer)> answered;
};

// What asking to unlock came to.
enum class UnlockAsk {
  NotAsked,  // nothing locked that was not asked already, or no prompt can be shown
  Prompted,  // its prompt is shown; the answer comes through the scope
  Unlocked,  // unlocked without a prompt: the call can be made again now
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // Never shows a prompt.
  virtual ReadResult read() = 0;
  // Creates the item or replaces its secret. With a scope, a write that the
  // user must allow (a new collection, an access confirmation) shows the
  // store's prompt, unless that question was asked in the scope before, and
  // fails with Prompted; without one it shows none and fails with Locked.
  virtual WriteResult write(const std::string& value, PromptScope* prompts) = 0;
  // Asks the store to unlock what holds the item, showing its prompt, and
  // returns without waiting for the answer.
  virtual UnlockAsk ask_to_unlock(PromptScope& prompts) = 0;
};

}  // namespace zi
