// The status snapshot: computed at most once at a time, on its own read-only
// connection in one read transaction, and kept until something it shows changes.
#include <algorithm>
#include <future>
#include <iterator>
#include <thread>

#include "common/utf8.h"
#include "engine/engine.h"

namespace zi {

namespace {
constexpr std::int64_t kRecentLimit = 60;
}

void to_json(nlohmann::ordered_json& j, const Card& c) {
  j = nlohmann::ordered_json::object();
  j["path"] = c.path;
  j["name"] = c.name;
  j["photos"] = c.photos;
}

std::string Status::to_json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["connections"] = connections;
  j["paused"] = paused;
  j["notice"] = notice;
  j["counts"] = counts;
  j["session_uploaded"] = session_uploaded;
  j["sources"] = sources;
  j["cards"] = cards;
  j["recent"] = recent;
  // Texts from the file system are already valid UTF-8; replacing keeps a stray
  // byte from ever making the whole answer fail.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Status Engine::status() { return status_answer()->status; }

std::shared_ptr<const StatusAnswer> Engine::status_answer() {
  auto done = std::make_shared<std::promise<std::shared_ptr<const StatusAnswer>>>();
  auto answer = done->get_future();
  if (join_round([done](std::shared_ptr<const StatusAnswer> a) { done->set_value(std::move(a)); }))
    run_rounds();
  return answer.get();
}

void Engine::status_async(StatusReply reply) {
  if (!join_round(std::move(reply))) return;
  // A round can take a while on a large catalogue: it runs on the blocking
  // pool, never on a worker.
  rt_.spawn([](std::shared_ptr<Engine> self) -> asio::awaitable<void> {
    auto rounds = [self] { self->run_rounds(); };
    (void)co_await self->rt_.run_blocking(std::move(rounds));
  }(shared_from_this()));
}

asio::awaitable<std::shared_ptr<const StatusAnswer>> Engine::next_status() {
  using Answer = std::shared_ptr<const StatusAnswer>;
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Answer)>(
      [this](auto handler) {
        auto home = asio::prefer(asio::get_associated_executor(handler),
                                 asio::execution::outstanding_work.tracked);
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        status_async([shared, home](Answer a) {
          asio::post(home, [shared, a = std::move(a)]() mutable { std::move(*shared)(std::move(a)); });
        });
      },
      asio::use_awaitable);
}

bool Engine::join_round(StatusReply reply) {
  std::lock_guard lock(rounds_mutex_);
  waiting_.push_back(std::move(reply));
  if (!running_) {
    running_ = true;
    return true;
  }
  // The round in progress began before a command took effect, so it cannot
  // answer this call: it starts again now, for this call and its own, rather
  // than making this call wait for a whole second round.
  if (!restart_ && commands_answered_.load() != round_commands_) {
    restart_ = true;
    reader_.interrupt();
  }
  return false;
}

void Engine::run_rounds() {
  std::vector<StatusReply> serving;
  std::unique_lock lock(rounds_mutex_);
  for (;;) {
    // Everyone who has arrived by now is answered by the round that starts now.
    std::move(waiting_.begin(), waiting_.end(), std::back_inserter(serving));
    waiting_.clear();
    restart_ = false;
    round_commands_ = commands_answered_.load();
    lock.unlock();
    // A round that fails still answers, or the callers (and the page, which
    // asks again only once answered) would wait for good.
    std::shared_ptr<const StatusAnswer> answer;
    try {
      answer = snapshot();
    } catch (...) {
      // Nor is the read it may have begun left open, pinning an old state.
      (void)reader_.execute("ROLLBACK");
      answer = fallback_answer();
    }
    lock.lock();
    if (restart_) continue;
    const bool more = !waiting_.empty();
    if (!more) running_ = false;
    lock.unlock();
    for (auto& reply : serving) {
      try {
        reply(answer);
      } catch (...) {
        // One caller's failure is its own: the others are still answered.
      }
    }
    serving.clear();
    if (!more) return;
    lock.lock();
  }
}

std::shared_ptr<const StatusAnswer> Engine::fallback_answer() noexcept {
  // Not kept: the next call computes afresh.
  kept_.reset();
  try {
    auto answer = std::make_shared<StatusAnswer>();
    answer->status.paused = paused_.load();
    answer->status.notice = notice();
    answer->status.session_uploaded = session_uploaded_.load();
    answer->json = answer->status.to_json();
    return answer;
  } catch (...) {
    return empty_answer_;
  }
}

std::shared_ptr<const StatusAnswer> Engine::snapshot() {
  SnapshotKey key;
  // Read before the catalogue: the upload pass raises the counter after its
  // write, so the counts read below never trail it.
  key.session_uploaded = session_uploaded_.load();
  key.paused = paused_.load();
  key.notice = notice();
  // Cards come and go without any call into the engine, so the mounts are
  // listed every time: a few directory reads.
  std::vector<scan::CardEntry> mounted = mounted_cards();
  for (const auto& card : mounted) key.mounted.emplace_back(card.volume_name, card.dcim.native());
  {
    std::lock_guard lock(cards_mutex_);
    key.card_counts = cards_;
  }
  // Read before the snapshot's own read: a write in between shows in the
  // snapshot and only makes the next call compute again. A catalogue held
  // longer leaves the key unknown: the snapshot is then computed from the
  // snapshot's own connection and not kept, rather than wait for it.
  // (A plain mutex tried in steps: sanitizers do not follow timed locks.)
  {
    std::unique_lock lock(store_mutex_, std::defer_lock);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    while (!lock.try_lock() && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (lock.owns_lock()) {
      if (auto others = store_.data_version()) key.others = *others;
      key.own = store_.total_changes() - unseen_changes_;
    }
  }

  // One read transaction: sources, connections, counts and recent all see the
  // same committed state of the catalogue, whatever is written meanwhile.
  bool whole = reader_.execute("BEGIN").has_value();
  if (!whole) {
    // Never left open, but a transaction stuck open would freeze every later snapshot.
    (void)reader_.execute("ROLLBACK");
    whole = reader_.execute("BEGIN").has_value();
  }
  // BEGIN alone defers the read: the first statement pins what it sees.
  if (whole && !reader_.data_version()) whole = false;
  const auto end_read = [this] {
    if (!reader_.execute("COMMIT")) (void)reader_.execute("ROLLBACK");
  };
  if (kept_ && key.others && key == kept_key_) {
    end_read();
    return kept_;
  }
  if (kept_ && key.others && key.others == kept_key_.others && key.own == kept_key_.own &&
      key.card_counts == kept_key_.card_counts && key.mounted == kept_key_.mounted) {
    // Only the flag, the notice or the counter moved: no query needed.
    end_read();
    Status s = kept_->status;
    s.paused = key.paused;
    s.notice = key.notice;
    s.session_uploaded = key.session_uploaded;
    auto answer = std::make_shared<StatusAnswer>();
    answer->json = s.to_json();
    answer->status = std::move(s);
    kept_key_ = std::move(key);
    kept_ = answer;
    return kept_;
  }
  if (options_.before_snapshot) options_.before_snapshot();
  // A round that must start again stops at the next step; its answer is dropped.
  const auto outdated = [this] {
    std::lock_guard lock(rounds_mutex_);
    return restart_;
  };

  Status s;
  if (auto sources = reader_.sources()) s.sources = std::move(sources).value();
  else whole = false;
  if (outdated()) {
    end_read();
    return nullptr;
  }
  for (auto& card : mounted) {
    std::string path = path_text(card.dcim);
    // A card already added as a source (of either kind) is not offered again.
    const bool is_source = std::any_of(s.sources.begin(), s.sources.end(),
                                       [&](const Source& src) { return src.path == path; });
    if (is_source) continue;
    const auto counted = key.card_counts.find(path);
    const std::uint64_t photos = counted == key.card_counts.end() ? 0 : counted->second;
    s.cards.push_back(Card{std::move(path), std::move(card.volume_name), photos});
  }
  if (auto connections = reader_.connections()) s.connections = std::move(connections).value();
  else whole = false;
  s.paused = key.paused;
  s.notice = key.notice;
  if (auto counts = reader_.counts()) s.counts = counts.value();
  else whole = false;
  if (outdated()) {
    end_read();
    return nullptr;
  }
  s.session_uploaded = key.session_uploaded;
  if (auto recent = reader_.recent(kRecentLimit)) s.recent = std::move(recent).value();
  else whole = false;
  end_read();

  auto answer = std::make_shared<StatusAnswer>();
  answer->json = s.to_json();
  answer->status = std::move(s);
  // A snapshot with a failed (or interrupted) query is answered but not kept:
  // the next call tries again.
  if (whole && key.others) {
    kept_key_ = std::move(key);
    kept_ = answer;
  } else {
    kept_.reset();
  }
  return answer;
}

}  // namespace zi
