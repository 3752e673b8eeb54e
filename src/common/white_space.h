// The Unicode White_Space property: exactly these 25 code points. U+001C to
// U+001F are not among them (they are controls), and U+200B (zero-width
// space) is a format character. Read by the pretokenizers' class tables and
// by the ranks-file reader, which trims white space around a rank.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace morvik {

inline constexpr uint32_t WHITE_SPACE[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
                                           0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                                           0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};

inline constexpr bool is_white_space(char32_t cp) {
  return std::binary_search(std::begin(WHITE_SPACE), std::end(WHITE_SPACE), static_cast<uint32_t>(cp));
}

}  // namespace morvik
