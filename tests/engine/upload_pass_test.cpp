// One upload pass at a time against the fake service, with the clock fixed.
#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "engine/engine_fixture.h"
#include "scan/scan.h"

namespace zi::testing {
namespace {

class UploadPassTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    connect_event("demo");
  }

  std::optional<std::size_t> pass() { return run(rt_, engine_->upload_pass()); }

  // The file name that a storage request carried.
  static std::string file_name_of(const Received& r) {
    const Part* file = r.part("file");
    return file && file->filename ? *file->filename : std::string();
  }

  static std::string name(int i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "p%02d.jpg", i);
    return buf;
  }

  std::vector<std::int64_t> queue_photos(int n, const std::string& event = "demo") {
    std::vector<std::int64_t> ids;
    for (int i = 1; i <= n; ++i) ids.push_back(queued_photo(name(i), event, 100 + i));
    return ids;
  }

  TestClock clock_;
};

// What one file of the batch should end as.
struct Expect {
  std::string status;
  std::string error;
  bool backoff = false;  // attempts 1 and next try now + 5; otherwise attempts unchanged (0)
  std::string tovran_uuid;
  std::int64_t waits = 0;  // without back-off: next try now + waits
};

// What a case may change before its pass.
struct Before {
  Engine& engine;
  FakeService& fake;
  std::filesystem::path photos;
};

struct OutcomeCase {
  const char* name;
  int files;
  std::function<void(const Before&)> setup;
  Expect each;
  std::map<int, Expect> except;  // by position in the batch
  std::string notice;            // "earlier" when it stays as it was
  std::uint64_t session;
  bool active = true;
  std::size_t slot_requests = 1;
  std::size_t storage_requests = 0;
  std::size_t report_requests = 0;
  // For a request that gets no answer: the client gives up after a few seconds.
  bool short_time_limit = false;
};

const char* const kEarlier = "earlier";

void PrintTo(const OutcomeCase& c, std::ostream* os) { *os << c.name; }

class UploadOutcomeTest : public UploadPassTest, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(UploadOutcomeTest, FilesNoticeAndCounter) {
  const OutcomeCase& c = GetParam();
  if (c.short_time_limit) {
    http_.total_timeout = std::chrono::seconds(3);
    reopen();
    connect_event("demo");
  }
  const auto ids = queue_photos(c.files);
  // What the service's answers said before: a confirmed batch clears it.
  engine_->note(ApiError::http(kEarlier, 503));
  if (c.setup) c.setup(Before{*engine_, fake_, photos_ / "demo"});

  EXPECT_EQ(pass(), static_cast<std::size_t>(c.files));

  for (int i = 0; i < c.files; ++i) {
    SCOPED_TRACE("file " + std::to_string(i));
    const auto it = c.except.find(i);
    const Expect& e = it == c.except.end() ? c.each : it->second;
    const FileRecord f = file(ids[i]);
    EXPECT_EQ(f.status, e.status);
    EXPECT_EQ(f.error, e.error);
    EXPECT_EQ(f.attempts, e.backoff ? 1 : 0);
    EXPECT_EQ(f.next_try, e.backoff ? kNow + 5 : e.waits == 0 ? 0 : kNow + e.waits);
    if (e.tovran_uuid == "*")
      EXPECT_TRUE(f.tovran_uuid.starts_with("tv-")) << f.tovran_uuid;
    else
      EXPECT_EQ(f.tovran_uuid, e.tovran_uuid);
  }
  EXPECT_EQ(engine_->notice(), c.notice);
  EXPECT_EQ(engine_->session_uploaded(), c.session);
  EXPECT_EQ(connection_active("demo"), c.active);
  EXPECT_EQ(fake_.count(Route::UploadUrls), c.slot_requests);
  EXPECT_EQ(fake_.count(Route::Storage), c.storage_requests);
  EXPECT_EQ(fake_.count(Route::UploadComplete), c.report_requests);
}

const Expect kQueuedAgain{"queued", "", false, ""};
// Found changed at send: no failure and no attempt; it waits for the scan pass
// to record the new version, which makes it due at once.
const Expect kAwaitsNewVersion{"queued", "", false, "", 60};
const Expect kUploaded{"uploaded", "", false, "*"};
Expect retried(std::string error) { return Expect{"queued", std::move(error), true, ""}; }
Expect failed(std::string error) { return Expect{"failed", std::move(error), false, ""}; }

const char* const kRefused = "Storage refused the photo.";

// A report answer that takes every reported photo as received.
Reply confirm_all(const Received& r) {
  return Reply::data({{"queued", r.json()["tovran_uuids"]}, {"missing", nlohmann::json::array()}});
}

// A setup that scripts the next answer of one route.
std::function<void(const Before&)> answer(Route route, Reply reply) {
  return [route, reply](const Before& s) { s.fake.push(route, reply); };
}

INSTANTIATE_TEST_SUITE_P(
    EveryOutcome, UploadOutcomeTest,
    ::testing::Values(
        OutcomeCase{"no_token", 2,
                    [](const Before& s) { s.engine.set_tokens({}); },
                    kQueuedAgain, {}, kLinkOffText, 0, false, 0, 0, 0},
        OutcomeCase{"slots_link_off", 2,
                    answer(Route::UploadUrls, Reply::message(401, "Gone.")),
                    kQueuedAgain, {}, kLinkOffText, 0, false, 1, 0, 0},
        OutcomeCase{"slots_busy", 2,
                    answer(Route::UploadUrls, Reply::message(503, "Busy.")),
                    retried("Busy."), {}, "Busy.", 0, true, 1, 0, 0},
        OutcomeCase{"slots_too_many_requests", 1,
                    answer(Route::UploadUrls, Reply::message(429, "Slow down.")),
                    retried("Slow down."), {}, "Slow down.", 0, true, 1, 0, 0},
        OutcomeCase{"slots_no_answer", 2,
                    answer(Route::UploadUrls, Reply::silent()),
                    retried(kNetworkText), {}, kNetworkText, 0, true, 1, 0, 0, true},
        OutcomeCase{"slots_refused", 2,
                    answer(Route::UploadUrls, Reply::message(403, "Not allowed.")),
                    failed("Not allowed."), {}, kEarlier, 0, true, 1, 0, 0},
        OutcomeCase{"eleven_slots_for_twelve_files", 12,
                    [](const Before& s) { s.fake.set_slot_shortfall(1); },
                    retried("Could not start the upload."), {}, "Could not start the upload.", 0, true, 1, 0,
                    0},
        OutcomeCase{"storage_busy", 1,
                    answer(Route::Storage, Reply::message(503, "x")),
                    retried(kRefused), {}, kRefused, 0, true, 1, 1, 0},
        OutcomeCase{"storage_too_many_requests", 1,
                    answer(Route::Storage, Reply::message(429, "x")),
                    retried(kRefused), {}, kRefused, 0, true, 1, 1, 0},
        OutcomeCase{"storage_no_answer", 1,
                    answer(Route::Storage, Reply::silent()),
                    retried(kNetworkText), {}, kNetworkText, 0, true, 1, 1, 0, true},
        OutcomeCase{"storage_refused", 1,
                    answer(Route::Storage, Reply::message(403, "x")),
                    failed(kRefused), {}, kEarlier, 0, true, 1, 1, 0},
        // A file that is no longer a photo to send is not asked a slot for.
        OutcomeCase{"file_deleted", 1,
                    [](const Before& s) { std::filesystem::remove(s.photos / "p01.jpg"); },
                    failed(kMissingText), {}, kEarlier, 0, true, 0, 0, 0},
        OutcomeCase{"file_emptied", 1,
                    [](const Before& s) { std::filesystem::resize_file(s.photos / "p01.jpg", 0); },
                    failed(kMissingText), {}, kEarlier, 0, true, 0, 0, 0},
        OutcomeCase{"file_replaced_by_a_symbolic_link", 1,
                    [](const Before& s) {
                      const auto p = s.photos / "p01.jpg";
                      std::filesystem::rename(p, s.photos / "elsewhere.jpg");
                      std::filesystem::create_symlink(s.photos / "elsewhere.jpg", p);
                    },
                    failed(kMissingText), {}, kEarlier, 0, true, 0, 0, 0},
        // Only the file that was recorded is sent; the scan pass records the new version on the row.
        OutcomeCase{"file_replaced_by_a_bigger_one", 2,
                    [](const Before& s) { write_file(s.photos / "p01.jpg", 50000, 'y'); },
                    kUploaded, {{0, kAwaitsNewVersion}}, "", 1, true, 1, 1, 1},
        OutcomeCase{"file_rewritten_with_the_same_size", 1,
                    [](const Before& s) { write_file(s.photos / "p01.jpg", 101, 'y'); },
                    kAwaitsNewVersion, {}, kEarlier, 0, true, 0, 0, 0},
        // A failed upload's notice is cleared again by the report of the same pass.
        OutcomeCase{"storage_busy_then_report", 3,
                    [](const Before& s) {
                      s.fake.set_handler(Route::Storage, [](const Received& r) {
                        Reply reply;
                        reply.status = r.part("file") && r.part("file")->filename == "p02.jpg" ? 503 : 204;
                        return reply;
                      });
                      s.fake.set_handler(Route::UploadComplete, confirm_all);
                    },
                    kUploaded, {{1, retried(kRefused)}}, "", 2, true, 1, 3, 1},
        OutcomeCase{"report_link_off", 2,
                    answer(Route::UploadComplete, Reply::message(401, "Gone.")),
                    kQueuedAgain, {}, kLinkOffText, 0, false, 1, 2, 1},
        OutcomeCase{"report_busy", 2,
                    answer(Route::UploadComplete, Reply::message(500, "Oops.")),
                    retried("Oops."), {}, "Oops.", 0, true, 1, 2, 1},
        OutcomeCase{"report_no_answer", 2,
                    answer(Route::UploadComplete, Reply::silent()),
                    retried(kNetworkText), {}, kNetworkText, 0, true, 1, 2, 1, true},
        OutcomeCase{"report_refused", 2,
                    answer(Route::UploadComplete, Reply::message(409, "Conflict.")),
                    failed("Conflict."), {}, kEarlier, 0, true, 1, 2, 1},
        OutcomeCase{"report_refused_without_message", 1,
                    answer(Route::UploadComplete, Reply::raw(404, "")),
                    failed("Could not finish the upload."), {}, kEarlier, 0, true, 1, 1, 1},
        OutcomeCase{"report_missing_one_of_five", 5,
                    [](const Before& s) {
                      s.fake.set_missing({"p03.jpg"});
                    },
                    kUploaded, {{2, retried("The photo didn't arrive; trying again.")}}, "", 4, true, 1, 5, 1},
        OutcomeCase{"all_confirmed", 12, nullptr, kUploaded, {}, "", 12, true, 1, 12, 1}),
    [](const ::testing::TestParamInfo<OutcomeCase>& info) { return std::string(info.param.name); });

// Looks at the catalogue from a connection of its own each time the engine's
// connection starts a statement: what any other reader sees then, and what the
// file would hold after a kill at that moment.
class Onlooker {
 public:
  Onlooker(Engine& engine, const std::filesystem::path& file) : engine_(engine) {
    EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_trace_v2(engine_.store()->handle(), SQLITE_TRACE_STMT, &Onlooker::on_statement, this);
  }
  ~Onlooker() {
    sqlite3_trace_v2(engine_.store()->handle(), 0, nullptr, nullptr);
    sqlite3_close(db_);
  }
  Onlooker(const Onlooker&) = delete;
  Onlooker& operator=(const Onlooker&) = delete;

  // Each state seen, once in a row: the files' statuses in id order, then
  // whether the event's connection is active.
  std::vector<std::string> states() {
    look();
    return states_;
  }

 private:
  static int on_statement(unsigned, void* self, void*, void*) {
    static_cast<Onlooker*>(self)->look();
    return 0;
  }
  void look() {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db_,
                       "SELECT (SELECT group_concat(status, ' ') FROM (SELECT status FROM files ORDER BY id)) "
                       "|| ' | ' || (SELECT active FROM connections WHERE event_code = 'demo')",
                       -1, &st, nullptr);
    std::string state = "unreadable";
    if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0))
      state = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    if (states_.empty() || states_.back() != state) states_.push_back(state);
  }

  Engine& engine_;
  sqlite3* db_ = nullptr;
  std::vector<std::string> states_;
};

// Once the service has answered, every outcome of the batch is written at once:
// a reader, or a kill, finds the whole batch still uploading or none of it.
TEST_F(UploadPassTest, ABatchsOutcomesAreWrittenAllOrNone) {
  const struct {
    const char* name;
    int files;
    std::function<void()> setup;
    std::string after;  // the state that follows the whole batch uploading
    std::uint64_t session;
  } cases[] = {
      {"every outcome at once", 5,
       [&] {
         // Gone once its slot is asked for, so that it fails at send.
         fake_.on_received([&](const Received& r) {
           if (r.route == Route::UploadUrls) std::filesystem::remove(photos_ / "demo" / name(1));
         });
         fake_.set_missing({"p03.jpg"});
       },
       "failed uploaded queued uploaded uploaded | 1", 3},
      {"link turned off at the report", 3, [&] { fake_.push(Route::UploadComplete, Reply::message(401, "Gone.")); },
       "queued queued queued | 0", 0},
      // The third mark fails: the two before it are undone, and the batch
      // stays uploading, as after a kill, until the catalogue is opened again.
      {"a write fails", 4,
       [&] {
         ASSERT_EQ(sql("CREATE TEMP TRIGGER refuse AFTER UPDATE OF status ON files "
                       "WHEN NEW.id = 3 AND NEW.status = 'uploaded' "
                       "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END"),
                   "");
       },
       "", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reopen();
    connect_event("demo");
    fake_.set_missing({});
    ASSERT_EQ(sql("DELETE FROM files"), "");
    queue_photos(c.files);
    c.setup();

    std::string uploading;
    for (int i = 0; i < c.files; ++i) uploading += i ? " uploading" : "uploading";
    uploading += " | 1";
    Onlooker onlooker(*engine_, data_ / "uploader.db");
    ASSERT_EQ(pass(), static_cast<std::size_t>(c.files));
    fake_.on_received(nullptr);
    const auto states = onlooker.states();
    const auto taken = std::find(states.begin(), states.end(), uploading);
    ASSERT_NE(taken, states.end()) << ::testing::PrintToString(states);
    std::vector<std::string> expected{uploading};
    if (!c.after.empty()) expected.push_back(c.after);
    EXPECT_EQ(std::vector<std::string>(taken, states.end()), expected);
    EXPECT_EQ(engine_->session_uploaded(), c.session);
  }
}

TEST_F(UploadPassTest, EmptyPassAndPausedPassTouchNothing) {
  EXPECT_EQ(pass(), 0u);

  // Due files of an inactive event, or files not due yet, do not make a batch either.
  connect_event("off");
  queued_photo("a.jpg", "off");
  ASSERT_EQ(sql("UPDATE connections SET active = 0 WHERE event_code = 'off'"), "");
  const auto later = queued_photo("b.jpg");
  ASSERT_EQ(sql("UPDATE files SET next_try = " + std::to_string(kNow + 1) + " WHERE id = " +
                std::to_string(later)),
            "");
  EXPECT_EQ(pass(), 0u);

  queued_photo("c.jpg");
  engine_->set_paused(true);
  {
    StatementTrace trace(*engine_);
    EXPECT_EQ(pass(), 0u);
    EXPECT_TRUE(trace.statements().empty());
  }
  EXPECT_EQ(sql_int("SELECT COUNT(*) FROM files WHERE status = 'uploading'"), 0);
  EXPECT_EQ(fake_.requests().size(), 0u);
}

TEST_F(UploadPassTest, RequestsCarryTheBatchInOrder) {
  const auto ids = queue_photos(14);
  ASSERT_EQ(pass(), 12u);

  const auto slots = fake_.requests(Route::UploadUrls);
  ASSERT_EQ(slots.size(), 1u);
  EXPECT_EQ(slots[0].header("Authorization"), "Connector " + std::string(kToken));
  std::string body = R"({"files":[)";
  for (int i = 1; i <= 12; ++i) {
    body += R"({"content_type":"image/jpeg","filename":")" + name(i) + R"(","size":)" +
            std::to_string(100 + i) + "}" + (i < 12 ? "," : "");
  }
  EXPECT_EQ(slots[0].body, body + "]}");
  for (const auto& s : fake_.requests(Route::Storage)) {
    EXPECT_FALSE(s.header("Authorization"));
    const std::string n = file_name_of(s);
    ASSERT_TRUE(s.part("file"));
    EXPECT_EQ(s.part("file")->data.size(), 100u + std::stoul(n.substr(1, 2)));
  }
  EXPECT_EQ(file(ids[12]).status, "queued");
  EXPECT_EQ(pass(), 2u);
  EXPECT_EQ(pass(), 0u);
  EXPECT_EQ(engine_->session_uploaded(), 14u);
}

TEST_F(UploadPassTest, ADeepSlotReplyIsUnusableAndTheNextPassGoesOn) {
  const auto id = queued_photo("a.jpg");
  const std::string deep = std::string(100000, '[') + "1" + std::string(100000, ']');
  fake_.push(Route::UploadUrls,
             Reply::raw(200, R"({"data":{"uploads":[{"tovran_uuid":"tv-x","url":")" + fake_.base_url() +
                                 R"(/storage/tv-x","fields":{"key":)" + deep + "}}]}}"));
  ASSERT_EQ(pass(), 1u);
  EXPECT_EQ(file(id).status, "queued");
  EXPECT_EQ(file(id).error, "Could not start the upload.");
  EXPECT_EQ(engine_->notice(), "Could not start the upload.");
  EXPECT_EQ(fake_.count(Route::Storage), 0u);

  clock_.set(file(id).next_try);
  fake_.set_handler(Route::UploadComplete, confirm_all);
  ASSERT_EQ(pass(), 1u);
  EXPECT_EQ(file(id).status, "uploaded");
  EXPECT_EQ(engine_->notice(), "");
}

// The photo is read as it is sent. The storage stops reading after the
// request's head, so the client cannot have read far when the file changes:
// a photo changed meanwhile is not reported as uploaded, whatever the storage
// got, and goes back to the queue with no failure; one only read meanwhile is.
TEST_F(UploadPassTest, APhotoChangingWhileItIsSent) {
  namespace fs = std::filesystem;
  constexpr std::size_t kSize = 32 * 1024 * 1024;  // far more than the socket buffers hold
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
    bool uploaded;
  };
  const Case cases[] = {
      {"read meanwhile", [](const auto& p) { std::ifstream(p, std::ios::binary).get(); }, true},
      // As rsync --inplace does: the storage gets parts of both versions.
      {"overwritten in place, its size and mtime put back",
       [](const auto& p) {
         struct stat was {};
         ASSERT_EQ(::stat(p.c_str(), &was), 0);
         std::fstream(p, std::ios::binary | std::ios::in | std::ios::out) << std::string(kSize, 'z');
         const timespec times[2] = {was.st_atim, was.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
       },
       false},
      {"shrinks", [](const auto& p) { fs::resize_file(p, kSize / 2); }, false},
      {"grows", [](const auto& p) { std::ofstream(p, std::ios::binary | std::ios::app) << "more"; }, false},
      {"vanishes", [](const auto& p) { fs::remove(p); }, false},
  };
  fake_.set_handler(Route::UploadComplete, confirm_all);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string photo_name = std::string(c.name) + ".jpg";
    const auto id = queued_photo(photo_name, "demo", kSize);
    const auto reports = fake_.count(Route::UploadComplete);
    fake_.hold_storage(FakeService::Hold::Body);
    Pending<std::size_t> running(rt_, engine_->upload_pass());
    ReleaseStorageAtExit release{fake_};
    ASSERT_TRUE(wait_until([&] { return fake_.storage_held() == 1; }));
    c.change(photos_ / "demo" / photo_name);
    fake_.release_all_storage();
    ASSERT_EQ(running.wait(), 1u);
    EXPECT_EQ(file(id).status, c.uploaded ? "uploaded" : "queued");
    EXPECT_EQ(file(id).error, "");
    EXPECT_EQ(fake_.count(Route::UploadComplete), reports + (c.uploaded ? 1 : 0));
    if (c.uploaded) {
      const Received sent = fake_.requests(Route::Storage).back();
      ASSERT_TRUE(sent.part("file"));
      EXPECT_TRUE(sent.part("file")->data == std::string(kSize, 'x'));
    }
  }
}

TEST_F(UploadPassTest, EveryUploadFailingMakesNoReport) {
  queue_photos(4);
  fake_.set_handler(Route::Storage, [](const Received&) { return Reply::message(403, "no"); });
  EXPECT_EQ(pass(), 4u);
  EXPECT_EQ(fake_.count(Route::Storage), 4u);
  EXPECT_EQ(fake_.count(Route::UploadComplete), 0u);
  EXPECT_EQ(sql_int("SELECT COUNT(*) FROM files WHERE status = 'failed'"), 4);
  EXPECT_EQ(pass(), 0u);
}

TEST_F(UploadPassTest, BackOffGrowsWithEveryPassingFailure) {
  const auto id = queued_photo("a.jpg");
  fake_.set_handler(Route::UploadUrls, [](const Received&) { return Reply::message(503, "Busy."); });
  std::vector<std::int64_t> waits;
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(pass(), 1u);
    const auto f = file(id);
    EXPECT_EQ(f.attempts, i + 1);
    waits.push_back(f.next_try - clock_.now());
    EXPECT_EQ(pass(), 0u);  // not due before its time
    clock_.set(f.next_try);
  }
  EXPECT_EQ(waits, (std::vector<std::int64_t>{5, 10, 20, 40, 80, 160, 320, 600, 600, 600}));
}

TEST_F(UploadPassTest, AtMostThreeUploadsAtOnceStartedInBatchOrder) {
  queue_photos(7);
  fake_.hold_storage();
  Pending<std::size_t> running(rt_, engine_->upload_pass());
  ReleaseStorageAtExit release{fake_};

  ASSERT_TRUE(wait_until([&] { return fake_.storage_held() == 3; }));
  std::set<std::string> first;
  for (const auto& r : fake_.requests(Route::Storage)) first.insert(file_name_of(r));
  EXPECT_EQ(first, (std::set<std::string>{name(1), name(2), name(3)}));

  // Each finished upload lets exactly the next one of the batch start.
  for (int next = 4; next <= 7; ++next) {
    fake_.release_storage(1);
    ASSERT_TRUE(wait_until([&] { return fake_.count(Route::Storage) == static_cast<std::size_t>(next); }));
    EXPECT_EQ(file_name_of(fake_.requests(Route::Storage).back()), name(next));
    ASSERT_TRUE(wait_until([&] { return fake_.storage_held() == 3; }));
    EXPECT_LE(fake_.storage_in_flight(), 3u);
  }
  fake_.release_all_storage();
  EXPECT_EQ(running.wait(), 7u);
  EXPECT_EQ(fake_.storage_max_in_flight(), 3u);
  EXPECT_EQ(engine_->session_uploaded(), 7u);
}

TEST_F(UploadPassTest, ResultsAreHandledInTheOrderTheUploadsFinished) {
  TickingClock ticking;  // every catalogue write gets a later time than the one before
  const auto ids = queue_photos(4);
  // Photo 1 is refused at once; of the others, the one that reached the
  // storage first is answered last.
  fake_.hold_storage();
  std::filesystem::remove(photos_ / "demo" / name(1));
  Pending<std::size_t> running(rt_, engine_->upload_pass());
  ReleaseStorageAtExit release{fake_};
  ASSERT_TRUE(wait_until([&] { return fake_.storage_held() == 3; }));
  std::vector<std::string> arrival;
  for (const auto& r : fake_.requests(Route::Storage)) arrival.push_back(r.path.substr(9));
  ASSERT_EQ(arrival.size(), 3u);
  for (auto delay : {1500, 750, 0}) {
    Reply reply;
    reply.status = 204;
    reply.delay = std::chrono::milliseconds(delay);
    fake_.push(Route::Storage, reply);
  }
  fake_.set_handler(Route::UploadComplete, confirm_all);
  fake_.release_all_storage();
  ASSERT_EQ(running.wait(), 4u);

  const std::vector<std::string> finished(arrival.rbegin(), arrival.rend());
  const auto report = fake_.requests(Route::UploadComplete);
  ASSERT_EQ(report.size(), 1u);
  EXPECT_EQ(report[0].json()["tovran_uuids"], nlohmann::json(finished));

  // The catalogue was written in the same order: the refused photo first.
  std::vector<FileRecord> by_write;
  for (auto id : ids) by_write.push_back(file(id));
  std::sort(by_write.begin(), by_write.end(),
            [](const FileRecord& a, const FileRecord& b) { return a.updated_at < b.updated_at; });
  ASSERT_EQ(by_write.size(), 4u);
  EXPECT_EQ(by_write[0].id, ids[0]);
  EXPECT_EQ(by_write[0].status, "failed");
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(by_write[i + 1].status, "uploaded");
    EXPECT_EQ(by_write[i + 1].tovran_uuid, finished[i]);
  }
}

TEST_F(UploadPassTest, PausingDuringABatchLetsItFinishAndStopsTheNext) {
  queue_photos(14);
  fake_.hold_storage();
  Pending<std::size_t> running(rt_, engine_->upload_pass());
  ReleaseStorageAtExit release{fake_};
  ASSERT_TRUE(wait_until([&] { return fake_.storage_held() == 3; }));

  engine_->set_paused(true);
  fake_.release_all_storage();
  EXPECT_EQ(running.wait(), 12u);
  EXPECT_EQ(sql_int("SELECT COUNT(*) FROM files WHERE status = 'uploaded'"), 12);

  EXPECT_EQ(pass(), 0u);
  EXPECT_EQ(pass(), 0u);
  EXPECT_EQ(fake_.count(Route::UploadUrls), 1u);
  EXPECT_EQ(sql_int("SELECT COUNT(*) FROM files WHERE status = 'queued'"), 2);

  engine_->set_paused(false);
  EXPECT_EQ(pass(), 2u);
  EXPECT_EQ(engine_->session_uploaded(), 14u);
}

// A photo that changes before it is uploaded: its row follows the file, and
// the photo as it is now reaches the event once, whether the change comes
// while the row waits, after it failed as gone, or while its batch is under
// way, and whether a watch sees it or it is made through another link.
TEST_F(UploadPassTest, APhotoChangedBeforeItIsUploadedGoesOnceAsItIsNow) {
  namespace fs = std::filesystem;
  constexpr std::size_t kSize = 3000;
  const std::int64_t changed_at = kNow - 10;  // settled by the next pass
  const auto set_times = [](const fs::path& p, std::int64_t t) {
    const timespec times[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
  };
  // Each change is made through `p`, keeping the file's inode.
  const struct {
    const char* name;
    std::function<void(const fs::path&)> make;
  } changes[] = {
      {"touched", [&](const fs::path&) {}},
      {"copied_again_without_times",
       [&](const fs::path& p) {
         const std::string bytes = [&] {
           std::ifstream in(p, std::ios::binary);
           return std::string(std::istreambuf_iterator<char>(in), {});
         }();
         std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
       }},
      {"edited",
       [&](const fs::path& p) {
         std::fstream f(p, std::ios::binary | std::ios::in | std::ios::out);
         f << "EDITED";
       }},
      {"replaced_by_another_photo_of_the_same_size", [&](const fs::path& p) { write_file(p, kSize, 'r'); }},
      {"shrunk", [&](const fs::path& p) { resize_as_writer(p, kSize / 2); }},
      {"grown", [&](const fs::path& p) { std::ofstream(p, std::ios::binary | std::ios::app) << "more"; }},
  };
  enum class Row { queued, failed_as_gone, uploading };
  const struct {
    const char* name;
    Row row;
    bool unseen;  // made through a second link outside the source, which no watch reports
  } states[] = {
      {"queued", Row::queued, false},
      {"queued_unseen", Row::queued, true},
      {"failed_as_gone", Row::failed_as_gone, false},
      {"uploading", Row::uploading, false},
      {"uploading_unseen", Row::uploading, true},
  };
  // The monotonic clock stands still: no whole walk comes to the rescue.
  steady_now_ = [] { return std::chrono::steady_clock::time_point(std::chrono::hours(1)); };
  int n = 0;
  for (const auto& state : states) {
    for (const auto& change : changes) {
      const std::string name = std::string(state.name) + "-" + change.name;
      SCOPED_TRACE(name);
      const char fill = static_cast<char>('A' + n++ % 26);
      open(data_ / name);
      connect_event("demo");
      const fs::path folder = photos_ / name;
      const fs::path p = photo(folder / (name + ".jpg"), kSize, kNow - 600, fill);
      const fs::path link = dir_ / "links" / (name + ".jpg");
      fs::create_directories(link.parent_path());
      fs::create_hard_link(p, link);
      add_source(folder, "demo");
      engine_->scan();
      ASSERT_EQ(file_count(), 1);
      const std::int64_t id = file(1).id;
      ASSERT_EQ(file(id).status, "queued");

      const fs::path through = state.unseen ? link : p;
      const auto apply = [&] {
        change.make(through);
        set_times(through, changed_at);
      };
      switch (state.row) {
        case Row::queued:
          apply();
          break;
        case Row::failed_as_gone: {
          const fs::path away = dir_ / "away" / (name + ".jpg");
          fs::create_directories(away.parent_path());
          fs::rename(p, away);
          ASSERT_EQ(pass(), 1u);
          ASSERT_EQ(file(id).status, "failed");
          ASSERT_EQ(file(id).error, kMissingText);
          change.make(away);
          set_times(away, changed_at);
          fs::rename(away, p);
          break;
        }
        case Row::uploading: {
          // While the batch waits for its slot: the scan pass meanwhile leaves the row alone.
          std::atomic<bool> once{false};
          fake_.on_received([&](const Received& r) {
            if (r.route != Route::UploadUrls || once.exchange(true)) return;
            apply();
            engine_->scan();
          });
          ASSERT_EQ(pass(), 1u);
          fake_.on_received(nullptr);
          ASSERT_TRUE(once.load());
          EXPECT_EQ(file_count(), 1);
          break;
        }
      }
      for (int round = 0; round < 4 && file(id).status != "uploaded"; ++round) {
        engine_->scan();
        pass();
      }

      struct stat now {};
      ASSERT_EQ(::stat(p.c_str(), &now), 0);
      const std::string bytes = [&] {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
      }();
      const auto rows = files();
      ASSERT_EQ(rows.size(), 1u);
      EXPECT_EQ(rows[0].status, "uploaded");
      EXPECT_EQ(rows[0].size, now.st_size);
      EXPECT_EQ(rows[0].mtime, now.st_mtim.tv_sec);
      EXPECT_EQ(rows[0].fingerprint, scan::fingerprint(p.string()).value());
      std::vector<std::string> sent;
      for (const auto& r : fake_.requests(Route::Storage))
        if (file_name_of(r) == p.filename().string()) sent.push_back(r.part("file")->data);
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_TRUE(sent[0] == bytes) << "the storage got another version";
    }
  }
}

// An earlier version of the program gave a touched photo a second row beside
// its first, which then failed as gone. The photo ends in the event once, as
// it is now: a skipped second row takes the first's place, and beside an
// uploaded one the first, retried and found changed at send, goes.
TEST_F(UploadPassTest, TwoRowsOfOnePhotoFromAnEarlierVersionBecomeOneWhenRetried) {
  const struct {
    const char* second;   // the present version's row
    std::size_t sends;    // storage requests from the retry on
    std::vector<std::string> rows;  // status and mtime of the path's rows at the end
  } cases[] = {{"skipped", 1, {"skipped -900", "uploaded -600"}}, {"uploaded", 0, {"uploaded -600"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.second);
    const auto folder = photos_ / c.second;
    const auto p = photo(folder / "a.jpg", 3000, kNow - 600, c.second[0]);
    add_source(folder, "demo");
    const std::string print = scan::fingerprint(p.string()).value();
    ASSERT_TRUE(engine_->store()->add_file(p.string(), 3000, kNow - 900, print, "demo", "failed", kMissingText));
    ASSERT_TRUE(engine_->store()->add_file(p.string(), 3000, kNow - 600, print, "demo", c.second, ""));
    engine_->scan();
    const auto sent_before = fake_.count(Route::Storage);

    ASSERT_EQ(sql(std::string(sql::retry_failed)), "");
    for (int round = 0; round < 3; ++round) {
      pass();
      engine_->scan();
    }
    pass();

    std::vector<std::string> rows;
    for (auto& r : files())
      if (r.path == p.string()) rows.push_back(r.status + " " + std::to_string(r.mtime - kNow));
    EXPECT_EQ(rows, c.rows);
    EXPECT_EQ(fake_.count(Route::Storage) - sent_before, c.sends);
  }
}

}  // namespace
}  // namespace zi::testing
