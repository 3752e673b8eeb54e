// Reading one input file a group of whole documents at a time, so that a
// corpus of any size is encoded in bounded memory.
//
// Guarantees: `GroupReader` yields the file's bytes (decompressed for .gz and
// .zst, chosen by name as everywhere else) exactly once, in order, through a
// window that holds only what was read and not yet consumed; decompression
// errors surface as errors, never as a short file. Plain regular files are
// memory-mapped (no copy, as for encode_files) and the pages before the
// window are handed back as it moves, so resident memory stays bounded by
// the window, not the file. Errors carry the message
// "<path>: <reason>" like the whole-file loader. `last_document_end` cuts a
// prefix of a longer input where reading the prefix and the rest separately
// gives exactly the documents of reading them together.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "input/decompress.h"
#include "input/file_source.h"
#include "input/mmap.h"

namespace morvik::input {

class GroupReader {
 public:
  static Result<GroupReader> open(const std::string& path);

  // Reads until at least `want` bytes are buffered or the input has ended.
  Result<void> fill(std::size_t want);
  std::string_view buffered() const noexcept { return {base() + start_, end_ - start_}; }
  // Everything the file holds has been read into the buffer.
  bool at_end() const noexcept { return eof_; }
  // Drops the first `n` buffered bytes.
  void consume(std::size_t n) noexcept;
  // Bytes of the file on disk read so far (compressed bytes for .gz/.zst),
  // and its size on disk: the progress of a reader.
  std::uint64_t disk_position() const noexcept;
  std::uint64_t disk_size() const noexcept { return disk_size_; }

  GroupReader(GroupReader&&) noexcept;
  GroupReader& operator=(GroupReader&&) noexcept;
  ~GroupReader();

 private:
  GroupReader() = default;
  Result<std::size_t> read_some(char* dst, std::size_t n);
  const char* base() const noexcept { return map_ ? map_->bytes().data() : buf_.get(); }

  std::string path_;
  std::optional<MmappedFile> map_;      // plain regular files
  std::size_t released_ = 0;            // mapped bytes before this were given back
  int fd_ = -1;                         // other plain files (pipes and the like)
  std::optional<StreamReader> stream_;  // compressed files
  std::unique_ptr<char[]> buf_;
  std::size_t cap_ = 0, start_ = 0, end_ = 0;
  std::uint64_t disk_size_ = 0, plain_read_ = 0;
  bool eof_ = false;
};

// Where the whole documents of `data`, a prefix of a longer input, end: just
// after the last LF for JSON Lines, just after the last separator occurrence
// (found left to right, without overlap, as the document reader finds them)
// for separated text. 0 when `data` holds no whole document; always 0 for
// text without a separator, where the whole input is one document.
std::size_t last_document_end(std::string_view data, const DocFormat& format);

}  // namespace morvik::input
