// Test helpers shared by the native tests and the fuzz targets: a JSON string
// literal for any bytes, and the real tokenizer files of ../shared/tokenizers.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace morvik::testing {

// `s` as a JSON string: quotes and backslashes escaped, control bytes as
// \u00XX, every other byte as it is.
inline std::string json_quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += char(c);
    }
  }
  return out + "\"";
}

// The file `name` from $MORVIK_TOKENIZERS_DIR, ../shared/tokenizers or
// ../../shared/tokenizers (the first that has it); says so and gives nothing
// when none has.
inline std::optional<std::string> read_shared_tokenizer(const std::string& name) {
  std::vector<std::string> dirs;
  if (const char* env = std::getenv("MORVIK_TOKENIZERS_DIR")) dirs.push_back(env);
  dirs.push_back("../shared/tokenizers");
  dirs.push_back("../../shared/tokenizers");
  for (const std::string& d : dirs) {
    std::ifstream f(d + "/" + name, std::ios::binary);
    if (!f) continue;
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  std::printf("  skipped: %s not found\n", name.c_str());
  return std::nullopt;
}

}  // namespace morvik::testing
