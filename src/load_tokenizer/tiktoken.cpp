/*
 * Reads a tiktoken ranks file into a table of decoded tokens indexed by rank. load_tiktoken reads
 * the whole file, checks that it is UTF-8, and passes it to parse_tiktoken. parse_tiktoken splits
 * the data into lines and parses each rank, enforcing either a strict 0, 1, 2, ... order or, with
 * RankGaps::Allowed, rising ranks that leave empty holes. It decodes each token through
 * decode_base64 into one reused buffer, and every error names the 1-based line.
 */
#include "load_tokenizer/tiktoken.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "common/file.h"
#include "common/utf8.h"
#include "common/white_space.h"

namespace morvik::load_tokenizer {

namespace {

// Maps the standard base64 alphabet to 0..63; anything else, including '=', gives -1.
int8_t b64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return int8_t(c - 'A');
  if (c >= 'a' && c <= 'z') return int8_t(c - 'a' + 26);
  if (c >= '0' && c <= '9') return int8_t(c - '0' + 52);
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

// Standard base64 with required padding and no stray bits. Returns an empty
// string on success, else the reason.
std::string decode_base64(std::string_view in, std::string& out) {
  out.clear();
  if (in.size() % 4 != 0) return "length " + std::to_string(in.size()) + " is not a multiple of 4";
  out.reserve(in.size() / 4 * 3);
  for (size_t i = 0; i < in.size(); i += 4) {
    // Only the final group may carry padding: "xx==" gives pad 2 and "xxx=" gives pad 1. A '='
    // anywhere else reaches b64_value, which rejects it as misplaced padding.
    const bool last = i + 4 == in.size();
    int pad = 0;
    if (last) {
      if (in[i + 3] == '=') pad = (in[i + 2] == '=') ? 2 : 1;
    }
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      const unsigned char c = static_cast<unsigned char>(in[i + k]);
      int8_t d;
      // Padded positions add zero bits, so each group always builds a full 24-bit value.
      if (k >= 4 - pad) {
        d = 0;  // padding, checked above
      } else {
        d = b64_value(c);
        if (d < 0) {
          if (c == '=') return "misplaced padding at offset " + std::to_string(i + k);
          return "invalid character at offset " + std::to_string(i + k);
        }
      }
      v = (v << 6) | uint32_t(d);
    }
    // Example: "QQ==" gives v = 0x410000, whose low 16 bits are zero, so it decodes to the single
    // byte 0x41. "QR==" gives v = 0x411000 and is refused because the last character carries stray
    // bits.
    if (pad == 2 && (v & 0xFFFF) != 0) return "trailing bits in the last character";
    if (pad == 1 && (v & 0xFF) != 0) return "trailing bits in the last character";
    out.push_back(char(v >> 16));
    if (pad < 2) out.push_back(char(v >> 8));
    if (pad < 1) out.push_back(char(v));
  }
  return {};
}

namespace {

// Length of the Unicode White_Space character starting at p (0 if none).
size_t white_space_len_at(std::string_view s, size_t p) {
  size_t bad;
  char32_t cp;
  // A zero length from utf8_sequence counts as no white space.
  const size_t n = utf8_sequence(s, p, bad, cp);
  return n && is_white_space(cp) ? n : 0;
}

std::string_view trim_white_space(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    size_t n = white_space_len_at(s, b);
    if (!n) break;
    b += n;
  }
  s.remove_prefix(b);
  // From the end: step back over whole characters.
  for (;;) {
    if (s.empty()) break;
    size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && s.size() - start < 4) --start;
    size_t n = white_space_len_at(s, start);
    // Strips the character only if it ends exactly at the end of the view; otherwise trimming
    // stops.
    if (n && start + n == s.size()) {
      s.remove_suffix(n);
      continue;
    }
    break;
  }
  return s;
}

// Decimal unsigned 32-bit, optional leading '+'.
bool parse_u32(std::string_view s, uint32_t& out) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + uint64_t(c - '0');
    // Checked after every digit, so v never exceeds 0xFFFFFFFF before the next multiply and cannot
    // wrap.
    if (v > 0xFFFFFFFFull) return false;
  }
  out = uint32_t(v);
  return true;
}

}  // namespace

Result<std::vector<std::string>> parse_tiktoken(std::string_view data, RankGaps gaps) {
  std::vector<std::string> tokens;
  std::string decoded;
  size_t pos = 0;
  size_t index = 0;
  while (pos < data.size()) {
    size_t nl = data.find('\n', pos);
    size_t end = nl == std::string_view::npos ? data.size() : nl;
    std::string_view line = data.substr(pos, end - pos);
    // The carriage return is stripped only before a newline, so a final unterminated line keeps
    // its last byte.
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = nl == std::string_view::npos ? data.size() : nl + 1;
    const std::string where = "Invalid ranks file line " + std::to_string(index + 1) + ": ";

    // The split is at the first space, so the token is everything before it and the rank text is
    // trimmed.
    const size_t sp = line.find(' ');
    if (sp == std::string_view::npos) return Error::make(where + "expected \"<base64 token> <rank>\", found no space");
    const std::string_view tok = line.substr(0, sp);
    const std::string_view rank_text = trim_white_space(line.substr(sp + 1));
    uint32_t rank;
    if (!parse_u32(rank_text, rank))
      return Error::make(where + "rank \"" + std::string(rank_text) + "\" is not a decimal unsigned 32-bit number");
    if (gaps == RankGaps::Allowed) {
      // Example: with 3 entries, rank 5 resizes the table to 5, leaving holes at 3 and 4, and the
      // token lands at index 5.
      if (rank < tokens.size())
        return Error::make(where + "rank " + std::to_string(rank) + " is not above the rank of the line before");
      // Holes take a table entry each: keep the table to a real vocabulary's size.
      if (rank >= (1u << 24)) return Error::make(where + "rank " + std::to_string(rank) + " is too large");
      tokens.resize(rank);  // the skipped ranks are holes
    } else if (rank != index) {
      return Error::make(where + "rank " + std::to_string(rank) + " does not match the line's index " +
                         std::to_string(index) + " (ranks must run 0, 1, 2, ... in order)");
    }
    if (rank == 0xFFFFFFFFu)  // reserved as "no token" by the merge kernels
      return Error::make(where + "rank 4294967295 is reserved");
    if (std::string why = decode_base64(tok, decoded); !why.empty())
      return Error::make(where + "token \"" + std::string(tok) + "\" is not valid base64: " + why);
    tokens.push_back(decoded);
    ++index;
  }
  return tokens;
}

Result<std::vector<std::string>> load_tiktoken(const std::string& path, RankGaps gaps) {
  auto f = open_for_reading(path);
  if (!f) return Error::make("Failed to read " + path).caused_by(std::move(f.error().message));
  const int fd = f->fd;
  std::string data;
  if (f->regular) data.reserve(f->size);
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may overwrite errno.
      const int err = errno;
      ::close(fd);
      return Error::make(os_error_text(err));
    }
    if (n == 0) break;
    data.append(buf, size_t(n));
  }
  ::close(fd);
  // Checks the whole file at once, because parse_tiktoken does no UTF-8 check.
  if (!is_valid_utf8(data)) return Error::make("stream did not contain valid UTF-8");
  return parse_tiktoken(data, gaps);
}

}  // namespace morvik::load_tokenizer
