// Discovery of what there is to upload: mounted memory cards, the photo files
// under a folder, a photo's content fingerprint and its content type. Every
// function is stateless and reads the file system at the time of the call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/expected.h"

namespace zi::scan {

// One photo file found by a walk: the three values by which the catalogue knows it.
struct Found {
  std::string path;     // full path as UTF-8 text (invalid bytes become U+FFFD)
  std::uint64_t size;   // bytes
  std::uint64_t mtime;  // whole seconds since the Unix epoch
};

// A mounted volume that has a "DCIM" folder.
struct CardEntry {
  std::string volume_name;     // the volume folder's name as UTF-8 text
  std::filesystem::path dcim;  // volumes_root / volume / "DCIM"
};

// The cards among the entries of `volumes_root` (the folder under which the
// system mounts removable volumes), in the order the folder lists them.
// Anything that cannot be read is left out; a missing root gives none.
std::vector<CardEntry> cards(const std::filesystem::path& volumes_root);

// Every JPEG and PNG file below `root`, depth first in the order the system
// lists each folder. Hidden names are skipped (hidden folders not entered) and
// no symbolic link is followed except `root` itself. Anything that cannot be
// read is left out; a missing root gives none.
std::vector<Found> photos(const std::filesystem::path& root);

// The walk behind photos(), handing over each photo as it is found together
// with the entry's own path (its bytes, which the text of a name that is not
// UTF-8 cannot give back). `on_folder`, when set, sees each folder just before
// it is listed, the root first. With `follow_root` false a root that is a
// symbolic link is not walked: for a folder below a root walked earlier.
using PhotoVisitor = std::function<void(const std::filesystem::path& entry, Found found)>;
using FolderVisitor = std::function<void(const std::filesystem::path& folder)>;
void walk(const std::filesystem::path& root, const PhotoVisitor& on_photo,
          const FolderVisitor& on_folder = {}, bool follow_root = true);

// The photo at `entry` as a walk finds it (no link followed, a photo's
// extension, a time after the epoch), or none. The name is not checked for a
// leading dot: that is the caller's, who knows where the walk began.
std::optional<Found> photo_at(const std::filesystem::path& entry);

// How the file at `path` stands beside the size and mtime the catalogue
// recorded for it: still that version; changed (a non-empty regular file with
// another size or mtime); or gone (nothing there, no regular file, since no
// symbolic link is followed, or an empty one: what a walk would not take).
enum class Recorded { same, changed, gone };
Recorded as_recorded(const std::string& path, std::int64_t size, std::int64_t mtime);

// SHA-256 over the file's size (8 bytes, little-endian), its first 256 KiB and,
// for files over 512 KiB, its last 256 KiB: 64 lowercase hex digits. Fails with
// the error of the step that failed, also when the file ends early.
Expected<std::string, std::error_code> fingerprint(const std::string& path);

// "image/jpeg" or "image/png" by the extension of the path's last component,
// ignoring ASCII case; none for anything else. Looks at the text only.
std::optional<std::string_view> content_type(std::string_view path);

}  // namespace zi::scan
