// The small desktop facilities of the Linux session: the per-user data folder,
// the lock that keeps the program to one copy, desktop notifications
// (libnotify), opening a URL with the default handler (GIO) and start at login
// (an XDG autostart entry).
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/expected.h"

namespace zi::platform {

// $XDG_DATA_HOME (when set and absolute, else $HOME/.local/share) joined with
// `bundle_id`. The environment is read on every call. An error when no home
// folder can be found. The folder itself is not created.
Expected<std::filesystem::path, std::string> data_folder(std::string_view bundle_id);

// Takes an exclusive lock (flock) on `file`, made with its folder when missing,
// and holds it until the process ends; child processes do not inherit it.
// True when taken, false when another process holds it, an error when the
// file cannot be made, opened or locked.
Expected<bool, std::string> lock_for_life(const std::filesystem::path& file);

// The absolute path of the running program (/proc/self/exe); empty when the
// system does not tell.
std::filesystem::path program_path();

// Whom a notification comes from: the application's name, its desktop entry
// (the file name without ".desktop") and its icon's name, so that the desktop
// shows the notification as the application's.
struct NotificationSender {
  std::string app_name;
  std::string desktop_entry;
  std::string icon;
};

// Shows a desktop notification from `sender`. False when it could not be
// shown: no session bus, no notification server, or no answer within `limit`
// (a server that hangs would otherwise hold the caller for D-Bus's 25 s). Safe
// to call from any thread: every libnotify call runs on one notification
// thread of its own, and the caller waits at most `limit`.
inline constexpr std::chrono::milliseconds kNotifyLimit{5000};
bool notify(const NotificationSender& sender, const std::string& title, const std::string& body,
            std::chrono::milliseconds limit = kNotifyLimit);

// Opens `url` with the desktop's default handler for its scheme. False when
// there is none or it could not be started. It does not check the URL: the
// caller decides which URLs may be opened.
bool open_url(const std::string& url);

// Start at login as an XDG autostart entry,
// $XDG_CONFIG_HOME/autostart/<bundle id>.desktop (or ~/.config/autostart/...),
// that runs `exec_path` with no arguments and shows the icon named after the
// bundle id, as the installed desktop entry does. The environment is read on
// every call.
class Autostart {
 public:
  Autostart(std::string bundle_id, std::string app_name, std::filesystem::path exec_path);

  // True exactly when the entry exists and is not marked Hidden=true.
  bool is_enabled() const;
  // Writes the entry (atomically: a temporary file renamed over it).
  Expected<void, std::string> enable() const;
  // Removes the entry; no entry is no error.
  Expected<void, std::string> disable() const;
  // An entry that is on but runs another program than `exec_path` (a copy in
  // a build folder since removed, say) is pointed at `exec_path`, its other
  // keys kept. No entry, a hidden one, or one that runs this very program
  // (by any path to the same file) is left as it is. True when rewritten.
  Expected<bool, std::string> follow_program() const;

  // Where the entry lives now; an error when no home folder can be found.
  Expected<std::filesystem::path, std::string> entry_path() const;

 private:
  std::string bundle_id_;
  std::string app_name_;
  std::filesystem::path exec_path_;
};

}  // namespace zi::platform
