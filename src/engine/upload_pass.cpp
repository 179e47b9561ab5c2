// The upload task: batches of due photos of one event, their storage slots,
// up to three uploads at a time, the report, and each photo's outcome.
#include <asio/experimental/awaitable_operators.hpp>

#include <map>

#include "engine/engine.h"
#include "engine/file_name.h"
#include "engine/send.h"
#include "scan/scan.h"
#include "store/clock.h"
#include "store/statements.h"

namespace zi {

namespace {

constexpr std::int64_t kBatchLimit = 12;
constexpr std::string_view kCouldNotStart = api::kCouldNotStart;
constexpr std::string_view kDidNotArrive = "The photo didn't arrive; trying again.";
// How long a photo found changed at send waits for the scan pass to record its
// new version, which makes it due at once. It only keeps a file that the scan
// cannot record yet (still being written, emptied) from being taken again and
// again, each time with a slot request.
constexpr std::int64_t kAwaitNewVersion = 60;

struct Outcome {
  std::size_t index;  // into the batch
  Expected<void, engine::SendError> result;
};

// Three workers take the next photo in batch order as each finishes its own, so
// at most three uploads are unfinished at any time. The outcomes come in the
// order the uploads finished. The workers run on the caller's executor, which
// must not run two of them at once.
asio::awaitable<std::vector<Outcome>> send_all(Engine& engine, const std::vector<FileRow>& batch,
                                               const std::vector<Slot>& slots,
                                               const std::vector<std::string>& names) {
  std::vector<Outcome> outcomes;
  outcomes.reserve(batch.size());
  std::size_t next = 0;
  auto worker = [&]() -> asio::awaitable<void> {
    while (next < batch.size()) {
      const std::size_t i = next++;
      auto result = co_await engine.send(batch[i], slots[i], names[i]);
      outcomes.push_back(Outcome{i, std::move(result)});
    }
  };
  using namespace asio::experimental::awaitable_operators;
  co_await (worker() && worker() && worker());
  co_return outcomes;
}

// The next batch, marked uploading. Until the stored tokens are loaded only
// events with a token in memory (connected since start) are taken; the others
// wait where they are.
std::vector<FileRow> next_batch(Engine& engine) {
  std::optional<std::vector<std::string>> among;
  if (!engine.tokens_loaded()) {
    among.emplace();
    for (const auto& entry : engine.tokens()) among->push_back(entry.first);
    if (among->empty()) return {};
  }
  auto taken = engine.store()->take_batch(kBatchLimit, among ? &*among : nullptr);
  // An empty batch wrote nothing, so it says nothing about writes.
  if (!taken || !taken->empty()) engine.wrote(taken);
  if (!taken) return {};
  return std::move(taken).value();
}

// The catalogue writes that end a batch's rows, gathered while the batch runs
// and made in one transaction under one hold of the store lock once it is
// over: a kill leaves either every row still uploading (queued again at the
// next open) or every outcome written, never some of them.
class Closing {
 public:
  // A failed attempt: back-off for a passing error, failed otherwise.
  void attempt_failed(std::int64_t id, const ApiError& error) {
    if (error.passing())
      retry_later(id, error.message());
    else
      set_status(id, "failed", error.message());
  }
  void set_status(std::int64_t id, std::string_view status, std::string error) {
    writes_.push_back({Kind::status, id, std::string(status), std::move(error)});
  }
  void retry_later(std::int64_t id, std::string error) {
    writes_.push_back({Kind::retry_later, id, {}, std::move(error)});
  }
  void uploaded(std::int64_t id, std::string tovran_uuid) {
    writes_.push_back({Kind::uploaded, id, std::move(tovran_uuid), {}});
  }
  void link_off(std::string event_code) {
    writes_.push_back({Kind::link_off, 0, std::move(event_code), {}});
  }
  // Found changed at send: queued again with no failure, waiting for its new
  // version, and the file handed to the next scan pass, which records that
  // even where no watch saw the change.
  void await_new_version(const FileRow& row) {
    writes_.push_back({Kind::changed, row.id, {}, {}});
    changed_.push_back(row.path);
  }
  void hand_over_changed(Engine& engine) {
    for (auto& path : changed_) engine.look_again(std::move(path));
    changed_.clear();
  }

  // Every write in the order given, or none of them; the first error.
  Expected<void, DbError> write(Store& store) const {
    if (writes_.empty()) return {};
    return store.transaction([&]() -> Expected<void, DbError> {
      for (const Write& w : writes_) {
        auto done = one(store, w);
        if (!done) return unexpected(std::move(done).error());
      }
      return {};
    });
  }

 private:
  enum class Kind { status, retry_later, uploaded, link_off, changed };
  struct Write {
    Kind kind;
    std::int64_t id;
    std::string text;  // the status, the tovran_uuid or the event code
    std::string error;
  };

  static Expected<std::int64_t, DbError> one(Store& store, const Write& w) {
    switch (w.kind) {
      case Kind::status:
        return store.set_status(w.id, w.text, w.error);
      case Kind::retry_later:
        return store.retry_later(w.id, w.error);
      case Kind::uploaded:
        return store.mark_uploaded(w.id, w.text);
      case Kind::link_off:
        return store.execute(sql::link_off, {w.text});
      case Kind::changed: {
        const std::int64_t now = clock::now_seconds();
        return store.execute(sql::changed_at_send, {w.id, now + kAwaitNewVersion, now});
      }
    }
    return std::int64_t{0};
  }
  std::vector<Write> writes_;
  std::vector<std::string> changed_;
};

}  // namespace

asio::awaitable<void> upload_loop(std::shared_ptr<Engine> engine) {
  for (;;) {
    // After a pass that handled files the next one starts at once. The count is
    // named first: g++ 12 miscompiles a co_await inside an if condition.
    std::size_t handled = 0;
    try {
      handled = co_await engine->upload_pass();
    } catch (...) {
      // Nothing ends the task: a pass that failed counts as one that handled nothing.
    }
    if (handled == 0) co_await runtime::sleep_for(engine->options().idle_wait);
  }
}

// g++ pairs the coroutine frame's sized delete with asio's unsized new once it
// has inlined enough of this body and warns; the pair is well-formed (GCC
// PR 109224).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
asio::awaitable<std::size_t> Engine::upload_pass() {
  if (!finish_open() || !settle_stranded()) co_return 0;
  if (paused_.load()) co_return 0;

  // A failed take counts as an empty batch: its error is dropped.
  std::vector<FileRow> batch = next_batch(*this);
  if (batch.empty()) co_return 0;

  const std::string event_code = batch.front().event_code;
  // The flag is read first: once loaded the tokens stay loaded, so a copy
  // taken after a true flag is a loaded one.
  const bool loaded = tokens_loaded();
  const TokenMap token_copy = tokens();
  const auto entry = token_copy.find(event_code);
  if (entry == token_copy.end()) {
    if (!loaded) {
      // Disconnected since the look above.
      closed(batch, wait_for_tokens(batch));
      co_return 0;
    }
    closed(batch, link_off(event_code, batch));
    co_return batch.size();
  }
  const std::string& token = entry->second;

  // No slot is asked for a photo whose file is gone or is no longer the
  // version recorded: each file is looked at first, on the blocking pool. A
  // gone one fails as its upload would; a changed one waits for the scan pass
  // to record its new version. They count as handled all the same.
  const std::size_t taken = batch.size();
  auto look = [rows = batch] {
    std::vector<scan::Recorded> found;
    for (const auto& row : rows) found.push_back(scan::as_recorded(row.path, row.size, row.mtime));
    return found;
  };
  const auto looked = co_await rt_.run_blocking(std::move(look));
  if (looked) {
    Closing aside;
    std::vector<FileRow> sendable, unsendable;
    for (std::size_t i = 0; i < taken; ++i) {
      const scan::Recorded found = (*looked)[i];
      if (found == scan::Recorded::same) {
        sendable.push_back(std::move(batch[i]));
        continue;
      }
      if (found == scan::Recorded::gone)
        aside.set_status(batch[i].id, "failed", std::string(engine::kFileGone));
      else
        aside.await_new_version(batch[i]);
      unsendable.push_back(std::move(batch[i]));
    }
    batch = std::move(sendable);
    if (!unsendable.empty()) {
      closed(unsendable, aside.write(*store()));
      aside.hand_over_changed(*this);
    }
    if (batch.empty()) co_return taken;
  }

  std::vector<std::string> names;
  std::vector<NewFile> announced;
  names.reserve(batch.size());
  announced.reserve(batch.size());
  for (const auto& row : batch) {
    names.push_back(engine::file_name(row.path));
    announced.push_back(NewFile{names.back(),
                                std::string(scan::content_type(row.path).value_or("image/jpeg")),
                                row.size});
  }

  auto slots = co_await api_.upload_slots(token, std::move(announced));
  if (!slots) {
    if (slots.error().is_link_off())
      closed(batch, link_off(event_code, batch));
    else
      closed(batch, give_up_for_now(batch, slots.error()));
    co_return taken;
  }
  if (slots->size() != batch.size()) {
    closed(batch, give_up_for_now(batch, ApiError::http(std::string(kCouldNotStart), 500)));
    co_return taken;
  }

  // The workers share their list and next index, and the runtime's executor has
  // several threads: one strand keeps them apart.
  auto strand = asio::make_strand(rt_.executor());
  std::vector<Outcome> outcomes =
      co_await asio::co_spawn(strand, send_all(*this, batch, *slots, names), asio::use_awaitable);

  // Nothing is written until the report has been answered: then every
  // outcome of the batch at once.
  Closing closing;
  std::vector<std::pair<std::int64_t, std::string>> finished;  // (file id, tovran_uuid)
  for (auto& outcome : outcomes) {
    const FileRow& row = batch[outcome.index];
    if (outcome.result) {
      finished.emplace_back(row.id, (*slots)[outcome.index].tovran_uuid);
    } else if (outcome.result.error().changed) {
      closing.await_new_version(row);
    } else {
      note(outcome.result.error().api);
      closing.attempt_failed(row.id, outcome.result.error().api);
    }
  }

  std::map<std::int64_t, std::string> confirmed;  // file id to tovran_uuid
  if (!finished.empty()) {
    std::vector<std::string> uuids;
    uuids.reserve(finished.size());
    for (const auto& [id, uuid] : finished) uuids.push_back(uuid);
    auto report = co_await api_.uploads_done(token, std::move(uuids));

    if (!report) {
      const ApiError& error = report.error();
      note(error);
      if (error.is_link_off()) closing.link_off(event_code);
      for (const auto& [id, uuid] : finished) {
        if (error.is_link_off())
          closing.set_status(id, "queued", "");
        else
          closing.attempt_failed(id, error);
      }
    } else {
      clear_service_notice();
      const auto& missing = report->missing;
      for (const auto& [id, uuid] : finished) {
        if (std::find(missing.begin(), missing.end(), uuid) != missing.end()) {
          closing.retry_later(id, std::string(kDidNotArrive));
        } else {
          closing.uploaded(id, uuid);
          confirmed.emplace(id, uuid);
        }
      }
    }
  }

  const auto written = closing.write(*store());
  closed(batch, written, confirmed);
  closing.hand_over_changed(*this);
  // Counted even when the write failed: the storage has the photos.
  session_uploaded_.fetch_add(confirmed.size());
  co_return taken;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

void Engine::closed(const std::vector<FileRow>& batch, const Expected<void, DbError>& written,
                    const std::map<std::int64_t, std::string>& confirmed) {
  if (wrote(written)) return;
  // None of the batch's writes went in: every row still reads uploading.
  for (const auto& row : batch) {
    const auto at = confirmed.find(row.id);
    stranded_.push_back(Stranded{row.id, at == confirmed.end() ? std::string() : at->second});
  }
}

bool Engine::settle_stranded() {
  if (stranded_.empty()) return true;
  // Back to the queue as the next start would put them, except that a photo
  // the service has confirmed is marked uploaded: sent again, it would reach
  // the event twice. All or none, so that a failure leaves them for a later pass.
  auto done = write([&](Store& s) {
    return s.transaction([&]() -> Expected<void, DbError> {
      for (const auto& row : stranded_) {
        auto step = row.tovran_uuid.empty() ? s.execute(sql::requeue_upload, {row.id})
                                            : s.mark_uploaded(row.id, row.tovran_uuid);
        if (!step) return unexpected(std::move(step).error());
      }
      return {};
    });
  });
  if (!done) return false;
  stranded_.clear();
  return true;
}

asio::awaitable<Expected<void, engine::SendError>> Engine::send(const FileRow& row, const Slot& slot,
                                                                const std::string& file_name) {
  co_return co_await engine::send_to_storage(rt_, api_.client(), row, slot, file_name);
}

Expected<void, DbError> Engine::give_up_for_now(const std::vector<FileRow>& rows,
                                                const ApiError& error) {
  note(error);
  Closing closing;
  for (const auto& row : rows) closing.attempt_failed(row.id, error);
  return closing.write(*store());
}

void Engine::note(const ApiError& error) {
  if (error.is_link_off() || error.passing()) show_notice(Cause::service, error.message());
}

Expected<void, DbError> Engine::wait_for_tokens(const std::vector<FileRow>& rows) {
  // The batch rows still carry the error they had, and the next try was never changed.
  Closing closing;
  for (const auto& row : rows) closing.set_status(row.id, "queued", row.error);
  return closing.write(*store());
}

Expected<void, DbError> Engine::link_off(const std::string& event_code,
                                         const std::vector<FileRow>& rows) {
  Closing closing;
  closing.link_off(event_code);
  for (const auto& row : rows) closing.set_status(row.id, "queued", "");
  auto written = closing.write(*store());
  show_notice(Cause::service, ApiError::link_off().message());
  return written;
}

}  // namespace zi
