/*
 * Maps a whole file read-only and registers the mapping with mapping_guard, so a later truncation
 * reads as zeros and shows in intact. Registration follows the mapping at once. The destructor and
 * move assignment both go through unmap, which removes the registration before munmap. A
 * registration of -1 means the registry was full.
 */
#include "input/mmap.h"

#include "input/mapping_guard.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/file.h"

namespace morvik::input {

MmappedFile& MmappedFile::operator=(MmappedFile&& o) noexcept {
  if (this != &o) {
    unmap();
    data_ = o.data_;
    size_ = o.size_;
    guard_ = o.guard_;
    o.data_ = nullptr;
    o.size_ = 0;
    o.guard_ = -1;
  }
  return *this;
}

void MmappedFile::unmap() noexcept {
  // Ending the registration first keeps the SIGBUS handler from acting on this range once it is
  // unmapped and its addresses may be reused.
  mapping_guard::remove(guard_);
  guard_ = -1;
  if (data_) ::munmap(const_cast<char*>(data_), size_);
  data_ = nullptr;
  size_ = 0;
}

bool MmappedFile::intact() const noexcept { return !mapping_guard::damaged(guard_); }

Result<MmappedFile> MmappedFile::map_fd(int fd, std::size_t size) {
  MmappedFile m;
  if (size == 0) return m;  // mmap refuses length 0; an empty view is the whole file
  void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (p == MAP_FAILED) return Error::make(os_error_text(errno));
  m.data_ = static_cast<const char*>(p);
  m.size_ = size;
  // When the registry is full this is -1. The mapping is still returned, and guarded() reports it
  // so the caller can read the file instead.
  m.guard_ = mapping_guard::add(m.data_, size);
  return m;
}

Result<MmappedFile> MmappedFile::open(const std::string& path) {
  auto f = open_for_reading(path);
  if (!f) return std::move(f).error();
  Result<MmappedFile> out = map_fd(f->fd, f->size);
  ::close(f->fd);
  return out;
}

}  // namespace morvik::input
