// A compact binary form of a loaded byte-level BPE tokenizer, for pickling
// and for sending a tokenizer to another process without its source file.
//
// Guarantees:
// - `deserialize(serialize(t))` encodes every text exactly as `t`: the form
//   holds the id table, the merge table, the byte remapping, the added tokens
//   in matching order, the bytes-to-id entries that the id table alone does
//   not imply, the pretokenizer kind and the flags. Caches are not kept (they
//   only save work).
// - The form starts with a magic string and a version and carries a CRC-32
//   of its body; `deserialize` checks all three, bounds every read and every
//   id, and refuses trailing bytes, so damaged or foreign input gives an
//   error naming what is wrong, never a crash or a silently different
//   tokenizer.
// - Integers are little-endian whatever the host.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "bpe/tiktoken.h"
#include "common/error.h"

namespace morvik::bpe {

inline constexpr uint32_t SERIAL_VERSION = 1;

std::string serialize(const Tokenizer& t);
Result<Tokenizer> deserialize(std::string_view data);

}  // namespace morvik::bpe
