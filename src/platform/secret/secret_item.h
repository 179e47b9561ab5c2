// A credential-store item on the freedesktop Secret Service (GNOME Keyring,
// KWallet, KeePassXC): one item with the attributes "service" and "account",
// so that `secret-tool lookup service S account A` reads it and
// `secret-tool store` seeds it; replaced where it is, or made in the
// collection of the "default" alias. Every call is bounded in time and none
// waits for a prompt: a prompt that the service shows is left open until the
// user answers it, and the answer is reported when it comes.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/credential_store.h"
#include "platform/secret/prompt_answers.h"

namespace zi::platform {

class SecretItem final : public CredentialStore {
 public:
  static constexpr std::chrono::milliseconds kDefaultLimit{5000};

  // `prompts`: whether a prompt can be shown to the user; where it cannot (no
  // graphical session), no call shows one.
  SecretItem(std::string service, std::string account, std::chrono::milliseconds limit = kDefaultLimit,
             bool prompts = graphical_session());

  // Locked when only locked items match, or none does while any collection
  // of the service is locked (a password manager lists nothing from a locked
  // database); no service without a session bus, or while nothing owns the
  // service's name and the bus cannot start one; unreachable on any other
  // failure and when the limit passed; nothing when there is no item or
  // its value is not UTF-8.
  ReadResult read() override;
  // Replaces the secret of the items found; without one, creates it in the
  // default collection (asking the service to create that collection when
  // there is none), never while anything is locked, which may hold the item.
  WriteResult write(const std::string& value, PromptScope* prompts) override;
  // Asks the service to unlock the locked items that match, and the locked
  // collections, which may hold one, in one request; shows its prompt.
  UnlockAsk ask_to_unlock(PromptScope& prompts) override;

  // Whether the session has a display on which a prompt can appear.
  static bool graphical_session();

 private:
  // The calls of one operation share one deadline.
  using Deadline = std::chrono::steady_clock::time_point;
  struct Service;
  // What the service holds of the item: the items that match, and the locked
  // collections, which may hold it too.
  struct Found {
    std::vector<std::string> unlocked;
    std::vector<std::string> locked;
    std::vector<std::string> locked_collections;
    bool anything_locked() const { return !locked.empty() || !locked_collections.empty(); }
  };
  enum class Shown { Yes, NotAllowed, Failed };

  // libsecret keeps its connection to the service for the life of the
  // process. After a failed call it may point at a service that has gone (a
  // restarted keyring, one started by the bus that exited when idle), and
  // would never reach the new one; the next call drops it first.
  void begin_call();
  template <class Result>
  Result end_call(Result result);

  // The service with a session open on its connection; nothing when it
  // could not be reached before `deadline`.
  std::unique_ptr<Service> open_service(Deadline deadline);
  // Nothing when it could not be learnt.
  std::optional<Found> look(const Service& s, Deadline deadline) const;
  // Shows the prompt at `path` unless `questions` were all put to the user in
  // the scope, or no prompt may be shown, in which case it is dismissed.
  Shown show(const Service& s, const std::string& path, const std::vector<std::string>& questions,
             PromptAnswer completed, PromptScope* prompts, Deadline deadline);
  // The default collection, made when there is none: its path, or why not.
  Expected<std::string, StoreFailure> default_collection(const Service& s, PromptScope* prompts, Deadline deadline);

  std::string service_;
  std::string account_;
  std::chrono::milliseconds limit_;
  bool prompts_;
  bool failed_ = false;  // the last call did not reach the service
  std::string session_owner_;  // the process that libsecret's session was opened with
  PromptAnswers answers_;
};

}  // namespace zi::platform
