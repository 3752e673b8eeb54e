// UTF-8 for the whole library: validation, decoding one sequence, lossy
// conversion and the quoted debug form used in messages.
//
// Guarantees: "valid" means well-formed per the Unicode byte table (no
// overlong forms, no surrogates, nothing above U+10FFFF). Outputs of
// `lossy_utf8` and `debug_quote` are valid UTF-8; invalid input sequences
// become U+FFFD, one per maximal invalid subpart, like Python's "replace"
// decoding.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace morvik {

// True when every byte is below 0x80 (eight bytes at a time).
bool is_ascii(std::string_view s) noexcept;

// True when `bytes` is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes) noexcept;

// The well-formed sequence starting at s[i] (i < s.size()): its length (1 to
// 4) with its code point in `cp`, or 0 when none starts there, with the
// length of the maximal invalid subpart in `bad`.
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& bad, char32_t& cp) noexcept;

// Appends the UTF-8 form of `cp` (at most U+10FFFF).
void append_utf8(std::string& out, char32_t cp);

// `bytes` decoded as UTF-8 with invalid sequences replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// `bytes` (decoded lossily) between double quotes: quote and backslash are
// escaped, TAB/CR/LF/NUL become \t \r \n \0, other control characters (C0,
// DEL and C1) \u{hex}; everything else is kept as it is.
std::string debug_quote(std::string_view bytes);

}  // namespace morvik
