/*
 * Parses JSON Lines text one line at a time with the simdjson DOM parser and turns a failing line
 * into a numbered error. A JsonLinesSlice walks its byte range line by line, skips blank lines and
 * hands every other line to its JsonLineParser. The parser copies a line into padded scratch space
 * when too few bytes follow it, then returns the string value of the wanted member. A slice stops
 * at its first bad line with its own line count, and first_bad_line adds the counts of earlier
 * ranges to number that line from the file's start.
 */
#include "input/jsonl.h"

#include <simdjson.h>

#include <cstring>

#include "input/display.h"

namespace morvik::input {

// The DOM parser validates the whole line (every value, and that nothing but
// white space follows the first one), which the on-demand parser does not
// do for members it skips.
struct JsonLineParser::Impl {
  simdjson::dom::parser dom;
  // Lines too close to the end of their buffer for the parser's over-read
  // are copied here first; grown only, so parsing allocates nothing per line.
  std::string scratch;
};

JsonLineParser::JsonLineParser() : impl_(std::make_unique<Impl>()) {}
JsonLineParser::JsonLineParser(JsonLineParser&&) noexcept = default;
JsonLineParser& JsonLineParser::operator=(JsonLineParser&&) noexcept = default;
JsonLineParser::~JsonLineParser() = default;

std::size_t JsonLineParser::padding() noexcept { return simdjson::SIMDJSON_PADDING; }

bool is_blank_line(std::string_view line) noexcept {
  for (const char c : line) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
  }
  return true;
}

std::optional<std::string_view> JsonLineParser::parse(std::string_view line, std::size_t readable,
                                                      std::string_view field, JsonlFault& fault,
                                                      std::string& detail) {
  const char* json = line.data();
  const std::size_t n = line.size();
  // simdjson may read SIMDJSON_PADDING bytes past the line, so the line is parsed in place only
  // when that many readable bytes follow it. For example, a 10-byte line with 40 readable bytes is
  // copied when the padding is 64. The first test also covers readable smaller than the line,
  // where the subtraction would wrap.
  if (readable < n || readable - n < simdjson::SIMDJSON_PADDING) {
    std::string& s = impl_->scratch;
    if (s.size() < n + simdjson::SIMDJSON_PADDING) s.resize(n + simdjson::SIMDJSON_PADDING);
    std::memcpy(s.data(), line.data(), n);
    // Spaces fill the padding so the parser reads defined bytes, all of them JSON white space,
    // behind the copied line.
    std::memset(s.data() + n, ' ', simdjson::SIMDJSON_PADDING);
    json = s.data();
  }
  simdjson::dom::element root;
  // The final false stops the parser from making its own padded copy, since the padding was
  // ensured above.
  if (auto e = impl_->dom.parse(reinterpret_cast<const uint8_t*>(json), n, false).get(root)) {
    fault = JsonlFault::NotJson;
    detail = simdjson::error_message(e);
    return std::nullopt;
  }
  simdjson::dom::object obj;
  if (root.get_object().get(obj)) {
    fault = JsonlFault::NotObject;
    return std::nullopt;
  }
  // The last occurrence of a repeated member wins.
  std::optional<simdjson::dom::element> found;
  for (const auto& kv : obj) {
    if (kv.key == field) found = kv.value;
  }
  if (!found) {
    fault = JsonlFault::FieldMissing;
    return std::nullopt;
  }
  std::string_view text;
  // The view points into the parser's string storage, which the next parse reuses, so it lasts
  // only until the next call.
  if (found->get_string().get(text)) {
    fault = JsonlFault::FieldNotString;
    return std::nullopt;
  }
  return text;
}

JsonLinesSlice::JsonLinesSlice(std::string_view data, std::size_t start, std::size_t end, std::string_view field)
    : data_(data), field_(field), pos_(start), end_(end > data.size() ? data.size() : end) {}
JsonLinesSlice::JsonLinesSlice(JsonLinesSlice&&) noexcept = default;
JsonLinesSlice& JsonLinesSlice::operator=(JsonLinesSlice&&) noexcept = default;
JsonLinesSlice::~JsonLinesSlice() = default;

std::optional<std::string_view> JsonLinesSlice::next() {
  if (status_.bad) return std::nullopt;
  while (pos_ < end_) {
    const std::size_t lf = find_newline(data_, pos_, end_);
    // A last line without an LF ends at end_.
    const std::size_t line_end = lf == std::string_view::npos ? end_ : lf;
    const std::string_view line = data_.substr(pos_, line_end - pos_);
    // Readable bytes run to the end of the whole data, not the range, so a line near the range's
    // end can still be parsed in place over the next range's bytes.
    const std::size_t readable = data_.size() - pos_;
    // The position moves past the line before it is checked, so a bad line still counts as
    // consumed.
    pos_ = line_end + 1;
    // Blank lines are counted too, so numbers match the file's physical lines.
    ++status_.lines;
    if (is_blank_line(line)) continue;
    JsonlFault fault = JsonlFault::NotJson;
    std::string detail;
    if (auto doc = parser_.parse(line, readable, field_, fault, detail)) return doc;
    status_.bad = JsonlBadLine{status_.lines, fault, std::move(detail)};
    return std::nullopt;
  }
  return std::nullopt;
}

Error bad_line_error(std::string_view path, std::string_view field, const JsonlBadLine& b) {
  std::string reason;
  switch (b.fault) {
    case JsonlFault::NotJson: reason = "not valid JSON"; break;
    case JsonlFault::NotObject: reason = "not a JSON object"; break;
    case JsonlFault::FieldMissing: reason = "no field " + debug_quote(field); break;
    case JsonlFault::FieldNotString: reason = "field " + debug_quote(field) + " is not a string"; break;
  }
  Error e = Error::make(lossy_utf8(path) + ": line " + std::to_string(b.line) + ": " + reason);
  // Only NotJson carries a detail, which becomes the cause.
  if (!b.detail.empty()) e.causes.push_back(b.detail);
  return e;
}

std::optional<Error> first_bad_line(std::string_view path, std::string_view field,
                                    std::span<const JsonlRangeStatus> ranges) {
  std::uint64_t before = 0;
  for (const auto& r : ranges) {
    if (r.bad) {
      JsonlBadLine b = *r.bad;
      b.line += before;
      return bad_line_error(path, field, b);
    }
    before += r.lines;
  }
  return std::nullopt;
}

}  // namespace morvik::input
