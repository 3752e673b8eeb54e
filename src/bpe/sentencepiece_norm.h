// Text normalisation of SentencePiece-style tokenizers: the steps a
// tokenizer.json normaliser is made of (`NormOp`), the precompiled character
// map that SentencePiece models carry (a double-array trie over UTF-8 plus a
// blob of replacement texts), and the metaspace step that turns spaces into
// the word-boundary mark U+2581.
//
// Guarantees: every step maps any byte string to a byte string and never
// fails; on valid UTF-8 the result is valid UTF-8. A `Charsmap` made by
// `parse_charsmap` has been checked whole: every trie walk stays inside the
// unit array and every replacement is a valid UTF-8 text, so lookups need no
// further checks (they still stay in bounds on any input).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.h"

namespace morvik::bpe {

// "▁" (U+2581), the word-boundary mark.
inline constexpr std::string_view kMetaspace = "\xE2\x96\x81";

// The parsed precompiled_charsmap blob.
struct Charsmap {
  std::vector<uint32_t> units;  // the double-array trie
  std::string normalized;       // replacement texts, each ended by NUL
};

// Parses and checks a blob. Errors: "Cannot parse precompiled_charsmap" for
// a blob shorter than 4 bytes, a unit array that does not fit, or replacement
// texts that are not UTF-8; a message beginning "Malformed precompiled_charsmap"
// for a trie that reads outside itself or names a replacement that is not a
// text of the blob.
Result<Charsmap> parse_charsmap(std::string_view blob);

// The replacement of the shortest prefix of `text` (up to its first NUL)
// that is a key of the trie.
std::optional<std::string_view> charsmap_lookup(const Charsmap& map, std::string_view text);

// Appends `text` rewritten cluster by cluster (extended grapheme clusters).
void charsmap_normalize(const Charsmap& map, std::string_view text, std::string& out);

struct PrecompiledCharsmap {
  Charsmap charsmap;
  std::array<std::optional<std::string>, 128> ascii_map;  // per ASCII byte, when it changes
  std::optional<std::string> crlf_map;                    // lookup of CR LF
  bool printable_ascii_untouched = true;                  // 0x20..0x7E have no entry

  static PrecompiledCharsmap make(Charsmap charsmap);
  // Appends the Precompiled step's result for `text`.
  void apply(std::string_view text, std::string& out) const;
};

struct NormPrepend {
  std::string prepend;
};
struct NormReplace {
  std::string pattern;
  std::string content;
};
struct NormCollapseSpaces {
  std::string content;
};
struct NormStrip {
  bool left = true;
  bool right = true;
};
struct NormPrecompiled {
  PrecompiledCharsmap map;
};

using NormOp = std::variant<NormPrepend, NormReplace, NormCollapseSpaces, NormStrip, NormPrecompiled>;

// The steps in order.
std::string apply_norm_ops(const std::vector<NormOp>& ops, std::string_view text);

// metaspace_split: 0/1 the Metaspace split flag, 2 no Metaspace step.
// prepend_scheme: 0 never, 1 always, 2 first.
inline constexpr uint8_t kNoMetaspace = 2;
inline constexpr uint8_t kPrependNever = 0;
inline constexpr uint8_t kPrependAlways = 1;
inline constexpr uint8_t kPrependFirst = 2;

std::string apply_metaspace(std::string_view text, uint8_t metaspace_split, uint8_t prepend_scheme, bool is_first);

// Length of the Unicode White_Space character at the start of `s` (0: none).
size_t white_space_prefix_len(std::string_view s);
// Length of the White_Space character ending at the end of `s` (0: none).
size_t white_space_suffix_len(std::string_view s);
std::string_view strip_white_space(std::string_view s, bool left, bool right);

}  // namespace morvik::bpe
