// NFC normalisation of text segments (utf8proc underneath).
//
// `nfc_normalize` guarantees: when it returns false the input is already in
// NFC (nothing was written); when it returns true `out` holds the NFC form.
// Already-normalised text is recognised by a quick check (one table lookup
// per code point) before any rewrite, so the common case costs one pass.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace morvik::bpe {

// True when every code point of the valid UTF-8 text `s` is one whose
// presence can never change under NFC (no canonical decomposition that
// differs from its composition, combining class 0, never the second part of
// a composition). Sound, not complete: false means "normalise to find out".
bool nfc_quick_check(std::string_view s);

// False when code point `c` certainly has no canonical decomposition (its
// decomposition is itself): a table read instead of a decomposition call.
// Building the quick check's table, paid by the first NFC encode of every
// process, took 27 ms with a decomposition per code point and 11 ms so.
bool nfc_may_decompose(int32_t c);

// `s` must be valid UTF-8. `codepoints` is reusable working memory.
bool nfc_normalize(std::string_view s, std::string& out, std::vector<int32_t>& codepoints);

}  // namespace morvik::bpe
