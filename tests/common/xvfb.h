// A private X server for desktop tests: Xvfb picks a free display itself
// (-displayfd), DISPLAY is exported for the whole process, and the server is
// stopped when the object goes. Every wait is bounded.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace zi::testing {

class Xvfb {
 public:
  // `screen` is Xvfb's WIDTHxHEIGHTxDEPTH.
  explicit Xvfb(const std::string& screen = "1600x1200x24",
                std::chrono::milliseconds deadline = std::chrono::seconds(15)) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      error_ = "pipe failed";
      return;
    }
    // Everything the child needs is made before fork: after it, only
    // async-signal-safe calls.
    const std::string fd_text = "3";
    // No auto-repeat: on a loaded machine a key typed by xdotool can stay
    // down long enough to repeat.
    std::vector<std::string> args = {"Xvfb", "-displayfd", fd_text, "-screen", "0", screen,
                                     "-nolisten", "tcp", "-noreset", "-r"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // no stray server when a test crashes
      if (fds[1] == 3) {
        ::fcntl(3, F_SETFD, 0);
      } else {
        ::dup2(fds[1], 3);  // dup2 clears close-on-exec on the copy
      }
      int null_fd = ::open("/dev/null", O_RDWR);
      if (null_fd >= 0) {
        ::dup2(null_fd, 0);
        ::dup2(null_fd, 1);
        ::dup2(null_fd, 2);
      }
      ::execvp("Xvfb", argv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    if (pid_ < 0) {
      ::close(fds[0]);
      error_ = "fork failed";
      return;
    }
    std::string got;
    auto end = std::chrono::steady_clock::now() + deadline;
    while (got.find('\n') == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fds[0], POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      char buf[32];
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;  // Xvfb ended without naming a display
      got.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    auto nl = got.find('\n');
    if (nl == std::string::npos || nl == 0) {
      error_ = "Xvfb did not start (is it installed?)";
      stop();
      return;
    }
    display_ = ":" + got.substr(0, nl);
    ::setenv("DISPLAY", display_.c_str(), 1);
  }

  ~Xvfb() { stop(); }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  bool ok() const { return !display_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& display() const { return display_; }

 private:
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= end) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
  }

  pid_t pid_ = -1;
  std::string display_;
  std::string error_;
};

}  // namespace zi::testing
