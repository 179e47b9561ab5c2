// KeePassXC serving the Secret Service on the test's display and session bus,
// from databases of its own, and the calls that clients make to the service.
// KeePassXC gets a home, XDG folders and a TMPDIR of its own: a second copy
// would otherwise hand its databases to another one and end. Its databases are
// made, and read back, with python3-pykeepass.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/dbus_session.h"
#include "common/temp_dir.h"
#include "common/wait.h"
#include "system/x11_window.h"

namespace zi::testing {

// Every call of one method of the Secret Service on the session bus, by any
// client, as dbus-monitor sees them.
class SecretServiceCalls {
 public:
  explicit SecretServiceCalls(const std::filesystem::path& log) : log_(log) {
    monitor_ = ChildProcess::start({"dbus-monitor", "--session",
                                    "type='method_call',interface='org.freedesktop.Secret.Service'"},
                                   {}, log_);
  }
  // It has become a monitor (it says so by losing its name).
  bool ready() {
    return monitor_.started() && wait_until([&] { return count("NameLost") > 0 || monitor_.poll().has_value(); }) &&
           !monitor_.poll();
  }
  int count(const std::string& member) const {
    std::ifstream in(log_);
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line.find("; member=" + member) != std::string::npos;
    return n;
  }

 private:
  std::filesystem::path log_;
  ChildProcess monitor_;
};

// Room for KeePassXC's windows beside the program's (see DesktopTest).
inline constexpr const char* kWideScreen = "3000x1600x24";

class KeePassXC {
 public:
  static constexpr const char* kPassword = "zi-test-database";
  static constexpr const char* kAccessRequest = "KeePassXC -  Access Request";
  static constexpr const char* kUnlockDatabase = "Unlock Database - KeePassXC";

  KeePassXC() {
    for (const char* dir : {"home", "config/keepassxc", "data", "cache", "run", "tmp"})
      std::filesystem::create_directories(root_ / dir);
    ::chmod((root_ / "run").c_str(), 0700);
    std::ofstream(root_ / "password") << kPassword << "\n";
  }
  ~KeePassXC() { process_.stop(); }

  // A database that serves its root group, holding the token item when given
  // its value.
  std::filesystem::path make_database(const std::string& name, const std::optional<std::string>& item = {}) {
    const auto file = root_ / (name + ".kdbx");
    std::vector<std::string> argv{"/usr/bin/python3", "-c", kMakeDatabase, file.string(), kPassword};
    if (item) argv.push_back(*item);
    const CommandResult made = run_command(argv, {}, kLimit);
    if (!made.finished || made.exit_code != 0) failure_ = "the database could not be made: " + made.out;
    return file;
  }

  // Starts it with the databases open and unlocked, each a collection of the
  // service. `confirm_access`: a client must be allowed to read an item that
  // it did not write in this run (KeePassXC's default).
  bool start(const std::vector<std::filesystem::path>& databases, bool confirm_access = true) {
    std::ofstream(root_ / "config/keepassxc/keepassxc.ini")
        << "[General]\nConfigVersion=2\nSingleInstance=false\nRememberLastDatabases=false\n"
           "OpenPreviousDatabasesOnStartup=false\nAutoSaveAfterEveryChange=true\nUpdateCheckMessageShown=true\n"
           "[GUI]\nCheckForUpdates=false\nShowTrayIcon=false\n"
           "[FdoSecrets]\nEnabled=true\nShowNotification=false\nConfirmAccessItem="
        << (confirm_access ? "true" : "false") << "\n";
    std::vector<std::string> argv{"/usr/bin/env",
                                  "HOME=" + (root_ / "home").string(),
                                  "XDG_CONFIG_HOME=" + (root_ / "config").string(),
                                  "XDG_DATA_HOME=" + (root_ / "data").string(),
                                  "XDG_CACHE_HOME=" + (root_ / "cache").string(),
                                  "XDG_RUNTIME_DIR=" + (root_ / "run").string(),
                                  "TMPDIR=" + (root_ / "tmp").string(),
                                  "QT_QPA_PLATFORM=xcb",
                                  "keepassxc",
                                  "--pw-stdin",
                                  databases.front().string()};
    process_ = ChildProcess::start(argv, root_ / "password", root_ / "keepassxc.log");
    if (!process_.started()) return fail("keepassxc could not be started");
    if (!wait_until([&] { return DbusSession::name_has_owner(kWindow) || process_.poll(); }, kLimit))
      return fail("keepassxc did not come up: " + read_text_file(root_ / "keepassxc.log"));
    for (std::size_t i = 1; i < databases.size(); ++i)
      if (!unlock(databases[i])) return fail("could not open " + databases[i].string());
    const bool served = wait_until([&] { return unlocked_collections() == databases.size(); }, kLimit);
    if (!served) return fail("the databases are not served: " + read_text_file(root_ / "keepassxc.log"));
    // Its main window, and the dialogs that stand over it, at the far right.
    const std::string pid = std::to_string(process_.pid());
    const CommandResult moved = run_command(
        {"xdotool", "search", "--sync", "--onlyvisible", "--pid", pid, "--name", "KeePassXC", "windowmove", "2100", "0"});
    return moved.exit_code == 0 || fail("its window could not be moved: " + moved.out);
  }

  // Through KeePassXC's own calls, as its window's menu would.
  bool lock_all() { return call("lockAllDatabases", {}); }
  bool unlock(const std::filesystem::path& database) {
    return call("openDatabase", {database.string(), kPassword});
  }

  // The values of the token items in the database's file, as KeePassXC saved it.
  std::vector<std::string> items(const std::filesystem::path& database) const {
    const CommandResult read =
        run_command({"/usr/bin/python3", "-c", kReadItems, database.string(), kPassword}, {}, kLimit);
    auto values = nlohmann::json::parse(read.out, nullptr, false);
    if (!values.is_array()) return {"unreadable: " + read.out};
    return values.get<std::vector<std::string>>();
  }

  // Its dialogs named `title` on screen.
  static std::vector<XWindowId> dialogs(XClient& x, const std::string& title) {
    std::vector<XWindowId> shown;
    for (XWindowId w : x.windows_named(title))
      if (x.viewable(w)) shown.push_back(w);
    return shown;
  }
  // Answers the one access request on screen: allowed, and remembered for
  // the rest of the client's run or only for its next read or write.
  static bool allow_access(XClient& x, bool remember) {
    const auto shown = dialogs(x, kAccessRequest);
    if (shown.size() != 1) return false;
    const XWindowId dialog = shown.front();
    const auto size = x.size(dialog);
    if (!size) return false;
    const int y = size->second - 27;  // the row of buttons
    auto click = [&](int at) {
      return run_command({"xdotool", "mousemove", "--window", std::to_string(dialog), std::to_string(at),
                          std::to_string(y), "click", "1"})
                 .exit_code == 0;
    };
    // "Remember" is ticked at first: its box shows a dark mark, drawn once
    // the dialog can take a click.
    auto remembered = [&] { return x.pixel(dialog, 334, y).value_or(0xffffff) < 0x808080; };
    if (!wait_until(remembered, std::chrono::seconds(10))) return false;
    if (!remember && !(click(338) && wait_until([&] { return !remembered(); }, std::chrono::seconds(10)))) return false;
    return click(82);  // "Allow Selected"
  }

  const std::string& failure() const { return failure_; }
  std::string log() const { return read_text_file(root_ / "keepassxc.log"); }

 private:
  static constexpr const char* kWindow = "org.keepassxc.KeePassXC.MainWindow";
  // For it to start, or to open a database, on a loaded machine.
  static constexpr std::chrono::seconds kLimit{60};

  static constexpr const char* kMakeDatabase = R"py(
import sys
from lxml import etree
from pykeepass import PyKeePass
from pykeepass.pykeepass import BLANK_DATABASE_LOCATION, BLANK_DATABASE_PASSWORD
path, password = sys.argv[1], sys.argv[2]
db = PyKeePass(BLANK_DATABASE_LOCATION, BLANK_DATABASE_PASSWORD)
db.filename, db.password = path, password
# A key derivation that a loaded machine does at once; the header is then
# built again from these values.
kdf = db.kdbx.header.value.dynamic_header.kdf_parameters.data.dict
kdf['I'].value, kdf['M'].value = 1, 1 << 20
del db.kdbx.header['data']
meta = db.tree.find('Meta')
data = meta.find('CustomData')
if data is None:
    data = etree.SubElement(meta, 'CustomData')
served = etree.SubElement(data, 'Item')
etree.SubElement(served, 'Key').text = 'FDO_SECRETS_EXPOSED_GROUP'
etree.SubElement(served, 'Value').text = '{%s}' % db.root_group.uuid
if len(sys.argv) > 3:
    entry = db.add_entry(db.root_group, 'com.dunmarch.zezevid.uploader', '', sys.argv[3])
    entry.set_custom_property('service', 'com.dunmarch.zezevid.uploader')
    entry.set_custom_property('account', 'upload-links')
db.save()
)py";

  static constexpr const char* kReadItems = R"py(
import json, sys
from pykeepass import PyKeePass
db = PyKeePass(sys.argv[1], password=sys.argv[2])
print(json.dumps([e.password for e in db.entries
                  if e.get_custom_property('service') == 'com.dunmarch.zezevid.uploader'
                  and e.get_custom_property('account') == 'upload-links']))
)py";

  bool call(const std::string& method, std::initializer_list<std::string> args) const {
    std::vector<std::string> argv{"gdbus", "call", "--session", "--dest", kWindow, "--object-path", "/keepassxc",
                                  "--method", std::string(kWindow) + "." + method};
    argv.insert(argv.end(), args.begin(), args.end());
    const CommandResult r = run_command(argv, {}, kLimit);
    return r.finished && r.exit_code == 0;
  }

  // How many unlocked collections the service shows.
  static std::size_t unlocked_collections() {
    auto reply = DbusSession::call("org.freedesktop.secrets", "/org/freedesktop/secrets",
                                   "org.freedesktop.DBus.Properties.Get",
                                   {"org.freedesktop.Secret.Service", "Collections"});
    if (!reply) return 0;
    std::size_t n = 0;
    for (auto at = reply->find("'/"); at != std::string::npos; at = reply->find("'/", at + 1)) {
      const auto end = reply->find('\'', at + 1);
      const std::string path = reply->substr(at + 1, end - at - 1);
      auto locked = DbusSession::call("org.freedesktop.secrets", path, "org.freedesktop.DBus.Properties.Get",
                                      {"org.freedesktop.Secret.Collection", "Locked"});
      n += locked && locked->find("false") != std::string::npos;
      at = end;
    }
    return n;
  }

  bool fail(std::string why) {
    failure_ = std::move(why);
    return false;
  }

  TempDir root_;
  ChildProcess process_;
  std::string failure_;
};

}  // namespace zi::testing
