// One scan pass at a time, with the wall clock and the monotonic clock set by the test.
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "common/unique_fd.h"
#include "engine/engine_fixture.h"
#include "scan/scan.h"

namespace zi::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A monotonic clock that moves only when the test says: by hand, or by a
// step after every read.
class ManualSteadyClock {
 public:
  std::chrono::steady_clock::time_point now() {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns_.fetch_add(step_.load())));
  }
  void advance(std::chrono::nanoseconds d) { ns_.fetch_add(d.count()); }
  void step_each_read(std::chrono::nanoseconds d) { step_.store(d.count()); }

 private:
  std::atomic<std::int64_t> ns_{std::chrono::nanoseconds(1h).count()};
  std::atomic<std::int64_t> step_{0};
};

// Every row of an engine's catalogue, one line each, for comparing catalogues.
std::vector<std::string> catalogue(Engine& engine) {
  std::vector<std::string> out;
  auto store = engine.store();
  const auto max = query_int(*store, "SELECT COALESCE(MAX(id), 0) FROM files");
  for (std::int64_t id = 1; id <= max; ++id) {
    const auto r = file_record(*store, id);
    if (!r) continue;
    std::ostringstream line;
    line << r->id << ' ' << r->path << ' ' << r->size << ' ' << r->mtime << ' ' << r->fingerprint
         << ' ' << r->event_code << ' ' << r->status << " '" << r->error << "' " << r->attempts
         << ' ' << r->next_try << ' ' << r->updated_at;
    out.push_back(line.str());
  }
  return out;
}

// How many files one pass of the engine looks up in the catalogue. Look-ups run
// in read transactions of their own, and writes in write transactions of their
// own; the pass always closes them.
std::size_t lookups_in_pass(Engine& engine) {
  StatementTrace trace(engine);
  engine.scan();
  std::size_t lookups = 0;
  bool inside = false, reading = false;
  for (const auto& statement : trace.statements()) {
    if (statement == "BEGIN" || statement == "BEGIN IMMEDIATE" || statement == "COMMIT") {
      EXPECT_NE(inside, statement != "COMMIT") << statement;
      inside = statement != "COMMIT";
      reading = statement == "BEGIN";
    } else if (statement == sql::seen) {
      EXPECT_TRUE(inside && reading) << "a look-up outside a read transaction";
      ++lookups;
    } else if (statement == sql::waiting_copies) {
      EXPECT_TRUE(inside && reading) << "a look-up outside a read transaction";
    } else {
      EXPECT_FALSE(inside && reading) << statement;
    }
  }
  EXPECT_NE(sqlite3_get_autocommit(engine.store()->handle()), 0) << "a transaction left open";
  return lookups;
}

class ScanPassTest : public EngineTest {
 protected:
  ScanPassTest() { steady_now_ = [this] { return steady_.now(); }; }

  void SetUp() override {
    EngineTest::SetUp();
    add_source(folder_, "e1");
  }

  std::optional<Card> card_named(const std::string& name) {
    for (auto& c : engine_->status().cards)
      if (c.name == name) return c;
    return std::nullopt;
  }

  std::shared_ptr<Engine> another_engine(const fs::path& data) {
    auto made = Engine::create(data, fake_.base_url(), rt_, options());
    EXPECT_TRUE(made) << made.error();
    return made ? std::move(made).value() : nullptr;
  }

  TestClock clock_;
  ManualSteadyClock steady_;
  const std::filesystem::path folder_ = photos_ / "s1";
};

TEST_F(ScanPassTest, NewFileIsTakenOnceSettled) {
  const struct {
    const char* name;
    std::int64_t mtime;           // relative to the first pass
    std::int64_t not_yet;         // a pass this much later still leaves it out
    std::int64_t taken;           // a pass this much later records it
    char fill;
  } cases[] = {
      {"one second old", -1, 1, 2, 'a'},
      {"from the future, until the clock passes it", 10, 12, 13, 'b'},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock_.set(kNow);
    const auto p = photo(folder_ / (std::string(c.name) + ".jpg"), 10, kNow + c.mtime, c.fill);
    engine_->scan();
    EXPECT_FALSE(file_at(p));
    clock_.set(kNow + c.not_yet);
    engine_->scan();
    EXPECT_FALSE(file_at(p));
    clock_.set(kNow + c.taken);
    engine_->scan();
    auto row = file_at(p);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->status, "queued");
    EXPECT_EQ(row->mtime, kNow + c.mtime);
    EXPECT_EQ(row->size, 10);
    EXPECT_EQ(row->event_code, "e1");
    EXPECT_EQ(row->updated_at, kNow + c.taken);
    EXPECT_EQ(row->fingerprint, scan::fingerprint(p.string()).value());
  }
}

TEST_F(ScanPassTest, SizeLimitAndEmptyFiles) {
  const auto at_limit = folder_ / "at_limit.jpg";
  const auto over = folder_ / "over.jpg";
  for (const auto& [p, size] : {std::pair{at_limit, 26'214'400u}, std::pair{over, 26'214'401u}}) {
    write_file(p, 1);
    std::filesystem::resize_file(p, size);  // sparse: nothing is written
    set_mtime(p, kNow - 60);
  }
  const auto empty = photo(folder_ / "empty.jpg", 0);

  engine_->scan();
  clock_.advance(100);
  engine_->scan();

  auto queued = file_at(at_limit);
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->status, "queued");
  EXPECT_EQ(queued->fingerprint, scan::fingerprint(at_limit.string()).value());
  auto rejected = file_at(over);
  ASSERT_TRUE(rejected);
  EXPECT_EQ(rejected->status, "rejected");
  EXPECT_EQ(rejected->error, "Larger than 25 MB");
  EXPECT_EQ(rejected->fingerprint, "");
  EXPECT_EQ(rejected->size, 26'214'401);
  EXPECT_FALSE(file_at(empty));
  EXPECT_EQ(file_count(), 2);
}

TEST_F(ScanPassTest, SamePhotoTwiceInOneEventIsSkippedUntilTheFirstFails) {
  photo(folder_ / "a.jpg", 50);
  photo(folder_ / "b.jpg", 50);
  const auto walk = scan::photos(folder_);
  ASSERT_EQ(walk.size(), 2u);

  engine_->scan();

  auto first = file_at(walk[0].path);
  auto second = file_at(walk[1].path);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->status, "queued");
  EXPECT_EQ(second->status, "skipped");
  EXPECT_EQ(second->fingerprint, first->fingerprint);

  ASSERT_EQ(sql("UPDATE files SET status = 'failed' WHERE id = " + std::to_string(first->id)), "");
  const auto third = photo(folder_ / "c.jpg", 50);
  engine_->scan();
  ASSERT_TRUE(file_at(third));
  EXPECT_EQ(file_at(third)->status, "queued");
  EXPECT_EQ(file_count(), 3);
}

TEST_F(ScanPassTest, SamePhotoPerEventAndOnceForNestedSourcesOfOneEvent) {
  const auto other = photos_ / "s2";
  add_source(other, "e2");
  add_source(folder_ / "inner", "e1");
  const auto a = photo(folder_ / "inner" / "a.jpg", 50);
  const auto b = photo(other / "b.jpg", 50);

  engine_->scan();

  const auto rows = files();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(file_at(a)->event_code, "e1");
  EXPECT_EQ(file_at(a)->status, "queued");
  EXPECT_EQ(file_at(b)->event_code, "e2");
  EXPECT_EQ(file_at(b)->status, "queued");
}

TEST_F(ScanPassTest, AHiddenFolderThatIsASourceIsNotTakenForTheFolderAroundIt) {
  const auto hidden = folder_ / ".hidden";
  fs::create_directories(hidden);
  add_source(hidden, "e2");
  engine_->scan();
  photo(hidden / "a.jpg", 10);  // reported by the watches of the inner source only

  engine_->scan();

  const auto rows = files();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].event_code, "e2");
}

TEST_F(ScanPassTest, OnlyAFileFailedAsMissingIsQueuedAgain) {
  const auto missing = photo(folder_ / "missing.jpg", 10, kNow - 60, 'm');
  const auto refused = photo(folder_ / "refused.jpg", 10, kNow - 60, 'r');
  engine_->scan();
  ASSERT_EQ(file_count(), 2);
  ASSERT_EQ(sql(std::string("UPDATE files SET status = 'failed', attempts = 4, next_try = 77, error = '") +
                kMissingText + "' WHERE path = '" + missing.string() + "'"),
            "");
  ASSERT_EQ(sql("UPDATE files SET status = 'failed', error = 'Storage refused the photo.' WHERE path = '" +
                refused.string() + "'"),
            "");
  clock_.advance(30);
  // The files did not change, so no watch reports them: the whole walk of the
  // folder, due every minute, looks at them again.
  steady_.advance(60s);

  engine_->scan();

  const auto back = file_at(missing).value();
  EXPECT_EQ(back.status, "queued");
  EXPECT_EQ(back.error, "");
  EXPECT_EQ(back.attempts, 4);
  EXPECT_EQ(back.next_try, 77);
  EXPECT_EQ(back.updated_at, kNow + 30);
  EXPECT_EQ(file_at(refused)->status, "failed");
  EXPECT_EQ(file_at(refused)->error, "Storage refused the photo.");
}

// A file changed on disk: a row that is not uploaded yet follows it (one in a
// batch once the batch is over), a final row stays and the new version gets a
// row of its own.
TEST_F(ScanPassTest, AChangedFileIsFollowedByItsRowUntilItIsUploaded) {
  enum class New { same_bytes, another_photos_bytes, too_large };
  const struct {
    const char* name;
    const char* status;  // of the row before the change
    const char* error;
    New change;
    const char* follows;  // the row's status after it followed the file; null: it stays
    const char* added;    // the status of a new row; null: none
  } cases[] = {
      {"queued, touched", "queued", "", New::same_bytes, "queued", nullptr},
      {"queued, now a copy of another queued photo", "queued", "", New::another_photos_bytes, "skipped", nullptr},
      {"queued, now too large", "queued", "", New::too_large, "rejected", nullptr},
      {"failed as gone", "failed", kMissingText, New::same_bytes, "queued", nullptr},
      {"failed otherwise", "failed", "Storage refused the photo.", New::same_bytes, "queued", nullptr},
      {"uploading", "uploading", "", New::same_bytes, nullptr, nullptr},
      {"uploaded", "uploaded", "", New::same_bytes, nullptr, "skipped"},
      {"skipped", "skipped", "", New::same_bytes, nullptr, "queued"},
      {"rejected", "rejected", "Larger than 25 MB", New::same_bytes, nullptr, "queued"},
  };
  const auto other = photo(folder_ / "other.jpg", 41, kNow - 60, 'o');
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = photo(folder_ / ("p" + std::to_string(n) + ".jpg"), 40, kNow - 60, static_cast<char>('a' + n));
    ++n;
    engine_->scan();
    const auto first = file_at(p).value();
    ASSERT_EQ(sql("UPDATE files SET status = '" + std::string(c.status) + "', error = '" + c.error +
                  "', attempts = 3, next_try = 99 WHERE id = " + std::to_string(first.id)),
              "");
    const auto rows_before = file_count();
    switch (c.change) {
      case New::same_bytes:
        set_mtime(p, kNow - 30);
        break;
      case New::another_photos_bytes:
        std::filesystem::copy_file(other, p, std::filesystem::copy_options::overwrite_existing);
        set_mtime(p, kNow - 30);
        break;
      case New::too_large:
        resize_as_writer(p, 26'214'401);
        set_mtime(p, kNow - 30);
        break;
    }
    clock_.advance(1);
    engine_->scan();
    if (std::string_view(c.status) == "uploading") {
      // Left alone while its batch runs; once it is back in the queue, the
      // next pass follows the file with no watch reporting anything new.
      EXPECT_EQ(file(first.id).size, first.size);
      EXPECT_EQ(file(first.id).status, "uploading");
      EXPECT_EQ(file_count(), rows_before);
      ASSERT_EQ(sql("UPDATE files SET status = 'queued' WHERE id = " + std::to_string(first.id)), "");
      engine_->scan();
      EXPECT_EQ(file(first.id).status, "queued");
      EXPECT_EQ(file(first.id).mtime, kNow - 30);
      EXPECT_EQ(file_count(), rows_before);
      continue;
    }
    const auto row = file(first.id);
    if (c.follows) {
      EXPECT_EQ(file_count(), rows_before);
      EXPECT_EQ(row.status, c.follows);
      EXPECT_EQ(row.error, c.change == New::too_large ? "Larger than 25 MB" : "");
      EXPECT_EQ(row.size, static_cast<std::int64_t>(std::filesystem::file_size(p)));
      EXPECT_EQ(row.mtime, kNow - 30);
      EXPECT_EQ(row.fingerprint, c.change == New::too_large ? "" : scan::fingerprint(p.string()).value());
      EXPECT_EQ(row.attempts, 0);
      EXPECT_EQ(row.next_try, 0);
      EXPECT_EQ(row.updated_at, clock_.now());
    } else {
      EXPECT_EQ(row.status, c.status);
      EXPECT_EQ(row.mtime, kNow - 60);
      EXPECT_EQ(file_count(), rows_before + 1);
      const auto added = files().back();
      EXPECT_EQ(added.path, p.string());
      EXPECT_EQ(added.mtime, kNow - 30);
      EXPECT_EQ(added.status, c.added);
    }
  }
}

TEST_F(ScanPassTest, ARowThatFollowsItsFileTakesTheEarlierVersionsRowsAlong) {
  // Two waiting rows of one path, as an earlier version of the program left
  // them: the oldest follows the file and the other goes. The other is no
  // duplicate of the file it is taken into, even when it holds its bytes.
  const struct {
    const char* name;
    const char* oldest;  // its status
    bool other_holds_the_present_bytes;
  } cases[] = {
      {"failed as gone, beside a row of other bytes", "failed", false},
      {"queued, beside a row of the edited bytes", "queued", true},
      {"failed as gone, beside a row of the edited bytes", "failed", true},
  };
  std::size_t size = 40;  // one per case: the cases' photos are not each other's duplicates
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++size;
    const auto p = photo(folder_ / (std::string(c.name) + ".jpg"), size, kNow - 60);
    steady_.advance(60s);
    engine_->scan();
    const auto oldest = file_at(p).value();
    photo(p, size, kNow - 50, 'e');  // edited in place
    const std::string edited = scan::fingerprint(p.string()).value();
    ASSERT_TRUE(engine_->store()->add_file(p.string(), size, kNow - 50,
                                           c.other_holds_the_present_bytes ? edited : "fp", "e1", "queued", ""));
    ASSERT_EQ(sql("UPDATE files SET status = '" + std::string(c.oldest) + "', error = '" +
                  (c.oldest == std::string("failed") ? kMissingText : "") + "' WHERE id = " +
                  std::to_string(oldest.id)),
              "");
    set_mtime(p, kNow - 30);
    steady_.advance(60s);
    engine_->scan();
    std::vector<FileRecord> rows;
    for (auto& r : files())
      if (r.path == p.string()) rows.push_back(r);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].id, oldest.id);
    EXPECT_EQ(rows[0].status, "queued");
    EXPECT_EQ(rows[0].error, "");
    EXPECT_EQ(rows[0].mtime, kNow - 30);
    EXPECT_EQ(rows[0].fingerprint, edited);
  }
}

// A photo still to go that is renamed, sorted into a subfolder or moved to
// another folder of its event: its row follows it, keeping its back-off,
// rather than the photo being taken for a duplicate of itself.
TEST_F(ScanPassTest, AWaitingPhotoMovedWithinItsEventTakesItsRowAlong) {
  const auto second = photos_ / "s2";
  add_source(second, "e1");
  enum class Move { rename, into_subfolder, into_second_folder, copy };
  const struct {
    const char* name;
    const char* status;  // the photo's row when it moves; failed as gone
    Move move;
    bool restart = false;           // moved while the program was not running
    bool sent_elsewhere = false;    // another row of the event has uploaded the photo
    const char* follows = "queued"; // the row's status at the new path; null: the row stays, a copy is added
  } cases[] = {
      {"queued, renamed in place", "queued", Move::rename},
      {"queued, sorted into a subfolder", "queued", Move::into_subfolder},
      {"queued, moved to a second folder of the event", "queued", Move::into_second_folder},
      {"queued, renamed while the program was not running", "queued", Move::rename, true},
      {"failed as gone, sorted into a subfolder", "failed", Move::into_subfolder},
      {"failed as gone, renamed, sent meanwhile through another row", "failed", Move::rename, false, true, "skipped"},
      {"in a batch, renamed", "uploading", Move::rename},
      {"queued, copied with the first kept", "queued", Move::copy, false, false, nullptr},
      {"failed as gone while still there, copied", "failed", Move::copy, false, false, nullptr},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "IMG_000" + std::to_string(n) + ".JPG";
    const auto p = photo(folder_ / name, 40, kNow - 60, static_cast<char>('a' + n++));
    engine_->scan();
    const auto id = file_at(p).value().id;
    const std::string error = c.status == std::string("failed") ? kMissingText : "";
    ASSERT_EQ(sql("UPDATE files SET status = '" + std::string(c.status) + "', error = '" + error +
                  "', attempts = 2, next_try = " + std::to_string(kNow + 20) + " WHERE id = " + std::to_string(id)),
              "");
    if (c.sent_elsewhere) {
      const auto print = file(id).fingerprint;
      ASSERT_TRUE(engine_->store()->add_file("/elsewhere/" + name, 40, kNow - 60, print, "e1", "uploaded", ""));
    }
    const fs::path to = c.move == Move::into_subfolder      ? folder_ / "sorted" / name
                        : c.move == Move::into_second_folder ? second / name
                                                             : folder_ / ("Smith-Wedding-" + name);
    fs::create_directories(to.parent_path());
    if (c.restart) engine_.reset();
    if (c.move == Move::copy) {
      fs::copy_file(p, to);
      set_mtime(to, kNow - 60);
    } else {
      fs::rename(p, to);
    }
    if (c.restart) open();
    if (c.status == std::string("uploading")) {
      // Left to its batch; once that has failed it as gone, the next pass moves it.
      engine_->scan();
      EXPECT_FALSE(file_at(to));
      ASSERT_TRUE(engine_->store()->set_status(id, "failed", kMissingText));
    }
    steady_.advance(60s);  // a whole walk looks at the photo left in place as well
    engine_->scan();

    if (!c.follows) {
      // The same photo twice: one row takes it to the event, the other is skipped.
      const auto kept = file_at(p).value(), copy = file_at(to).value();
      EXPECT_EQ(kept.id, id);
      EXPECT_EQ(std::multiset<std::string>({kept.status, copy.status}),
                std::multiset<std::string>({"queued", "skipped"}));
      continue;
    }
    EXPECT_FALSE(file_at(p));
    const auto row = file_at(to);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->id, id);
    EXPECT_EQ(row->status, c.follows);
    EXPECT_EQ(row->error, "");
    EXPECT_EQ(row->size, 40);
    EXPECT_EQ(row->mtime, kNow - 60);
    EXPECT_EQ(row->attempts, 2);
    EXPECT_EQ(row->next_try, kNow + 20);
  }
}

// A skipped copy stands for a photo that another row of the event takes
// there. When that row stops going, a copy still there takes its place, once;
// when it may still go (a retry can mend it, or it went), the copy stays.
TEST_F(ScanPassTest, ASkippedCopyTakesThePlaceOfARowThatStopsGoing) {
  struct Scene {
    Engine& engine;
    fs::path first, second;  // the first copy, and the earliest skipped one
    std::int64_t first_id, first_source;
    void fail(std::string_view error) const { ASSERT_TRUE(engine.store()->set_status(first_id, "failed", error)); }
  };
  const struct {
    const char* name;
    std::function<void(const Scene&)> change;
    const char* after;  // status of the first copy's row (- when gone), the second's, the third's
  } cases[] = {
      {"first deleted, failed as gone by its upload",
       [](const Scene& s) {
         fs::remove(s.first);
         s.fail(kMissingText);
       },
       "skipped queued skipped"},
      {"first deleted with the second copy",
       [](const Scene& s) {
         fs::remove(s.first);
         fs::remove(s.second);
         s.fail(kMissingText);
       },
       "skipped skipped queued"},
      {"first edited into another photo", [](const Scene& s) { photo(s.first, 40, kNow - 30, '#'); },
       "queued queued skipped"},
      {"first grown over 25 MB",
       [](const Scene& s) {
         // Written and closed, as a tool does: a bare truncate leaves the
         // watch waiting for a writer to close it.
         std::ofstream(s.first, std::ios::binary | std::ios::app) << std::string(26'214'401 - 40, 'z');
         set_mtime(s.first, kNow - 30);
       },
       "rejected queued skipped"},
      {"first's folder removed", [](const Scene& s) { ASSERT_TRUE(s.engine.store()->forget_source(s.first_source)); },
       "- queued skipped"},
      {"first refused by the storage", [](const Scene& s) { s.fail("Storage refused the photo."); },
       "failed skipped skipped"},
      {"first uploaded", [](const Scene& s) { ASSERT_TRUE(s.engine.store()->mark_uploaded(s.first_id, "tv-1")); },
       "uploaded skipped skipped"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Three imports of one photo, each a folder of its own, walked in this order.
    const char fill = static_cast<char>('a' + n);
    std::vector<fs::path> copies;
    for (const char* import : {"first", "second", "third"}) {
      copies.push_back(photos_ / (import + std::to_string(n)) / "a.jpg");
      add_source(copies.back().parent_path(), "e1");
      photo(copies.back(), 40, kNow - 60, fill);
    }
    ++n;
    const auto &first = copies[0], &second = copies[1], &third = copies[2];
    engine_->scan();
    const Scene scene{*engine_, first, second, file_at(first).value().id,
                      sql_int("SELECT id FROM sources WHERE path = '" + first.parent_path().string() + "'")};
    const auto print = file_at(scene.first).value().fingerprint;
    ASSERT_EQ(file_at(scene.second).value().status, "skipped");
    ASSERT_EQ(file_at(third).value().status, "skipped");

    c.change(scene);
    engine_->scan();
    const auto status = [&](const fs::path& p) { return file_at(p) ? file_at(p)->status : std::string("-"); };
    EXPECT_EQ(status(scene.first) + " " + status(scene.second) + " " + status(third), c.after);

    // Nothing sends the photo a second time: neither the copies coming back
    // nor a retry of what failed, nor the passes after them.
    for (const auto& p : {scene.first, scene.second})
      if (!fs::exists(p)) photo(p, 40, kNow - 60, fill);
    ASSERT_EQ(sql(std::string(sql::retry_failed)), "");
    for (int pass = 0; pass < 2; ++pass) {
      steady_.advance(60s);
      engine_->scan();
    }
    EXPECT_LE(sql_int("SELECT COUNT(*) FROM files WHERE fingerprint = '" + print +
                      "' AND status IN ('queued', 'uploading', 'uploaded')"),
              1);
  }
}

// While it lives, each run of one statement on the engine's connection fails
// as if interrupted; every other statement runs as usual.
class FailingStatement {
 public:
  FailingStatement(Engine& engine, std::string_view text) : engine_(engine), text_(text) {
    auto store = engine_.store();
    sqlite3_trace_v2(store->handle(), SQLITE_TRACE_STMT, &FailingStatement::on_statement, this);
    sqlite3_progress_handler(store->handle(), 1, &FailingStatement::on_progress, this);
  }
  ~FailingStatement() {
    auto store = engine_.store();
    sqlite3_trace_v2(store->handle(), 0, nullptr, nullptr);
    sqlite3_progress_handler(store->handle(), 0, nullptr, nullptr);
  }
  FailingStatement(const FailingStatement&) = delete;
  FailingStatement& operator=(const FailingStatement&) = delete;
  int failed() const { return failed_; }

 private:
  static int on_statement(unsigned, void* self, void* stmt, void*) {
    auto* me = static_cast<FailingStatement*>(self);
    me->failing_ = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt)) == me->text_;
    return 0;
  }
  static int on_progress(void* self) {
    auto* me = static_cast<FailingStatement*>(self);
    if (!me->failing_) return 0;
    me->failing_ = false;
    ++me->failed_;
    return 1;
  }

  Engine& engine_;
  std::string_view text_;
  bool failing_ = false;
  int failed_ = 0;
};

// A photo whose look-ups fail is recorded by the next pass: taken for no
// duplicate of the photo it copies, it would be queued a second time.
TEST_F(ScanPassTest, APhotoWhoseLookUpFailsIsLeftForTheNextPass) {
  const auto first = photo(folder_ / "a.jpg", 40, kNow - 60, 'a');
  const auto other = photo(folder_ / "b.jpg", 40, kNow - 60, 'b');
  engine_->scan();
  const struct {
    const char* name;
    std::string_view lookup;
    fs::path photo;
  } cases[] = {
      {"the look-ups' read transaction", "BEGIN", folder_ / "copy1.jpg"},
      {"the moved photo's rows", sql::waiting_copies, folder_ / "copy2.jpg"},
      {"the duplicate look-up", sql::known_photo, folder_ / "copy3.jpg"},
      {"the duplicate look-up of a waiting photo rewritten as a copy", sql::known_photo_besides, other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::copy_file(first, c.photo, fs::copy_options::overwrite_existing);
    set_mtime(c.photo, kNow - 30);
    const auto before = catalogue(*engine_);
    {
      FailingStatement failing(*engine_, c.lookup);
      engine_->scan();
      ASSERT_GT(failing.failed(), 0);
    }
    EXPECT_EQ(catalogue(*engine_), before);
    engine_->scan();  // nothing on disk changed since
    EXPECT_EQ(file_at(c.photo).value().status, "skipped");
    EXPECT_EQ(file_at(c.photo).value().mtime, kNow - 30);
  }
}

TEST_F(ScanPassTest, EjectedCardIsForgottenWithItsWaitingFilesOnly) {
  const auto dcim = volumes_ / "CARD" / "DCIM";
  add_source(dcim, "e1", "card");
  const std::vector<std::string> statuses = {"queued", "uploading", "uploaded", "failed", "skipped",
                                             "rejected"};
  for (std::size_t i = 0; i < statuses.size(); ++i)
    photo(dcim / "100" / (statuses[i] + ".jpg"), 10 + i);
  photo(folder_ / "kept.jpg", 5);
  engine_->scan();
  ASSERT_EQ(file_count(), 7);
  for (const auto& s : statuses)
    ASSERT_EQ(sql("UPDATE files SET status = '" + s + "' WHERE path = '" + (dcim / "100" / (s + ".jpg")).string() +
                  "'"),
              "");

  std::filesystem::remove_all(volumes_ / "CARD");
  engine_->scan();

  std::multiset<std::string> left;
  for (const auto& f : files())
    if (f.path.starts_with(dcim.string())) left.insert(f.status);
  EXPECT_EQ(left, (std::multiset<std::string>{"uploading", "uploaded", "skipped", "rejected"}));
  EXPECT_EQ(sql_int("SELECT COUNT(*) FROM sources WHERE kind = 'card'"), 0);
  EXPECT_EQ(sql_int("SELECT COUNT(*) FROM sources"), 1);
  EXPECT_EQ(file_at(folder_ / "kept.jpg")->status, "queued");
}

TEST_F(ScanPassTest, DeletedFolderSourceChangesNothing) {
  photo(folder_ / "a.jpg", 5);
  photo(folder_ / "b.jpg", 6);
  engine_->scan();
  ASSERT_EQ(sql("UPDATE files SET status = 'failed' WHERE id = 2"), "");
  const auto before = engine_->status().to_json();

  std::filesystem::remove_all(folder_);
  engine_->scan();

  EXPECT_EQ(engine_->status().to_json(), before);
  EXPECT_EQ(sql_int("SELECT COUNT(*) FROM sources"), 1);
}

TEST_F(ScanPassTest, CardIsCountedOncePerMounting) {
  const auto volume = volumes_ / "CARD";
  photo(volume / "DCIM" / "100" / "a.jpg", 5);
  photo(volume / "DCIM" / "100" / "b.png", 0);  // empty files count too
  photo(volume / "DCIM" / "100" / "notes.txt", 5);
  photo(volume / "DCIM" / "101" / "c.JPG", 5, kNow + 100);  // so do files too new to take

  ASSERT_TRUE(card_named("CARD"));
  EXPECT_EQ(card_named("CARD")->photos, 0u);
  EXPECT_EQ(card_named("CARD")->path, (volume / "DCIM").string());

  engine_->scan();
  EXPECT_EQ(card_named("CARD")->photos, 3u);

  photo(volume / "DCIM" / "100" / "d.jpg", 5);
  engine_->scan();
  EXPECT_EQ(card_named("CARD")->photos, 3u);  // not counted again while it stays

  std::filesystem::rename(volume, dir_ / "away");
  engine_->scan();
  EXPECT_FALSE(card_named("CARD"));
  std::filesystem::rename(dir_ / "away", volume);
  EXPECT_EQ(card_named("CARD")->photos, 0u);  // the old count went with the card
  engine_->scan();
  EXPECT_EQ(card_named("CARD")->photos, 4u);
  EXPECT_EQ(file_count(), 0);  // counting records nothing
}

TEST_F(ScanPassTest, CardThatIsASourceIsStillCounted) {
  const auto dcim = volumes_ / "CARD" / "DCIM";
  photo(dcim / "a.jpg", 5);
  photo(dcim / "b.jpg", 6);
  add_source(dcim, "e1", "card");

  engine_->scan();
  EXPECT_FALSE(card_named("CARD"));
  EXPECT_EQ(file_count(), 2);

  ASSERT_EQ(sql("DELETE FROM sources WHERE kind = 'card'"), "");
  ASSERT_TRUE(card_named("CARD"));
  EXPECT_EQ(card_named("CARD")->photos, 2u);
}

TEST_F(ScanPassTest, CardsAreCountedWhenTheSourcesCannotBeRead) {
  photo(volumes_ / "CARD" / "DCIM" / "a.jpg", 5);
  photo(folder_ / "b.jpg", 5);
  ASSERT_EQ(sql("DROP TABLE sources"), "");

  engine_->scan();

  ASSERT_TRUE(card_named("CARD"));
  EXPECT_EQ(card_named("CARD")->photos, 1u);
  EXPECT_EQ(file_count(), 0);
}


TEST_F(ScanPassTest, WatchedPassRecordsWhatAWholeWalkRecords) {
  // Each case is a list of steps on the tree; after each, one engine runs its
  // usual pass and another walks everything, and both catalogues must agree.
  struct Scene {
    fs::path tree, outside;
    Engine* watched;
    std::function<void(const std::string&)> sql;  // on both catalogues
  };
  using Step = std::function<void(const Scene&)>;
  const std::string gone = kMissingText;
  // A writer that keeps its file open: its writes close nothing.
  const auto writer = std::make_shared<UniqueFd>();
  const struct {
    const char* name;
    std::vector<Step> steps;  // the first sets the scene for the first (whole) pass
  } cases[] = {
      // Written after now by the wall clock, which the test holds back: each
      // is taken once it stayed the same for three seconds, or ten minutes
      // while no close tells that its writer is done.
      {"photo cut short by truncate",
       {[](const Scene& s) { photo(s.tree / "t.jpg", 40); },
        [](const Scene& s) { fs::resize_file(s.tree / "t.jpg", 20); },
        [this](const Scene&) { steady_.advance(3s); },
        [this](const Scene&) { steady_.advance(10min); }}},
      {"photo created empty and filled by a writer that keeps it open",
       {[](const Scene& s) { photo(s.tree / "old.jpg", 10); },
        [writer](const Scene& s) {
          *writer = UniqueFd(::open((s.tree / "w.jpg").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
          ASSERT_TRUE(*writer);
        },
        [writer](const Scene&) { ASSERT_EQ(::write(writer->get(), "0123456789", 10), 10); },
        [this](const Scene&) { steady_.advance(3s); },
        [writer](const Scene&) { *writer = UniqueFd(); }}},
      {"new file",
       {[](const Scene& s) { photo(s.tree / "a" / "old.jpg", 10); },
        [](const Scene& s) { photo(s.tree / "a" / "new.jpg", 11); }}},
      {"new folder with a photo",
       {[](const Scene& s) { photo(s.tree / "old.jpg", 10); },
        [](const Scene& s) { photo(s.tree / "b" / "c" / "new.jpg", 11); }}},
      {"file still growing",
       {[](const Scene& s) { photo(s.tree / "old.jpg", 10); },
        [](const Scene& s) { photo(s.tree / "g.jpg", 10, kNow); },
        [this](const Scene& s) {
          clock_.advance(1);
          photo(s.tree / "g.jpg", 20, kNow + 1);
        },
        [this](const Scene&) { clock_.advance(4); }}},
      {"file renamed in",
       {[](const Scene& s) { photo(s.outside / "x.jpg", 10); },
        [](const Scene& s) { fs::rename(s.outside / "x.jpg", s.tree / "x.jpg"); }}},
      {"file renamed from a hidden name",
       {[](const Scene& s) { photo(s.tree / ".x.jpg.part", 10); },
        [](const Scene& s) { fs::rename(s.tree / ".x.jpg.part", s.tree / "x.jpg"); }}},
      {"folder moved in, then written to",
       {[](const Scene& s) {
          photo(s.outside / "trip" / "a.jpg", 10);
          photo(s.outside / "trip" / "sub" / "b.jpg", 11);
        },
        [](const Scene& s) { fs::rename(s.outside / "trip", s.tree / "trip"); },
        [](const Scene& s) { photo(s.tree / "trip" / "sub" / "c.jpg", 12); }}},
      {"file replaced in place with a new mtime",
       {[](const Scene& s) { photo(s.tree / "a.jpg", 40, kNow - 60, 'a'); },
        [](const Scene& s) { photo(s.tree / "a.jpg", 40, kNow - 30, 'b'); }}},
      {"same photo again",
       {[](const Scene& s) { photo(s.tree / "a.jpg", 40); },
        [](const Scene& s) { photo(s.tree / "b" / "a copy.jpg", 40); }}},
      {"too large",
       {[](const Scene& s) { photo(s.tree / "a.jpg", 40); },
        [](const Scene& s) {
          write_file(s.tree / "big.jpg", 1);
          resize_as_writer(s.tree / "big.jpg", 26'214'401);
          set_mtime(s.tree / "big.jpg", kNow - 60);
        }}},
      {"missing and back",
       {[](const Scene& s) { photo(s.tree / "a.jpg", 40); },
        [&gone](const Scene& s) {
          fs::rename(s.tree / "a.jpg", s.outside / "a.jpg");
          s.sql("UPDATE files SET status = 'failed', error = '" + gone + "'");
        },
        [](const Scene& s) { fs::rename(s.outside / "a.jpg", s.tree / "a.jpg"); }}},
      {"folder gone and back",
       {[](const Scene& s) { photo(s.tree / "a" / "x.jpg", 10); },
        [](const Scene& s) { fs::rename(s.tree, s.outside / "tree"); },
        [](const Scene& s) {
          photo(s.tree / "a" / "x.jpg", 10);
          photo(s.tree / "b.jpg", 11);
        },
        [](const Scene& s) { photo(s.tree / "c.jpg", 12); }}},
      {"folder replaced between passes",
       {[](const Scene& s) { photo(s.tree / "a.jpg", 10); },
        [](const Scene& s) {
          fs::rename(s.tree, s.outside / "tree");
          photo(s.tree / "b.jpg", 11);
        },
        [](const Scene& s) { photo(s.tree / "c.jpg", 12); }}},
      {"events lost",
       {[](const Scene& s) { photo(s.tree / "a.jpg", 10); },
        [](const Scene& s) {
          photo(s.tree / "b.jpg", 11);
          s.watched->lose_watch_events();
        }}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock_.set(kNow);
    TempDir dir;
    auto watched = another_engine(dir / "watched");
    auto whole = another_engine(dir / "whole");
    ASSERT_TRUE(watched && whole);
    Scene scene{dir / "tree", dir / "outside", watched.get(), [&](const std::string& text) {
                  for (auto* e : {watched.get(), whole.get()}) {
                    auto done = e->store()->execute(text);
                    ASSERT_TRUE(done) << done.error().message;
                  }
                }};
    fs::create_directories(scene.tree);
    fs::create_directories(scene.outside);
    for (auto* e : {watched.get(), whole.get()})
      ASSERT_TRUE(e->store()->execute(sql::source_upsert, {scene.tree.string(), "e1", "Event", "folder"}));
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("after step " + std::to_string(i));
      c.steps[i](scene);
      whole->lose_watch_events();
      watched->scan();
      whole->scan();
      ASSERT_EQ(catalogue(*watched), catalogue(*whole));
    }
    EXPECT_FALSE(catalogue(*watched).empty());
  }
}

// Whole once a minute, or 60 times as seldom as a whole walk takes.
TEST_F(ScanPassTest, AWatchedFolderIsLookedAtWhereItChangedAndWholeEveryMinute) {
  const auto dcim = volumes_ / "CARD" / "DCIM";
  add_source(dcim, "e1", "card");
  photo(dcim / "c.jpg", 9);
  for (const char* name : {"a.jpg", "b.jpg", "sub/c.jpg"}) photo(folder_ / name, 10);
  // The card is walked whole in every pass: one look-up of its own each time.
  const struct {
    const char* name;
    std::function<void()> change;
    std::size_t lookups;
    // The monotonic clock moves on by this after each read in the pass: a
    // whole walk of the folder takes that long (its two reads).
    std::chrono::seconds slow = 0s;
  } steps[] = {
      {"first pass", [] {}, 4},
      {"nothing changed", [] {}, 1},
      {"one file touched", [&] { set_mtime(folder_ / "a.jpg", kNow - 60); }, 2},
      {"a minute later", [&] { steady_.advance(60s); }, 4},
      {"nothing changed again", [] {}, 1},
      {"events lost", [&] { engine_->lose_watch_events(); }, 4},
      {"a new photo", [&] { photo(folder_ / "sub" / "d.jpg", 11); }, 2},
      {"a new folder", [&] { photo(folder_ / "new" / "e.jpg", 12); }, 2},
      // The clock is read at the pass's start, then before and after the
      // walk: 2 s apart. The next whole walk is due 120 s after the pass began.
      {"a whole walk of 2 s", [&] { engine_->lose_watch_events(); }, 6, 2s},
      {"100 s after it", [&] { steady_.advance(100s - 6s); }, 1},
      {"120 s after it", [&] { steady_.advance(20s); }, 6},
      {"a minute after a quick walk", [&] { steady_.advance(60s); }, 6},
      // Hashing and writing what a walk found is read around as well: 6 s from
      // the walk's start to its end, 2 s of them recording, leave 4 s of walk.
      {"a walk that records a photo",
       [&] {
         photo(folder_ / "f.jpg", 13);
         steady_.advance(60s);
       },
       7, 2s},
      {"240 s after it", [&] { steady_.advance(240s - 10s); }, 7},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    steady_.step_each_read(step.slow);
    EXPECT_EQ(lookups_in_pass(*engine_), step.lookups);
    steady_.step_each_read(0s);
  }
  EXPECT_EQ(file_count(), 7);
}

TEST_F(ScanPassTest, PhotoDatedAheadOfTheClockIsTakenOnceUnchangedForThreeSeconds) {
  // The wall clock stays put: a card whose camera keeps local time east of UTC
  // dates its photos hours ahead of it.
  struct Step {
    std::chrono::seconds later;  // on the monotonic clock, before the pass
    bool rewrite;                // the file changes before the pass
    bool taken;                  // recorded after the pass
  };
  const struct {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"unchanged", {{0s, false, false}, {2s, false, false}, {1s, false, true}}},
      {"still changing", {{0s, false, false}, {3s, true, false}, {2s, false, false}, {1s, false, true}}},
  };
  const auto dcim = volumes_ / "CARD" / "DCIM";
  fs::create_directories(dcim);
  add_source(dcim, "e1", "card");
  int n = 0;
  for (const char* kind : {"folder", "card"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(kind) + ": " + c.name);
      const char fill = static_cast<char>('a' + n);  // four different photos
      const auto p = (std::string(kind) == "card" ? dcim : folder_) / ("p" + std::to_string(n++) + ".jpg");
      std::size_t size = 10;
      photo(p, size, kNow + 3600, fill);
      for (const auto& step : c.steps) {
        steady_.advance(step.later);
        if (step.rewrite) photo(p, ++size, kNow + 3601, fill);
        engine_->scan();
        ASSERT_EQ(file_at(p).has_value(), step.taken);
      }
      EXPECT_EQ(file_at(p)->status, "queued");
      EXPECT_EQ(file_at(p)->size, static_cast<std::int64_t>(size));
    }
  }
}

// A photo the watch saw written and not closed since is still being written:
// the pass takes it once it is closed, or once it stayed the same for ten
// minutes (a writer that never closes it). Where no watch sees the writes (a
// card, walked whole every pass) the three-second rule alone decides. Every
// write is dated a minute back, as after a stall, so that rule never holds
// a photo here.
TEST_F(ScanPassTest, APhotoStillHeldByItsWriterIsTakenOnceClosed) {
  enum class Then { close, pause, wait_9_min, wait_1_min };
  struct Step {
    Then then;
    bool taken;  // recorded by the pass that follows
  };
  const struct {
    const char* name;
    bool card;
    std::vector<Step> steps;
  } cases[] = {
      {"a copy that ends at once", false, {{Then::close, true}}},
      {"a copy that stalls, then ends", false, {{Then::pause, false}, {Then::pause, false}, {Then::close, true}}},
      {"a writer that never closes", false,
       {{Then::pause, false}, {Then::wait_9_min, false}, {Then::wait_1_min, true}}},
      {"a copy to a card that stalls", true, {{Then::pause, true}}},
  };
  fs::create_directories(folder_);
  const auto dcim = volumes_ / "CARD" / "DCIM";
  fs::create_directories(dcim);
  add_source(dcim, "e1", "card");
  engine_->scan();  // the folder is watched from here on
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = (c.card ? dcim : folder_) / ("p" + std::to_string(n) + ".jpg");
    const std::string half(1000, static_cast<char>('a' + n++));
    UniqueFd writer(::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(writer);
    const auto write = [&] {
      ASSERT_EQ(::write(writer.get(), half.data(), half.size()), static_cast<ssize_t>(half.size()));
      const timespec times[2] = {{kNow - 60, 0}, {kNow - 60, 0}};
      ASSERT_EQ(::futimens(writer.get(), times), 0);
    };
    write();
    for (const auto& step : c.steps) {
      switch (step.then) {
        case Then::close:
          write();
          writer = UniqueFd();
          break;
        case Then::pause:
          break;
        case Then::wait_9_min:
          steady_.advance(9min);
          break;
        case Then::wait_1_min:
          steady_.advance(1min);
          break;
      }
      engine_->scan();
      ASSERT_EQ(file_at(p).has_value(), step.taken);
    }
    EXPECT_EQ(file_at(p)->size, static_cast<std::int64_t>(fs::file_size(p)));
  }
}

// Takes CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH out of this thread's
// effective set while it lives, so that root, too, is refused a file whose
// permission bits say no; ok() is false when that cannot be done.
class WithoutReadOverride {
 public:
  WithoutReadOverride() {
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
    reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    ok_ = ::syscall(SYS_capset, &header_, reduced) == 0;
  }
  ~WithoutReadOverride() {
    if (ok_) (void)::syscall(SYS_capset, &header_, saved_);
  }
  bool ok() const { return ok_; }

 private:
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
  bool ok_ = false;
};

TEST_F(ScanPassTest, FileFailedAsGoneIsQueuedAgainOnlyOnceItCanBeRead) {
  const auto p = photo(folder_ / "a.jpg", 10);
  engine_->scan();
  ASSERT_EQ(sql("UPDATE files SET status = 'failed', error = '" + std::string(kMissingText) + "'"), "");
  fs::permissions(p, fs::perms::none);
  {
    WithoutReadOverride no_override;  // the passes below run on this thread
    if (!no_override.ok()) GTEST_SKIP() << "cannot drop the capability to read any file";
    const int fd = ::open(p.c_str(), O_RDONLY);
    if (fd >= 0) ::close(fd);
    ASSERT_LT(fd, 0) << "the file is still readable";
    for (int pass = 0; pass < 2; ++pass) {
      clock_.advance(5);
      engine_->scan();
      EXPECT_EQ(file_at(p)->status, "failed");
      EXPECT_EQ(file_at(p)->error, kMissingText);
    }
    fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write);
    engine_->scan();
  }
  EXPECT_EQ(file_at(p)->status, "queued");
  EXPECT_EQ(file_at(p)->error, "");
}

// Runs `change` from a connection of its own once the pass has looked its
// files up and begins writing: between the two, the catalogue is not held.
class BeforeTheWrite {
 public:
  BeforeTheWrite(Engine& engine, std::filesystem::path file, std::function<void(sqlite3*)> change)
      : engine_(engine), file_(std::move(file)), change_(std::move(change)) {
    sqlite3_trace_v2(engine_.store()->handle(), SQLITE_TRACE_STMT, &BeforeTheWrite::on_statement, this);
  }
  ~BeforeTheWrite() { sqlite3_trace_v2(engine_.store()->handle(), 0, nullptr, nullptr); }
  BeforeTheWrite(const BeforeTheWrite&) = delete;
  BeforeTheWrite& operator=(const BeforeTheWrite&) = delete;
  bool ran() const { return ran_; }

 private:
  static int on_statement(unsigned, void* self, void* stmt, void*) {
    auto* me = static_cast<BeforeTheWrite*>(self);
    const std::string_view text = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
    if (text == sql::seen) me->looked_up_ = true;
    if (text == "BEGIN IMMEDIATE" && me->looked_up_ && !me->ran_) {
      me->ran_ = true;
      sqlite3* db = nullptr;
      EXPECT_EQ(sqlite3_open_v2(me->file_.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
      sqlite3_busy_timeout(db, 10000);
      me->change_(db);
      sqlite3_close(db);
    }
    return 0;
  }

  Engine& engine_;
  std::filesystem::path file_;
  std::function<void(sqlite3*)> change_;
  bool looked_up_ = false;
  bool ran_ = false;
};

TEST_F(ScanPassTest, AFailedAsGoneRowThatMovedOnSinceItsLookUpIsLeftAlone) {
  // Retried and taken into a batch, or already sent, while the pass hashed:
  // queuing it again would send the photo twice.
  for (const char* moved_on : {"uploading", "uploaded"}) {
    SCOPED_TRACE(moved_on);
    const auto p = photo(folder_ / (std::string(moved_on) + ".jpg"), 10);
    steady_.advance(60s);
    engine_->scan();
    ASSERT_EQ(sql("UPDATE files SET status = 'failed', error = '" + std::string(kMissingText) +
                  "' WHERE path = '" + p.string() + "'"),
              "");
    const auto id = file_at(p)->id;
    clock_.advance(30);
    steady_.advance(60s);  // the whole walk looks at the unchanged file again
    {
      BeforeTheWrite change(*engine_, data_ / "uploader.db", [&](sqlite3* db) {
        const auto text = "UPDATE files SET status = '" + std::string(moved_on) +
                          "', error = '' WHERE id = " + std::to_string(id);
        EXPECT_EQ(sqlite3_exec(db, text.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
      });
      engine_->scan();
      ASSERT_TRUE(change.ran());
    }
    EXPECT_EQ(file(id).status, moved_on);
    EXPECT_EQ(file_count(), id);
  }
}

}  // namespace
}  // namespace zi::testing
