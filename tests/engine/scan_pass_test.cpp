// One scan pass at a time, with the clock set by the test.
#include <set>

#include <gtest/gtest.h>

#include "engine/engine_fixture.h"
#include "scan/scan.h"

namespace zi::testing {
namespace {

class ScanPassTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    add_source(folder_, "e1");
  }

  std::optional<Card> card_named(const std::string& name) {
    for (auto& c : engine_->status().cards)
      if (c.name == name) return c;
    return std::nullopt;
  }

  TestClock clock_;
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
      {"from the future", 10, 12, 13, 'b'},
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

TEST_F(ScanPassTest, ChangedFileIsANewRow) {
  const struct {
    const char* name;
    char fill;
    std::size_t new_size;
    std::int64_t new_mtime;
    const char* new_status;
  } cases[] = {
      {"other mtime, same content", 'a', 40, kNow - 30, "skipped"},
      {"other size", 'b', 41, kNow - 60, "queued"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = photo(folder_ / (std::string(c.name) + ".jpg"), 40, kNow - 60, c.fill);
    engine_->scan();
    const auto first = file_at(p).value();
    ASSERT_EQ(first.status, "queued");

    photo(p, c.new_size, c.new_mtime, c.fill);
    engine_->scan();

    const auto rows = files();
    ASSERT_EQ(rows.back().path, p.string());
    ASSERT_NE(rows.back().id, first.id);
    EXPECT_EQ(rows.back().status, c.new_status);
    EXPECT_EQ(rows.back().size, static_cast<std::int64_t>(c.new_size));
    EXPECT_EQ(rows.back().mtime, c.new_mtime);
    EXPECT_EQ(file(first.id).status, "queued");
    EXPECT_EQ(file(first.id).size, 40);
  }
}

TEST_F(ScanPassTest, FailedAsMissingAndBackChangedKeepsTheOldRow) {
  const auto p = photo(folder_ / "a.jpg", 40);
  engine_->scan();
  const auto first = file_at(p).value();
  ASSERT_EQ(sql("UPDATE files SET status = 'failed', error = '" + std::string(kMissingText) +
                "' WHERE id = " + std::to_string(first.id)),
            "");
  set_mtime(p, kNow - 20);
  engine_->scan();
  EXPECT_EQ(file(first.id).status, "failed");
  EXPECT_EQ(file(first.id).error, kMissingText);
  EXPECT_EQ(file_count(), 2);
  EXPECT_EQ(file_at(p)->status, "failed");  // the first row still comes first
  EXPECT_EQ(files().back().status, "queued");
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

}  // namespace
}  // namespace zi::testing
