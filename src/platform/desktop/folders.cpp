/*
 * Finds per-user folders from the environment and the password database, and the running program's
 * path. xdg_folder takes an absolute variable or joins its fallback to home_folder, which prefers
 * an absolute $HOME and then the user's passwd entry; data_folder builds on xdg_folder. Nothing is
 * cached or created.
 */
#include "platform/desktop/folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <vector>

#include "platform/desktop/desktop.h"

namespace zi::platform {

namespace {

std::optional<std::filesystem::path> absolute_env(const char* variable) {
  const char* value = std::getenv(variable);
  // An unset value, or one not starting with '/', counts as absent, so callers fall back.
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return std::filesystem::path(value);
}

}  // namespace

Expected<std::filesystem::path, std::string> home_folder() {
  if (auto home = absolute_env("HOME")) return *home;
  // sysconf gives -1 when the system sets no limit; the buffer then takes 16384 bytes.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // A zero return with a null result means no entry; a relative pw_dir is refused like a relative
  // HOME.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/')
    return std::filesystem::path(found->pw_dir);
  return unexpected(std::string("No home folder was found for this user."));
}

Expected<std::filesystem::path, std::string> xdg_folder(const char* variable,
                                                        const std::filesystem::path& fallback) {
  if (auto folder = absolute_env(variable)) return *folder;
  auto home = home_folder();
  if (!home) return unexpected(home.error());
  return *home / fallback;
}

Expected<std::filesystem::path, std::string> data_folder(std::string_view bundle_id) {
  auto data = xdg_folder("XDG_DATA_HOME", ".local/share");
  if (!data) return unexpected(data.error());
  return *data / bundle_id;
}

std::filesystem::path program_path() {
  std::error_code ec;
  // Fails where /proc is missing, leaving the empty path.
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !path.is_absolute()) return {};
  return path;
}

}  // namespace zi::platform
