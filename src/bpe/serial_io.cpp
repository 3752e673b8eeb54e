/*
 * Computes the CRC-32 used by every binary tokenizer form, and builds and checks its header.
 * close_frame writes magic, version, body checksum and body length ahead of the body. open_frame
 * checks those four in that order and returns a view of the body, so parsers only see bytes that
 * passed every check.
 */
#include "bpe/serial_io.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace morvik::bpe::serial {

uint32_t crc_of(std::string_view s) {
  uLong crc = crc32(0L, Z_NULL, 0);
  // zlib takes lengths as uInt: feed large bodies in pieces.
  const auto* p = reinterpret_cast<const Bytef*>(s.data());
  size_t left = s.size();
  while (left) {
    // Pieces of at most 2^30 bytes fit in uInt, and the running crc carries across pieces, so a 3
    // GiB body takes three calls.
    const uInt n = static_cast<uInt>(std::min<size_t>(left, 1u << 30));
    crc = crc32(crc, p, n);
    p += n;
    left -= n;
  }
  return static_cast<uint32_t>(crc);
}

Error invalid(std::string what, SourceLocation loc) {
  return Error::make("Invalid serialized tokenizer: " + what, loc);
}

std::string close_frame(std::string_view magic, uint32_t version, std::string_view body) {
  Writer head;
  head.out.reserve(kHeaderSize + body.size());
  // Only the first 8 bytes of magic are written, the same 8 that open_frame compares.
  head.bytes(magic.substr(0, 8));
  head.u32(version);
  head.u32(crc_of(body));
  head.u64(body.size());
  head.out.append(body);
  return std::move(head.out);
}

Result<std::string_view> open_frame(std::string_view data, std::string_view magic, uint32_t version) {
  if (data.size() < kHeaderSize || data.substr(0, 8) != magic.substr(0, 8))
    return invalid("it does not start with the tokenizer magic bytes");
  Reader head(data.substr(8, kHeaderSize - 8));
  const uint32_t got_version = head.u32();
  const uint32_t crc = head.u32();
  const uint64_t body_size = head.u64();
  if (got_version != version)
    return invalid("format version " + std::to_string(got_version) + ", this build reads version " +
                   std::to_string(version));
  const std::string_view body = data.substr(kHeaderSize);
  if (body_size != body.size())
    return invalid("the body has " + std::to_string(body.size()) + " bytes, the header says " +
                   std::to_string(body_size));
  // The checksum is computed last, so the cheap checks reject foreign data first.
  if (crc_of(body) != crc) return invalid("checksum mismatch (the data is damaged)");
  return body;
}

}  // namespace morvik::bpe::serial
