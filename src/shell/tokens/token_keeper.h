// Moves the upload tokens between the engine and their credential-store item.
//
// At login the store may not answer yet (its service not started, the keyring
// still locked). So the item is read in the background, and read again until
// the store answers: whenever retry_now() is called (the service appeared or
// changed) and at the latest every `retry` interval. Until then the engine
// keeps the photos of events without a token waiting, and the item is never
// written: a write then would replace the stored tokens with only those known
// in memory. Once the item has been read, the changes made meanwhile are
// merged in and written.
//
// A write that fails stays pending and is tried again in the same ways, and
// with each later change, until one lands; every attempt writes the map as it
// is then. While the read fails and photos wait for their token, or while a
// write is pending, the engine's notice says so: that the keyring waits to be
// unlocked, or that none runs at all.
//
// A locked store is asked to show its unlock prompt: once per start for the
// read, once per connect or disconnect for the write that follows; a write
// that the user must allow (or that needs a new keyring) shows the store's
// prompt once per change. Each question is put once in its scope, and no new
// prompt opens while one of this program is open. Nothing waits for the
// answer: the retries go on meanwhile, never showing a prompt, and the
// answer decides: allowed or unlocked, the read or write goes at once;
// dismissed, the change waits for the next change, retry or service.
//
// Every call to the store runs on the runtime's blocking pool, one at a time
// in the order asked for, so no later write lands before an earlier one and
// neither the window's thread nor the runtime's workers wait for the store.
#pragma once

#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/credential_store.h"
#include "engine/engine.h"
#include "runtime/runtime.h"

namespace zi::tokens {

inline constexpr std::string_view kWaitingForKeyring =
    "Waiting for the keyring. Photos upload once it's unlocked.";
inline constexpr std::string_view kNoKeyring = "No keyring is running, so upload links can't be saved.";

// The desktop notification for links that quitting leaves unsaved: the names
// of their events, in the order given.
inline constexpr std::string_view kLinkNotSavedTitle = "Upload link not saved";
std::string link_not_saved_body(const std::vector<std::string>& event_names);

struct TokenKeeperOptions {
  // How often a failed read, or a write that has not landed, is tried again.
  std::chrono::steady_clock::duration retry = std::chrono::seconds(30);
  // While the read fails: how soon photos found waiting meanwhile show the notice.
  std::chrono::steady_clock::duration look = std::chrono::seconds(3);
};

class TokenKeeper : public std::enable_shared_from_this<TokenKeeper> {
 public:
  using Options = TokenKeeperOptions;

  // Marks the engine's tokens pending, then starts reading the item. Call it
  // before Engine::start, so that no upload pass sees the tokens as loaded.
  static std::shared_ptr<TokenKeeper> start(std::shared_ptr<Engine> engine,
                                            std::shared_ptr<CredentialStore> store, runtime::Runtime& rt,
                                            Options options = {});

  // Tries a failed read, or a pending write, again soon; nothing when neither
  // waits or when one is already queued.
  void retry_now();
  bool loaded() const;
  // A change has not reached the item yet.
  bool write_pending() const;

  // Writes the engine's whole map after a change (a connect or a disconnect);
  // before the item has been read, the write is put off until then. Returns at
  // once.
  void save();
  // The same, resuming the caller once the write has been tried (or put off).
  asio::awaitable<void> save_and_wait();

  // At quit: one more try of a pending write, which shows no prompt: it
  // would outlive the program. `done` runs once, when that try
  // has ended or `limit` has passed, whichever comes first, on a thread of the
  // runtime; at once on the caller's thread when no write is pending. It is
  // given the names of the connected events whose tokens the item still lacks
  // (empty when everything landed), in the catalogue's order.
  using LastTryDone = std::function<void(std::vector<std::string> unsaved)>;
  void last_try(std::chrono::steady_clock::duration limit, LastTryDone done);

 private:
  TokenKeeper(std::shared_ptr<Engine> engine, std::shared_ptr<CredentialStore> store, runtime::Runtime& rt,
              Options options);

  static asio::awaitable<void> retry_loop(std::shared_ptr<TokenKeeper> self);

  // Marks a change to write; true when the write should go out now, false
  // when it waits for the read.
  bool want_write();
  // The prompts of one purpose, whose answers come back to on_answer with
  // `change` (0 for the read).
  std::shared_ptr<PromptScope> prompt_scope(std::uint64_t change);
  void on_answer(std::uint64_t change, PromptAnswer answer);
  // Asks the store to unlock, within `scope`.
  void ask_to_unlock(PromptScope& scope);
  // Runs `job` on the blocking pool after every job queued before it.
  void queue(std::function<void()> job);
  void drain();
  // Jobs of the queue.
  void read_item(bool may_ask = true);
  void write_item(bool only_if_pending, bool may_ask = true);
  // While the read fails: shows the notice when a change waits to be written
  // or photos of connected events wait for a token that could not be read,
  // once for each failed read.
  void show_notice_if_waiting();
  bool photos_wait_for_tokens();
  // The notice for the last failure; mutex_ held.
  std::string_view waiting_notice() const;
  void clear_notice();
  // Names of the connected events whose token in memory the item does not
  // hold, while a change waits to be written.
  std::vector<std::string> unsaved_events();

  const std::shared_ptr<Engine> engine_;
  const std::shared_ptr<CredentialStore> store_;
  const Options options_;
  const asio::thread_pool::executor_type pool_;
  const asio::any_io_executor io_;
  std::atomic<bool> read_queued_{false};
  std::atomic<bool> write_queued_{false};
  std::atomic<bool> looking_{false};

  mutable std::mutex mutex_;
  bool loaded_ = false;
  // Changes asked to be written, and the last of them that a landed write held.
  std::uint64_t wanted_ = 0;
  std::uint64_t written_ = 0;
  std::shared_ptr<PromptScope> read_prompts_;   // for the start
  std::shared_ptr<PromptScope> write_prompts_;  // for the latest change
  int open_prompts_ = 0;  // shown and not answered yet
  bool notice_owed_ = true;     // the read has not succeeded and the notice not been shown since it failed
  bool read_failed_ = false;    // a read failed and none has succeeded yet
  StoreFailure failure_ = StoreFailure::Unreachable;  // why the last failed call failed
  // What the item held when last read or written; nothing before the first read.
  std::optional<TokenMap> item_;
  std::deque<std::function<void()>> jobs_;
  bool draining_ = false;  // a drain() runs or is posted
};

}  // namespace zi::tokens
