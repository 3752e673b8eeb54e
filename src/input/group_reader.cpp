#include "input/group_reader.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "common/file.h"
#include "common/utf8.h"
#include "input/mmap.h"
#include "input/mod.h"

namespace morvik::input {
namespace {

Error with_path(const std::string& path, Error e) {
  e.message = lossy_utf8(path) + ": " + e.message;
  return e;
}

// True when a proper prefix of `sep` is also a suffix of it, so that two
// occurrences can overlap (the border of the Knuth-Morris-Pratt table).
bool self_overlapping(std::string_view sep) {
  std::vector<std::size_t> border(sep.size() + 1, 0);
  std::size_t k = 0;
  for (std::size_t i = 1; i < sep.size(); ++i) {
    while (k > 0 && sep[i] != sep[k]) k = border[k];
    if (sep[i] == sep[k]) ++k;
    border[i + 1] = k;
  }
  return border[sep.size()] > 0;
}

// Start of the last occurrence of `sep` (non-empty) in `data`, or npos.
std::size_t last_occurrence(std::string_view data, std::string_view sep) {
  const std::size_t m = sep.size();
  std::size_t end = data.size();  // candidates end before this
  while (end >= m) {
    const void* p = ::memrchr(data.data() + m - 1, static_cast<unsigned char>(sep.back()), end - (m - 1));
    if (!p) break;
    const std::size_t last = static_cast<std::size_t>(static_cast<const char*>(p) - data.data());
    if (std::memcmp(data.data() + last + 1 - m, sep.data(), m) == 0) return last + 1 - m;
    end = last;
  }
  return std::string_view::npos;
}

}  // namespace

GroupReader::GroupReader(GroupReader&& o) noexcept { *this = std::move(o); }

GroupReader& GroupReader::operator=(GroupReader&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(o.path_);
    fd_ = o.fd_;
    o.fd_ = -1;
    stream_ = std::move(o.stream_);
    o.stream_.reset();
    map_ = std::move(o.map_);
    o.map_.reset();
    released_ = o.released_;
    buf_ = std::move(o.buf_);
    cap_ = o.cap_, start_ = o.start_, end_ = o.end_;
    disk_size_ = o.disk_size_, plain_read_ = o.plain_read_;
    eof_ = o.eof_;
    o.cap_ = o.start_ = o.end_ = 0;
  }
  return *this;
}

GroupReader::~GroupReader() {
  if (fd_ >= 0) ::close(fd_);
}

Result<GroupReader> GroupReader::open(const std::string& path) {
  GroupReader r;
  r.path_ = path;
  const Compression c = detect_format(path).compression;
  if (c == Compression::None) {
    auto opened = open_for_reading(path);
    if (!opened) return with_path(path, std::move(opened).error());
    r.fd_ = opened->fd;
    if (opened->regular) {
      r.disk_size_ = static_cast<std::uint64_t>(opened->size);
      if (opened->size > 0) {
        auto m = MmappedFile::map_fd(r.fd_, opened->size);
        if (!m) return with_path(path, std::move(m).error());
        // One pass front to back: let the kernel read ahead generously.
        ::madvise(const_cast<char*>(m->bytes().data()), m->size(), MADV_SEQUENTIAL);
        r.map_.emplace(std::move(*m));
        ::close(r.fd_);
        r.fd_ = -1;
      }
    }
  } else {
    auto s = open_stream(path, c);
    if (!s) return with_path(path, std::move(s).error());
    r.disk_size_ = compressed_size(*s);
    r.stream_.emplace(std::move(*s));
  }
  return r;
}

Result<std::size_t> GroupReader::read_some(char* dst, std::size_t n) {
  if (stream_) return read_stream(*stream_, dst, n);
  for (;;) {
    const ssize_t got = ::read(fd_, dst, n);
    if (got >= 0) {
      plain_read_ += static_cast<std::uint64_t>(got);
      return static_cast<std::size_t>(got);
    }
    if (errno != EINTR) return Error::make(os_error_text(errno));
  }
}

Result<void> GroupReader::fill(std::size_t want) {
  if (map_) {
    // The window just widens over the mapping; pages fault in as read.
    end_ = std::min(map_->size(), start_ + std::max(want, end_ - start_));
    eof_ = end_ == map_->size();
    return {};
  }
  while (!eof_ && end_ - start_ < want) {
    if (cap_ - end_ < want - (end_ - start_)) {
      // Move what is left to the front; grow only when a single document
      // needs more than the buffer holds.
      const std::size_t have = end_ - start_;
      if (want > cap_) {
        std::unique_ptr<char[]> bigger(new char[want]);
        if (have) std::memcpy(bigger.get(), buf_.get() + start_, have);
        buf_ = std::move(bigger);
        cap_ = want;
      } else if (start_) {
        std::memmove(buf_.get(), buf_.get() + start_, have);
      }
      start_ = 0;
      end_ = have;
    }
    auto got = read_some(buf_.get() + end_, cap_ - end_);
    if (!got) return with_path(path_, std::move(got).error());
    if (*got == 0) eof_ = true;
    end_ += *got;
  }
  return {};
}

void GroupReader::consume(std::size_t n) noexcept {
  start_ += n;
  if (map_) {
    // Give back whole pages that lie before the window: they leave this
    // process's resident set (the page cache keeps them for others).
    static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t upto = start_ / page * page;
    if (upto > released_) {
      ::madvise(const_cast<char*>(map_->bytes().data()) + released_, upto - released_, MADV_DONTNEED);
      released_ = upto;
    }
    return;
  }
  if (start_ == end_) start_ = end_ = 0;
}

std::uint64_t GroupReader::disk_position() const noexcept {
  if (map_) return start_;
  return stream_ ? compressed_position(*stream_) : plain_read_;
}

std::size_t last_document_end(std::string_view data, const DocFormat& format) {
  if (data.empty()) return 0;
  if (format.is_jsonl()) {
    const void* p = ::memrchr(data.data(), '\n', data.size());
    return p ? static_cast<std::size_t>(static_cast<const char*>(p) - data.data()) + 1 : 0;
  }
  const std::string_view sep = text_separator(*format.as_text());
  if (sep.empty()) return 0;
  if (!self_overlapping(sep)) {
    // Occurrences cannot overlap, so each one is a separator of the
    // left-to-right reading: the last one is found from the end, without
    // scanning the whole group on one thread.
    const std::size_t at = last_occurrence(data, sep);
    return at == std::string_view::npos ? 0 : at + sep.size();
  }
  SeparatorFinder finder(sep);
  std::size_t end = 0;
  for (std::size_t at = finder.find(data, 0, data.size()); at != std::string_view::npos;
       at = finder.find(data, at + sep.size(), data.size())) {
    end = at + sep.size();
  }
  return end;
}

}  // namespace morvik::input
