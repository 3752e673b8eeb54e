/*
 * Loads a file's bytes whole, either by mapping a plain regular file or by reading them into an
 * OwnedBytes buffer grown with realloc. load_file sends uncompressed input to load_plain and
 * drains compressed input through a decompressing stream with read_to_end, then prefixes any error
 * with the path. load_plain maps a non-empty regular file only when the mapping guard could
 * register it. Otherwise, and for files that report a size of 0, it reads the descriptor to its
 * end. Buffers grow by doubling and give back slack through shrink once filled.
 */
#include "input/loaded_file.h"

#include "common/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "common/utf8.h"

namespace morvik::input {

OwnedBytes& OwnedBytes::operator=(OwnedBytes&& o) noexcept {
  if (this != &o) {
    std::free(p_);
    p_ = o.p_;
    size_ = o.size_;
    cap_ = o.cap_;
    o.p_ = nullptr;
    o.size_ = o.cap_ = 0;
  }
  return *this;
}

char* OwnedBytes::reserve_tail(std::size_t extra) {
  if (cap_ - size_ < extra) {
    // Example: cap 64 KiB, size 60 KiB, extra 256 KiB gives 128, then 256, then 512 KiB, the first
    // with 256 KiB free. An empty buffer starts at 64 KiB.
    std::size_t cap = std::max<std::size_t>(cap_ * 2, 64 * 1024);
    while (cap - size_ < extra) cap *= 2;
    void* p = std::realloc(p_, cap);
    // realloc failure leaves the old buffer in place and still owned.
    if (!p) throw std::bad_alloc();
    p_ = static_cast<char*>(p);
    cap_ = cap;
  }
  return p_ + size_;
}

void OwnedBytes::shrink() noexcept {
  if (size_ == 0) {
    std::free(p_);
    p_ = nullptr;
    cap_ = 0;
  } else if (cap_ - size_ > cap_ / 4) {
    if (void* p = std::realloc(p_, size_)) {
      p_ = static_cast<char*>(p);
      cap_ = size_;
    }
  }
}

void OwnedBytes::append(std::string_view s) {
  if (s.empty()) return;
  std::memcpy(reserve_tail(s.size()), s.data(), s.size());
  commit(s.size());
}

namespace {

// Decompressed text is usually a few times the compressed size; start there
// and let doubling (cheap with realloc) handle the rest.
std::size_t initial_capacity(std::size_t compressed) {
  constexpr std::size_t lo = 64 * 1024, hi = std::size_t{1} << 30;
  // Testing against hi first keeps compressed * 4 from overflowing. Examples: 1 KiB gives 64 KiB,
  // 10 MiB gives 40 MiB, and anything above 1 GiB gives 1 GiB.
  return std::clamp(compressed > hi ? hi : compressed * 4, lo, hi);
}

// A chunk of this size per read keeps decoder calls few while the tail of
// the buffer stays small.
constexpr std::size_t kReadChunk = 256 * 1024;

Result<OwnedBytes> read_fd_to_end(int fd) {
  OwnedBytes out;
  for (;;) {
    char* dst = out.reserve_tail(kReadChunk);
    const ssize_t r = ::read(fd, dst, kReadChunk);
    if (r < 0) {
      // A read interrupted by a signal is retried.
      if (errno == EINTR) continue;
      return Error::make(os_error_text(errno));
    }
    if (r == 0) break;
    out.commit(static_cast<std::size_t>(r));
  }
  out.shrink();
  return out;
}

Result<LoadedFile> load_plain(const std::string& path) {
  auto f = open_for_reading(path);
  if (!f) return std::move(f).error();
  const int fd = f->fd;
  // Every branch below assigns out, so the descriptor is closed on one path after them all.
  Result<LoadedFile> out = LoadedFile{};
  if (f->regular && f->size > 0) {
    auto m = MmappedFile::map_fd(fd, f->size);
    if (!m) {
      out = std::move(m).error();
    } else if (m->guarded()) {
      out = LoadedFile{std::move(m).value()};
    } else {
      // Too many files mapped at once to catch faults in this one: read it.
      m = MmappedFile();
      // Dropping the mapping unmaps it and ends its registration. mmap left the descriptor's
      // offset untouched, so this read starts at the file's first byte.
      auto b = read_fd_to_end(fd);
      if (b) out = LoadedFile{std::move(b).value()};
      else out = std::move(b).error();
    }
  } else {
    // Size 0 may still mean content (a pipe, a /proc file): read what is there.
    auto b = read_fd_to_end(fd);
    if (b) out = LoadedFile{std::move(b).value()};
    else out = std::move(b).error();
  }
  ::close(fd);
  return out;
}

}  // namespace

Result<OwnedBytes> read_to_end(StreamReader& r) {
  OwnedBytes out;
  // Sizing from the compressed size first saves doublings; the loop then reserves room for each
  // 256 KiB read.
  out.reserve_tail(initial_capacity(compressed_size(r)));
  for (;;) {
    char* dst = out.reserve_tail(kReadChunk);
    auto got = read_stream(r, dst, kReadChunk);
    // A stream error is returned rather than the bytes gathered so far.
    if (!got) return std::move(got).error();
    if (*got == 0) break;
    out.commit(*got);
  }
  out.shrink();
  return out;
}

Result<LoadedFile> load_file(const std::string& path, Compression c) {
  Result<LoadedFile> out = LoadedFile{};
  if (c == Compression::None) {
    out = load_plain(path);
  } else {
    auto r = open_stream(path, c);
    if (!r) {
      out = std::move(r).error();
    } else {
      auto b = read_to_end(*r);
      if (b) out = LoadedFile{std::move(b).value()};
      else out = std::move(b).error();
    }
  }
  // Errors from either branch get the path prefix here, giving "<path>: <reason>".
  if (!out) {
    Error& e = out.error();
    e.message = lossy_utf8(path) + ": " + e.message;
  }
  return out;
}

Error truncated_file_error(const std::string& path) {
  return Error::make(lossy_utf8(path) + ": the file was truncated while it was being read");
}

Result<LoadedFile> load_file(const std::string& path) { return load_file(path, detect_format(path).compression); }

}  // namespace morvik::input
