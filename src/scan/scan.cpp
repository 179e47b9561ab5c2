#include "scan/scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "common/utf8.h"
#include "scan/fingerprint_fd.h"

namespace zi::scan {
namespace {

// The fingerprint hashes this much from the start and, for large files, from the end.
constexpr std::uint64_t kPart = 262144;

std::error_code last_error() { return {errno, std::generic_category()}; }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

struct DirEntry {
  std::string name;
  unsigned char type;  // DT_* as the listing reports it; DT_UNKNOWN on some file systems
};

// A folder's entries in the order the system lists them, without "." and "..".
// `follow` allows the folder itself to be a symbolic link. A listing that fails
// midway keeps the entries read so far.
std::optional<std::vector<DirEntry>> list_dir(const std::filesystem::path& dir, bool follow) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
  if (fd < 0) return std::nullopt;
  std::unique_ptr<DIR, int (*)(DIR*)> d(::fdopendir(fd), &::closedir);
  if (!d) {
    ::close(fd);
    return std::nullopt;
  }
  std::vector<DirEntry> out;
  while (const dirent* e = ::readdir(d.get())) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    out.push_back({std::string(name), e->d_type});
  }
  return out;
}

// The photo at `p` (a regular file, or for a root given as a file whatever it
// leads to when `follow` is set), or none.
std::optional<Found> photo_entry(const std::filesystem::path& p, bool follow) {
  std::string text = path_text(p);
  if (!content_type(text)) return std::nullopt;
  struct stat st {};
  if ((follow ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st)) != 0) return std::nullopt;
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  // tv_nsec is never negative, so a time before the epoch always has tv_sec < 0.
  if (st.st_mtim.tv_sec < 0) return std::nullopt;
  return Found{std::move(text), static_cast<std::uint64_t>(st.st_size),
               static_cast<std::uint64_t>(st.st_mtim.tv_sec)};
}

// Reads exactly n bytes; a file that ends first (it shrank) is an error.
std::error_code read_exact(int fd, unsigned char* buf, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::read(fd, buf, n);
    if (got < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (got == 0) return std::make_error_code(std::errc::io_error);
    buf += got;
    n -= static_cast<std::size_t>(got);
  }
  return {};
}

}  // namespace

std::vector<CardEntry> cards(const std::filesystem::path& volumes_root) {
  std::vector<CardEntry> out;
  const auto listing = list_dir(volumes_root, true);
  if (!listing) return out;
  for (const DirEntry& e : *listing) {
    std::filesystem::path dcim = volumes_root / e.name / "DCIM";
    struct stat st {};
    if (::stat(dcim.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    out.push_back({lossy_utf8(e.name), std::move(dcim)});
  }
  return out;
}

std::vector<Found> photos(const std::filesystem::path& root) {
  std::vector<Found> out;
  walk(root, [&out](const std::filesystem::path&, Found found) { out.push_back(std::move(found)); });
  return out;
}

void walk(const std::filesystem::path& root, const PhotoVisitor& on_photo,
          const FolderVisitor& on_folder, bool follow_root) {
  struct stat st {};
  if ((follow_root ? ::stat(root.c_str(), &st) : ::lstat(root.c_str(), &st)) != 0) return;
  if (S_ISREG(st.st_mode)) {
    if (auto found = photo_entry(root, true)) on_photo(root, std::move(*found));
    return;
  }
  if (!S_ISDIR(st.st_mode)) return;

  const auto list = [&](const std::filesystem::path& dir, bool follow) {
    if (on_folder) on_folder(dir);
    return list_dir(dir, follow);
  };
  // Depth first without recursion: each folder is listed whole and closed before
  // its entries are visited, so the depth of the tree costs no file descriptors.
  struct Frame {
    std::filesystem::path dir;
    std::vector<DirEntry> entries;
    std::size_t next = 0;
  };
  std::vector<Frame> stack;
  if (auto listing = list(root, follow_root)) stack.push_back({root, std::move(*listing)});
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.entries.size()) {
      stack.pop_back();
      continue;
    }
    const DirEntry& e = top.entries[top.next++];
    if (e.name.front() == '.') continue;  // hidden: neither kept nor entered
    std::filesystem::path p = top.dir / e.name;
    unsigned char type = e.type;
    if (type == DT_UNKNOWN) {
      if (::lstat(p.c_str(), &st) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    if (type == DT_DIR) {
      // `top` is not used after this push, which may move it.
      if (auto listing = list(p, false)) stack.push_back({std::move(p), std::move(*listing)});
    } else if (type == DT_REG) {
      if (auto found = photo_entry(p, false)) on_photo(p, std::move(*found));
    }
  }
}

std::optional<Found> photo_at(const std::filesystem::path& entry) { return photo_entry(entry, false); }

Recorded as_recorded(const std::string& path, std::int64_t size, std::int64_t mtime) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return Recorded::gone;
  return st.st_size == size && st.st_mtim.tv_sec == mtime ? Recorded::same : Recorded::changed;
}

Expected<std::string, std::error_code> fingerprint(const std::string& path) {
  // Non-blocking, so that a pipe put where the photo was cannot hold the pass;
  // only a regular file is hashed.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return unexpected(last_error());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return unexpected(last_error());
  if (!S_ISREG(st.st_mode))
    return unexpected(std::make_error_code(S_ISDIR(st.st_mode) ? std::errc::is_a_directory
                                                               : std::errc::invalid_argument));
  // Reads of a regular file wait as usual (some network file systems honour the flag).
  if (::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK) != 0)
    return unexpected(last_error());
  return detail::fingerprint_fd(fd.get(), static_cast<std::uint64_t>(st.st_size));
}

namespace detail {

Expected<std::string, std::error_code> fingerprint_fd(int fd, std::uint64_t size) {
  // OpenSSL's digest calls fail only when memory runs out.
  const auto no_memory = [] { return unexpected(std::make_error_code(std::errc::not_enough_memory)); };
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return no_memory();

  unsigned char le[8];
  for (int i = 0; i < 8; ++i) le[i] = static_cast<unsigned char>(size >> (8 * i));
  if (EVP_DigestUpdate(ctx.get(), le, sizeof le) != 1) return no_memory();

  const std::size_t head = static_cast<std::size_t>(std::min(size, kPart));
  std::unique_ptr<unsigned char[]> buf(new unsigned char[head]);
  if (auto ec = read_exact(fd, buf.get(), head)) return unexpected(ec);
  if (EVP_DigestUpdate(ctx.get(), buf.get(), head) != 1) return no_memory();

  if (size > 2 * kPart) {
    if (::lseek(fd, -static_cast<off_t>(kPart), SEEK_END) < 0) return unexpected(last_error());
    if (auto ec = read_exact(fd, buf.get(), kPart)) return unexpected(ec);
    if (EVP_DigestUpdate(ctx.get(), buf.get(), kPart) != 1) return no_memory();
  }

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) return no_memory();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    text.push_back(kHex[digest[i] >> 4]);
    text.push_back(kHex[digest[i] & 0x0F]);
  }
  return text;
}

}  // namespace detail

std::optional<std::string_view> content_type(std::string_view path) {
  // Trailing "/" and "/." name the same last component.
  for (;;) {
    if (path.ends_with('/')) {
      path.remove_suffix(1);
    } else if (path.ends_with("/.")) {
      path.remove_suffix(2);
    } else {
      break;
    }
  }
  const std::string_view name = path.substr(path.rfind('/') + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;  // ".png" has no extension
  const std::string_view ext = name.substr(dot + 1);
  if (ext.empty() || ext.size() > 4 || !is_valid_utf8(ext)) return std::nullopt;
  std::string lower(ext);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "jpg" || lower == "jpeg") return "image/jpeg";
  if (lower == "png") return "image/png";
  return std::nullopt;
}

}  // namespace zi::scan
