// A compact binary form of a loaded byte-level BPE tokenizer, for pickling
// and for sending a tokenizer to another process without its source file.
//
// Guarantees:
// - `deserialize(serialize(m))` is a model that encodes every text exactly
//   as `m`: the form holds the id table, the merge table, the byte
//   remapping, the added tokens in matching order, the pretokenizer kind and
//   the flags; the tables a Model derives (bytes-to-id map, matcher) are
//   derived again on load.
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

#include "bpe/model.h"
#include "common/error.h"

namespace morvik::bpe {

inline constexpr uint32_t SERIAL_VERSION = 1;

std::string serialize(const Model& m);
Result<ModelPtr> deserialize(std::string_view data);

}  // namespace morvik::bpe
