// Moves the upload tokens between the engine and their credential-store item.
//
// At login the store may not answer yet (its service not started, the keyring
// still locked). So the item is read in the background, and read again until
// the store answers: whenever retry_now() is called (the service appeared) and
// at the latest every `retry` interval. Until then the engine keeps the photos
// of events without a token waiting, and the item is never written: a write
// then would replace the stored tokens with only those known in memory. Once
// the item has been read, the changes made meanwhile are merged in and
// written.
//
// Every call to the store runs on the runtime's blocking pool, one at a time
// in the order asked for, so no later write lands before an earlier one and
// neither the window's thread nor the runtime's workers wait for the store.
#pragma once

#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "engine/engine.h"
#include "runtime/runtime.h"
#include "shell/tokens/credential_store.h"

namespace zi::tokens {

struct TokenKeeperOptions {
  std::chrono::steady_clock::duration retry = std::chrono::seconds(30);
};

class TokenKeeper : public std::enable_shared_from_this<TokenKeeper> {
 public:
  using Options = TokenKeeperOptions;

  // Marks the engine's tokens pending, then starts reading the item. Call it
  // before Engine::start, so that no upload pass sees the tokens as loaded.
  static std::shared_ptr<TokenKeeper> start(std::shared_ptr<Engine> engine,
                                            std::shared_ptr<CredentialStore> store, runtime::Runtime& rt,
                                            Options options = {});

  // Reads the item again soon, unless it has been read or a read is waiting.
  void retry_now();
  bool loaded() const;

  // Writes the engine's whole map after a change; before the item has been
  // read, the write is put off until then. Returns at once.
  void save();
  // The same, resuming the caller once the write has been made (or put off).
  asio::awaitable<void> save_and_wait();

 private:
  TokenKeeper(std::shared_ptr<Engine> engine, std::shared_ptr<CredentialStore> store, runtime::Runtime& rt,
              Options options);

  // True when a write should go out now; false when it waits for the read.
  bool write_allowed();
  // Runs `job` on the blocking pool after every job queued before it.
  void queue(std::function<void()> job);
  void drain();
  // Jobs of the queue.
  void read_item();
  void write_item();

  const std::shared_ptr<Engine> engine_;
  const std::shared_ptr<CredentialStore> store_;
  const Options options_;
  const asio::thread_pool::executor_type pool_;
  std::atomic<bool> read_queued_{false};

  mutable std::mutex mutex_;
  bool loaded_ = false;
  bool write_when_loaded_ = false;
  std::deque<std::function<void()>> jobs_;
  bool draining_ = false;  // a drain() runs or is posted
};

}  // namespace zi::tokens
