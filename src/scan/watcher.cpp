#include "scan/watcher.h"

#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

namespace zi::scan {
namespace {

// IN_MODIFY as well as IN_CLOSE_WRITE: a file written by a writer that keeps
// it open, or cut short without being opened (truncate), reports nothing else.
// The kernel folds a run of writes to one file into one event while it waits.
constexpr std::uint32_t kEvents = IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_MODIFY |
                                  IN_CLOSE_WRITE | IN_DELETE | IN_ATTRIB | IN_DELETE_SELF |
                                  IN_MOVE_SELF | IN_ONLYDIR;

std::error_code last_error() { return {errno, std::generic_category()}; }

// File systems whose changes made elsewhere (another machine, a user-space
// driver) inotify does not report: their folders have to be walked.
bool changes_unseen(const std::filesystem::path& dir) {
  struct statfs fs {};
  if (::statfs(dir.c_str(), &fs) != 0) return false;  // the watch itself will tell
  switch (static_cast<std::uint32_t>(fs.f_type)) {
    case NFS_SUPER_MAGIC:
    case SMB_SUPER_MAGIC:
    case CIFS_SUPER_MAGIC:
    case SMB2_SUPER_MAGIC:
    case FUSE_SUPER_MAGIC:
    case V9FS_MAGIC:
    case CEPH_SUPER_MAGIC:
    case AFS_SUPER_MAGIC:
    case AFS_FS_MAGIC:
    case CODA_SUPER_MAGIC:
    case OCFS2_SUPER_MAGIC:
      return true;
    default:
      return false;
  }
}

// `path` is `root` or lies below it.
bool within(const std::string& path, const std::string& root) {
  if (!path.starts_with(root)) return false;
  return path.size() == root.size() || root.ends_with('/') || path[root.size()] == '/';
}

}  // namespace

Watcher::~Watcher() {
  if (fd_ >= 0) ::close(fd_);
}

bool Watcher::open() {
  // Tried again at each watch: the per-user limit on instances may have freed up.
  if (fd_ < 0) fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  return fd_ >= 0;
}

std::error_code Watcher::watch(const std::filesystem::path& dir, bool follow) {
  if (!open()) return last_error();
  if (changes_unseen(dir)) return std::make_error_code(std::errc::not_supported);
  const int wd = ::inotify_add_watch(fd_, dir.c_str(), kEvents | (follow ? 0 : IN_DONT_FOLLOW));
  if (wd < 0) return last_error();
  const std::string& path = dir.native();
  auto [at, added] = watches_.try_emplace(path, wd);
  if (!added && at->second != wd) {
    // Another folder now stands at this path.
    forget(path);
    watches_.emplace(path, wd);
    added = true;
  }
  if (added) paths_[wd].push_back(path);
  return {};
}

bool Watcher::watching(const std::filesystem::path& dir) const {
  return watches_.count(dir.native()) != 0;
}

void Watcher::forget(const std::string& path) {
  const auto at = watches_.find(path);
  if (at == watches_.end()) return;
  const int wd = at->second;
  watches_.erase(at);
  auto& paths = paths_[wd];
  std::erase(paths, path);
  forget_writes_in(path);
  if (paths.empty()) {
    // Its last path: the kernel drops it and confirms with IN_IGNORED, which
    // then finds nothing left to forget.
    paths_.erase(wd);
    ::inotify_rm_watch(fd_, wd);
  }
}

void Watcher::prune(const std::filesystem::path& root, const std::unordered_set<std::string>& keep) {
  const std::string& top = root.native();
  std::vector<std::string> gone;
  for (auto it = watches_.lower_bound(top); it != watches_.end() && it->first.starts_with(top); ++it) {
    if (within(it->first, top) && !keep.count(it->first)) gone.push_back(it->first);
  }
  for (const auto& path : gone) forget(path);
}

void Watcher::forget_tree(const std::string& root) { prune(std::filesystem::path(root)); }

Watcher::Changes Watcher::take() {
  Changes out;
  read(out, true);
  out.overflow = out.overflow || std::exchange(lost_, false);
  // A move's two halves come together; one left over went out of sight.
  moving_.clear();
  return out;
}

bool Watcher::writing(const std::filesystem::path& path) const {
  return !writing_.empty() && writing_.count(path.native()) != 0;
}

void Watcher::track_writes(const std::string& path, std::uint32_t mask, std::uint32_t cookie) {
  if (mask & IN_MODIFY) {
    if (!writing_.count(path)) writing_.insert(path);
  } else if (mask & (IN_CLOSE_WRITE | IN_DELETE)) {
    writing_.erase(path);
  } else if (mask & IN_MOVED_FROM) {
    if (writing_.erase(path) != 0) moving_.push_back(cookie);
  } else if (mask & IN_MOVED_TO) {
    // Another file stands here now: written or not, as it was where it came from.
    const auto moved = std::find(moving_.begin(), moving_.end(), cookie);
    if (moved == moving_.end()) {
      writing_.erase(path);
    } else {
      moving_.erase(moved);
      writing_.insert(path);
    }
  }
}

void Watcher::forget_writes_in(const std::string& dir) {
  // Nothing tells any more when those files are closed.
  const std::string prefix = dir.ends_with('/') ? dir : dir + '/';
  for (auto it = writing_.lower_bound(prefix); it != writing_.end() && it->starts_with(prefix);) {
    if (it->find('/', prefix.size()) == std::string::npos)
      it = writing_.erase(it);
    else
      ++it;
  }
}

void Watcher::lose_events() {
  Changes dropped;
  read(dropped, false);
  lost_ = true;
}

void Watcher::read(Changes& out, bool keep) {
  if (fd_ < 0) return;
  alignas(inotify_event) char buf[64 * 1024];
  for (;;) {
    const ssize_t got = ::read(fd_, buf, sizeof buf);
    if (got <= 0) {
      if (got < 0 && errno == EINTR) continue;
      return;  // EAGAIN: nothing more waits
    }
    for (ssize_t at = 0; at < got;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      if (e->mask & IN_Q_OVERFLOW) {
        out.overflow = true;
        continue;
      }
      const auto found = paths_.find(e->wd);
      if (found == paths_.end()) continue;  // a watch already forgotten
      if (e->mask & IN_IGNORED) {
        for (const auto& path : found->second) {
          const auto w = watches_.find(path);
          if (w != watches_.end() && w->second == e->wd) watches_.erase(w);
          forget_writes_in(path);
        }
        paths_.erase(found);
        continue;
      }
      // Copied: a folder moved away below forgets watches, and with them this list.
      const std::vector<std::string> dirs = found->second;
      const std::string_view name = e->len ? std::string_view(e->name) : std::string_view();
      const bool is_dir = e->mask & IN_ISDIR;
      for (const auto& dir : dirs) {
        std::filesystem::path path(dir);
        if (!name.empty()) path /= name;
        if (name.empty()) {
          // The watched folder itself.
          if (e->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
            if (keep) out.changes.push_back({std::move(path), Change::self});
          } else if (e->mask & IN_ATTRIB) {
            if (keep) out.changes.push_back({std::move(path), Change::folder});
          }
        } else if (is_dir && (e->mask & (IN_MOVED_FROM | IN_DELETE))) {
          // Gone from here; if it moved within the tree, its IN_MOVED_TO follows.
          forget_tree(path.native());
        } else if (is_dir && (e->mask & (IN_CREATE | IN_MOVED_TO | IN_ATTRIB))) {
          if (keep) out.changes.push_back({std::move(path), Change::folder});
        } else if (!is_dir) {
          track_writes(path.native(), e->mask, e->cookie);
          if (keep && (e->mask & (IN_CREATE | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB)))
            out.changes.push_back({std::move(path), Change::file});
        }
      }
    }
  }
}

}  // namespace zi::scan
