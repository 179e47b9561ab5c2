#include "shell/tokens/token_keeper.h"

#include <optional>
#include <utility>

#include "shell/tokens/tokens.h"

namespace zi::tokens {

namespace {

// Reads again every `every` until the item has been read; retry_now() from
// elsewhere may come sooner.
asio::awaitable<void> retry_loop(std::shared_ptr<TokenKeeper> keeper,
                                 std::chrono::steady_clock::duration every) {
  while (!keeper->loaded()) {
    co_await runtime::sleep_for(every);
    keeper->retry_now();
  }
}

}  // namespace

TokenKeeper::TokenKeeper(std::shared_ptr<Engine> engine, std::shared_ptr<CredentialStore> store,
                         runtime::Runtime& rt, Options options)
    : engine_(std::move(engine)),
      store_(std::move(store)),
      options_(options),
      pool_(rt.blocking_executor()) {}

std::shared_ptr<TokenKeeper> TokenKeeper::start(std::shared_ptr<Engine> engine,
                                                std::shared_ptr<CredentialStore> store,
                                                runtime::Runtime& rt, Options options) {
  std::shared_ptr<TokenKeeper> keeper(new TokenKeeper(std::move(engine), std::move(store), rt, options));
  keeper->engine_->set_tokens_pending();
  keeper->retry_now();
  rt.spawn(retry_loop(keeper, options.retry));
  return keeper;
}

void TokenKeeper::retry_now() {
  if (loaded() || read_queued_.exchange(true)) return;
  queue([self = shared_from_this()] { self->read_item(); });
}

// A queue of our own rather than a strand of the pool: a strand's state
// belongs to the pool, which may be gone before the last job is dropped.
void TokenKeeper::queue(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    if (draining_) return;
    draining_ = true;
  }
  asio::post(pool_, [self = shared_from_this()] { self->drain(); });
}

void TokenKeeper::drain() {
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard lock(mutex_);
      if (jobs_.empty()) {
        draining_ = false;
        return;
      }
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

bool TokenKeeper::loaded() const {
  std::lock_guard lock(mutex_);
  return loaded_;
}

void TokenKeeper::read_item() {
  // From here on a retry_now() queues another read: the store may have come
  // up while this one was failing.
  read_queued_.store(false);
  if (loaded()) return;
  std::optional<TokenMap> stored = load_tokens(*store_);
  if (!stored) return;
  engine_->adopt_stored_tokens(std::move(*stored));
  bool write = false;
  {
    std::lock_guard lock(mutex_);
    loaded_ = true;
    write = std::exchange(write_when_loaded_, false);
  }
  if (write) write_item();
}

bool TokenKeeper::write_allowed() {
  std::lock_guard lock(mutex_);
  if (!loaded_) write_when_loaded_ = true;
  return loaded_;
}

void TokenKeeper::save() {
  if (!write_allowed()) return;
  queue([self = shared_from_this()] { self->write_item(); });
}

asio::awaitable<void> TokenKeeper::save_and_wait() {
  if (!write_allowed()) co_return;
  // Named, not a temporary in the co_await: see Runtime::run_blocking.
  auto start = [self = shared_from_this()](auto handler) {
    // The caller resumes on its own executor, which is kept busy meanwhile.
    auto home = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    auto waiting = std::make_shared<decltype(handler)>(std::move(handler));  // a std::function copies
    self->queue([self, waiting, home]() mutable {
      self->write_item();
      asio::post(home, [waiting] { std::move(*waiting)(); });
    });
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(start), asio::use_awaitable);
}

void TokenKeeper::write_item() {
  // The map as it is when the write runs: a later change queues a later write.
  save_tokens(engine_->tokens(), *store_);
}

}  // namespace zi::tokens
