// Documents read from a decompressing stream, one at a time: the
// streaming counterparts of `DocumentIter` (`SeparatorReader`) and
// `JsonLinesSlice` (`JsonLinesReader`), for files too large to hold
// decompressed.
//
// Guarantees:
// - The documents are exactly those the in-memory readers give for the
//   whole decompressed file: `SeparatorReader` cuts at the same left-to-right
//   occurrences (an empty separator makes the stream one document);
//   `JsonLinesReader` uses the same line parser and skips the same blank
//   lines.
// - Nothing ends silently: a read or decompression error, or a bad JSON
//   Lines line, is returned as an error naming the file (and the 1-based
//   line), after which the reader yields nothing more.
// - Memory holds one pending document (or line) plus one read block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "input/decompress.h"
#include "input/jsonl.h"

namespace morvik::input {

// A growing window over a stream: bytes [begin, end) are unread. Keeps
// `tail` readable bytes after `end` (for parsers that read a little past).
class StreamWindow {
 public:
  StreamWindow(StreamReader stream, std::size_t tail) : stream_(std::move(stream)), tail_(tail) {}

  std::string_view unread() const noexcept { return {buf_.data() + begin_, end_ - begin_}; }
  const char* data() const noexcept { return buf_.data(); }
  std::size_t begin() const noexcept { return begin_; }
  std::size_t end() const noexcept { return end_; }
  std::size_t readable_from(std::size_t at) const noexcept { return buf_.size() - at; }
  bool at_eof() const noexcept { return eof_; }
  void consume_to(std::size_t at) noexcept { begin_ = at; }
  // Reads one more block. Returns how far positions moved left (the window
  // drops consumed bytes first), or the stream's error.
  Result<std::size_t> fill();

 private:
  StreamReader stream_;
  std::size_t tail_;
  std::vector<char> buf_;
  std::size_t begin_ = 0, end_ = 0;
  bool eof_ = false;
};

class SeparatorReader {
 public:
  // `path` names the file in errors.
  SeparatorReader(StreamReader stream, std::string separator, std::string path);

  // The next non-empty document, none at the end, or the error. The view is
  // valid until the next call.
  Result<std::optional<std::string_view>> next();

 private:
  StreamWindow win_;
  std::string sep_;
  std::string path_;
  std::size_t scan_ = 0;  // no occurrence starts in [begin, scan_)
  bool done_ = false;
};

class JsonLinesReader {
 public:
  JsonLinesReader(StreamReader stream, std::string field, std::string path);

  // The next document (the member's string value), none at the end, or the
  // error. The view is valid until the next call.
  Result<std::optional<std::string_view>> next();

 private:
  StreamWindow win_;
  std::string field_;
  std::string path_;
  JsonLineParser parser_;
  std::size_t scan_ = 0;  // no LF in [begin, scan_)
  uint64_t line_ = 0;
  bool done_ = false;
};

}  // namespace morvik::input
