#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "platform/desktop/desktop.h"
#include "platform/desktop/folders.h"

namespace zi::platform {

namespace {

constexpr const char* kGroup = "Desktop Entry";

// A string value of a desktop entry: backslash and control characters escaped,
// so that no text can end the line and add keys of its own.
std::string escape_value(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

// The program as the one quoted argument of Exec. Inside double quotes `"`,
// `` ` ``, `$` and `\` take a backslash; % is doubled, as it starts a field
// code.
std::string quoted_program(const std::string& program) {
  std::string quoted = "\"";
  for (char c : program) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

// escape_value() escapes every backslash once more, as the value is unescaped
// before it is split into arguments: a literal backslash ends up as four.
std::string exec_value(const std::string& program) { return escape_value(quoted_program(program)); }

// The program that an entry's Exec runs: its first argument, unquoted the same
// way, and found on PATH when it is a bare name. Empty when there is none.
std::filesystem::path exec_program(GKeyFile* entry) {
  gchar* exec = g_key_file_get_string(entry, kGroup, "Exec", nullptr);
  if (exec == nullptr) return {};
  gchar** argv = nullptr;
  std::filesystem::path program;
  if (g_shell_parse_argv(exec, nullptr, &argv, nullptr) && argv[0] != nullptr) {
    std::string first;
    for (const char* c = argv[0]; *c != '\0'; ++c) {
      first += *c;
      if (c[0] == '%' && c[1] == '%') ++c;
    }
    if (first.find('/') != std::string::npos) {
      program = first;
    } else if (gchar* found = g_find_program_in_path(first.c_str())) {
      program = found;
      g_free(found);
    }
  }
  g_strfreev(argv);
  g_free(exec);
  return program;
}

// The same file, by whatever path; paths to files that are not there are
// compared as written.
bool same_program(const std::filesystem::path& a, const std::filesystem::path& b) {
  if (a.empty()) return false;
  std::error_code ec;
  const bool same = std::filesystem::equivalent(a, b, ec);
  return ec ? a.lexically_normal() == b.lexically_normal() : same;
}

std::string describe_errno(int error) { return std::strerror(error); }

// Writes `text` to `target` through a temporary file in the same folder that
// is renamed over it, so a reader sees the old entry or the new one, never a
// part.
Expected<void, std::string> write_atomically(const std::filesystem::path& target, const std::string& text) {
  std::string temp = target.string() + ".XXXXXX";
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return unexpected("Could not write " + target.string() + ": " + describe_errno(errno));
  int error = 0;
  if (::fchmod(fd, 0644) != 0) error = errno;
  for (std::size_t at = 0; error == 0 && at < text.size();) {
    const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = errno;
    else at += static_cast<std::size_t>(n);
  }
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(temp.c_str(), target.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temp.c_str());
    return unexpected("Could not write " + target.string() + ": " + describe_errno(error));
  }
  return {};
}

}  // namespace

Autostart::Autostart(std::string bundle_id, std::string app_name, std::filesystem::path exec_path)
    : bundle_id_(std::move(bundle_id)), app_name_(std::move(app_name)), exec_path_(std::move(exec_path)) {}

Expected<std::filesystem::path, std::string> Autostart::entry_path() const {
  auto config = xdg_folder("XDG_CONFIG_HOME", ".config");
  if (!config) return unexpected(config.error());
  return *config / "autostart" / (bundle_id_ + ".desktop");
}

bool Autostart::is_enabled() const {
  auto path = entry_path();
  if (!path) return false;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(*path, ec)) return false;
  // An entry that cannot be read as a key file is still there and not hidden.
  GKeyFile* entry = g_key_file_new();
  bool hidden = false;
  if (g_key_file_load_from_file(entry, path->c_str(), G_KEY_FILE_NONE, nullptr))
    hidden = g_key_file_get_boolean(entry, kGroup, "Hidden", nullptr);
  g_key_file_free(entry);
  return !hidden;
}

Expected<void, std::string> Autostart::enable() const {
  if (!exec_path_.is_absolute())
    return unexpected(std::string("The program's own path is unknown, so it cannot be started at login."));
  auto path = entry_path();
  if (!path) return unexpected(path.error());
  std::error_code ec;
  std::filesystem::create_directories(path->parent_path(), ec);
  if (ec) return unexpected("Could not create " + path->parent_path().string() + ": " + ec.message());
  const std::string text = std::string("[") + kGroup + "]\n" +
                           "Type=Application\n"
                           "Name=" + escape_value(app_name_) + "\n" +
                           "Icon=" + escape_value(bundle_id_) + "\n" +
                           "Exec=" + exec_value(exec_path_.string()) + "\n" +
                           "X-GNOME-Autostart-enabled=true\n";
  return write_atomically(*path, text);
}

Expected<bool, std::string> Autostart::follow_program() const {
  if (!exec_path_.is_absolute()) return false;
  auto path = entry_path();
  if (!path) return unexpected(path.error());
  std::error_code ec;
  if (!std::filesystem::is_regular_file(*path, ec)) return false;
  GKeyFile* entry = g_key_file_new();
  const bool read = g_key_file_load_from_file(
      entry, path->c_str(), static_cast<GKeyFileFlags>(G_KEY_FILE_KEEP_COMMENTS | G_KEY_FILE_KEEP_TRANSLATIONS),
      nullptr);
  bool rewrite = true;
  std::string text;
  if (read) {
    rewrite = !g_key_file_get_boolean(entry, kGroup, "Hidden", nullptr) &&
              !same_program(exec_program(entry), exec_path_);
    if (rewrite) {
      g_key_file_set_string(entry, kGroup, "Exec", quoted_program(exec_path_.string()).c_str());
      gchar* data = g_key_file_to_data(entry, nullptr, nullptr);
      text = data;
      g_free(data);
    }
  }
  g_key_file_free(entry);
  if (!rewrite) return false;
  // An entry that is no key file starts nothing, yet shows as on: written afresh.
  auto written = read ? write_atomically(*path, text) : enable();
  if (!written) return unexpected(written.error());
  return true;
}

Expected<void, std::string> Autostart::disable() const {
  auto path = entry_path();
  if (!path) return unexpected(path.error());
  if (::unlink(path->c_str()) != 0 && errno != ENOENT)
    return unexpected("Could not remove " + path->string() + ": " + describe_errno(errno));
  return {};
}

}  // namespace zi::platform
