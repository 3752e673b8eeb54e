// Opening a file for reading: one place for the open (retried on EINTR),
// the fstat and the refusal of directories.
//
// Guarantees: on success the descriptor is open, read-only and close-on-exec,
// and the caller owns it (closes it); on failure nothing stays open and the
// error's message is the OS error text, for example "No such file or
// directory (os error 2)"; a directory fails with "Is a directory (os error
// 21)" at once rather than at the first read.
#pragma once

#include <cstddef>
#include <string>

#include "common/error.h"

namespace morvik {

struct OpenedFile {
  int fd = -1;
  bool regular = false;  // a regular file: `size` is its length
  std::size_t size = 0;  // st_size (0 for pipes and most special files)
};

Result<OpenedFile> open_for_reading(const std::string& path);

}  // namespace morvik
