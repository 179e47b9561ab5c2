#include "shell/tokens/token_keeper.h"

#include <algorithm>
#include <set>
#include <string>
#include <utility>

#include "shell/tokens/tokens.h"

namespace zi::tokens {

std::string link_not_saved_body(const std::vector<std::string>& event_names) {
  std::string names;
  for (const auto& name : event_names) names += (names.empty() ? "" : ", ") + name;
  return "The keyring was locked. Paste the link for " + names + " again once it's unlocked.";
}

TokenKeeper::TokenKeeper(std::shared_ptr<Engine> engine, std::shared_ptr<CredentialStore> store,
                         runtime::Runtime& rt, Options options)
    : engine_(std::move(engine)),
      store_(std::move(store)),
      options_(options),
      pool_(rt.blocking_executor()),
      io_(rt.executor()) {}

std::shared_ptr<TokenKeeper> TokenKeeper::start(std::shared_ptr<Engine> engine,
                                                std::shared_ptr<CredentialStore> store,
                                                runtime::Runtime& rt, Options options) {
  std::shared_ptr<TokenKeeper> keeper(new TokenKeeper(std::move(engine), std::move(store), rt, options));
  keeper->read_prompts_ = keeper->prompt_scope(0);
  keeper->engine_->set_tokens_pending();
  keeper->retry_now();
  rt.spawn(retry_loop(keeper));
  return keeper;
}

// Tries again every `retry`; until the read succeeds it also looks every
// `look` whether photos have come to wait for their token.
asio::awaitable<void> TokenKeeper::retry_loop(std::shared_ptr<TokenKeeper> self) {
  const auto retry = self->options_.retry;
  for (;;) {
    auto waited = retry.zero();
    while (waited < retry) {
      auto step = retry - waited;
      if (!self->loaded()) step = std::min(step, self->options_.look);
      co_await runtime::sleep_for(step);
      waited += step;
      if (!self->loaded() && !self->looking_.exchange(true)) {
        asio::post(self->pool_, [self] {
          self->show_notice_if_waiting();
          self->looking_.store(false);
        });
      }
    }
    self->retry_now();
  }
}

void TokenKeeper::retry_now() {
  if (!loaded()) {
    if (!read_queued_.exchange(true)) queue([self = shared_from_this()] { self->read_item(); });
  } else if (write_pending() && !write_queued_.exchange(true)) {
    queue([self = shared_from_this()] { self->write_item(true); });
  }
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

bool TokenKeeper::write_pending() const {
  std::lock_guard lock(mutex_);
  return written_ != wanted_;
}

std::shared_ptr<PromptScope> TokenKeeper::prompt_scope(std::uint64_t change) {
  auto scope = std::make_shared<PromptScope>();
  // Weak: the store keeps the callback for as long as its prompt is open.
  scope->answered = [keeper = weak_from_this(), change](PromptAnswer answer) {
    if (auto self = keeper.lock()) self->on_answer(change, answer);
  };
  return scope;
}

// The user answered a prompt of ours. A dismissed one is no reason to try
// again: the change waits for the next change, retry or service.
void TokenKeeper::on_answer(std::uint64_t change, PromptAnswer answer) {
  {
    std::lock_guard lock(mutex_);
    --open_prompts_;
    if (answer == PromptAnswer::Written) {
      written_ = std::max(written_, change);
      if (written_ == wanted_) clear_notice();
    }
  }
  if (answer != PromptAnswer::Dismissed) retry_now();
}

void TokenKeeper::ask_to_unlock(PromptScope& scope) {
  switch (store_->ask_to_unlock(scope)) {
    case UnlockAsk::Prompted: {
      // Its answer may have come already, and counted down.
      std::lock_guard lock(mutex_);
      ++open_prompts_;
      break;
    }
    case UnlockAsk::Unlocked:
      retry_now();
      break;
    case UnlockAsk::NotAsked:
      break;
  }
}

void TokenKeeper::read_item(bool may_ask) {
  // From here on a retry_now() queues another read: the store may have come
  // up while this one was failing.
  read_queued_.store(false);
  if (loaded()) return;
  auto stored = load_tokens(*store_);
  if (!stored) {
    std::shared_ptr<PromptScope> ask;
    {
      std::lock_guard lock(mutex_);
      notice_owed_ = true;
      read_failed_ = true;
      failure_ = stored.error();
      if (may_ask && stored.error() == StoreFailure::Locked && open_prompts_ == 0) ask = read_prompts_;
    }
    show_notice_if_waiting();
    if (ask) ask_to_unlock(*ask);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    item_ = *stored;
  }
  engine_->adopt_stored_tokens(std::move(*stored));
  bool write = false;
  {
    std::lock_guard lock(mutex_);
    loaded_ = true;
    notice_owed_ = false;
    write = written_ != wanted_;
    if (!write) clear_notice();
  }
  if (write) write_item(true, may_ask);
}

bool TokenKeeper::want_write() {
  std::lock_guard lock(mutex_);
  ++wanted_;
  write_prompts_ = prompt_scope(wanted_);  // each change may ask once again
  // The keyring is known not to answer: the change waits for it too.
  if (!loaded_ && read_failed_) engine_->set_notice(waiting_notice());
  return loaded_;
}

void TokenKeeper::save() {
  if (!want_write()) return;
  queue([self = shared_from_this()] { self->write_item(false); });
}

asio::awaitable<void> TokenKeeper::save_and_wait() {
  if (!want_write()) co_return;
  // Named, not a temporary in the co_await: see Runtime::run_blocking.
  auto start = [self = shared_from_this()](auto handler) {
    // The caller resumes on its own executor, which is kept busy meanwhile.
    auto home = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    auto waiting = std::make_shared<decltype(handler)>(std::move(handler));  // a std::function copies
    self->queue([self, waiting, home]() mutable {
      self->write_item(false);
      asio::post(home, [waiting] { std::move(*waiting)(); });
    });
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(start), asio::use_awaitable);
}

void TokenKeeper::last_try(std::chrono::steady_clock::duration limit, LastTryDone done) {
  if (!write_pending()) {
    done({});
    return;
  }
  auto finish = std::make_shared<LastTryDone>(std::move(done));
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto once = [self = shared_from_this(), finish, finished] {
    if (!finished->exchange(true)) (*finish)(self->unsaved_events());
  };
  auto timer = std::make_shared<asio::steady_timer>(io_, limit);
  // The timer is left to run out even when the write ends first: it may not
  // be touched from the pool's thread.
  timer->async_wait([timer, once](const asio::error_code&) { once(); });
  queue([self = shared_from_this(), once] {
    // A change made before the item could be read goes out only merged with
    // it: read first, then write.
    if (!self->loaded()) self->read_item(false);
    self->write_item(true, false);
    once();
  });
}

void TokenKeeper::write_item(bool only_if_pending, bool may_ask) {
  if (only_if_pending) write_queued_.store(false);
  std::uint64_t change = 0;
  std::shared_ptr<PromptScope> prompts;
  {
    std::lock_guard lock(mutex_);
    if (!loaded_ || (only_if_pending && written_ == wanted_)) return;
    change = wanted_;  // taken before the map: a later change asks for a later write
    // While a prompt of ours is open, no call opens another.
    if (may_ask && open_prompts_ == 0) prompts = write_prompts_;
  }
  TokenMap map = engine_->tokens();
  const WriteResult written = save_tokens(map, *store_, prompts.get());
  bool ask = false;
  {
    std::lock_guard lock(mutex_);
    if (written) {
      item_ = std::move(map);
      written_ = std::max(written_, change);
      if (written_ == wanted_) clear_notice();
    } else if (written.error() == StoreFailure::Prompted) {
      ++open_prompts_;
      // Its answer may have come already, and counted down.
      if (written_ < change) engine_->set_notice(waiting_notice());
    } else {
      failure_ = written.error();
      engine_->set_notice(waiting_notice());
      ask = prompts != nullptr && written.error() == StoreFailure::Locked;
    }
  }
  if (ask) ask_to_unlock(*prompts);
}

void TokenKeeper::show_notice_if_waiting() {
  bool write_waits = false;
  {
    std::lock_guard lock(mutex_);
    if (!notice_owed_ || loaded_) return;
    write_waits = written_ != wanted_;
  }
  if (!write_waits && !photos_wait_for_tokens()) return;
  std::lock_guard lock(mutex_);
  // The read may have succeeded meanwhile.
  if (!std::exchange(notice_owed_, false) || loaded_) return;
  engine_->set_notice(waiting_notice());
}

std::string_view TokenKeeper::waiting_notice() const {
  return failure_ == StoreFailure::NoService ? kNoKeyring : kWaitingForKeyring;
}

void TokenKeeper::clear_notice() {
  engine_->clear_notice_if(kWaitingForKeyring);
  engine_->clear_notice_if(kNoKeyring);
}

std::vector<std::string> TokenKeeper::unsaved_events() {
  TokenMap item;
  {
    std::lock_guard lock(mutex_);
    if (written_ == wanted_) return {};
    // Never read: only what was set since start is in memory, and none of it
    // has been written.
    item = item_.value_or(TokenMap{});
  }
  const TokenMap tokens = engine_->tokens();
  auto connections = engine_->store()->connections();
  std::vector<std::string> names;
  if (!connections) return names;
  for (const ConnectionRow& c : *connections) {
    const auto token = tokens.find(c.event_code);
    if (token == tokens.end()) continue;
    const auto stored = item.find(c.event_code);
    if (stored == item.end() || stored->second != token->second)
      names.push_back(c.event_name.empty() ? c.event_code : c.event_name);
  }
  return names;
}

bool TokenKeeper::photos_wait_for_tokens() {
  const Status status = engine_->status();
  const TokenMap tokens = engine_->tokens();
  std::set<std::string> without;
  for (const auto& connection : status.connections)
    if (connection.active && !tokens.contains(connection.event_code)) without.insert(connection.event_code);
  return std::any_of(status.sources.begin(), status.sources.end(), [&](const Source& source) {
    return source.waiting > 0 && without.contains(source.event_code);
  });
}

}  // namespace zi::tokens
