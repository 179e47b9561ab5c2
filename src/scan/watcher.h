// Which folders and files changed, from Linux's inotify: the scan pass asks it
// instead of walking every folder again. Nothing here blocks or runs on its
// own: the events wait in the kernel until take() reads them. Not thread-safe;
// one user at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace zi::scan {

class Watcher {
 public:
  struct Change {
    enum Kind {
      file,    // created, moved in, written (closed or not), or its attributes changed; see writing()
      folder,  // created, moved in or its attributes changed: to be walked whole
      self,    // a watched folder was itself deleted or moved away
    };
    std::filesystem::path path;
    Kind kind;
  };
  struct Changes {
    std::vector<Change> changes;  // in the order they happened
    bool overflow = false;        // events were lost: nothing above can be trusted to be complete
  };

  Watcher() = default;
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Watches the folder `dir` (not its subfolders). Only `follow` lets `dir`
  // itself be a symbolic link (a source's root). Fails when no watch can be
  // set, also on a network file system, where inotify misses what other
  // machines change.
  std::error_code watch(const std::filesystem::path& dir, bool follow);
  bool watching(const std::filesystem::path& dir) const;
  // Stops watching the folders at and below `root` that are not in `keep`.
  void prune(const std::filesystem::path& root, const std::unordered_set<std::string>& keep = {});
  // What changed in the watched folders since the last call.
  Changes take();
  // The file at `path` was written and not closed since its last write, as far
  // as the events read by take() tell: a writer still holds it (a copy that
  // stalls on a slow share). Kept across calls of take(); a file moved while
  // written keeps it under its new name.
  bool writing(const std::filesystem::path& path) const;
  // Test seam: throws the waiting events away, so that the next take() reports
  // an overflow, as when the kernel's queue is full. The watches and writing()
  // still follow them.
  void lose_events();

 private:
  bool open();
  void forget(const std::string& path);
  void forget_tree(const std::string& root);
  void read(Changes& out, bool keep);
  void track_writes(const std::string& path, std::uint32_t mask, std::uint32_t cookie);
  void forget_writes_in(const std::string& dir);

  int fd_ = -1;
  bool lost_ = false;
  std::unordered_map<int, std::vector<std::string>> paths_;  // watch → the paths it was set at
  std::map<std::string, int> watches_;                        // path → its watch, by path
  std::set<std::string> writing_;                             // files written and not closed since
  std::vector<std::uint32_t> moving_;                         // cookies of writing files moved away
};

}  // namespace zi::scan
