// The scan task: turns what lies on the disks into catalogue rows.
#include <set>
#include <system_error>

#include "common/utf8.h"
#include "engine/engine.h"
#include "engine/send.h"
#include "scan/scan.h"
#include "store/clock.h"

namespace zi {

namespace {

constexpr std::int64_t kSettleSeconds = 3;
constexpr std::uint64_t kSizeLimit = 26'214'400;  // 25 MB
constexpr std::string_view kTooLarge = "Larger than 25 MB";
constexpr std::string_view kMissingFile = engine::kFileGone;

bool is_directory(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec) && !ec;
}

}  // namespace

asio::awaitable<void> scan_loop(std::shared_ptr<Engine> engine) {
  for (;;) {
    // A pass that throws is dropped; the next one comes after the pause all the same.
    // (The job is a named local: g++ 12 destroys a temporary with captures
    // inside a co_await expression twice.)
    auto pass = [engine] { engine->scan(); };
    (void)co_await engine->runtime().run_blocking(std::move(pass));
    co_await runtime::sleep_for(engine->options().scan_pause);
  }
}

std::vector<scan::CardEntry> Engine::mounted_cards() const {
  std::vector<scan::CardEntry> all;
  for (const auto& root : options_.volume_roots) {
    auto cards = scan::cards(root);
    all.insert(all.end(), std::make_move_iterator(cards.begin()),
               std::make_move_iterator(cards.end()));
  }
  return all;
}

void Engine::scan() {
  std::vector<Source> sources;
  if (auto read = store()->sources()) sources = std::move(read).value();

  for (const auto& source : sources) {
    if (!is_directory(source.path)) {
      // A card that was taken out is forgotten with its waiting and failed
      // files; a folder that disappeared stays until it comes back.
      if (source.kind == "card") (void)store()->forget_source(source.id);
      continue;
    }
    for (const auto& found : scan::photos(source.path)) {
      const auto size = static_cast<std::int64_t>(found.size);
      const auto mtime = static_cast<std::int64_t>(found.mtime);
      auto seen = store()->seen(found.path, size, mtime, source.event_code);
      if (!seen) continue;
      if (const auto& row = seen.value()) {
        if (row->status == "failed" && row->error == kMissingFile)
          (void)store()->set_status(row->id, "queued", "");
        continue;
      }
      if (found.size == 0) continue;
      if (clock::now_seconds() - mtime < kSettleSeconds) continue;  // still being written
      if (found.size > kSizeLimit) {
        (void)store()->add_file(found.path, size, mtime, "", source.event_code, "rejected",
                                kTooLarge);
        continue;
      }
      auto fingerprint = scan::fingerprint(found.path);
      if (!fingerprint) continue;
      bool known = false;
      if (auto k = store()->known_photo(source.event_code, *fingerprint)) known = *k;
      (void)store()->add_file(found.path, size, mtime, *fingerprint, source.event_code,
                              known ? "skipped" : "queued", "");
    }
  }

  // Card photo counts: taken once per mounting, dropped when the card is gone.
  std::vector<std::pair<std::string, std::filesystem::path>> mounted;
  for (auto& card : mounted_cards()) mounted.emplace_back(path_text(card.dcim), std::move(card.dcim));
  std::set<std::string> counted;
  {
    std::lock_guard lock(cards_mutex_);
    for (const auto& [path, count] : cards_) counted.insert(path);
  }
  for (const auto& [text, dcim] : mounted) {
    if (counted.count(text)) continue;
    const auto count = static_cast<std::uint64_t>(scan::photos(dcim).size());
    std::lock_guard lock(cards_mutex_);
    cards_[text] = count;
  }
  std::set<std::string> present;
  for (const auto& [text, dcim] : mounted) present.insert(text);
  std::lock_guard lock(cards_mutex_);
  std::erase_if(cards_, [&](const auto& entry) { return !present.count(entry.first); });
}

}  // namespace zi
