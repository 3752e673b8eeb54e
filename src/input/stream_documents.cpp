/*
 * Reads documents from a decompressing stream through a StreamWindow, a growing buffer whose
 * unread bytes are [begin, end) and which is filled one block at a time. Each reader searches the
 * unread bytes for a document end and calls fill when there is none; because fill may slide the
 * kept bytes to the front, it returns how far positions moved, and the reader subtracts that from
 * its saved scan position. A view handed out points into the buffer, so it is good only until the
 * next call. Either reader sets done_ on the end, a read error or a bad line, and after that
 * yields nothing.
 */
#include "input/stream_documents.h"

#include <algorithm>
#include <cstring>

#include "input/display.h"
#include "input/mod.h"

namespace morvik::input {

namespace {

// Bytes asked of the stream per fill.
constexpr std::size_t kReadBlock = 64 * 1024;

Error stream_error(const std::string& path, const Error& e) {
  Error out = Error::make(lossy_utf8(path) + ": " + e.message);
  // The causes are carried over so the underlying error's details survive the added path.
  out.causes = e.causes;
  return out;
}

}  // namespace

Result<std::size_t> StreamWindow::fill() {
  std::size_t shift = 0;
  if (begin_ > 0 && begin_ >= (end_ - begin_)) {
    // Drop what was consumed once it is at least as large as what is kept,
    // so each byte moves a bounded number of times.
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    // With begin 100 and end 150, the 50 unread bytes move to the front and every position drops
    // by 100, the shift the caller subtracts.
    shift = begin_;
    end_ -= begin_;
    begin_ = 0;
  }
  // Doubling keeps growth amortized, and the size always leaves room for one block plus tail_
  // bytes past it for parsers that read a little beyond the end.
  if (buf_.size() < end_ + kReadBlock + tail_) buf_.resize(std::max(buf_.size() * 2, end_ + kReadBlock + tail_));
  auto got = read_stream(stream_, buf_.data() + end_, kReadBlock);
  if (!got) return std::move(got).error();
  // A zero-byte read is taken as the end of the stream.
  if (*got == 0) eof_ = true;
  end_ += *got;
  return shift;
}

SeparatorReader::SeparatorReader(StreamReader stream, std::string separator, std::string path)
    : win_(std::move(stream), 0), sep_(std::move(separator)), path_(std::move(path)) {}

Result<std::optional<std::string_view>> SeparatorReader::next() {
  using Doc = std::optional<std::string_view>;
  if (done_) return Doc{};
  const SeparatorFinder finder(sep_);
  for (;;) {
    const std::string_view all(win_.data(), win_.end());
    if (!sep_.empty()) {
      // Starting at scan_ skips bytes already searched with no match, so a long document is not
      // rescanned after every fill.
      const std::size_t at = finder.find(all, std::max(scan_, win_.begin()), win_.end());
      if (at != std::string_view::npos) {
        const std::size_t start = win_.begin();
        win_.consume_to(at + sep_.size());
        scan_ = win_.begin();
        // A separator right at begin gives an empty document, which is skipped, as DocumentIter
        // skips it.
        if (at > start) return Doc(all.substr(start, at - start));
        continue;
      }
      // Only the last |S| - 1 bytes can begin an occurrence completed later.
      const std::size_t keep = sep_.size() - 1;
      // With the separator "###" (keep 2) and end at 1000, the next search resumes at 998.
      scan_ = std::max(win_.begin(), win_.end() > keep ? win_.end() - keep : 0);
    }
    if (win_.at_eof()) {
      done_ = true;
      if (win_.end() > win_.begin()) {
        const std::size_t start = win_.begin();
        win_.consume_to(win_.end());
        return Doc(all.substr(start));
      }
      return Doc{};
    }
    auto shift = win_.fill();
    if (!shift) {
      done_ = true;
      return stream_error(path_, shift.error());
    }
    scan_ -= std::min(scan_, *shift);
  }
}

JsonLinesReader::JsonLinesReader(StreamReader stream, std::string field, std::string path)
    : win_(std::move(stream), JsonLineParser::padding()), field_(std::move(field)), path_(std::move(path)) {}

Result<std::optional<std::string_view>> JsonLinesReader::next() {
  using Doc = std::optional<std::string_view>;
  if (done_) return Doc{};
  for (;;) {
    const std::string_view all(win_.data(), win_.end());
    const std::size_t lf = find_newline(all, std::max(scan_, win_.begin()), win_.end());
    std::size_t line_end;
    if (lf != std::string_view::npos) {
      line_end = lf;
    } else if (win_.at_eof()) {
      if (win_.end() == win_.begin()) {
        done_ = true;
        return Doc{};
      }
      line_end = win_.end();
    } else {
      scan_ = win_.end();
      auto shift = win_.fill();
      if (!shift) {
        done_ = true;
        return stream_error(path_, shift.error());
      }
      scan_ -= std::min(scan_, *shift);
      continue;
    }
    const std::size_t start = win_.begin();
    const std::string_view line = all.substr(start, line_end - start);
    win_.consume_to(std::min(line_end + 1, win_.end()));
    scan_ = win_.begin();
    // Counted before the blank check, so every line, blank ones included, advances the number and
    // errors give the 1-based line in the file.
    ++line_;
    if (is_blank_line(line)) continue;
    JsonlFault fault = JsonlFault::NotJson;
    std::string detail;
    // readable_from lets the parser read past the line into the padding tail the window keeps
    // after end.
    if (auto doc = parser_.parse(line, win_.readable_from(start), field_, fault, detail)) return Doc(*doc);
    done_ = true;
    return bad_line_error(path_, field_, JsonlBadLine{line_, fault, std::move(detail)});
  }
}

}  // namespace morvik::input
