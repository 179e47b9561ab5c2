// A private D-Bus session for tests: a temporary HOME with its XDG folders, a
// session bus of its own and, on request, an unlocked headless GNOME keyring
// serving org.freedesktop.secrets. The environment is set before anything
// starts and restored at the end; every process started here is stopped by its
// pid, and every wait has a deadline.
//
//   zi::testing::DbusSession session({.keyring = true});
//   ASSERT_TRUE(session.ready()) << session.failure();
//
// While it lives: HOME, XDG_DATA_HOME, XDG_CONFIG_HOME, XDG_CACHE_HOME,
// XDG_RUNTIME_DIR (0700), DBUS_SESSION_BUS_ADDRESS, NO_AT_BRIDGE=1 and
// GSETTINGS_BACKEND=memory point into it. Create it on a thread that outlives
// it (the test's own thread): its processes are told to end when that thread
// ends, so a test killed on a timeout leaves nothing running.
//
// GLib keeps a process's session bus connection while anything holds it, and
// libsecret holds it until secret_service_disconnect(): a test process that
// uses more than one session in turn must let go of the old connection before
// the next session (CTest runs each test in a process of its own anyway).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/temp_dir.h"
#include "common/wait.h"

extern char** environ;

namespace zi::testing {

inline std::string read_text_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Sets environment variables and puts the old values back when it ends.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else ::unsetenv(it->first.c_str());
    }
  }
  void set(const std::string& name, const std::string& value) {
    save(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    save(name);
    ::unsetenv(name.c_str());
  }

 private:
  void save(const std::string& name) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A child process, stopped by its own pid. Its standard input comes from a file
// and its output goes to a file (or /dev/null); it gets the current environment.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ChildProcess(ChildProcess&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
  ChildProcess& operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
      stop();
      pid_ = std::exchange(other.pid_, -1);
    }
    return *this;
  }
  ~ChildProcess() { stop(); }

  // Starts `argv` (argv[0] looked up on PATH). Check started().
  static ChildProcess start(const std::vector<std::string>& argv, const std::filesystem::path& in = {},
                            const std::filesystem::path& out = {}) {
    ChildProcess child;
    const std::string program = find_program(argv.at(0));
    if (program.empty()) return child;
    // Everything the child needs is made before fork: between fork and exec
    // only async-signal-safe calls are allowed in a threaded process.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const std::string in_path = in.empty() ? "/dev/null" : in.string();
    const std::string out_path = out.empty() ? "/dev/null" : out.string();
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) ::_exit(127);
      const int in_fd = ::open(in_path.c_str(), O_RDONLY);
      const int out_fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (in_fd < 0 || out_fd < 0) ::_exit(127);
      ::dup2(in_fd, 0);
      ::dup2(out_fd, 1);
      ::dup2(out_fd, 2);
      for (int fd = 3; fd < 1024; ++fd) ::close(fd);
      ::execve(program.c_str(), args.data(), environ);
      ::_exit(127);
    }
    child.pid_ = pid;
    return child;
  }

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Its exit code (128 + signal when a signal ended it) once it has ended; it is
  // reaped then. Nothing while it runs.
  std::optional<int> poll() {
    if (pid_ <= 0) return exit_code_;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return std::nullopt;
    pid_ = -1;
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return exit_code_;
  }

  // Waits at most `deadline` for it to end by itself.
  std::optional<int> wait_for(std::chrono::milliseconds deadline) {
    std::optional<int> code;
    wait_until([&] { return (code = poll()).has_value(); }, deadline);
    return code;
  }

  // SIGTERM, up to `grace` to end, then SIGKILL; always reaped.
  void stop(std::chrono::milliseconds grace = std::chrono::seconds(5)) {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    if (wait_for(grace)) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  static std::string find_program(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/local/bin:/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
      const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
};

struct CommandResult {
  bool finished = false;  // false: it could not start, or was killed at the deadline
  int exit_code = -1;
  std::string out;  // standard output and standard error together
};

// Runs a command to its end with `input` on its standard input; one that is
// still running at `deadline` is killed.
inline CommandResult run_command(const std::vector<std::string>& argv, const std::string& input = {},
                                 std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
  TempDir scratch;
  const auto in = scratch / "in";
  const auto out = scratch / "out";
  std::ofstream(in, std::ios::binary) << input;
  CommandResult result;
  ChildProcess child = ChildProcess::start(argv, in, out);
  if (!child.started()) return result;
  if (auto code = child.wait_for(deadline)) {
    result.finished = true;
    result.exit_code = *code;
  }
  child.stop();
  result.out = read_text_file(out);
  return result;
}

// A service that the bus starts when a call is made to its name.
struct ActivatableService {
  std::string name;
  std::string exec;  // the command line, as a .service file's Exec
};

struct DbusSessionOptions {
  // Also start gnome-keyring's secret service with an unlocked "login"
  // collection as the default one.
  bool keyring = false;
  // Without it, the keyring has no "login" collection and no default one,
  // only its "session" one, as when the bus starts it and nobody logged in
  // with a password (XFCE, i3) or the login keyring was deleted.
  bool login_keyring = true;
  // The only services the bus can start: its service folder holds nothing else.
  std::vector<ActivatableService> activatable{};
};

class DbusSession {
 public:
  using Options = DbusSessionOptions;

  explicit DbusSession(Options options = {}) {
    make_home();
    login_keyring_ = options.login_keyring;
    if (start_bus(options.activatable) && options.keyring) start_keyring();
  }
  DbusSession(const DbusSession&) = delete;
  DbusSession& operator=(const DbusSession&) = delete;
  ~DbusSession() {
    keyring_.stop();
    bus_.stop();
  }

  bool ready() const { return failure_.empty(); }
  const std::string& failure() const { return failure_; }
  const std::string& address() const { return address_; }
  const std::filesystem::path& home() const { return home_; }
  pid_t bus_pid() const { return bus_.pid(); }
  pid_t keyring_pid() const { return keyring_.pid(); }

  // gdbus call on this session bus; its printed reply, or nothing when it failed.
  static std::optional<std::string> call(const std::string& dest, const std::string& object_path,
                                         const std::string& method,
                                         std::initializer_list<std::string> args = {}) {
    std::vector<std::string> argv{"gdbus", "call", "--session", "--dest", dest, "--object-path",
                                  object_path, "--method", method};
    argv.insert(argv.end(), args.begin(), args.end());
    CommandResult r = run_command(argv, {}, std::chrono::seconds(10));
    if (!r.finished || r.exit_code != 0) return std::nullopt;
    return r.out;
  }

  // Stops the keyring; its collections stay on disk in the home folder.
  void stop_keyring() { keyring_.stop(); }

  // Starts the keyring again: it unlocks the same collections with the same
  // password, as a login does. False, with failure() set, when it did not come up.
  bool restart_keyring() {
    keyring_.stop();
    failure_.clear();
    return start_keyring();
  }

  // Locks the login collection, as a screen lock may; no prompt is involved.
  static bool lock_login_collection() {
    return call(kSecrets, kSecretsPath, "org.freedesktop.Secret.Service.Lock",
                {std::string("[objectpath '") + kLogin + "']"})
        .has_value();
  }

  // The login collection's password.
  static constexpr const char* kKeyringPassword = "zi-test-keyring";

  static bool name_has_owner(const std::string& name) {
    auto reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                      "org.freedesktop.DBus.NameHasOwner", {name});
    return reply && reply->find("true") != std::string::npos;
  }

 private:
  static constexpr const char* kBusConfigHead = R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>)";
  static constexpr const char* kBusConfigTail = R"(
  <keep_umask/>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
  static constexpr const char* kSecrets = "org.freedesktop.secrets";
  static constexpr const char* kSecretsPath = "/org/freedesktop/secrets";
  static constexpr const char* kLogin = "/org/freedesktop/secrets/collection/login";

  void make_home() {
    home_ = root_ / "home";
    const auto runtime = home_ / "run";
    for (const auto& dir : {home_ / ".local/share", home_ / ".config", home_ / ".cache", runtime})
      std::filesystem::create_directories(dir);
    ::chmod(runtime.c_str(), 0700);
    env_.set("HOME", home_.string());
    env_.set("XDG_DATA_HOME", (home_ / ".local/share").string());
    env_.set("XDG_CONFIG_HOME", (home_ / ".config").string());
    env_.set("XDG_CACHE_HOME", (home_ / ".cache").string());
    env_.set("XDG_RUNTIME_DIR", runtime.string());
    env_.set("NO_AT_BRIDGE", "1");
    env_.set("GSETTINGS_BACKEND", "memory");
  }

  bool start_bus(const std::vector<ActivatableService>& activatable) {
    // A service folder of its own, never the standard ones: those would let
    // the bus start the real keyring, which may prompt for a password.
    std::string services;
    if (!activatable.empty()) {
      const auto folder = root_ / "services";
      std::filesystem::create_directories(folder);
      for (const auto& service : activatable)
        std::ofstream(folder / (service.name + ".service"))
            << "[D-BUS Service]\nName=" << service.name << "\nExec=" << service.exec << "\n";
      services = "\n  <servicedir>" + folder.string() + "</servicedir>";
    }
    std::ofstream(root_ / "bus.conf") << kBusConfigHead << services << kBusConfigTail;
    const auto out = root_ / "bus.out";
    bus_ = ChildProcess::start({"dbus-daemon", "--config-file=" + (root_ / "bus.conf").string(),
                                "--address=unix:path=" + (home_ / "run/bus").string(), "--nofork",
                                "--print-address=1"},
                               {}, out);
    if (!bus_.started()) return fail("dbus-daemon could not be started");
    const bool printed = wait_until(
        [&] { return read_text_file(out).find('\n') != std::string::npos || bus_.poll().has_value(); },
        std::chrono::seconds(10));
    const std::string text = read_text_file(out);
    if (!printed || bus_.poll()) return fail("dbus-daemon did not come up: " + text);
    address_ = text.substr(0, text.find('\n'));
    env_.set("DBUS_SESSION_BUS_ADDRESS", address_);
    return true;
  }

  bool start_keyring() {
    const auto password = root_ / "keyring-password";
    std::ofstream(password) << kKeyringPassword;
    const auto log = root_ / "keyring.log";
    std::vector<std::string> argv{"gnome-keyring-daemon", "--foreground", "--components=secrets"};
    if (login_keyring_) argv.push_back("--unlock");
    keyring_ = ChildProcess::start(argv, login_keyring_ ? password : std::filesystem::path(), log);
    if (!keyring_.started()) return fail("gnome-keyring-daemon could not be started");
    const bool owned = wait_until([&] { return name_has_owner(kSecrets) || keyring_.poll().has_value(); },
                                  std::chrono::seconds(15));
    if (!owned || keyring_.poll()) return fail("the keyring did not come up: " + read_text_file(log));
    if (!login_keyring_) return true;

    // --unlock makes and unlocks "login"; make sure it is the default collection.
    auto alias = call(kSecrets, kSecretsPath, "org.freedesktop.Secret.Service.ReadAlias", {"default"});
    if (!alias || alias->find(kLogin) == std::string::npos) {
      auto set = call(kSecrets, kSecretsPath, "org.freedesktop.Secret.Service.SetAlias",
                      {"default", std::string("objectpath '") + kLogin + "'"});
      if (!set) return fail("the login collection could not be made the default");
    }
    auto locked = call(kSecrets, kLogin, "org.freedesktop.DBus.Properties.Get",
                       {"org.freedesktop.Secret.Collection", "Locked"});
    if (!locked || locked->find("false") == std::string::npos)
      return fail("the login collection is not unlocked: " + locked.value_or("no answer"));
    return true;
  }

  bool fail(std::string why) {
    failure_ = std::move(why);
    return false;
  }

  TempDir root_;
  ScopedEnv env_;
  bool login_keyring_ = true;
  std::filesystem::path home_;
  std::string address_;
  std::string failure_;
  // Declared last: stopped before the environment is restored and the folder removed.
  ChildProcess bus_;
  ChildProcess keyring_;
};

}  // namespace zi::testing
