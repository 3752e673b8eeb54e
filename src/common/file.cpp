/*
 * Opens a path read-only, then uses fstat to refuse directories and to report the kind and size.
 */
#include "common/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace morvik {

Result<OpenedFile> open_for_reading(const std::string& path) {
  int fd;
  for (;;) {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) break;
    // Only EINTR is retried.
    if (errno != EINTR) return Error::make(os_error_text(errno));
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    // errno is saved first because close may overwrite it.
    const int e = errno;
    ::close(fd);
    return Error::make(os_error_text(e));
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return Error::make(os_error_text(EISDIR));
  }
  return OpenedFile{fd, S_ISREG(st.st_mode), static_cast<std::size_t>(st.st_size)};
}

}  // namespace morvik
