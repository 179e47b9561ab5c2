// The real engine in a temporary data folder, with a folder of volumes for
// cards, a folder for photos, a local runtime and the fake service; helpers to
// make photos with chosen sizes and times, to run passes with a deadline, and
// to read the catalogue raw.
#pragma once

#include <sqlite3.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio.hpp>
#include <gtest/gtest.h>

#include "common/temp_dir.h"
#include "common/wait.h"
#include "engine/engine.h"
#include "fake_service/fake_service.h"
#include "runtime/runtime.h"
#include "store/clock.h"
#include "store/store_fixture.h"

namespace zi::testing {

inline constexpr std::int64_t kNow = 1'700'000'000;
inline constexpr const char* kToken = "zv_0123456789abcdefghij";
inline constexpr const char* kLinkOffText = "This event's link was turned off. Ask the host for a new link.";
inline constexpr const char* kNetworkText =
    "No connection to Zezevid. Uploads continue when you're back online.";
inline constexpr const char* kMissingText =
    "This file is no longer there. Was the card or drive removed?";

// A clock the test sets by hand; every read gives the value last set.
class TestClock {
 public:
  explicit TestClock(std::int64_t start = kNow) : now_(start), override_([this] { return now_.load(); }) {}
  void set(std::int64_t t) { now_.store(t); }
  void advance(std::int64_t d) { now_.fetch_add(d); }
  std::int64_t now() const { return now_.load(); }

 private:
  std::atomic<std::int64_t> now_;
  clock::ScopedOverride override_;
};

// A clock that moves on by one second at every read, so that the order of
// catalogue writes shows in their times.
class TickingClock {
 public:
  explicit TickingClock(std::int64_t start = kNow) : next_(start), override_([this] { return next_++; }) {}

 private:
  std::atomic<std::int64_t> next_;
  clock::ScopedOverride override_;
};

// A coroutine started on the runtime; wait() gives its result within a deadline.
// One left unwaited (a failed assertion) is still waited for when it goes, so
// that it never outlives what it uses.
template <class T>
class Pending {
 public:
  Pending(runtime::Runtime& rt, asio::awaitable<T> task)
      : future_(asio::co_spawn(rt.executor(), std::move(task), asio::use_future)) {}
  ~Pending() {
    if (future_.valid()) future_.wait_for(std::chrono::seconds(60));
  }
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;

  std::optional<T> wait(std::chrono::seconds deadline = std::chrono::seconds(60)) {
    if (future_.wait_for(deadline) != std::future_status::ready) {
      ADD_FAILURE() << "no result within the deadline";
      return std::nullopt;
    }
    return future_.get();
  }
  bool ready() { return future_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

 private:
  std::future<T> future_;
};

// Lets every held storage reply go when it ends; declared after a Pending pass,
// it ends first, so the pass can finish.
struct ReleaseStorageAtExit {
  FakeService& fake;
  ~ReleaseStorageAtExit() { fake.release_all_storage(); }
};

template <class T>
std::optional<T> run(runtime::Runtime& rt, asio::awaitable<T> task) {
  return Pending<T>(rt, std::move(task)).wait();
}

// Every statement that the catalogue connection runs while it lives.
class StatementTrace {
 public:
  explicit StatementTrace(Engine& engine) : engine_(engine) {
    sqlite3_trace_v2(engine_.store()->handle(), SQLITE_TRACE_STMT, &StatementTrace::on_statement, this);
  }
  ~StatementTrace() { sqlite3_trace_v2(engine_.store()->handle(), 0, nullptr, nullptr); }
  StatementTrace(const StatementTrace&) = delete;
  StatementTrace& operator=(const StatementTrace&) = delete;

  std::vector<std::string> statements() const {
    std::lock_guard lock(mutex_);
    return statements_;
  }

 private:
  static int on_statement(unsigned, void* self, void* stmt, void*) {
    auto* trace = static_cast<StatementTrace*>(self);
    std::lock_guard lock(trace->mutex_);
    trace->statements_.emplace_back(sqlite3_sql(static_cast<sqlite3_stmt*>(stmt)));
    return 0;
  }

  Engine& engine_;
  mutable std::mutex mutex_;
  std::vector<std::string> statements_;
};

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(volumes_);
    std::filesystem::create_directories(photos_);
    open();
  }

  void TearDown() override { fake_.release_all_storage(); }

  Engine::Options options() const {
    Engine::Options o;
    o.volume_roots = {volumes_};
    o.scan_pause = std::chrono::milliseconds(10);
    o.idle_wait = std::chrono::milliseconds(10);
    o.http = http_;
    if (steady_now_) o.steady_now = steady_now_;
    return o;
  }

  void open() { open(data_); }
  void open(const std::filesystem::path& data) {
    auto made = Engine::create(data, fake_.base_url(), rt_, options());
    ASSERT_TRUE(made) << made.error();
    engine_ = std::move(made).value();
  }

  // Quits and starts again on the same data folder.
  void reopen() {
    engine_.reset();
    open();
  }

  // Runs raw SQL on the catalogue under the store lock; the error text, or "".
  std::string sql(const std::string& text) {
    auto store = engine_->store();
    char* error = nullptr;
    sqlite3_exec(store->handle(), text.c_str(), nullptr, nullptr, &error);
    std::string out = error ? error : "";
    sqlite3_free(error);
    return out;
  }
  std::int64_t sql_int(const std::string& text) { return query_int(*engine_->store(), text); }
  std::string sql_text(const std::string& text) { return query_text(*engine_->store(), text); }

  std::vector<FileRecord> files() {
    std::vector<FileRecord> out;
    auto store = engine_->store();
    const auto max = query_int(*store, "SELECT COALESCE(MAX(id), 0) FROM files");
    for (std::int64_t id = 1; id <= max; ++id)
      if (auto r = file_record(*store, id)) out.push_back(*r);
    return out;
  }
  FileRecord file(std::int64_t id) {
    auto r = file_record(*engine_->store(), id);
    EXPECT_TRUE(r) << "no file " << id;
    return r.value_or(FileRecord{});
  }
  std::optional<FileRecord> file_at(const std::filesystem::path& path) {
    for (auto& r : files())
      if (r.path == path.string()) return r;
    return std::nullopt;
  }
  std::int64_t file_count() { return sql_int("SELECT COUNT(*) FROM files"); }

  // A photo of `size` bytes whose content starts with `fill`, with the given mtime.
  static std::filesystem::path photo(const std::filesystem::path& p, std::size_t size,
                                     std::int64_t mtime = kNow - 60, char fill = 'x') {
    write_file(p, size, fill);
    set_mtime(p, mtime);
    return p;
  }
  // Cut short or grown by a program that opens the file and closes it after,
  // as a copy or an editor does (a bare truncate closes nothing: the scan
  // pass takes that as a writer still at work).
  static void resize_as_writer(const std::filesystem::path& p, off_t size) {
    const int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << p;
    EXPECT_EQ(::ftruncate(fd, size), 0) << p;
    ::close(fd);
  }
  static void set_mtime(const std::filesystem::path& p, std::int64_t mtime) {
    const timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
  }

  // A connected event with an active connection and (unless told otherwise) a token.
  void connect_event(const std::string& code, bool with_token = true) {
    auto saved = engine_->store()->save_connection(Connection{code, "Event " + code, "Studio", "Link"});
    ASSERT_TRUE(saved) << saved.error().message;
    if (with_token) {
      auto tokens = engine_->tokens();
      tokens[code] = std::string(kToken);
      engine_->set_tokens(tokens);
    }
  }
  void add_source(const std::filesystem::path& path, const std::string& event,
                  const std::string& kind = "folder") {
    auto done = engine_->store()->execute(sql::source_upsert,
                                          {path.string(), event, "Event " + event, kind});
    ASSERT_TRUE(done) << done.error().message;
  }
  // A queued file row for an existing photo file; gives its id.
  std::int64_t queue(const std::filesystem::path& path, const std::string& event,
                     const std::string& fingerprint = {}) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    const std::string print = fingerprint.empty() ? "fp-" + path.string() : fingerprint;
    // Recorded as the scan pass records it: the upload sends only that file.
    auto done = engine_->store()->add_file(path.string(), st.st_size, st.st_mtim.tv_sec, print, event, "queued", "");
    EXPECT_TRUE(done) << done.error().message;
    return sql_int("SELECT MAX(id) FROM files");
  }
  // A queued photo of the event, made on disk and in the catalogue.
  std::int64_t queued_photo(const std::string& name, const std::string& event = "demo",
                            std::size_t size = 100) {
    return queue(photo(photos_ / event / name, size), event);
  }

  bool connection_active(const std::string& event) {
    return sql_int("SELECT active FROM connections WHERE event_code = '" + event + "'") == 1;
  }

  TempDir dir_;
  const std::filesystem::path data_ = dir_ / "data";
  const std::filesystem::path volumes_ = dir_ / "Volumes";
  const std::filesystem::path photos_ = dir_ / "photos";
  http::Options http_;  // the client's settings for the next open()
  // The engine's monotonic clock when a test drives it (set before open()).
  std::function<std::chrono::steady_clock::time_point()> steady_now_;
  FakeService fake_;
  runtime::Runtime rt_{2, 2};
  std::shared_ptr<Engine> engine_;
};

}  // namespace zi::testing
