#include "engine/engine.h"

#include <utility>

#include "store/statements.h"

namespace zi {

namespace {
constexpr std::string_view kCouldNotWrite = "Could not write the catalogue: ";
}

Engine::Engine(Store store, Store reader, std::string api_base, runtime::Runtime& rt,
               Options options)
    : rt_(rt),
      options_(std::move(options)),
      api_(std::move(api_base), options_.http),
      store_(std::move(store)),
      reader_(std::move(reader)),
      empty_answer_([] {
        auto answer = std::make_shared<StatusAnswer>();
        answer->json = answer->status.to_json();
        return answer;
      }()) {}

Expected<std::shared_ptr<Engine>, std::string> Engine::create(const std::filesystem::path& data_dir,
                                                              std::string api_base,
                                                              runtime::Runtime& rt,
                                                              Options options) {
  auto store = Store::open(data_dir);
  if (!store) return unexpected("Could not open the uploader's data: " + store.error().message);
  auto reader = Store::open_reader(data_dir);
  if (!reader) return unexpected("Could not open the uploader's data: " + reader.error().message);
  // Only the one-character text "1" starts paused; anything else, or no row, does not.
  const std::optional<std::string> stored_paused = store->setting("paused");
  const bool paused = stored_paused == std::optional<std::string>("1");
  const std::optional<DbError> unfinished = store->unfinished();
  std::shared_ptr<Engine> engine(
      new Engine(std::move(store).value(), std::move(reader).value(), std::move(api_base), rt,
                 std::move(options)));
  engine->paused_.store(paused);
  if (unfinished) {
    // Told from the start; the upload pass finishes the open once it can.
    engine->open_owed_ = true;
    engine->paused_unread_ = !stored_paused;
    engine->wrote(&*unfinished);
  }
  return engine;
}

void Engine::start() {
  rt_.spawn(scan_loop(shared_from_this()));
  rt_.spawn(upload_loop(shared_from_this()));
}

Engine::StoreAccess Engine::store() { return StoreAccess(store_mutex_, store_); }

void Engine::set_notice(std::string_view text) { show_notice(Cause::shell, std::string(text)); }

void Engine::show_notice(Cause cause, std::string text) {
  std::lock_guard lock(notice_mutex_);
  replace_notice(cause, text);
}

void Engine::replace_notice(Cause cause, std::string& text) {
  Message& message = notices_[static_cast<std::size_t>(cause)];
  message.text.swap(text);  // the old text is freed after the lock is let go
  message.set = ++notices_set_;
}

void Engine::clear_notice_if(std::string_view text) {
  std::lock_guard lock(notice_mutex_);
  Message& message = notices_[static_cast<std::size_t>(Cause::shell)];
  if (message.text == text) message.text.clear();
}

bool Engine::wrote(const DbError* failure) {
  if (failure == nullptr) {
    // Most writes succeed with nothing to clear: no lock for them.
    if (!write_failed_.load()) return true;
    std::lock_guard lock(notice_mutex_);
    if (write_failed_.exchange(false)) notices_[static_cast<std::size_t>(Cause::catalogue)].text.clear();
    return true;
  }
  std::string text = std::string(kCouldNotWrite) + failure->message;
  std::lock_guard lock(notice_mutex_);
  write_failed_.store(true);
  replace_notice(Cause::catalogue, text);
  return false;
}

std::string Engine::notice() const {
  std::lock_guard lock(notice_mutex_);
  const Message* latest = nullptr;
  for (const Message& message : notices_)
    if (!message.text.empty() && (latest == nullptr || message.set > latest->set)) latest = &message;
  return latest ? latest->text : std::string();
}

bool Engine::finish_open() {
  if (!open_owed_) return true;
  std::optional<Expected<void, DbError>> done;
  {
    // A command's write may have finished it already: then this only tells.
    auto catalogue = store();
    done = catalogue->finish_open();
    // Uploads paused before a start on a full disk stay paused: the setting
    // is read once it can be, unless the user has paused or resumed since.
    if (*done && paused_unread_) {
      paused_.store(catalogue->setting("paused") == std::optional<std::string>("1"));
      paused_unread_ = false;
    }
  }
  if (!wrote(*done)) return false;
  open_owed_ = false;
  return true;
}

void Engine::set_paused(bool paused) {
  auto catalogue = store();
  // The flag changes before the write and keeps its value even when the write
  // fails; the setting the start could not read no longer counts.
  paused_unread_ = false;
  paused_.store(paused);
  const std::int64_t before = catalogue->total_changes();
  (void)catalogue->execute(sql::settings_upsert, {"paused", paused ? "1" : "0"});
  if (!paused) {
    // Every resume makes the waiting files due at once, paused before or not.
    (void)catalogue->execute(sql::wake);
  }
  // Neither write shows in a snapshot: Pause or Resume alone then only flips
  // the kept snapshot's flag, however large the catalogue.
  unseen_changes_ += catalogue->total_changes() - before;
}

void Engine::set_tokens(TokenMap tokens) {
  std::lock_guard lock(tokens_mutex_);
  tokens_.swap(tokens);
  tokens_loaded_ = true;
  forgotten_.clear();
}

TokenMap Engine::tokens() const {
  std::lock_guard lock(tokens_mutex_);
  return tokens_;
}

void Engine::set_tokens_pending() {
  std::lock_guard lock(tokens_mutex_);
  tokens_loaded_ = false;
}

void Engine::adopt_stored_tokens(TokenMap stored) {
  std::lock_guard lock(tokens_mutex_);
  if (tokens_loaded_) return;
  for (const auto& event_code : forgotten_) stored.erase(event_code);
  // While nothing was loaded the map holds only the events connected since start.
  for (auto& [event_code, token] : tokens_) stored.insert_or_assign(event_code, std::move(token));
  tokens_.swap(stored);
  tokens_loaded_ = true;
  forgotten_.clear();
}

bool Engine::tokens_loaded() const {
  std::lock_guard lock(tokens_mutex_);
  return tokens_loaded_;
}

void Engine::disconnect(const std::string& event_code) {
  {
    std::lock_guard lock(tokens_mutex_);
    tokens_.erase(event_code);
    if (!tokens_loaded_) forgotten_.insert(event_code);
  }
  (void)store()->forget_event(event_code);
}

}  // namespace zi
