// The tokenizer.json reader.
//
// Two passes over the text, both simdjson:
//   1. validation with the DOM parser (runtime-dispatched SIMD; depth limit
//      JSON_MAX_DEPTH). It checks everything, skipped values included. When it
//      refuses, the scalar checker of json_syntax.h locates and describes the
//      problem (or overrules it for valid JSON simdjson cannot hold, such as
//      integers beyond 64 bits).
//   2. mapping onto the records with On-Demand, which knows the source
//      position of every value, so type, missing-field and duplicate-field
//      errors can say where they are.
// Measured on llama3.json (9 MB): about 9 ms for pass 1 and 7 ms for pass 2;
// On-Demand alone does not validate the values it skips.
#include "load_tokenizer/hf.h"

#include <new>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>

#include <simdjson.h>

#include "common/file.h"
#include "common/hash.h"
#include "common/utf8.h"
#include "load_tokenizer/json_syntax.h"

namespace morvik::load_tokenizer {

namespace od = simdjson::ondemand;

namespace {

// Open-addressing set of vocabulary positions, keyed by token string; the
// table stays below half full.
class VocabIndex {
 public:
  // The index holds a reference to the caller's vector, which must outlive it and start empty,
  // because `hashes_` is kept in step with `entries_` by position. Starting at 1024 slots keeps
  // the capacity a power of two, which every later doubling preserves.
  explicit VocabIndex(std::vector<VocabEntry>& entries) : entries_(entries) { rehash(1024); }

  // Appends (token, id), or replaces the id of an earlier equal token.
  void put(std::string_view token, uint32_t id) {
    // Grows before probing, so the table stays at most half full and the probe loop below always
    // reaches an EMPTY slot. For example, with 1024 slots the 512th entry fits (512*2 is not above
    // 1024), while the 513th doubles the table to 2048.
    if ((entries_.size() + 1) * 2 > slots_.size()) rehash(slots_.size() * 2);
    const uint64_t h = hash_bytes(token);
    // Linear probing starts at the hash masked to the power-of-two capacity.
    size_t i = h & mask_;
    for (;;) {
      const uint32_t s = slots_[i];
      // An empty slot ends the probe: the token is not yet stored.
      if (s == EMPTY) break;
      // The full 64-bit hash is compared first, so the string comparison runs only on a likely
      // match.
      if (hashes_[s] == h && entries_[s].token == token) {
        // A repeated token keeps its first position and takes the later id.
        entries_[s].id = id;
        return;
      }
      i = (i + 1) & mask_;
    }
    // The slot stores the new entry's position; `hashes_` and `entries_` then grow together, so
    // `hashes_[s]` always describes `entries_[s]`.
    slots_[i] = uint32_t(entries_.size());
    hashes_.push_back(h);
    entries_.push_back(VocabEntry{std::string(token), id});
  }

 private:
  static constexpr uint32_t EMPTY = 0xFFFFFFFFu;
  // Rebuilds the slots from the stored hashes alone. No string comparison is needed, because the
  // stored tokens are already distinct.
  void rehash(size_t capacity) {
    slots_.assign(capacity, EMPTY);
    mask_ = capacity - 1;
    for (uint32_t k = 0; k < hashes_.size(); ++k) {
      size_t i = hashes_[k] & mask_;
      while (slots_[i] != EMPTY) i = (i + 1) & mask_;
      slots_[i] = k;
    }
  }
  std::vector<VocabEntry>& entries_;
  std::vector<uint64_t> hashes_;
  std::vector<uint32_t> slots_;
  size_t mask_ = 0;
};

// Maps On-Demand values onto the records. Every method returns false after
// recording the first error (offset and description); the caller stops there.
class Mapper {
 public:
  // `text_` is the whole document; every error offset is counted from its first byte.
  Mapper(std::string_view text) : text_(text) {}

  bool read_document(od::document& doc, TokenizerJson& out);

  // This is valid only after a method has returned false, and it is then the byte offset of the
  // reported problem within `text_`.
  size_t error_offset = 0;
  std::string error_message;

 private:
  // Returns false so that callers can write `return fail(...)`. Callers stop at the first false,
  // so the first recorded error is the one reported.
  bool fail(size_t offset, std::string message) {
    error_offset = offset;
    error_message = std::move(message);
    return false;
  }
  bool fail_simdjson(od::value& v, simdjson::error_code code) {
    return fail(offset_of(v), simdjson::error_message(code));
  }
  size_t offset_of(const char* p) const {
    // A null pointer, or one outside the document, is mapped to the end of the text rather than to
    // a wrong position.
    if (!p || p < text_.data() || p > text_.data() + text_.size()) return text_.size();
    return size_t(p - text_.data());
  }
  size_t offset_of(od::value& v) {
    const char* p = nullptr;
    // If On-Demand cannot give a location, the error is placed at the end of the text.
    if (v.current_location().get(p)) return text_.size();
    return offset_of(p);
  }
  // Offset of the closing brace of the object just iterated: the last
  // non-whitespace byte before the next token.
  size_t closing_offset() {
    // For example, in `{"a":1}  ,` the next token `,` is at 9. The two spaces are skipped back to
    // 7, and 6, the `}`, is returned. Without a document or a location, the search starts from the
    // end of the text.
    const char* p = nullptr;
    size_t end = text_.size();
    if (doc_ && !doc_->current_location().get(p)) end = offset_of(p);
    while (end > 0 && (text_[end - 1] == ' ' || text_[end - 1] == '\t' || text_[end - 1] == '\n' ||
                       text_[end - 1] == '\r'))
      --end;
    // Returns 0 when nothing but whitespace precedes.
    return end > 0 ? end - 1 : 0;
  }

  std::string describe(od::value& v);
  bool type_error(od::value& v, const char* expected) {
    // The offset is taken before `describe` reads the value. This gives messages such as "invalid
    // type: integer `5`, expected a string".
    const size_t at = offset_of(v);
    return fail(at, "invalid type: " + describe(v) + ", expected " + expected);
  }
  bool is_null(od::value& v) {
    od::json_type t;
    // A failed type query counts as not null, so the caller's own type check then reports the
    // error.
    return !v.type().get(t) && t == od::json_type::null;
  }

  bool read_string(od::value& v, std::string& out);
  bool read_bool(od::value& v, bool& out);
  bool read_u32(od::value& v, uint32_t& out);
  bool read_opt_string(od::value& v, std::optional<std::string>& out);
  bool read_opt_bool(od::value& v, std::optional<bool>& out);
  bool read_opt_number(od::value& v, std::optional<double>& out);
  bool open_object(od::value& v, od::object& obj, const char* expected);

  // Iterates an object's fields: `on_field(index, value)` for keys in `keys`
  // (index into keys), skipping others; refuses repeated keys and, at the end,
  // the missing keys whose bit is in `required`.
  template <size_t N, class F>
  bool for_fields(od::object& obj, const std::string_view (&keys)[N], uint32_t required, F&& on_field);

  bool read_pattern(od::value& v, PatternJson& out);
  bool read_pretokenizer(od::value& v, PreTokenizerJson& out);
  bool read_normalizer(od::value& v, NormalizerJson& out);
  bool read_added_token(od::value& v, AddedToken& out);
  bool read_vocab(od::value& v, std::vector<VocabEntry>& out);
  bool read_merges(od::value& v, std::vector<Merge>& out);
  bool read_model(od::value& v, Model& out);

  std::string_view text_;
  od::document* doc_ = nullptr;
};

std::string Mapper::describe(od::value& v) {
  od::json_type t;
  // If the type cannot be read, the message falls back to the generic word "value".
  if (v.type().get(t)) return "value";
  switch (t) {
    case od::json_type::null: return "null";
    case od::json_type::boolean: {
      bool b = false;
      if (v.get_bool().get(b)) return "boolean";
      return b ? "boolean `true`" : "boolean `false`";
    }
    case od::json_type::number: {
      std::string_view raw;
      // The raw token can carry the whitespace that follows it, which is trimmed so the message
      // shows only the number.
      raw = v.raw_json_token();
      while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\t' || raw.back() == '\n' || raw.back() == '\r'))
        raw.remove_suffix(1);
      // A decimal point or exponent marks a float: `1e3` gives "floating point `1e3`", while `7`
      // gives "integer `7`".
      const bool is_float = raw.find_first_of(".eE") != std::string_view::npos;
      return std::string(is_float ? "floating point `" : "integer `") + std::string(raw) + "`";
    }
    case od::json_type::string: {
      std::string_view s;
      if (v.get_string().get(s)) return "string";
      return "string " + debug_quote(s);
    }
    // Arrays and objects are named "sequence" and "map" in messages, without their contents.
    case od::json_type::array: return "sequence";
    case od::json_type::object: return "map";
  }
  return "value";
}

bool Mapper::read_string(od::value& v, std::string& out) {
  od::json_type t;
  if (auto e = v.type().get(t)) return fail_simdjson(v, e);
  // The type is checked first, so a wrong kind gives an "invalid type" message with the value
  // shown, not simdjson's generic error text.
  if (t != od::json_type::string) return type_error(v, "a string");
  std::string_view s;
  if (auto e = v.get_string().get(s)) return fail_simdjson(v, e);
  // The string is copied, because the view from `get_string` refers to parser-owned storage.
  out.assign(s);
  return true;
}

bool Mapper::read_bool(od::value& v, bool& out) {
  od::json_type t;
  if (auto e = v.type().get(t)) return fail_simdjson(v, e);
  if (t != od::json_type::boolean) return type_error(v, "a boolean");
  if (auto e = v.get_bool().get(out)) return fail_simdjson(v, e);
  return true;
}

bool Mapper::read_u32(od::value& v, uint32_t& out) {
  od::json_type t;
  if (auto e = v.type().get(t)) return fail_simdjson(v, e);
  if (t != od::json_type::number) return type_error(v, "u32");
  const size_t at = offset_of(v);
  std::string_view raw;
  raw = v.raw_json_token();
  // The token was validated already; read it digit by digit so that integers
  // of any size are judged by their value, not by what 64 bits can hold.
  size_t i = 0;
  // A leading minus is accepted here so that `-0` reads as 0 and other negatives get a value error
  // rather than a type error.
  const bool negative = !raw.empty() && raw[0] == '-';
  if (negative) ++i;
  const size_t digits_begin = i;
  uint64_t value = 0;
  bool overflow = false;
  // Once the value passes 0xFFFFFFFF, the loop stops accumulating and only counts digits, so
  // `value` never exceeds 0xFFFFFFFF*10+9 and cannot wrap. For `4294967296` the tenth digit lifts
  // the value just over the limit. An eleventh digit would set `overflow`.
  while (i < raw.size() && raw[i] >= '0' && raw[i] <= '9') {
    if (value > 0xFFFFFFFFull) overflow = true;
    else value = value * 10 + uint64_t(raw[i] - '0');
    ++i;
  }
  // A fraction or exponent makes the token a float even when its value is whole: `1.0` is refused
  // as floating point.
  const bool is_float = i < raw.size() && (raw[i] == '.' || raw[i] == 'e' || raw[i] == 'E');
  // The message shows the token without the whitespace that follows it.
  size_t end = raw.find_first_of(" \t\r\n");
  std::string token(raw.substr(0, end));
  // A run of more than 20 digits is reported as floating point. A shorter run that is too large,
  // or negative, is reported as an invalid integer value.
  if (is_float || i - digits_begin > 20) return fail(at, "invalid type: floating point `" + token + "`, expected u32");
  // For example, `-5` gives "invalid value: integer `-5`, expected u32", and `4294967296` gives
  // the same message with its own digits.
  if ((negative && value != 0) || overflow || value > 0xFFFFFFFFull)
    return fail(at, "invalid value: integer `" + token + "`, expected u32");
  out = uint32_t(value);
  return true;
}

bool Mapper::read_opt_string(od::value& v, std::optional<std::string>& out) {
  // An explicit null empties the optional. A key that is absent never reaches these readers, so
  // its field keeps its default.
  if (is_null(v)) {
    out.reset();
    return true;
  }
  std::string s;
  if (!read_string(v, s)) return false;
  out = std::move(s);
  return true;
}

bool Mapper::read_opt_bool(od::value& v, std::optional<bool>& out) {
  if (is_null(v)) {
    out.reset();
    return true;
  }
  bool b;
  if (!read_bool(v, b)) return false;
  out = b;
  return true;
}

bool Mapper::read_opt_number(od::value& v, std::optional<double>& out) {
  if (is_null(v)) {
    out.reset();
    return true;
  }
  od::json_type t;
  if (auto e = v.type().get(t)) return fail_simdjson(v, e);
  // Any JSON number is accepted, integers included, and it is converted with `get_double`.
  if (t != od::json_type::number) return type_error(v, "f64");
  double d = 0;
  if (auto e = v.get_double().get(d)) return fail_simdjson(v, e);
  out = d;
  return true;
}

bool Mapper::open_object(od::value& v, od::object& obj, const char* expected) {
  od::json_type t;
  if (auto e = v.type().get(t)) return fail_simdjson(v, e);
  // `expected` names the wanted shape in the message, for example "struct Model".
  if (t != od::json_type::object) return type_error(v, expected);
  if (auto e = v.get_object().get(obj)) return fail_simdjson(v, e);
  return true;
}

template <size_t N, class F>
bool Mapper::for_fields(od::object& obj, const std::string_view (&keys)[N], uint32_t required, F&& on_field) {
  // `seen` is a 32-bit mask with one bit per listed key, so at most 32 keys can be listed.
  static_assert(N <= 32);
  uint32_t seen = 0;
  for (auto item : obj) {
    od::field f;
    // An error while stepping through the fields has no value to point at, so it is placed at the
    // object's closing brace.
    if (auto e = std::move(item).get(f)) return fail(closing_offset(), simdjson::error_message(e));
    // The raw key points just past its opening quote; subtracting 1 points the message at the
    // quote.
    const size_t key_at = offset_of(f.key().raw()) - 1;  // the opening quote
    std::string_view key;
    if (auto e = f.unescaped_key().get(key)) return fail(key_at, simdjson::error_message(e));
    size_t k = 0;
    while (k < N && keys[k] != key) ++k;
    if (k == N) continue;  // unlisted: On-Demand skips the value when we move on
    // Only listed keys are checked for repeats, so a repeated unlisted key passes unnoticed.
    if (seen & (1u << k)) return fail(key_at, "duplicate field `" + std::string(key) + "`");
    seen |= 1u << k;
    // Returning false stops the iteration at once; the callback has already recorded the error.
    if (!on_field(k, f.value())) return false;
  }
  const uint32_t missing = required & ~seen;
  if (missing) {
    size_t k = 0;
    while (!(missing & (1u << k))) ++k;
    return fail(closing_offset(), "missing field `" + std::string(keys[k]) + "`");
  }
  return true;
}

bool Mapper::read_pattern(od::value& v, PatternJson& out) {
  od::object obj;
  if (!open_object(v, obj, "struct PatternJson")) return false;
  static constexpr std::string_view keys[] = {"Regex", "String"};
  // Neither key is required: `{}` yields a pattern with both fields empty.
  return for_fields(obj, keys, 0, [&](size_t k, od::value& fv) {
    return read_opt_string(fv, k == 0 ? out.regex : out.string);
  });
}

// Nesting of pre-tokenizers and normalizers is bounded by the depth limit the
// validation pass enforced, which bounds this recursion too.
bool Mapper::read_pretokenizer(od::value& v, PreTokenizerJson& out) {
  od::object obj;
  if (!open_object(v, obj, "struct PreTokenizerJson")) return false;
  static constexpr std::string_view keys[] = {"type",  "pretokenizers",    "pattern",  "replacement", "prepend_scheme",
                                              "split", "add_prefix_space", "behavior", "invert",      "use_regex"};
  // Only `type` is required. Every other field stays empty unless it is present and not null.
  return for_fields(obj, keys, 1u << 0, [&](size_t k, od::value& fv) {
    switch (k) {
      case 0: return read_string(fv, out.type);
      case 1: {
        od::json_type t;
        if (auto e = fv.type().get(t)) return fail_simdjson(fv, e);
        if (t != od::json_type::array) return type_error(fv, "a sequence");
        od::array arr;
        if (auto e = fv.get_array().get(arr)) return fail_simdjson(fv, e);
        for (auto item : arr) {
          od::value ev;
          if (auto e = std::move(item).get(ev)) return fail(closing_offset(), simdjson::error_message(e));
          // The child is appended before it is read, so the recursion fills it in place. A failure
          // leaves a partial child, but the whole parse then fails.
          out.pretokenizers.emplace_back();
          if (!read_pretokenizer(ev, out.pretokenizers.back())) return false;
        }
        return true;
      }
      case 2: {
        // A null pattern is treated like an absent one. Otherwise the pattern is read into a local
        // and moved in only on success.
        if (is_null(fv)) {
          out.pattern.reset();
          return true;
        }
        PatternJson p;
        if (!read_pattern(fv, p)) return false;
        out.pattern = std::move(p);
        return true;
      }
      case 3: return read_opt_string(fv, out.replacement);
      case 4: return read_opt_string(fv, out.prepend_scheme);
      case 5: return read_opt_bool(fv, out.split);
      case 6: return read_opt_bool(fv, out.add_prefix_space);
      case 7: return read_opt_string(fv, out.behavior);
      case 8: return read_opt_bool(fv, out.invert);
      default: return read_opt_bool(fv, out.use_regex);
    }
  });
}

bool Mapper::read_normalizer(od::value& v, NormalizerJson& out) {
  od::object obj;
  if (!open_object(v, obj, "struct NormalizerJson")) return false;
  static constexpr std::string_view keys[] = {"type",    "normalizers", "pattern",     "content",
                                              "prepend", "strip_left",  "strip_right", "precompiled_charsmap"};
  // Same scheme as the pre-tokenizer: only `type` is required, and `normalizers` recurses into
  // nested entries.
  return for_fields(obj, keys, 1u << 0, [&](size_t k, od::value& fv) {
    switch (k) {
      case 0: return read_string(fv, out.type);
      case 1: {
        od::json_type t;
        if (auto e = fv.type().get(t)) return fail_simdjson(fv, e);
        if (t != od::json_type::array) return type_error(fv, "a sequence");
        od::array arr;
        if (auto e = fv.get_array().get(arr)) return fail_simdjson(fv, e);
        for (auto item : arr) {
          od::value ev;
          if (auto e = std::move(item).get(ev)) return fail(closing_offset(), simdjson::error_message(e));
          out.normalizers.emplace_back();
          if (!read_normalizer(ev, out.normalizers.back())) return false;
        }
        return true;
      }
      case 2: {
        if (is_null(fv)) {
          out.pattern.reset();
          return true;
        }
        PatternJson p;
        if (!read_pattern(fv, p)) return false;
        out.pattern = std::move(p);
        return true;
      }
      case 3: return read_opt_string(fv, out.content);
      case 4: return read_opt_string(fv, out.prepend);
      case 5: return read_opt_bool(fv, out.strip_left);
      case 6: return read_opt_bool(fv, out.strip_right);
      default: return read_opt_string(fv, out.precompiled_charsmap);
    }
  });
}

bool Mapper::read_added_token(od::value& v, AddedToken& out) {
  od::object obj;
  if (!open_object(v, obj, "struct AddedToken")) return false;
  static constexpr std::string_view keys[] = {"id",     "content",    "special",    "lstrip",
                                              "rstrip", "normalized", "single_word"};
  // `id` and `content` are required. The booleans default to false when absent, and `read_bool`
  // refuses null for them.
  return for_fields(obj, keys, (1u << 0) | (1u << 1), [&](size_t k, od::value& fv) {
    switch (k) {
      case 0: return read_u32(fv, out.id);
      case 1: return read_string(fv, out.content);
      case 2: return read_bool(fv, out.special);
      case 3: return read_bool(fv, out.lstrip);
      case 4: return read_bool(fv, out.rstrip);
      case 5: return read_bool(fv, out.normalized);
      default: return read_bool(fv, out.single_word);
    }
  });
}

bool Mapper::read_vocab(od::value& v, std::vector<VocabEntry>& out) {
  od::object obj;
  // Every key is a token; no key is skipped, and each value must be a u32.
  if (!open_object(v, obj, "a map")) return false;
  VocabIndex index(out);
  for (auto item : obj) {
    od::field f;
    if (auto e = std::move(item).get(f)) return fail(closing_offset(), simdjson::error_message(e));
    std::string_view key;
    if (auto e = f.unescaped_key().get(key)) return fail(closing_offset(), simdjson::error_message(e));
    uint32_t id;
    if (!read_u32(f.value(), id)) return false;
    // Repeated tokens are merged by the index: `{"a":1,"b":2,"a":3}` yields `[("a",3),("b",2)]`.
    index.put(key, id);
  }
  return true;
}

bool Mapper::read_merges(od::value& v, std::vector<Merge>& out) {
  od::json_type t;
  if (auto e = v.type().get(t)) return fail_simdjson(v, e);
  if (t != od::json_type::array) return type_error(v, "a sequence");
  od::array arr;
  if (auto e = v.get_array().get(arr)) return fail_simdjson(v, e);
  // Used for an element that is neither a string nor an array of exactly two strings.
  static constexpr const char* kUntagged = "data did not match any variant of untagged enum Merge";
  // A string without a space is only reported once every element has been
  // read, so a malformed element later in the list takes precedence.
  bool have_invalid = false;
  size_t invalid_at = 0;
  std::string invalid_text;
  for (auto item : arr) {
    od::value ev;
    if (auto e = std::move(item).get(ev)) return fail(closing_offset(), simdjson::error_message(e));
    const size_t at = offset_of(ev);
    od::json_type et;
    if (auto e = ev.type().get(et)) return fail_simdjson(ev, e);
    if (et == od::json_type::string) {
      std::string_view s;
      if (auto e = ev.get_string().get(s)) return fail_simdjson(ev, e);
      // The split is at the first space: `"a b c"` becomes ("a", "b c"), and `"Ġ t"` becomes ("Ġ",
      // "t").
      const size_t sp = s.find(' ');
      if (sp == std::string_view::npos) {
        // Only the first spaceless string is remembered; the loop goes on reading the remaining
        // elements.
        if (!have_invalid) {
          have_invalid = true;
          invalid_at = at;
          invalid_text = "invalid merge entry: " + debug_quote(s);
        }
        continue;
      }
      out.push_back(Merge{std::string(s.substr(0, sp)), std::string(s.substr(sp + 1))});
      continue;
    }
    if (et != od::json_type::array) return fail(at, kUntagged);
    od::array pair;
    if (auto e = ev.get_array().get(pair)) return fail_simdjson(ev, e);
    std::string parts[2];
    size_t n = 0;
    for (auto part : pair) {
      od::value pv;
      if (auto e = std::move(part).get(pv)) return fail(closing_offset(), simdjson::error_message(e));
      od::json_type pt;
      if (auto e = pv.type().get(pt)) return fail_simdjson(pv, e);
      // A non-string part, or a third part, is reported at the start of the whole pair rather than
      // at the part.
      if (pt != od::json_type::string || n == 2) return fail(at, kUntagged);
      std::string_view s;
      if (auto e = pv.get_string().get(s)) return fail_simdjson(pv, e);
      parts[n++].assign(s);
    }
    // Catches pairs with fewer than two parts, such as `[]` or `["a"]`.
    if (n != 2) return fail(at, kUntagged);
    out.push_back(Merge{std::move(parts[0]), std::move(parts[1])});
  }
  if (have_invalid) return fail(invalid_at, std::move(invalid_text));
  return true;
}

bool Mapper::read_model(od::value& v, Model& out) {
  od::object obj;
  if (!open_object(v, obj, "struct Model")) return false;
  static constexpr std::string_view keys[] = {"type",          "vocab",   "merges",
                                              "byte_fallback", "ignore_merges", "dropout",
                                              "continuing_subword_prefix", "end_of_word_suffix"};
  // `vocab` and `merges` are required. A missing `type` keeps the record's default "BPE".
  return for_fields(obj, keys, (1u << 1) | (1u << 2), [&](size_t k, od::value& fv) {
    switch (k) {
      case 0: return read_string(fv, out.type);
      case 1: return read_vocab(fv, out.vocab);
      case 2: return read_merges(fv, out.merges);
      case 3: return read_bool(fv, out.byte_fallback);
      case 4: return read_bool(fv, out.ignore_merges);
      case 5: return read_opt_number(fv, out.dropout);
      case 6: return read_opt_string(fv, out.continuing_subword_prefix);
      default: return read_opt_string(fv, out.end_of_word_suffix);
    }
  });
}

bool Mapper::read_document(od::document& doc, TokenizerJson& out) {
  // `closing_offset` reads this pointer, so it must be set before any object is iterated.
  doc_ = &doc;
  od::value root;
  if (auto e = doc.get_value().get(root)) return fail(0, simdjson::error_message(e));
  od::object obj;
  if (!open_object(root, obj, "struct TokenizerJson")) return false;
  static constexpr std::string_view keys[] = {"model", "added_tokens", "pre_tokenizer", "normalizer"};
  // Only `model` is required; a missing or null pre-tokenizer or normalizer leaves its optional
  // empty.
  return for_fields(obj, keys, 1u << 0, [&](size_t k, od::value& fv) {
    switch (k) {
      case 0: return read_model(fv, out.model);
      case 1: {
        od::json_type t;
        if (auto e = fv.type().get(t)) return fail_simdjson(fv, e);
        if (t != od::json_type::array) return type_error(fv, "a sequence");
        od::array arr;
        if (auto e = fv.get_array().get(arr)) return fail_simdjson(fv, e);
        for (auto item : arr) {
          od::value ev;
          if (auto e = std::move(item).get(ev)) return fail(closing_offset(), simdjson::error_message(e));
          out.added_tokens.emplace_back();
          if (!read_added_token(ev, out.added_tokens.back())) return false;
        }
        return true;
      }
      case 2: {
        if (is_null(fv)) {
          out.pre_tokenizer.reset();
          return true;
        }
        PreTokenizerJson p;
        if (!read_pretokenizer(fv, p)) return false;
        out.pre_tokenizer = std::move(p);
        return true;
      }
      default: {
        if (is_null(fv)) {
          out.normalizer.reset();
          return true;
        }
        NormalizerJson n;
        if (!read_normalizer(fv, n)) return false;
        out.normalizer = std::move(n);
        return true;
      }
    }
  });
}

constexpr const char* kParsePrefix = "Failed to parse tokenizer JSON: ";

// simdjson reports a failed allocation as an error code; it is no fault of
// the document, so it leaves as the allocation failure it is, like every
// other container here.
simdjson::error_code no_alloc_failure(simdjson::error_code code) {
  // An out-of-memory condition leaves as `std::bad_alloc` instead of becoming a parse error with a
  // position.
  if (code == simdjson::MEMALLOC) throw std::bad_alloc();
  return code;
}

// `text` must be followed by at least SIMDJSON_PADDING readable bytes.
Result<TokenizerJson> parse_padded(std::string_view text) {
  // `MAX_JSON_BYTES` is 2^32, so documents of 4 GiB or more are refused before any parsing.
  if (uint64_t(text.size()) >= MAX_JSON_BYTES)
    return Error::make(std::string(kParsePrefix) +
                       "Only support JSON less than 4 GB, the input JSON is too large here, len is " +
                       std::to_string(text.size()));
  {
    // The validator lives in its own scope, so its memory is released before the mapping pass
    // allocates.
    simdjson::dom::parser validator;
    simdjson::error_code code = no_alloc_failure(validator.allocate(text.size(), JSON_MAX_DEPTH));
    // Passing false tells simdjson the input already has its padding, so it does not copy the
    // text.
    if (!code) code = no_alloc_failure(validator.parse(text.data(), text.size(), false).error());
    if (code) {
      // Any refusal by simdjson is handed to the scalar checker. Its answer, when it finds a
      // fault, gives the reported message and position.
      auto syntax = find_json_syntax_error(text);
      if (syntax)
        return Error::make(kParsePrefix + syntax->message + position_suffix(text, syntax->offset));
      // Otherwise valid JSON that simdjson's DOM cannot represent (integers
      // above 64 bits); the mapping pass copes with it.
    }
  }
  od::parser parser;
  od::document doc;
  // The capacity passed includes the padding that the caller guarantees follows the text.
  if (auto e = no_alloc_failure(parser.iterate(text, text.size() + simdjson::SIMDJSON_PADDING).get(doc)))
    return Error::make(kParsePrefix + std::string(simdjson::error_message(e)) + position_suffix(text, 0));
  TokenizerJson out;
  Mapper mapper(text);
  // Type, missing-field, duplicate and value errors come back here with the offset recorded by the
  // mapper.
  if (!mapper.read_document(doc, out))
    return Error::make(kParsePrefix + mapper.error_message + position_suffix(text, mapper.error_offset));
  return out;
}

}  // namespace

Result<TokenizerJson> read_tokenizer_json(std::string_view data) {
  if (uint64_t(data.size()) >= MAX_JSON_BYTES)
    return Error::make(std::string(kParsePrefix) +
                       "Only support JSON less than 4 GB, the input JSON is too large here, len is " +
                       std::to_string(data.size()));
  // The caller's view may not have padding after it, so the text is copied into a buffer that ends
  // in SIMDJSON_PADDING zero bytes. The view passed on excludes them.
  std::string buffer;
  buffer.reserve(data.size() + simdjson::SIMDJSON_PADDING);
  buffer.assign(data);
  buffer.append(simdjson::SIMDJSON_PADDING, '\0');
  return parse_padded(std::string_view(buffer.data(), data.size()));
}

Result<TokenizerJson> read_tokenizer_json_file(const std::string& path) {
  // The path is converted with `lossy_utf8` so that it can appear in messages whatever bytes it
  // contains.
  const std::string shown = lossy_utf8(path);
  auto f = open_for_reading(path);
  if (!f) return Error::make("Failed to read " + shown).caused_by(std::move(f.error().message));
  const int fd = f->fd;
  // A non-regular file such as a pipe has no usable size and starts with an empty data area.
  const size_t expected = f->regular ? f->size : 0;
  // An oversized regular file is refused before reading. The descriptor is closed on this path, as
  // on every other exit.
  if (uint64_t(expected) >= MAX_JSON_BYTES) {
    ::close(fd);
    return Error::make("Failed to parse " + shown)
        .caused_by(std::string(kParsePrefix) +
                   "Only support JSON less than 4 GB, the input JSON is too large here, len is " +
                   std::to_string(expected));
  }
  // Read to end of file: the size is only a hint (the file may change, or be
  // a pipe). The buffer keeps room for the parser's padding.
  std::string buffer(expected + simdjson::SIMDJSON_PADDING, '\0');
  size_t len = 0;
  for (;;) {
    // `room` excludes the padding at the end of the buffer, so reads never write into it.
    const size_t room = buffer.size() - simdjson::SIMDJSON_PADDING - len;
    char probe[4096];
    // When the buffer is full, probe for more before growing it, so a file of
    // the expected size is read without reallocation.
    char* dst = room ? buffer.data() + len : probe;
    const ssize_t got = ::read(fd, dst, room ? room : sizeof probe);
    if (got < 0) {
      // A read interrupted by a signal is retried; any other error closes the file and reports the
      // OS error text.
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return Error::make("Failed to read " + shown).caused_by(os_error_text(err));
    }
    if (got == 0) break;
    if (!room) {
      // The buffer at least doubles, or grows by 4096 bytes if that is more, and the probed bytes
      // are copied to the end of the data.
      buffer.resize(std::max(buffer.size() * 2, buffer.size() + sizeof probe));
      std::memcpy(buffer.data() + len, probe, size_t(got));
    }
    len += size_t(got);
    // Reading stops at the size limit, and `parse_padded` then refuses the text for its length.
    if (uint64_t(len) >= MAX_JSON_BYTES) break;  // refused by the parse below
  }
  ::close(fd);
  // The bytes after the data are zeroed before parsing, because the padding region is passed to
  // simdjson as part of the buffer.
  std::memset(buffer.data() + len, 0, simdjson::SIMDJSON_PADDING);
  auto parsed = parse_padded(std::string_view(buffer.data(), len));
  // A parse error is wrapped under "Failed to parse" with the shown path, and the parser's message
  // is kept as its cause.
  if (!parsed.ok()) return Error::make("Failed to parse " + shown).caused_by(std::move(parsed.error().message));
  return parsed;
}

}  // namespace morvik::load_tokenizer
