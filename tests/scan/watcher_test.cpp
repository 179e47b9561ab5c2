// The folder watch: what inotify reports, as the scan pass gets it.
#include "scan/watcher.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <utility>

#include "common/temp_dir.h"

namespace fs = std::filesystem;
using zi::scan::Watcher;
using zi::testing::TempDir;
using zi::testing::write_file;

namespace {

using Kind = Watcher::Change::Kind;
using Reported = std::set<std::pair<std::string, Kind>>;  // paths below the test's folder

TEST(Watcher, ReportsWhatChangedInTheWatchedFoldersOnly) {
  TempDir dir;
  const auto root = dir / "root";
  fs::create_directories(root / "sub");
  fs::create_directories(dir / "away");
  Watcher watcher;
  ASSERT_FALSE(watcher.watch(root, true));
  ASSERT_FALSE(watcher.watch(root / "sub", false));

  const struct {
    const char* name;
    std::function<void()> change;
    Reported reported;
    bool overflow;
  } steps[] = {
      {"file written", [&] { write_file(root / "sub" / "a.jpg", 3); },
       {{"root/sub/a.jpg", Kind::file}}, false},
      {"file renamed in and touched",
       [&] {
         write_file(dir / "away" / "b.jpg", 3);
         fs::rename(dir / "away" / "b.jpg", root / "b.jpg");
         fs::last_write_time(root / "b.jpg", fs::file_time_type::clock::now());
       },
       {{"root/b.jpg", Kind::file}}, false},
      {"folder made", [&] { fs::create_directory(root / "new"); }, {{"root/new", Kind::folder}}, false},
      {"file deleted", [&] { fs::remove(root / "b.jpg"); }, {}, false},
      // Its watch goes with it: what happens there now is not ours.
      {"folder moved out, then written to",
       [&] {
         fs::rename(root / "sub", dir / "away" / "sub");
         write_file(dir / "away" / "sub" / "c.jpg", 3);
       },
       {}, false},
      {"folder moved back in", [&] { fs::rename(dir / "away" / "sub", root / "sub"); },
       {{"root/sub", Kind::folder}}, false},
      {"events lost",
       [&] {
         write_file(root / "d.jpg", 3);
         watcher.lose_events();
       },
       {}, true},
      {"root moved away", [&] { fs::rename(root, dir / "away" / "root"); }, {{"root", Kind::self}}, false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    const auto changes = watcher.take();
    Reported reported;
    for (const auto& c : changes.changes)
      reported.emplace(c.path.lexically_relative(dir.path()).string(), c.kind);
    EXPECT_EQ(reported, step.reported);
    EXPECT_EQ(changes.overflow, step.overflow);
  }
  EXPECT_FALSE(watcher.watching(root / "sub"));
  EXPECT_TRUE(watcher.watching(root));
  watcher.prune(root);
  EXPECT_FALSE(watcher.watching(root));
}

}  // namespace
