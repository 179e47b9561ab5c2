// The scan task: turns what lies on the disks into catalogue rows.
//
// A pass walks each card whole. A folder it walks whole only when it has to:
// the first time, at least once a minute, after watch events were lost, when
// the sources changed, and while not every folder below it can be watched.
// Otherwise it looks only at what inotify reported, at the files the upload
// pass found changed at send (also a change no watch saw, made through another
// link), and at the files an earlier pass left for later (still settling or
// held open by their writer, dated ahead of the clock, unreadable, changed while their row was in a
// batch, or not recorded because of an error), so every file meets the same
// rules at the same pass as a whole walk would give it. Only a row that changes
// with nothing changing on disk (a photo failed as gone while its file stayed)
// waits for the next whole walk.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <system_error>
#include <unordered_set>

#include "common/utf8.h"
#include "engine/engine.h"
#include "engine/send.h"
#include "scan/scan.h"
#include "scan/watcher.h"
#include "store/clock.h"
#include "store/statements.h"

namespace zi {

namespace {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

constexpr std::int64_t kSettleSeconds = 3;
// A file the watch saw written and not closed since is still being written (a
// copy stalled on a slow share or a tethering tool): it is taken once closed,
// or once it stayed the same this long, for a writer that never closes it.
constexpr auto kOpenWriterQuiet = std::chrono::minutes(10);
// A file dated ahead of the clock (a card whose camera keeps local time while
// the system reads it as UTC) is taken once it has stayed the same this long.
constexpr auto kUnchangedFor = std::chrono::seconds(3);
// Watched folders are still walked whole now and then: whatever inotify cannot
// report (a file system mounted inside, a read error that passed) is found
// then. Once a minute, or less often when a walk takes long: never more than a
// sixtieth of the time, so that with the rest of an idle program it stays
// under 2 % of a core however many photos lie there.
constexpr auto kWholeWalkEvery = std::chrono::seconds(60);
constexpr int kWholeWalkTimes = 60;
// The look-ups of a batch share one hold of the store lock and one read
// transaction; this short a batch keeps status and commands waiting a few
// milliseconds at most.
constexpr std::size_t kBatchLookups = 256;
constexpr auto kBatchTime = std::chrono::milliseconds(2);
constexpr std::uint64_t kSizeLimit = 26'214'400;  // 25 MB
constexpr std::string_view kTooLarge = "Larger than 25 MB";
constexpr std::string_view kMissingFile = engine::kFileGone;

// How a file looked when a pass left it for the next one.
struct Sighting {
  std::uint64_t size = 0;
  std::uint64_t mtime = 0;
  Steady::time_point since;  // when it was first seen with this size and mtime
};
using Later = std::map<fs::path, Sighting>;  // by the entry's own path

// What a pass remembers of one source.
struct SourceState {
  explicit SourceState(const Source& s) : path(s.path), event_code(s.event_code), kind(s.kind) {}

  std::string path, event_code, kind;  // the source as last read; a change starts afresh
  bool walked = false;                 // walked whole since it was added or last missing
  bool watched = false;                // every folder below it has a watch
  Steady::time_point walked_at;        // the last whole walk that set the watches
  Steady::duration walk_time{};        // what that walk took, less recording what it found
  dev_t dev = 0;                       // its root folder then
  ino_t ino = 0;
  Later later;
};

bool same_source(const SourceState& state, const Source& source) {
  return state.path == source.path && state.event_code == source.event_code &&
         state.kind == source.kind;
}

// `path` is `root` or lies below it.
bool within(const fs::path& path, const fs::path& root) {
  const std::string& p = path.native();
  const std::string& r = root.native();
  if (!p.starts_with(r)) return false;
  return p.size() == r.size() || r.ends_with('/') || p[r.size()] == '/';
}

// A name below `root` on the way to `path` begins with a dot: a walk of the
// root does not go there.
bool hidden_below(const fs::path& path, const fs::path& root) {
  const std::string_view below = std::string_view(path.native()).substr(root.native().size());
  for (std::size_t at = 0; at < below.size(); ++at)
    if (below[at] == '.' && (at == 0 || below[at - 1] == '/')) return true;
  return false;
}

// Whether the upload could read the file now; non-blocking, so that a pipe put
// in the photo's place cannot hold the pass.
bool can_open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Sets a watch on a folder of a source's tree; false when that leaves a hole
// in what the watches see.
bool watch_folder(scan::Watcher& watcher, const fs::path& folder, bool is_root) {
  const auto ec = watcher.watch(folder, is_root);
  if (!ec || is_root) return !ec;
  // A folder that vanished or cannot be read is seen by its parent's watch
  // when that changes.
  return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory ||
         ec == std::errc::permission_denied || ec == std::errc::too_many_symbolic_link_levels;
}

// Records the photos of one source in the order they are added, in batches:
// the look-ups of a batch run under one hold of the store lock in one read
// transaction; the settle checks and fingerprints that follow run outside it,
// file by file; then the batch's new rows are written under one hold in one
// transaction. finish() gives what is left for a later pass. After a write of
// the pass has failed (write_error), nothing more is hashed or written: the
// files are left for the next pass, which tries again.
class Recorder {
 public:
  Recorder(Engine& engine, const Source& source, const Later& before, Steady::time_point now,
           std::optional<DbError>& write_error,
           const std::unordered_set<std::string>& changed_at_send, const scan::Watcher& watcher)
      : engine_(engine),
        source_(source),
        before_(before),
        now_(now),
        write_error_(write_error),
        changed_at_send_(changed_at_send),
        watcher_(watcher) {}

  void add(const fs::path& entry, scan::Found found) {
    batch_.push_back({entry, std::move(found), std::nullopt});
    if (batch_.size() == kBatchLookups) flush();
  }

  Later finish() {
    flush();
    return std::move(later_);
  }

  // The time spent hashing and writing the rows of what was found.
  Steady::duration recording_time() const { return recording_; }

 private:
  struct Item {
    fs::path entry;
    scan::Found found;
    std::optional<Expected<std::optional<Store::Seen>, DbError>> seen;
  };

  // One row to write for an item of the batch.
  struct Write {
    const Item* item;
    std::int64_t requeue = 0;  // the row of a file failed as gone, back to the queue
    bool too_large = false;    // a new file recorded as rejected, never hashed
    std::string fingerprint;   // of any other new file
    // A file found changed at send whose present version has a row of its
    // own, which an earlier version of the program added beside the waiting
    // one: that row, and its status.
    std::int64_t present = 0;
    std::string present_status;
    // A row of the same photo elsewhere in the event, still to go there, whose
    // file has left its path: the photo was moved or renamed here.
    std::optional<Store::Copy> moved_from = std::nullopt;
  };

  void flush() {
    for (std::size_t done = 0; done < batch_.size();) {
      std::size_t end = done;
      {
        auto store = engine_.store();
        const auto started = Steady::now();
        auto looked = store->read_transaction([&]() -> Expected<void, DbError> {
          do {
            const auto& f = batch_[end].found;
            batch_[end].seen = store->seen(f.path, static_cast<std::int64_t>(f.size),
                                           static_cast<std::int64_t>(f.mtime), source_.event_code);
            ++end;
          } while (end < batch_.size() && Steady::now() - started < kBatchTime);
          return {};
        });
        // A transaction that could not begin looked nothing up: the rest is
        // left for a later pass.
        if (end == done && !looked)
          for (; end < batch_.size(); ++end) batch_[end].seen = unexpected(looked.error());
      }
      std::vector<Write> writes;
      for (; done < end; ++done) look_at(batch_[done], writes);
      if (writes.empty()) continue;
      if (write_error_) {
        for (const Write& w : writes) later(*w.item);
        continue;
      }
      const auto started = engine_.options().steady_now();
      hash(writes);
      find_moved(writes);
      write(writes);
      recording_ += engine_.options().steady_now() - started;
    }
    batch_.clear();
  }

  // Decides, outside the lock, what the item's look-up calls for.
  void look_at(const Item& item, std::vector<Write>& writes) {
    const scan::Found& f = item.found;
    if (!*item.seen) return later(item);
    if (const auto& row = item.seen->value()) {
      // A file that failed as gone goes back to the queue once it can be read
      // again; until then it is looked at in every pass.
      if (row->status == "failed" && row->error == kMissingFile) {
        if (!can_open(f.path)) return later(item);
        writes.push_back({&item, row->id, false, {}, 0, {}});
      } else if (changed_at_send_.count(f.path)) {
        writes.push_back({&item, 0, false, {}, row->id, row->status});
      }
      return;
    }
    if (f.size == 0) return;
    const std::int64_t now = clock::now_seconds();
    const auto mtime = static_cast<std::int64_t>(f.mtime);
    if (mtime > now) {
      // Dated ahead of the clock: the clock cannot say it settled, so it must
      // have stayed the same across passes instead.
      if (now_ - sighting(item).since < kUnchangedFor) return later(item);
    } else if (now - mtime < kSettleSeconds) {
      return later(item);  // still being written
    }
    if (watcher_.writing(item.entry) && now_ - sighting(item).since < kOpenWriterQuiet) return later(item);
    writes.push_back({&item, 0, f.size > kSizeLimit, {}, 0, {}});
  }

  // The fingerprints of the new files; one that cannot be hashed is left for later.
  void hash(std::vector<Write>& writes) {
    std::erase_if(writes, [this](Write& w) {
      if (w.requeue != 0 || w.too_large) return false;
      auto fingerprint = scan::fingerprint(w.item->found.path);
      if (!fingerprint) {
        later(*w.item);
        return true;
      }
      w.fingerprint = std::move(*fingerprint);
      return false;
    });
  }

  // For each new photo, a row of it elsewhere in the event that is still to go
  // there but whose file has left its path: the photo was moved or renamed,
  // and that row follows it rather than the photo being taken for a duplicate
  // of itself. The rows are read under one hold of the lock, their files looked
  // at outside it. A photo whose rows cannot be read now is left for later.
  void find_moved(std::vector<Write>& writes) {
    using Copies = Expected<std::vector<Store::Copy>, DbError>;
    std::vector<std::optional<Copies>> copies(writes.size());
    {
      auto store = engine_.store();
      (void)store->read_transaction([&]() -> Expected<void, DbError> {
        for (std::size_t i = 0; i < writes.size(); ++i) {
          const Write& w = writes[i];
          if (!w.fingerprint.empty())
            copies[i] = store->waiting_copies(source_.event_code, w.fingerprint, w.item->found.path, kMissingFile);
        }
        return {};
      });
    }
    std::size_t i = 0;
    std::erase_if(writes, [&](Write& w) {
      const auto& rows = copies[i++];
      if (w.fingerprint.empty()) return false;
      if (!rows || !*rows) {
        later(*w.item);
        return true;
      }
      // A row whose batch is under way only when no other can follow.
      for (const bool in_batch : {false, true}) {
        for (const Store::Copy& row : **rows) {
          if ((row.status == "uploading") == in_batch && !w.moved_from &&
              scan::as_recorded(row.path, row.size, row.mtime) != scan::Recorded::same)
            w.moved_from = row;
        }
      }
      return false;
    });
  }

  // The batch's rows in its order, all or none; a failed batch is left for a
  // later pass whole.
  void write(const std::vector<Write>& writes) {
    if (writes.empty()) return;
    std::vector<const Item*> in_batch;
    auto written = [&] {
      auto store = engine_.store();
      return store->transaction([&]() -> Expected<void, DbError> {
        in_batch.clear();
        for (const Write& w : writes) {
          Expected<void, DbError> done;
          if (w.requeue != 0) {
            auto set = store->requeue_found(w.requeue, kMissingFile);
            if (!set) done = unexpected(std::move(set).error());
          } else if (w.present != 0) {
            done = tidy(*store, w, in_batch);
          } else {
            done = record(*store, w, in_batch);
          }
          if (!done) return done;
        }
        return {};
      });
    }();
    if (engine_.wrote(written)) {
      for (const Item* item : in_batch) later(*item);
      return;
    }
    for (const Write& w : writes) later(*w.item);
    write_error_ = std::move(written).error();
  }

  // A new version of a file: a row of it that is not uploaded yet follows it,
  // taking the new version instead of a second row being added. One in an
  // upload batch is left to its batch, which ends it uploaded (the new version
  // is then a new row) or queued, and the file to the next pass.
  Expected<void, DbError> record(Store& store, const Write& w, std::vector<const Item*>& in_batch) {
    const scan::Found& f = w.item->found;
    const auto& event = source_.event_code;
    auto unsent = store.unsent(f.path, event);
    if (!unsent) return unexpected(std::move(unsent).error());
    std::optional<std::int64_t> follows;
    for (const auto& row : *unsent) {
      if (row.status == "uploading") {
        in_batch.push_back(w.item);
        return {};
      }
      if (!follows) follows = row.id;
    }
    const auto size = static_cast<std::int64_t>(f.size);
    const auto mtime = static_cast<std::int64_t>(f.mtime);
    if (w.moved_from && !follows) {
      // Its row follows it; one in an upload batch once the batch is over.
      if (w.moved_from->status == "uploading") {
        in_batch.push_back(w.item);
        return {};
      }
      // A row failed as gone goes again, unless another row takes its photo there.
      std::string_view failed_becomes = "queued";
      if (w.moved_from->status == "failed") {
        auto known = store.known_photo(event, w.fingerprint, w.moved_from->id);
        if (!known) return unexpected(std::move(known).error());
        if (*known) failed_becomes = "skipped";
      }
      auto moved = store.move_file(*w.moved_from, f.path, event, size, mtime, failed_becomes, kMissingFile);
      if (!moved) return unexpected(std::move(moved).error());
      if (*moved) return {};
    }
    if (follows && unsent->size() > 1) {
      // The earlier versions it takes along go first: none of them may make
      // the file's present version a duplicate of itself.
      auto dropped = store.drop_earlier_versions(*follows, f.path, event);
      if (!dropped) return unexpected(std::move(dropped).error());
    }
    std::string_view status = "rejected", error = kTooLarge;
    if (!w.too_large) {
      // Sees the rows written before it in this batch; a row that follows its
      // file is no duplicate of itself. A look-up that failed leaves the file
      // for a later pass: taken for no duplicate, the photo could go twice.
      auto known = store.known_photo(event, w.fingerprint, follows);
      if (!known) return unexpected(std::move(known).error());
      status = *known ? "skipped" : "queued";
      error = "";
    }
    if (!follows) return store.add_file(f.path, size, mtime, w.fingerprint, event, status, error);
    // Under the same hold as the look-up: the row is still queued or failed.
    auto followed =
        store.follow_file(*follows, f.path, event, size, mtime, w.fingerprint, status, error);
    if (!followed) return unexpected(std::move(followed).error());
    return {};
  }

  // The rows that an earlier version of the program left beside the present
  // version's row: a waiting or failed row of an older version (the one found
  // changed at send) goes. When the present version's row was skipped, as the
  // older one's duplicate, it goes instead and the older row follows the file.
  Expected<void, DbError> tidy(Store& store, const Write& w, std::vector<const Item*>& in_batch) {
    const scan::Found& f = w.item->found;
    if (w.present_status != "skipped") {
      auto dropped = store.drop_earlier_versions(w.present, f.path, source_.event_code);
      if (!dropped) return unexpected(std::move(dropped).error());
      return {};
    }
    auto unsent = store.unsent(f.path, source_.event_code);
    if (!unsent) return unexpected(std::move(unsent).error());
    if (unsent->empty()) return {};
    auto dropped = store.execute(sql::drop_skipped_version, {w.present});
    if (!dropped) return unexpected(std::move(dropped).error());
    return record(store, w, in_batch);
  }

  Sighting sighting(const Item& item) const {
    const auto at = before_.find(item.entry);
    if (at != before_.end() && at->second.size == item.found.size &&
        at->second.mtime == item.found.mtime)
      return at->second;
    return {item.found.size, item.found.mtime, now_};
  }

  void later(const Item& item) { later_[item.entry] = sighting(item); }

  Engine& engine_;
  const Source& source_;
  const Later& before_;
  const Steady::time_point now_;
  std::vector<Item> batch_;
  Later later_;
  std::optional<DbError>& write_error_;  // the pass's first failed write
  const std::unordered_set<std::string>& changed_at_send_;  // paths the upload pass handed over
  const scan::Watcher& watcher_;
  Steady::duration recording_{};
};

// What inotify reported below one source's root: each path once, and only
// what a whole walk of the root would reach.
struct Reported {
  bool root = false;  // the root itself was moved, deleted or changed its permissions
  std::vector<fs::path> folders, files;
  std::unordered_set<std::string> folder_set, file_set;

  Reported(const fs::path& top, const scan::Watcher::Changes& events) {
    for (const auto& change : events.changes) {
      if (!within(change.path, top)) continue;
      if (change.path == top) {
        root = root || change.kind != scan::Watcher::Change::file;
      } else if (hidden_below(change.path, top)) {
        // Another source's watches can report inside a hidden folder.
      } else if (change.kind == scan::Watcher::Change::folder) {
        if (folder_set.insert(change.path.native()).second) folders.push_back(change.path);
      } else if (change.kind == scan::Watcher::Change::file) {
        if (file_set.insert(change.path.native()).second) files.push_back(change.path);
      }
    }
  }

  // Inside a reported folder, and so found by its walk.
  bool covered(const fs::path& path, const fs::path& top) const {
    for (fs::path up = path.parent_path(); up.native().size() > top.native().size();
         up = up.parent_path())
      if (folder_set.count(up.native())) return true;
    return false;
  }
};

// One pass over the sources whose root folder is there.
struct SourcePass {
  Engine& engine;
  scan::Watcher& watcher;
  const scan::Watcher::Changes& events;
  bool walk_all;  // the sources changed or events were lost
  Steady::time_point now;
  std::optional<DbError>& write_error;  // the first catalogue write of the pass that failed
  const std::unordered_set<std::string>& changed_at_send;  // paths the upload pass handed over

  void run(const Source& source, SourceState& state, const struct stat& root_stat) const {
    const fs::path root(source.path);
    const bool card = source.kind == "card";
    const bool due = !state.walked ||
                     now - state.walked_at >= std::max<Steady::duration>(kWholeWalkEvery,
                                                                          kWholeWalkTimes * state.walk_time);
    const bool whole = card || walk_all || due || !state.watched || root_stat.st_dev != state.dev ||
                       root_stat.st_ino != state.ino || !watcher.watching(root);
    const Reported reported(root, whole ? scan::Watcher::Changes{} : events);

    const Later before = std::move(state.later);
    Recorder recorder(engine, source, before, now, write_error, changed_at_send, watcher);
    std::optional<Steady::time_point> timed_from;  // a whole walk that sets the watches
    const auto add = [&recorder](const fs::path& entry, scan::Found found) {
      recorder.add(entry, std::move(found));
    };
    if (card || (whole && !(state.watched || due))) {
      // A card is walked whole every pass; so is a folder that could not be
      // watched, which tries again once a minute.
      scan::walk(root, add);
    } else if (whole || reported.root) {
      timed_from = engine.options().steady_now();
      std::unordered_set<std::string> walked;
      bool all_watched = true;
      scan::walk(root, add, [&](const fs::path& folder) {
        walked.insert(folder.native());
        // After the first hole the rest are let go anyway.
        if (all_watched) all_watched = watch_folder(watcher, folder, folder == root);
      });
      // Watches that cannot cover the whole tree only use up the user's limit.
      watcher.prune(root, all_watched ? walked : std::unordered_set<std::string>{});
      state.watched = all_watched;
      state.walked_at = now;
    } else {
      // A folder moved in is walked whole and watched like the rest.
      const auto watch_below = [&](const fs::path& folder) {
        if (!watch_folder(watcher, folder, false)) state.watched = false;
      };
      for (const auto& folder : reported.folders)
        if (!reported.covered(folder, root)) scan::walk(folder, add, watch_below, false);
      const auto look_at = [&](const fs::path& entry) {
        if (reported.covered(entry, root)) return;
        if (auto found = scan::photo_at(entry)) recorder.add(entry, std::move(*found));
      };
      for (const auto& file : reported.files) look_at(file);
      for (const auto& [entry, sighting] : before)
        if (!reported.file_set.count(entry.native())) look_at(entry);
    }
    state.walked = true;
    state.dev = root_stat.st_dev;
    state.ino = root_stat.st_ino;
    state.later = recorder.finish();
    if (timed_from)
      state.walk_time = engine.options().steady_now() - *timed_from - recorder.recording_time();
  }
};

// Skipped copies of photos that no other row takes to their event any more
// (its rows failed as gone, followed their files to other photos, or went
// with their source): one of each photo whose file is still there takes
// their place. Looked for whenever a row of the catalogue may have stopped
// going, and again every minute while a photo is left without such a copy.
class Handover {
 public:
  void run(Engine& engine, Steady::time_point now) {
    std::vector<Store::Copy> orphans;
    {
      auto store = engine.store();
      const std::uint64_t stops = store->stops();
      if (stops == stops_seen_ && !(left_ && now - looked_at_ >= kWholeWalkEvery)) return;
      auto found = store->orphans(kMissingFile);
      if (!found) return;  // looked for again by the next pass
      stops_seen_ = stops;
      orphans = std::move(found).value();
    }
    looked_at_ = now;
    left_ = false;
    std::vector<std::int64_t> chosen;
    for (auto from = orphans.begin(); from != orphans.end();) {
      const auto to = std::find_if(from, orphans.end(), [&](const Store::Copy& o) {
        return o.event_code != from->event_code || o.fingerprint != from->fingerprint;
      });
      const auto there = std::find_if(from, to, [](const Store::Copy& o) {
        return scan::as_recorded(o.path, o.size, o.mtime) == scan::Recorded::same;
      });
      if (there != to) chosen.push_back(there->id);
      else left_ = true;
      from = to;
    }
    if (chosen.empty()) return;
    const auto written = engine.write([&](Store& store) {
      return store.transaction([&]() -> Expected<void, DbError> {
        for (const std::int64_t id : chosen) {
          auto taken = store.take_place(id, kMissingFile);
          if (!taken) return unexpected(std::move(taken).error());
        }
        return {};
      });
    });
    if (!written) stops_seen_.reset();
  }

 private:
  std::optional<std::uint64_t> stops_seen_;  // the catalogue's stops when last looked; none at first
  bool left_ = false;                        // a photo was left without a copy that is there
  Steady::time_point looked_at_;
};

}  // namespace

struct Engine::ScanMemory {
  std::mutex pass;  // passes run one at a time
  std::atomic<bool> lose_events{false};
  // Files the next pass looks at as if a watch had reported them; the lock is
  // held only to add or take them.
  std::mutex asked_mutex;
  std::vector<std::string> asked;
  scan::Watcher watcher;
  std::map<std::int64_t, SourceState> sources;  // by id
  Handover handover;

  // Brings the states in line with the sources read; true when any source was
  // added, removed or changed. Rows can then have gone (a removed source takes
  // its waiting files with it, also those another source still covers), so the
  // pass walks every source whole.
  bool follow(const std::vector<Source>& now) {
    bool changed = now.size() != sources.size();
    std::map<std::int64_t, SourceState> next;
    for (const auto& source : now) {
      auto at = sources.find(source.id);
      if (at != sources.end() && same_source(at->second, source)) {
        next.emplace(source.id, std::move(at->second));
        sources.erase(at);
      } else {
        changed = true;
        next.emplace(source.id, SourceState(source));
      }
    }
    for (const auto& [id, gone] : sources) watcher.prune(gone.path);
    sources = std::move(next);
    return changed;
  }
};

void Engine::ScanMemoryDeleter::operator()(ScanMemory* memory) const { delete memory; }
Engine::ScanMemory* Engine::new_scan_memory() { return new ScanMemory; }

void Engine::lose_watch_events() { scan_memory_->lose_events = true; }

void Engine::look_again(std::string path) {
  std::lock_guard lock(scan_memory_->asked_mutex);
  scan_memory_->asked.push_back(std::move(path));
}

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
  ScanMemory& memory = *scan_memory_;
  std::lock_guard one_pass(memory.pass);

  std::vector<Source> sources;
  if (auto read = store()->source_list()) sources = std::move(read).value();

  if (memory.lose_events.exchange(false)) memory.watcher.lose_events();
  auto events = memory.watcher.take();
  std::unordered_set<std::string> changed_at_send;
  {
    std::lock_guard lock(memory.asked_mutex);
    for (auto& path : memory.asked) {
      events.changes.push_back({fs::path(path), scan::Watcher::Change::file});
      changed_at_send.insert(std::move(path));
    }
    memory.asked.clear();
  }
  const bool walk_all = memory.follow(sources) || events.overflow;
  // The files whose rows could not be written are looked at again next pass.
  std::optional<DbError> write_error;
  SourcePass pass{*this, memory.watcher, events, walk_all, options_.steady_now(),
                  write_error, changed_at_send};

  for (const auto& source : sources) {
    SourceState& state = memory.sources.at(source.id);
    struct stat root {};
    if (::stat(source.path.c_str(), &root) != 0 || !S_ISDIR(root.st_mode)) {
      // A card that was taken out is forgotten with its waiting and failed
      // files; a folder that disappeared stays until it comes back.
      if (source.kind == "card")
        (void)write([&](Store& s) { return s.forget_source(source.id); });
      state.walked = false;
      state.later.clear();
      continue;
    }
    pass.run(source, state, root);
  }
  memory.handover.run(*this, pass.now);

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
