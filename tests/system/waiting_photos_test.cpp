// Photos that wait for the service while the photographer works on them: the
// real program against the fake service, which answers the slot requests with
// 503 until the test lets it take them. Renamed or sorted photos, a card
// imported twice whose first copy then goes, and files that stop being photos.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "system/desktop.h"

namespace zi::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kGone = "This file is no longer there. Was the card or drive removed?";
// Waiting photos of a batch can be held back for longer than any back-off.
constexpr std::chrono::seconds kUploadLimit{90};

class WaitingPhotos : public DesktopTest {
 protected:
  void SetUp() override {
    DesktopTest::SetUp();
    if (HasFatalFailure()) return;
    start_program();
    ASSERT_NO_FATAL_FAILURE(connect_through_page());
    db_ = open_catalogue();
    ASSERT_TRUE(db_->ok());
    folder_ = add_folder(*db_);
  }

  // The service is busy: every slot request is answered 503.
  void busy() { service_.set_handler(Route::UploadUrls, [](const Received&) { return Reply::message(503, "Busy."); }); }
  void not_busy() { service_.set_handler(Route::UploadUrls, nullptr); }

  // One more watched folder of the event.
  fs::path add_source(const std::string& name) {
    const auto folder = session_.home() / "Pictures" / name;
    fs::create_directories(folder);
    EXPECT_TRUE(db_->run("INSERT INTO sources (path, event_code, event_name, kind) VALUES (?1, 'demo', 'Demo event', "
                         "'folder')",
                         {folder.string()}))
        << db_->error();
    return folder;
  }

  std::string count(const std::string& where, const std::vector<std::string>& params = {}) {
    return db_->run("SELECT COUNT(*) FROM files WHERE " + where, params).value_or("?");
  }
  std::string rows() {
    return db_->run("SELECT group_concat(path || ' ' || status || ' ' || error, char(10)) FROM files").value_or("?");
  }

  // Every photo recorded has been refused a slot at least once: all of them wait.
  bool all_waiting(std::size_t photos) {
    return count("status = 'queued' AND attempts > 0") == std::to_string(photos);
  }

  // How many times the storage received each content.
  std::map<std::string, int> sent() {
    std::map<std::string, int> times;
    for (const auto& r : service_.requests(Route::Storage))
      if (const Part* file = r.part("file")) ++times[file->data];
    return times;
  }

  std::unique_ptr<Catalogue> db_;
  fs::path folder_;
};

// Renamed in place, sorted into a subfolder, moved to a second folder of the
// event, and renamed while the program was not running: each photo reaches
// the event once, under its new name, with no failure on the way.
TEST_F(WaitingPhotos, MovedWithinTheirEventReachItOnceUnderTheirNewNames) {
  const auto second = add_source("Second card");
  const struct {
    const char* name;
    fs::path to;
    bool while_quit;
  } moves[] = {
      {"IMG_0001.JPG", folder_ / "Smith-Wedding-0001.JPG", false},
      {"IMG_0002.JPG", folder_ / "Ceremony" / "IMG_0002.JPG", false},
      {"IMG_0003.JPG", second / "IMG_0003.JPG", false},
      {"IMG_0004.JPG", folder_ / "Reception" / "IMG_0004.JPG", true},
  };
  busy();
  std::map<std::string, std::string> bytes;  // by new name
  std::size_t size = 48 * 1024;
  for (const auto& m : moves) bytes[m.to.filename().string()] = drop_photo(folder_ / m.name, ++size);
  ASSERT_TRUE(wait_until([&] { return all_waiting(std::size(moves)); }, kStepLimit)) << rows();

  const auto move = [&](bool while_quit) {
    for (const auto& m : moves) {
      if (m.while_quit != while_quit) continue;
      fs::create_directories(m.to.parent_path());
      fs::rename(folder_ / m.name, m.to);
    }
  };
  move(false);
  ASSERT_TRUE(wait_until([&] { return count("path IN (?1, ?2, ?3)", {moves[0].to, moves[1].to, moves[2].to}) == "3"; },
                         kStepLimit))
      << rows();
  ASSERT_TRUE(tray_->click(tray_item(), kQuitNode));
  ASSERT_EQ(runs_.back()->wait_for(kStepLimit), 0);
  move(true);
  not_busy();
  start_program();

  ASSERT_TRUE(wait_until([&] { return count("status = 'uploaded'") == "4"; }, kUploadLimit)) << rows();
  EXPECT_EQ(count("1"), "4") << rows();
  for (const auto& m : moves) EXPECT_EQ(count("path = ?1 AND status = 'uploaded'", {m.to}), "1") << m.to;
  std::map<std::string, int> names;
  for (const auto& r : service_.requests(Route::Storage)) ++names[r.part("file")->filename.value_or("")];
  EXPECT_EQ(names, (std::map<std::string, int>{{"IMG_0002.JPG", 1},
                                               {"IMG_0003.JPG", 1},
                                               {"IMG_0004.JPG", 1},
                                               {"Smith-Wedding-0001.JPG", 1}}));
  for (const auto& r : service_.requests(Route::Storage))
    EXPECT_TRUE(r.part("file")->data == bytes[*r.part("file")->filename]) << *r.part("file")->filename;
}

// A card imported twice: the second import's photos are skipped as copies of
// the first's. The first import's photos then go before they were sent, one
// deleted, one edited into another photo, one moved out of the watched
// folders: each of the card's photos still reaches the event, once, and so
// does the edited one.
TEST_F(WaitingPhotos, ACopySkippedAsADuplicateGoesWhenTheFirstDoesNot) {
  const auto again = add_source("Imported again");
  const auto away = session_.home() / "Not watched";
  fs::create_directories(away);
  busy();
  std::vector<std::string> card;
  for (int i = 1; i <= 3; ++i) card.push_back(drop_photo(folder_ / ("IMG_000" + std::to_string(i) + ".JPG"), 48 * 1024 + i));
  ASSERT_TRUE(wait_until([&] { return count("status = 'queued'") == "3"; }, kStepLimit)) << rows();
  for (int i = 1; i <= 3; ++i) drop_photo(again / ("IMG_000" + std::to_string(i) + ".JPG"), 48 * 1024 + i);
  ASSERT_TRUE(wait_until([&] { return count("status = 'skipped'") == "3"; }, kStepLimit)) << rows();

  fs::remove(folder_ / "IMG_0001.JPG");
  const std::string edited = drop_photo(folder_ / "IMG_0002.JPG", 64 * 1024);
  fs::rename(folder_ / "IMG_0003.JPG", away / "IMG_0003.JPG");
  not_busy();

  ASSERT_TRUE(wait_until([&] { return count("status = 'uploaded'") == "4"; }, kUploadLimit)) << rows();
  EXPECT_EQ(count("status IN ('queued', 'uploading', 'failed')"), "0") << rows();
  EXPECT_EQ(sent(), (std::map<std::string, int>{{card[0], 1}, {card[1], 1}, {card[2], 1}, {edited, 1}}));
}

// A waiting photo emptied by a copy that failed, and one replaced by a
// symbolic link, are no photos to send: each fails as gone, with no slot asked
// for it, and goes once a photo is there again.
TEST_F(WaitingPhotos, AFileThatIsNoLongerAPhotoFailsWithoutASlotAndGoesOnceItIsOneAgain) {
  busy();
  const auto emptied = folder_ / "IMG_0001.JPG", linked = folder_ / "IMG_0002.JPG";
  drop_photo(emptied, 48 * 1024 + 1);
  drop_photo(linked, 48 * 1024 + 2);
  ASSERT_TRUE(wait_until([&] { return all_waiting(2); }, kStepLimit)) << rows();
  // Held back, as a pause would, so that no batch already under way asks a
  // slot for them after they change.
  const std::string later = "UPDATE files SET next_try = 4102444800 WHERE status = 'queued'";
  ASSERT_TRUE(wait_until(
      [&] {
        db_->run(later);
        return count("status = 'queued' AND next_try = 4102444800") == "2";
      },
      kStepLimit))
      << rows();

  fs::resize_file(emptied, 0);
  const auto elsewhere = session_.home() / "Elsewhere" / "IMG_0002.JPG";
  fs::create_directories(elsewhere.parent_path());
  fs::rename(linked, elsewhere);
  fs::create_symlink(elsewhere, linked);
  const std::size_t asked = service_.requests(Route::UploadUrls).size();
  not_busy();
  ASSERT_TRUE(db_->run("UPDATE files SET next_try = 0 WHERE status = 'queued'"));

  ASSERT_TRUE(wait_until([&] { return count("status = 'failed' AND error = ?1", {kGone}) == "2"; }, kStepLimit))
      << rows();
  // A photo that comes after them goes, and still nothing is asked for them.
  drop_photo(folder_ / "IMG_0003.JPG", 48 * 1024 + 3);
  ASSERT_TRUE(wait_until([&] { return count("status = 'uploaded'") == "1"; }, kStepLimit)) << rows();
  const auto requests = service_.requests(Route::UploadUrls);
  for (std::size_t i = asked; i < requests.size(); ++i)
    for (const auto& file : requests[i].json()["files"])
      EXPECT_EQ(file["filename"], "IMG_0003.JPG") << "a slot was asked for " << file["filename"];

  // Photos again: they go, once each.
  const std::string first = drop_photo(emptied, 56 * 1024);
  fs::remove(linked);
  const std::string second = drop_photo(linked, 56 * 1024 + 1);
  ASSERT_TRUE(wait_until([&] { return count("status = 'uploaded'") == "3"; }, kUploadLimit)) << rows();
  EXPECT_EQ(count("1"), "3") << rows();
  const auto times = sent();
  EXPECT_EQ(times.count(first) ? times.at(first) : 0, 1);
  EXPECT_EQ(times.count(second) ? times.at(second) : 0, 1);
}

}  // namespace
}  // namespace zi::testing
