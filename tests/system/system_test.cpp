// The real program, started as a person starts it: its window, its tray item,
// its single-instance hand-over, an upload from a watched folder with the
// tooltip and the notification, photos overwritten while they are sent or
// whose copy stalls half-way, the tokens in the keyring across a restart,
// start at login, a failed set-up, a data folder whose disk fills up, and a
// window that keeps answering while the catalogue is held.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "system/desktop.h"

namespace zi::testing {
namespace {

using namespace std::chrono_literals;

constexpr long kNormalState = 1;

std::string joined(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& t : texts) out += "\n  " + t;
  return out;
}

// The index of the first entry equal to `text` at or after `from`, or npos.
std::size_t find_from(const std::vector<std::string>& texts, const std::string& text, std::size_t from = 0) {
  for (std::size_t i = from; i < texts.size(); ++i)
    if (texts[i] == text) return i;
  return std::string::npos;
}

// ---- the window

using Window = DesktopTest;

TEST_F(Window, OpensAtItsSizeAndShowsThePage) {
  ProgramRun& run = start_program();
  ASSERT_TRUE(window());
  EXPECT_EQ(x_->size(window()), std::make_pair(940, 660));
  EXPECT_EQ(x_->min_size(window()), std::make_pair(780, 540));
  EXPECT_EQ(x_->max_size(window()), std::nullopt);
  EXPECT_EQ(x_->windows_named(kTitle).size(), 1u);
  // Docks and task bars find the desktop entry, and its icon, by the class.
  const auto wm_class = x_->wm_class(window());
  ASSERT_TRUE(wm_class);
  EXPECT_EQ(wm_class->first, "zevizar-ivovadid");
  EXPECT_EQ(wm_class->second, desktop_entry_value("Desktop Entry", "StartupWMClass"));
  // GTK leaves _NET_WM_PID out where it believes it runs sandboxed: the window
  // is then found by its class, and its process through the X server.
  const auto hinted = x_->owner(window());
  ASSERT_TRUE(hinted) << x_->describe_search(kTitle, run.pid());
  EXPECT_EQ(hinted->from, WindowOwner::From::Hint);
  x_->delete_property(window(), "_NET_WM_PID");
  const auto owner = x_->owner(window());
  ASSERT_TRUE(owner) << x_->describe_search(kTitle, run.pid());
  EXPECT_EQ(owner->pid, run.pid());
  EXPECT_EQ(owner->from, WindowOwner::From::XRes);
  EXPECT_EQ(x_->window_of(kTitle, run.pid()), window()) << x_->describe_search(kTitle, run.pid());
  EXPECT_EQ(x_->window_of(kTitle, ::getpid()), std::nullopt) << "the window is not the test's own";
  // The tray item names the icon the package installs, as the desktop entry does.
  EXPECT_EQ(tray_->icon_name(tray_item()), desktop_entry_value("Desktop Entry", "Icon"));

  ASSERT_TRUE(wait_page_drawn()) << "the window stayed blank";
  EXPECT_FALSE(main_view_shown()) << "nothing is connected: the page asks for a link";
  const auto shot = screenshot("sign-in");
  EXPECT_GT(std::filesystem::file_size(shot), 0u) << shot;
}

TEST_F(Window, ClosingHidesAndTheTrayOrASecondLaunchShowsItAgain) {
  ProgramRun& first = start_program();
  ASSERT_TRUE(window());
  const XWindowId w = window();
  auto hidden = [&] { return wait_until([&] { return !x_->viewable(w); }, kStepLimit); };
  auto shown = [&] {
    return wait_until([&] { return x_->viewable(w) && x_->wm_state(w) == kNormalState; }, kStepLimit);
  };

  // The window manager's close button: WM_DELETE_WINDOW.
  ASSERT_EQ(run_command({"wmctrl", "-c", kTitle}).exit_code, 0);
  ASSERT_TRUE(hidden()) << "closing did not hide the window";
  EXPECT_FALSE(first.poll()) << "closing the window ended the program";

  ASSERT_TRUE(tray_->click(tray_item(), kOpenNode));
  ASSERT_TRUE(shown()) << "\"Open Zevizar Ivovadid\" did not show the window";
  EXPECT_TRUE(wait_until([&] { return x_->active_window() == w; }, kStepLimit)) << "the window did not get the focus";

  // Minimised, the same entry brings it back.
  ASSERT_EQ(run_command({"xdotool", "windowminimize", std::to_string(w)}).exit_code, 0);
  ASSERT_TRUE(hidden()) << "the window did not minimise";
  ASSERT_TRUE(tray_->click(tray_item(), kOpenNode));
  ASSERT_TRUE(shown()) << "\"Open Zevizar Ivovadid\" did not unminimise the window";

  // A menu event for something that is not an entry changes nothing (the menu
  // may answer one for a node it does not have with an error).
  tray_->click(tray_item(), 0);
  tray_->click(tray_item(), 99);
  EXPECT_TRUE(x_->ping(w, kStepLimit));
  EXPECT_TRUE(x_->viewable(w));
  EXPECT_FALSE(first.poll());

  // A later launch, with arguments or without, hands over and ends with 0; the
  // running copy shows its window, and there is still only the one.
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"--some-option", "photo.jpg"}}) {
    ASSERT_EQ(run_command({"wmctrl", "-c", kTitle}).exit_code, 0);
    ASSERT_TRUE(hidden());
    ProgramRun& later = launch(args);
    ASSERT_TRUE(later.started());
    EXPECT_EQ(later.wait_for(kStepLimit), 0) << later.err();
    EXPECT_TRUE(shown()) << "a later launch did not show the running copy's window";
    EXPECT_EQ(x_->windows_named(kTitle), std::vector<XWindowId>{w});
    EXPECT_FALSE(first.poll());
  }
}

// ---- uploads

using Uploads = DesktopTest;

TEST_F(Uploads, PhotoDroppedIntoAWatchedFolderIsUploadedAndAnnounced) {
  start_program();
  ASSERT_NO_FATAL_FAILURE(connect_through_page());
  auto db = open_catalogue();
  ASSERT_TRUE(db->ok());
  const auto folder = add_folder(*db);

  // The storage holds its answer, so the photo stays waiting for a few looks
  // of the watch task.
  service_.hold_storage();
  const std::string bytes = drop_photo(folder / "IMG_0001.JPG");
  const std::string waiting = "Zevizar Ivovadid: 1 to upload";
  const std::string done = "Zevizar Ivovadid: up to date";
  ASSERT_TRUE(wait_until([&] { return find_from(tray_->tooltip_history(), waiting) != std::string::npos; },
                         kStepLimit))
      << "tooltips seen:" << joined(tray_->tooltip_history());
  // Then the photo reaches the storage, which answers once released.
  ASSERT_TRUE(wait_until([&] { return service_.storage_held() == 1; }, kStepLimit));
  EXPECT_TRUE(notifications_->shown().empty());
  service_.release_all_storage();

  std::size_t finished = std::string::npos;
  ASSERT_TRUE(wait_until(
      [&] {
        const auto history = tray_->tooltip_history();
        finished = find_from(history, done, find_from(history, waiting));
        return finished != std::string::npos;
      },
      kStepLimit))
      << "tooltips seen:" << joined(tray_->tooltip_history());
  ASSERT_TRUE(wait_until([&] { return !notifications_->shown().empty(); }, kStepLimit));
  // Two more looks, and still the one notification.
  ASSERT_TRUE(wait_until([&] { return tray_->tooltip_history().size() >= finished + 3; }, kStepLimit));
  const auto shown = notifications_->shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].summary, "Upload finished");
  EXPECT_EQ(shown[0].body, "1 photo uploaded to Zezevid.");
  EXPECT_EQ(shown[0].desktop_entry, kBundleId);
  EXPECT_EQ(shown[0].icon, kBundleId);
  EXPECT_EQ(tray_->tooltip(tray_item()), done);

  const auto stored = service_.requests(Route::Storage);
  ASSERT_EQ(stored.size(), 1u);
  const Part* file = stored[0].part("file");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->filename, "IMG_0001.JPG");
  EXPECT_TRUE(file->data == bytes) << "the storage got other bytes";
  EXPECT_EQ(service_.count(Route::UploadComplete), 1u);
  EXPECT_EQ(db->run("SELECT status FROM files WHERE path = ?1", {(folder / "IMG_0001.JPG").string()}), "uploaded");
  screenshot("uploaded");
}

// What the service confirmed: the file part of every storage request whose
// id a report named, in the order reported.
std::vector<std::string> confirmed_bodies(const FakeService& service) {
  std::vector<std::string> bodies;
  const auto stored = service.requests(Route::Storage);
  for (const auto& report : service.requests(Route::UploadComplete)) {
    for (const auto& id : report.json().value("tovran_uuids", nlohmann::json::array())) {
      for (const auto& request : stored)
        if (request.path == "/storage/" + id.get<std::string>() && request.part("file"))
          bodies.push_back(request.part("file")->data);
    }
  }
  return bodies;
}

// A photo overwritten in place by `cp` (its inode kept) while its body is on
// the way: the storage reads nothing of the body until the copy is done, so
// the program has sent only what the socket buffers hold of the old version.
// Whatever the storage got, the service only ever confirms a whole version.
TEST_F(Uploads, APhotoOverwrittenWhileItIsSentIsConfirmedOnlyWhole) {
  start_program();
  ASSERT_NO_FATAL_FAILURE(connect_through_page());
  auto db = open_catalogue();
  ASSERT_TRUE(db->ok());
  const auto folder = add_folder(*db);
  const auto photo = folder / "IMG_0001.JPG";
  constexpr std::size_t kSize = 24 * 1024 * 1024;  // far more than the socket buffers take

  service_.hold_storage(FakeService::Hold::Body);
  const std::string before = drop_photo(photo, kSize);
  ASSERT_TRUE(wait_until([&] { return service_.storage_held() == 1; }, kStepLimit));
  // The edited version, a little larger, as added metadata makes it (and
  // other bytes all through: the pattern is made from the size).
  const auto edited = logs_ / "edited.jpg";
  const std::string after = drop_photo(edited, kSize + 64 * 1024 + 7);
  ASSERT_EQ(run_command({"cp", edited.string(), photo.string()}).exit_code, 0);
  service_.release_all_storage();

  const auto size_after = std::to_string(after.size());
  ASSERT_TRUE(wait_until(
      [&] { return db->run("SELECT status || ' ' || size FROM files") == "uploaded " + size_after; }, 2 * kStepLimit))
      << db->run("SELECT group_concat(status || ' ' || size) FROM files").value_or("?");
  const auto sent = service_.requests(Route::Storage);
  ASSERT_EQ(sent.size(), 2u);
  // The copy landed while the body was read: the first body is of neither version.
  const std::string& first = sent[0].part("file")->data;
  EXPECT_TRUE(first != before && first != after) << "the overwrite did not land while the photo was sent";
  const auto confirmed = confirmed_bodies(service_);
  ASSERT_EQ(confirmed.size(), 1u);
  EXPECT_TRUE(confirmed[0] == after) << "the service confirmed a body that is not the photo as it now is";
  EXPECT_EQ(db->run("SELECT COUNT(*) FROM files"), "1");
}

// A copy that stalls half-way (a network share, a tethering tool) while the
// scan comes round: the half-written photo is never taken, and the whole one
// is uploaded once the copy ends.
TEST_F(Uploads, APhotoWhoseCopyStallsIsUploadedOnceWhole) {
  start_program();
  ASSERT_NO_FATAL_FAILURE(connect_through_page());
  auto db = open_catalogue();
  ASSERT_TRUE(db->ok());
  const auto folder = add_folder(*db);
  const auto uploaded = [&](const char* name) {
    return db->run("SELECT status FROM files WHERE path = ?1", {(folder / name).string()}) == "uploaded";
  };
  // Once the scan has recorded a photo of the folder, it watches the folder.
  drop_photo(folder / "IMG_0001.JPG");
  ASSERT_TRUE(wait_until([&] { return uploaded("IMG_0001.JPG"); }, kStepLimit));

  const std::string whole = drop_photo(logs_ / "whole.jpg", 3 * 1024 * 1024);
  const auto stalled = folder / "IMG_0002.JPG";
  std::ofstream copy(stalled, std::ios::binary);
  copy.write(whole.data(), 1536 * 1024);
  copy.flush();
  ASSERT_TRUE(copy);
  // Dated ten seconds back, as after a stall that long: by its age alone the
  // half-written photo would be taken now.
  timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= 10;
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, stalled.c_str(), times, 0), 0);
  // A photo dropped meanwhile goes up: the scan has looked at the stalled one since.
  drop_photo(folder / "IMG_0003.JPG", 48 * 1024 + 3);
  ASSERT_TRUE(wait_until([&] { return uploaded("IMG_0003.JPG"); }, kStepLimit))
      << db->run("SELECT group_concat(path || ' ' || status, char(10)) FROM files").value_or("?");
  EXPECT_EQ(db->run("SELECT COUNT(*) FROM files WHERE path = ?1", {stalled.string()}), "0");

  copy.write(whole.data() + 1536 * 1024, static_cast<std::streamsize>(whole.size() - 1536 * 1024));
  copy.close();
  ASSERT_TRUE(copy);
  ASSERT_TRUE(wait_until([&] { return uploaded("IMG_0002.JPG"); }, kStepLimit));
  std::vector<std::string> bodies;
  for (const auto& request : service_.requests(Route::Storage))
    if (request.part("file") && request.part("file")->filename == "IMG_0002.JPG")
      bodies.push_back(request.part("file")->data);
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_TRUE(bodies[0] == whole) << "the storage got " << bodies[0].size() << " bytes of " << whole.size();
  EXPECT_EQ(db->run("SELECT COUNT(*) FROM files"), "3");
}

TEST_F(Uploads, TokensAndStartAtLoginSurviveARestart) {
  ProgramRun& first = start_program();
  ASSERT_NO_FATAL_FAILURE(connect_through_page());
  EXPECT_TRUE(wait_until([&] { return secret_tokens() == R"({"demo":"zv_demo_upload_link_0001"})"; }, kStepLimit))
      << "the keyring holds " << secret_tokens().value_or("nothing");

  // Start at login, turned on from the page: the entry runs this very program.
  ASSERT_FALSE(std::filesystem::exists(autostart_entry()));
  ASSERT_TRUE(click_start_at_login());
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(autostart_entry()); }, kStepLimit))
      << "ticking the box made no autostart entry";
  const std::string exec = "\nExec=\"" + std::filesystem::canonical(program_path()).string() + "\"\n";
  std::string entry = read_text_file(autostart_entry());
  ASSERT_NE(entry.find(exec), std::string::npos) << entry;

  // Quit from the tray.
  ASSERT_TRUE(tray_->click(tray_item(), kQuitNode));
  EXPECT_EQ(first.wait_for(kStepLimit), 0) << "Quit should end the program with 0";

  // Meanwhile another copy of the program (in a build folder since removed)
  // took the entry over.
  entry.replace(entry.find(exec), exec.size(), "\nExec=\"/gone/build/zevizar-ivovadid\"\n");
  std::ofstream(autostart_entry()) << entry;

  // While it is not running, a folder is being watched and a photo lands in it.
  {
    auto db = open_catalogue();
    ASSERT_TRUE(db->ok());
    const auto folder = add_folder(*db);
    drop_photo(folder / "IMG_0002.JPG");
  }
  const auto connects = service_.count(Route::Connect);

  // Started again: the token comes from the keyring, so the photo goes up
  // without connecting again.
  start_program();
  ASSERT_TRUE(wait_until([&] { return service_.count(Route::UploadComplete) >= 1; }, kStepLimit))
      << "the photo was not uploaded after the restart";
  EXPECT_EQ(service_.count(Route::Connect), connects);
  const auto slots = service_.requests(Route::UploadUrls);
  ASSERT_FALSE(slots.empty());
  EXPECT_EQ(slots[0].header("Authorization"), std::string("Connector ") + kLinkToken);
  ASSERT_EQ(service_.requests(Route::Storage).size(), 1u);
  EXPECT_EQ(service_.requests(Route::Storage)[0].part("file")->filename, "IMG_0002.JPG");
  // Set-up pointed the entry at the program that runs, before its tray item came.
  EXPECT_NE(read_text_file(autostart_entry()).find(exec), std::string::npos) << read_text_file(autostart_entry());

  // The page asked at start whether start at login is on and shows the box
  // ticked: one click unticks it and the entry goes.
  ASSERT_TRUE(wait_until([&] { return main_view_shown(); }, kStepLimit));
  ASSERT_TRUE(click_start_at_login());
  EXPECT_TRUE(wait_until([&] { return !std::filesystem::exists(autostart_entry()); }, kStepLimit))
      << "unticking the box left the autostart entry";
}

// ---- a full disk

// A small file system of its own mounted on a folder for as long as it lives.
// Detached rather than unmounted at the end: the program may still hold files
// on it until the test's end stops it.
class SmallDisk {
 public:
  explicit SmallDisk(const std::filesystem::path& folder) : folder_(folder) {
    std::filesystem::create_directories(folder_);
    if (::mount("tmpfs", folder_.c_str(), "tmpfs", 0, "size=4m") != 0) error_ = std::strerror(errno);
  }
  ~SmallDisk() {
    if (error_.empty()) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  const std::string& error() const { return error_; }

  // Fills what is left of it with one file.
  void fill() {
    const int fd = ::open((folder_ / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const std::string page(4096, 'f');
    while (::write(fd, page.data(), page.size()) > 0) {
    }
    const int error = errno;
    ::close(fd);
    EXPECT_EQ(error, ENOSPC) << std::strerror(error);
  }
  void make_room() { std::filesystem::remove(folder_ / "filler"); }

 private:
  std::filesystem::path folder_;
  std::string error_;
};

using FullDisk = DesktopTest;

// The data folder's disk fills up while a batch is being sent and photos keep
// arriving: the page says why nothing is recorded, and once there is room
// again every photo is recorded and reaches the service exactly once.
TEST_F(FullDisk, ThePageSaysSoAndEveryPhotoGoesOnceThereIsRoom) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small disk for the data folder needs root";
  SmallDisk disk(data_folder());
  if (!disk.error().empty()) GTEST_SKIP() << "cannot mount a small disk for the data folder: " << disk.error();

  start_program();
  ASSERT_NO_FATAL_FAILURE(connect_through_page());
  auto db = open_catalogue();
  ASSERT_TRUE(db->ok());
  const auto folder = add_folder(*db);
  const auto name = [](int i) { return "IMG_000" + std::to_string(i) + ".JPG"; };

  // Three photos are recorded and go out; while the storage holds the first
  // batch, the disk fills up and three more photos arrive.
  service_.hold_storage();
  for (int i = 1; i <= 3; ++i) drop_photo(folder / name(i), 48 * 1024 + i);
  // Every photo of the batch taken reaches the storage (a batch may hold
  // fewer than three when the scan recorded them over two passes).
  const auto batch_at_storage = [&] {
    const auto held = service_.storage_held();
    return db->run("SELECT COUNT(*) FROM files") == "3" && held > 0 &&
           db->run("SELECT COUNT(*) FROM files WHERE status = 'uploading'") == std::to_string(held);
  };
  ASSERT_TRUE(wait_until(batch_at_storage, kStepLimit));
  disk.fill();
  for (int i = 4; i <= 6; ++i) drop_photo(folder / name(i), 48 * 1024 + i);
  const auto in_flight = std::to_string(service_.storage_held());
  service_.release_all_storage();

  // The notice's tinted block, on the light or the dark scheme.
  const auto notice_shown = [&] {
    return x_->pixels_of(window(), 0xf5e7dd, 3) + x_->pixels_of(window(), 0x392f2e, 3) > 2000;
  };
  ASSERT_TRUE(wait_until(notice_shown, kStepLimit)) << "the page does not say that the catalogue cannot be written";
  // The batch was confirmed, but its photos could not be marked.
  ASSERT_TRUE(wait_until([&] { return service_.count(Route::UploadComplete) == 1; }, kStepLimit));
  screenshot("disk-full");
  EXPECT_EQ(db->run("SELECT COUNT(*) FROM files"), "3");
  EXPECT_EQ(db->run("SELECT COUNT(*) FROM files WHERE status = 'uploading'"), in_flight);

  disk.make_room();
  ASSERT_TRUE(wait_until([&] { return db->run("SELECT COUNT(*) FROM files WHERE status = 'uploaded'") == "6"; },
                         kStepLimit))
      << db->run("SELECT group_concat(status) FROM files").value_or("?");
  EXPECT_TRUE(wait_until([&] { return !notice_shown(); }, kStepLimit)) << "the notice stayed";
  std::vector<std::string> sent;
  for (const auto& request : service_.requests(Route::Storage)) sent.push_back(*request.part("file")->filename);
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(sent, (std::vector<std::string>{name(1), name(2), name(3), name(4), name(5), name(6)}));
  EXPECT_EQ(db->run("SELECT COUNT(*) FROM files"), "6");
  EXPECT_EQ(db->run("PRAGMA integrity_check"), "ok");
}

// The data folder's disk is full when the program starts again after a crash
// left a batch uploading: the window comes up and says that the catalogue
// cannot be written, and once there is room the batch goes back to the queue
// and every photo reaches the event once.
TEST_F(FullDisk, AtStartTheWindowSaysSoAndTheCrashedBatchGoesOnceThereIsRoom) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small disk for the data folder needs root";
  SmallDisk disk(data_folder());
  if (!disk.error().empty()) GTEST_SKIP() << "cannot mount a small disk for the data folder: " << disk.error();

  ProgramRun& crashed = start_program();
  ASSERT_NO_FATAL_FAILURE(connect_through_page());
  auto db = open_catalogue();
  ASSERT_TRUE(db->ok());
  const auto folder = add_folder(*db);
  const std::vector<std::string> names{"IMG_0001.JPG", "IMG_0002.JPG", "IMG_0003.JPG"};
  service_.hold_storage();
  for (std::size_t i = 0; i < names.size(); ++i) drop_photo(folder / names[i], 48 * 1024 + i);
  // The taken batch is at the storage when the program is killed.
  ASSERT_TRUE(wait_until(
      [&] {
        const auto held = service_.storage_held();
        return db->run("SELECT COUNT(*) FROM files") == "3" && held > 0 &&
               db->run("SELECT COUNT(*) FROM files WHERE status = 'uploading'") == std::to_string(held);
      },
      kStepLimit));
  const auto uploading = std::to_string(service_.storage_held());
  db.reset();  // nothing but the crash keeps the catalogue's log
  ASSERT_EQ(::kill(crashed.pid(), SIGKILL), 0);
  ASSERT_TRUE(crashed.wait_for(kStepLimit));
  service_.release_all_storage();
  const auto sent_before = service_.count(Route::Storage);
  disk.fill();

  ProgramRun& run = start_program();
  ASSERT_TRUE(wait_until([&] { return notice_shown(); }, kStepLimit))
      << "the page does not say that the catalogue cannot be written";
  screenshot("disk-full-at-start");
  EXPECT_FALSE(run.poll()) << run.err();
  db = open_catalogue();
  ASSERT_TRUE(db->ok());
  EXPECT_EQ(db->run("SELECT COUNT(*) FROM files WHERE status = 'uploading'"), uploading);
  EXPECT_EQ(service_.count(Route::Storage), sent_before);

  disk.make_room();
  ASSERT_TRUE(wait_until([&] { return db->run("SELECT COUNT(*) FROM files WHERE status = 'uploaded'") == "3"; },
                         kStepLimit))
      << db->run("SELECT group_concat(status) FROM files").value_or("?");
  EXPECT_TRUE(wait_until([&] { return !notice_shown(); }, kStepLimit)) << "the notice stayed";
  // Since the restart each photo went to the storage once, and the service
  // was told of each once.
  const auto stored = service_.requests(Route::Storage);
  std::vector<std::string> sent;
  for (auto it = stored.begin() + static_cast<std::ptrdiff_t>(sent_before); it != stored.end(); ++it)
    sent.push_back(*it->part("file")->filename);
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(sent, names);
  std::vector<std::string> reported;
  for (const auto& report : service_.requests(Route::UploadComplete)) {
    const auto body = report.json();
    for (const auto& id : body.value("tovran_uuids", nlohmann::json::array())) reported.push_back(id.get<std::string>());
  }
  std::sort(reported.begin(), reported.end());
  EXPECT_EQ(reported.size(), 3u);
  EXPECT_EQ(std::adjacent_find(reported.begin(), reported.end()), reported.end());
  EXPECT_EQ(db->run("PRAGMA integrity_check"), "ok");
}

// ---- start-up failures

using Startup = DesktopTest;

TEST_F(Startup, CatalogueThatCannotBeCreatedEndsSetUp) {
  // The data folder would have to be made under a regular file.
  const auto blocker = session_.home() / "blocker";
  std::ofstream(blocker) << "not a folder";
  env_.set("XDG_DATA_HOME", (blocker / "data").string());

  ProgramRun& run = launch();
  ASSERT_TRUE(run.started());
  EXPECT_EQ(run.wait_for(kStartLimit), 101);
  EXPECT_NE(run.err().find("Could not open the uploader's data: "), std::string::npos) << run.err();
}

// ---- a busy catalogue

using Responsiveness = DesktopTest;

// While another connection holds the catalogue's write lock, the scan pass
// waits inside its insert with the store lock taken, and the page's status
// calls (one a second) queue behind it. The window's event loop must go on:
// it answers every ping the way it answers the window manager's.
TEST_F(Responsiveness, WindowAnswersWhileTheCatalogueIsHeld) {
  start_program();
  ASSERT_TRUE(wait_page_drawn());
  auto db = open_catalogue();
  ASSERT_TRUE(db->ok());
  const auto folder = add_folder(*db);
  // Set-up is over and the background tasks run once the watch task has looked.
  ASSERT_TRUE(wait_until([&] { return !tray_->tooltip_history().empty(); }, kStepLimit));

  Catalogue holder(data_folder() / "uploader.db");
  ASSERT_TRUE(holder.run("BEGIN EXCLUSIVE")) << holder.error();
  drop_photo(folder / "IMG_0003.JPG", 48 * 1024 + 3);
  // The scan pass comes round within 4 s and then waits for the lock; hold it
  // past that, pinging all the while.
  const auto until = std::chrono::steady_clock::now() + 6s;
  int pings = 0;
  for (auto next = std::chrono::steady_clock::now(); next < until; next += 100ms) {
    ASSERT_TRUE(x_->ping(window(), 2s)) << "the window stopped answering while the catalogue was held";
    ++pings;
    std::this_thread::sleep_until(next + 100ms);  // one ping every 100 ms
  }
  ASSERT_TRUE(holder.run("COMMIT")) << holder.error();

  // Then the program catches up: the photo is recorded and the window still answers.
  EXPECT_TRUE(wait_until([&] { return db->run("SELECT COUNT(*) FROM files") == "1"; }, kStepLimit));
  EXPECT_TRUE(x_->ping(window(), kStepLimit));
  EXPECT_GT(pings, 10);
}

}  // namespace
}  // namespace zi::testing
