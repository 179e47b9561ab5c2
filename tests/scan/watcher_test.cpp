// The folder watch: what inotify reports, as the scan pass gets it.
#include "scan/watcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/temp_dir.h"
#include "common/unique_fd.h"

namespace fs = std::filesystem;
using zi::scan::Watcher;
using zi::testing::TempDir;
using zi::testing::write_file;

namespace {

using Kind = Watcher::Change::Kind;
using Reported = std::set<std::pair<std::string, Kind>>;  // paths below the test's folder

// Each step makes one change and then takes everything reported since the previous take, so a
// step's expected set holds only its own effects. Paths are compared relative to the test folder.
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
         // Once events are lost, only overflow is reported, with no single change, not even for
         // d.jpg written just before.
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
    // Reported is a set, so repeated reports of the same path and kind count once, as in the
    // rename followed by a touch.
    for (const auto& c : changes.changes)
      reported.emplace(c.path.lexically_relative(dir.path()).string(), c.kind);
    EXPECT_EQ(reported, step.reported);
    EXPECT_EQ(changes.overflow, step.overflow);
  }
  // Moving the folder back in reports it as a folder but does not bring back its watch.
  EXPECT_FALSE(watcher.watching(root / "sub"));
  EXPECT_TRUE(watcher.watching(root));
  // prune removes the root's own watch as well.
  watcher.prune(root);
  EXPECT_FALSE(watcher.watching(root));
}

// A file written and not closed since is one a writer still holds: a copy
// that stalls keeps it until it ends, wherever the file is moved meanwhile.
TEST(Watcher, TellsWhichFilesAWriterStillHolds) {
  // Writers keep their descriptors open across steps, keyed by the name each was opened under, so
  // a file can stay held between steps.
  struct Scene {
    fs::path root;
    std::map<std::string, zi::UniqueFd> writers;  // by name below the root
    void write(const std::string& name) {
      auto& fd = writers[name];
      // A second write reuses the descriptor already open for that name, so the same open file
      // goes on rather than a new one being opened.
      if (!fd) fd = zi::UniqueFd(::open((root / name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
      ASSERT_TRUE(fd);
      ASSERT_EQ(::write(fd.get(), "0123456789", 10), 10);
    }
    // Erasing the entry is how a writer is closed in these scenes.
    void close(const std::string& name) { writers.erase(name); }
  };
  using Step = std::pair<std::function<void(Scene&)>, std::set<std::string>>;  // then held
  // Each case runs its steps on a fresh folder, and after each step every name in names is asked
  // whether a writer holds it. In the moved case the writer keeps its key w.jpg, so closing w.jpg
  // ends the hold that is reported for x.jpg.
  const struct {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"a copy that ends at once", {{[](Scene& s) { write_file(s.root / "a.jpg", 3); }, {}}}},
      {"a copy that stalls, then ends",
       {{[](Scene& s) { s.write("w.jpg"); }, {"w.jpg"}},
        {[](Scene&) {}, {"w.jpg"}},
        {[](Scene& s) {
           s.write("w.jpg");
           s.close("w.jpg");
         },
         {}}}},
      {"a finished photo written again in place",
       {{[](Scene& s) { write_file(s.root / "a.jpg", 3); }, {}},
        {[](Scene& s) { s.write("a.jpg"); }, {"a.jpg"}},
        {[](Scene& s) { s.close("a.jpg"); }, {}}}},
      {"written under a hidden name, then moved into place",
       {{[](Scene& s) {
           write_file(s.root / ".a.jpg.part", 3);
           fs::rename(s.root / ".a.jpg.part", s.root / "a.jpg");
         },
         {}}}},
      {"moved while written",
       {{[](Scene& s) { s.write("w.jpg"); }, {"w.jpg"}},
        {[](Scene& s) { fs::rename(s.root / "w.jpg", s.root / "x.jpg"); }, {"x.jpg"}},
        {[](Scene& s) { s.close("w.jpg"); }, {}}}},
      {"deleted while written",
       {{[](Scene& s) { s.write("w.jpg"); }, {"w.jpg"}}, {[](Scene& s) { fs::remove(s.root / "w.jpg"); }, {}}}},
      // Its close would no longer be seen.
      {"its folder moved away while written",
       {{[](Scene& s) { s.write("sub/w.jpg"); }, {"sub/w.jpg"}},
        {[](Scene& s) { fs::rename(s.root / "sub", s.root.parent_path() / "away"); }, {}}}},
  };
  // Every name that any case uses, so a hold under an unexpected name would show too.
  const std::vector<std::string> names = {"a.jpg", "w.jpg", "x.jpg", "sub/w.jpg"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Scene scene{dir / "root", {}};
    fs::create_directories(scene.root / "sub");
    Watcher watcher;
    ASSERT_FALSE(watcher.watch(scene.root, true));
    ASSERT_FALSE(watcher.watch(scene.root / "sub", false));
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("after step " + std::to_string(i));
      c.steps[i].first(scene);
      // The changes are not checked here; take runs so that the step's events have been read
      // before writing is asked.
      watcher.take();
      std::set<std::string> held;
      for (const auto& name : names)
        if (watcher.writing(scene.root / name)) held.insert(name);
      EXPECT_EQ(held, c.steps[i].second);
    }
  }
}

}  // namespace
