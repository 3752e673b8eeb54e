// The container shared by the binary tokenizer forms (serialize.h,
// sentencepiece_serialize.h): a header with an 8-byte magic, a version, a
// CRC-32 of the body and the body's length, then a body written with
// `Writer` and read back with `Reader`.
//
// Guarantees: integers are little-endian whatever the host; `open_frame`
// checks magic, version, length and checksum before any body byte is
// interpreted; a `Reader` never reads outside its text, and after its first
// out-of-bounds request it stays failed and returns zeros, so a parser may
// check `failed()` once per section instead of after every read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace morvik::bpe::serial {

inline constexpr size_t kHeaderSize = 8 + 4 + 4 + 8;

uint32_t crc_of(std::string_view s);

// "Invalid serialized tokenizer: " + what.
Error invalid(std::string what, SourceLocation loc = SourceLocation::current());

class Writer {
 public:
  std::string out;
  void u8(uint8_t v) { out.push_back(char(v)); }
  void u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(char((v >> (8 * i)) & 0xFF));
  }
  void u64(uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(char((v >> (8 * i)) & 0xFF));
  }
  void varint(uint64_t v) {
    while (v >= 0x80) {
      out.push_back(char((v & 0x7F) | 0x80));
      v >>= 7;
    }
    out.push_back(char(v));
  }
  void bytes(std::string_view s) { out.append(s); }
  // A varint length, then the bytes.
  void entry(std::string_view s) {
    varint(s.size());
    bytes(s);
  }
};

class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}
  bool failed() const { return failed_; }
  size_t left() const { return s_.size() - pos_; }
  bool need(size_t n) {
    if (failed_ || n > left()) {
      failed_ = true;
      return false;
    }
    return true;
  }
  uint8_t u8() {
    if (!need(1)) return 0;
    return uint8_t(s_[pos_++]);
  }
  uint32_t u32() {
    if (!need(4)) return 0;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t(uint8_t(s_[pos_ + i])) << (8 * i);
    pos_ += 4;
    return v;
  }
  uint64_t u64() {
    if (!need(8)) return 0;
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= uint64_t(uint8_t(s_[pos_ + i])) << (8 * i);
    pos_ += 8;
    return v;
  }
  uint64_t varint() {
    uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (!need(1)) return 0;
      const uint8_t b = uint8_t(s_[pos_++]);
      v |= uint64_t(b & 0x7F) << shift;
      if (!(b & 0x80)) return v;
    }
    failed_ = true;
    return 0;
  }
  std::string_view bytes(uint64_t n) {
    if (!need(n)) return {};
    std::string_view v = s_.substr(pos_, n);
    pos_ += n;
    return v;
  }
  std::string_view entry() { return bytes(varint()); }

 private:
  std::string_view s_;
  size_t pos_ = 0;
  bool failed_ = false;
};

// The header for `body`, then the body.
std::string close_frame(std::string_view magic, uint32_t version, std::string_view body);

// The body of a whole form, after checking its header. Errors (all through
// `invalid`): a wrong magic, another version, a length that is not the
// body's, a checksum mismatch.
Result<std::string_view> open_frame(std::string_view data, std::string_view magic, uint32_t version);

}  // namespace morvik::bpe::serial
