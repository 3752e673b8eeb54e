/*
 * Builds the packed Unicode class tables that the pretokenizers read. Each of three classifiers
 * maps a utf8proc general category to a class. `unpacked` fills one byte per code point with that
 * class, then overwrites the White_Space code points with the space class. A builder packs those
 * bytes into a static array, and each public accessor builds its table on first use and keeps the
 * pointer. The `*_of` lookups fetch that pointer and call the inline readers in the header.
 */
#include "pretokenize/unicode.h"

#include <utf8proc.h>

#include <memory>

#include "common/white_space.h"

namespace morvik::pretokenize {

namespace {

// Letters and numbers go by category alone; marks, punctuation, symbols and separators all fall to
// `Other` here, since white space is set later.
uint8_t plain_class(utf8proc_category_t cat) {
  switch (cat) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO:
      return static_cast<uint8_t>(CharClass::Letter);
    case UTF8PROC_CATEGORY_ND: case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
      return static_cast<uint8_t>(CharClass::Number);
    default:
      return static_cast<uint8_t>(CharClass::Other);
  }
}

// Six classes, so each needs a nibble; values 0 to 5 fit the 4-bit slots the packing gives.
uint8_t ds_class(utf8proc_category_t cat) {
  switch (cat) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO:
      return static_cast<uint8_t>(DsCharClass::Letter);
    case UTF8PROC_CATEGORY_ND: case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
      return static_cast<uint8_t>(DsCharClass::Number);
    case UTF8PROC_CATEGORY_MN: case UTF8PROC_CATEGORY_MC: case UTF8PROC_CATEGORY_ME:
      return static_cast<uint8_t>(DsCharClass::Mark);
    case UTF8PROC_CATEGORY_PC: case UTF8PROC_CATEGORY_PD: case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE: case UTF8PROC_CATEGORY_PI: case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO: case UTF8PROC_CATEGORY_SM: case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK: case UTF8PROC_CATEGORY_SO:
      return static_cast<uint8_t>(DsCharClass::PunctSymbol);
    default:
      return static_cast<uint8_t>(DsCharClass::Other);
  }
}

// Titlecase counts as `Upper`; modifier and other letters are `Both`, so they can match either
// case set.
uint8_t case_class(utf8proc_category_t cat) {
  switch (cat) {
    case UTF8PROC_CATEGORY_LL: return static_cast<uint8_t>(CaseClass::Lower);
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LT: return static_cast<uint8_t>(CaseClass::Upper);
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO: return static_cast<uint8_t>(CaseClass::Both);
    case UTF8PROC_CATEGORY_MN: case UTF8PROC_CATEGORY_MC: case UTF8PROC_CATEGORY_ME:
      return static_cast<uint8_t>(CaseClass::Mark);
    case UTF8PROC_CATEGORY_ND: case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
      return static_cast<uint8_t>(CaseClass::Number);
    default:
      return static_cast<uint8_t>(CaseClass::Other);
  }
}

// One byte per code point first, so that the white-space pass can simply
// overwrite; then packed. Categories never overlap, so only that pass
// overwrites anything.
std::unique_ptr<uint8_t[]> unpacked(uint8_t (*classify)(utf8proc_category_t), uint8_t space) {
  // A temporary table of 0x110000 bytes, one per code point, freed when the builder returns.
  auto flat = std::make_unique<uint8_t[]>(CODE_POINT_LIMIT);
  for (uint32_t cp = 0; cp < CODE_POINT_LIMIT; ++cp)
    flat[cp] = classify(utf8proc_category(static_cast<utf8proc_int32_t>(cp)));
  // Runs after classification, so white space wins over whatever category those code points had.
  for (uint32_t cp : WHITE_SPACE) flat[cp] = space;
  return flat;
}

const uint8_t* build_class_table() {
  static uint8_t packed[CLASS_TABLE_BYTES];
  auto flat = unpacked(plain_class, static_cast<uint8_t>(CharClass::Space));
  for (size_t k = 0; k < CLASS_TABLE_BYTES; ++k) {
    const uint8_t* c = &flat[4 * k];
    // Code point 4k+j lands in bits 2j and 2j+1 of byte k; for example 0x41 is byte 0x10, bits 2
    // and 3, matching `class_in`'s shift of (cp & 3) * 2.
    packed[k] = static_cast<uint8_t>(c[0] | (c[1] << 2) | (c[2] << 4) | (c[3] << 6));
  }
  return packed;
}

const uint8_t* build_ds_class_table() {
  static uint8_t packed[DS_CLASS_TABLE_BYTES];
  auto flat = unpacked(ds_class, static_cast<uint8_t>(DsCharClass::Space));
  for (size_t k = 0; k < DS_CLASS_TABLE_BYTES; ++k)
    packed[k] = static_cast<uint8_t>(flat[2 * k] | (flat[2 * k + 1] << 4));
  return packed;
}

const uint8_t* build_case_class_table() {
  static uint8_t packed[CASE_CLASS_TABLE_BYTES];
  auto flat = unpacked(case_class, static_cast<uint8_t>(CaseClass::Space));
  for (size_t k = 0; k < CASE_CLASS_TABLE_BYTES; ++k)
    packed[k] = static_cast<uint8_t>(flat[2 * k] | (flat[2 * k + 1] << 4));
  return packed;
}

}  // namespace

// Function-local statics: the compiler's once-guard (acquire load on the fast
// path, the builder runs exactly once under the guard).
const uint8_t* class_table() {
  // The static array outlives the call, so returning its pointer stays valid for the whole
  // program.
  static const uint8_t* const table = build_class_table();
  return table;
}

const uint8_t* ds_class_table() {
  static const uint8_t* const table = build_ds_class_table();
  return table;
}

const uint8_t* case_class_table() {
  static const uint8_t* const table = build_case_class_table();
  return table;
}

CharClass class_of(uint32_t cp) { return class_in(class_table(), cp); }
// No fourth table: marks-join folds the DS classes at lookup time.
CharClass class_of_marks_join(uint32_t cp) { return marks_join_in(ds_class_table(), cp); }
DsCharClass ds_class_of(uint32_t cp) { return ds_class_in(ds_class_table(), cp); }
CaseClass case_class_of(uint32_t cp) { return case_class_in(case_class_table(), cp); }

}  // namespace morvik::pretokenize
