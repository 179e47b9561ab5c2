#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/desktop/desktop.h"

namespace zi::platform {

Expected<bool, std::string> lock_for_life(const std::filesystem::path& file) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return unexpected(file.parent_path().string() + ": " + ec.message());
  // Close-on-exec: a child that inherited the descriptor would keep the lock
  // after this process has ended.
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return unexpected(file.string() + ": " + std::strerror(errno));
  int rc;
  do rc = ::flock(fd, LOCK_EX | LOCK_NB);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) return false;
    return unexpected(file.string() + ": " + std::strerror(error));
  }
  return true;  // the descriptor stays open, and so the lock held, until exit
}

}  // namespace zi::platform
