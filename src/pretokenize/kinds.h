// The pretokenizer kinds: one entry per kind in MORVIK_PRETOKENIZER_KINDS,
// naming its enum value (the number stored and passed around), its scanner
// type (which carries the kind's parameters) and the Split expressions a
// tokenizer.json uses for it. The enum, dispatch (`for_each_pretoken`,
// `FastPretokenizerDispatch`), tokenizer.json detection and the native test
// tool that hands the tests each kind's expression are all generated from
// this list, so adding a kind is its scanner header plus one entry here.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "pretokenize/fast/cl100k.h"
#include "pretokenize/fast/deepseek_v3.h"
#include "pretokenize/fast/olmo3.h"
#include "pretokenize/fast/qwen2.h"
#include "pretokenize/fast/qwen3_5.h"
#include "pretokenize/fast/r50k.h"

namespace morvik::pretokenize {

// One accepted form of a kind's expression: the regexes of its Split nodes,
// in document order (depth first, a node before its children), byte for byte
// as they stand once the document's JSON escapes are decoded.
using SplitForm = std::span<const std::string_view>;

namespace expressions {

inline constexpr std::string_view r50k[] = {
    R"re('(?:[sdmt]|ll|ve|re)| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)re"};
// tiktoken's cl100k_base expression, and the form HF documents write for it.
inline constexpr std::string_view cl100k[] = {
    R"re('(?i:[sdmt]|ll|ve|re)|[^\r\n\p{L}\p{N}]?+\p{L}++|\p{N}{1,3}+| ?[^\s\p{L}\p{N}]++[\r\n]*+|\s++$|\s*[\r\n]|\s+(?!\S)|\s+)re"};
inline constexpr std::string_view cl100k_hf[] = {
    R"re((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]|\s+(?!\S)|\s+)re"};
inline constexpr std::string_view qwen2[] = {
    R"re((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)re"};
inline constexpr std::string_view qwen3_5[] = {
    R"re((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?[\p{L}\p{M}]+|\p{N}| ?[^\s\p{L}\p{M}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)re"};
inline constexpr std::string_view olmo3[] = {
    R"re((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)re"};
// Three isolated splits, in order. The third holds raw CR LF bytes (not
// escapes) in its three line-break classes.
inline constexpr std::string_view deepseek_v3[] = {
    R"re(\p{N}{1,3})re",
    "[\xE4\xB8\x80-\xE9\xBE\xA5\xE3\x81\x80-\xE3\x82\x9F\xE3\x82\xA0-\xE3\x83\xBF]+",
    R"re([!"#$%&'()*+,\-./:;<=>?@\[\\\]^_`{|}~][A-Za-z]+|[^)re"
    "\r\n"
    R"re(\p{L}\p{P}\p{S}]?[\p{L}\p{M}]+| ?[\p{P}\p{S}]+[)re"
    "\r\n"
    R"re(]*|\s*[)re"
    "\r\n"
    R"re(]+|\s+(?!\S)|\s+)re",
};
// Guards against an editor or a merge changing the raw strings.
static_assert(r50k[0].size() == 71 && cl100k[0].size() == 118 && cl100k_hf[0].size() == 114 &&
              qwen2[0].size() == 110 && qwen3_5[0].size() == 122 && olmo3[0].size() == 115);
static_assert(deepseek_v3[0].size() == 10 && deepseek_v3[1].size() == 24 && deepseek_v3[2].size() == 126);

inline constexpr SplitForm r50k_forms[] = {r50k};
inline constexpr SplitForm cl100k_forms[] = {cl100k, cl100k_hf};
inline constexpr SplitForm qwen2_forms[] = {qwen2};
inline constexpr SplitForm qwen3_5_forms[] = {qwen3_5};
inline constexpr SplitForm olmo3_forms[] = {olmo3};
inline constexpr SplitForm deepseek_v3_forms[] = {deepseek_v3};

}  // namespace expressions

// X(Name, number, scanner type, accepted forms: the first is the kind's own)
#define MORVIK_PRETOKENIZER_KINDS(X)                                        \
  X(R50k, 0, FastR50kPretokenizer, expressions::r50k_forms)                 \
  X(Cl100k, 1, FastCl100kPretokenizer, expressions::cl100k_forms)           \
  X(Qwen2, 2, FastQwen2Pretokenizer, expressions::qwen2_forms)              \
  X(Qwen3_5, 3, FastQwen3_5Pretokenizer, expressions::qwen3_5_forms)        \
  X(Olmo3, 4, FastOlmo3Pretokenizer, expressions::olmo3_forms)              \
  X(DeepSeekV3, 5, FastDeepSeekV3Pretokenizer, expressions::deepseek_v3_forms)

enum class PretokenizerKind : uint8_t {
#define MORVIK_KIND_ENUM(name, number, scanner, forms) name = number,
  MORVIK_PRETOKENIZER_KINDS(MORVIK_KIND_ENUM)
#undef MORVIK_KIND_ENUM
      None = 255
};

struct KindInfo {
  PretokenizerKind kind;
  std::string_view name;
  std::span<const SplitForm> forms;
};

inline constexpr KindInfo kKinds[] = {
#define MORVIK_KIND_INFO(name, number, scanner, forms) {PretokenizerKind::name, #name, forms},
    MORVIK_PRETOKENIZER_KINDS(MORVIK_KIND_INFO)
#undef MORVIK_KIND_INFO
};

}  // namespace morvik::pretokenize
