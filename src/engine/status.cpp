// The status snapshot: built under the store, card-count and notice locks, in that order.
#include <algorithm>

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

Status Engine::status() {
  Status s;
  std::unique_lock store_lock(store_mutex_);
  if (auto sources = store_.sources()) s.sources = std::move(sources).value();

  std::unique_lock cards_lock(cards_mutex_);
  for (auto& card : mounted_cards()) {
    std::string path = path_text(card.dcim);
    // A card already added as a source (of either kind) is not offered again.
    const bool is_source = std::any_of(s.sources.begin(), s.sources.end(),
                                       [&](const Source& src) { return src.path == path; });
    if (is_source) continue;
    const auto counted = cards_.find(path);
    const std::uint64_t photos = counted == cards_.end() ? 0 : counted->second;
    s.cards.push_back(Card{std::move(path), std::move(card.volume_name), photos});
  }

  if (auto connections = store_.connections()) s.connections = std::move(connections).value();
  s.paused = paused_.load();

  std::unique_lock notice_lock(notice_mutex_);
  s.notice = notice_;
  if (auto counts = store_.counts()) s.counts = counts.value();
  s.session_uploaded = session_uploaded_.load();
  if (auto recent = store_.recent(kRecentLimit)) s.recent = std::move(recent).value();

  cards_lock.unlock();
  store_lock.unlock();
  notice_lock.unlock();
  return s;
}

}  // namespace zi
