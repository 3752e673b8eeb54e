// A very small native test harness: CHECK records failures and goes on;
// main() returns non-zero when anything failed. Runs under the sanitizers.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <type_traits>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace check {

inline int& failures() {
  static int n = 0;
  return n;
}
struct Case {
  const char* name;
  std::function<void()> fn;
};
inline std::vector<Case>& cases() {
  static std::vector<Case> v;
  return v;
}
struct Register {
  Register(const char* name, std::function<void()> fn) { cases().push_back({name, std::move(fn)}); }
};

inline int run_all() {
  int failed_cases = 0;
  for (auto& c : cases()) {
    int before = failures();
    c.fn();
    if (failures() != before) {
      ++failed_cases;
      std::printf("FAIL %s\n", c.name);
    }
  }
  std::printf("%zu passed, %d failed\n", cases().size() - failed_cases, failed_cases);
  return failed_cases ? 1 : 0;
}

// A value as the failure line shows it: text quoted with non-printable
// bytes escaped, anything streamable as it streams, else a placeholder.
template <class T>
std::string show(const T& v) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    std::string out = "\"";
    for (unsigned char c : std::string_view(v)) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += char(c);
      } else if (c < 0x20 || c >= 0x7f) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\x%02x", c);
        out += buf;
      } else {
        out += char(c);
      }
    }
    return out + "\"";
  } else if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_enum_v<T>) {
    return std::to_string(static_cast<long long>(v));
  } else if constexpr (requires { v.has_value(); *v; }) {
    return v.has_value() ? show(*v) : std::string("nullopt");
  } else if constexpr (requires(std::ostream& os) { os << v; }) {
    std::ostringstream os;
    if constexpr (sizeof(T) == 1) os << int(v);
    else os << v;
    return os.str();
  } else {
    return "(not printable)";
  }
}

template <class A, class B>
void check_eq(const char* file, int line, const char* a_text, const char* b_text, const A& a, const B& b) {
  if (a == b) return;
  ++failures();
  std::printf("%s:%d: CHECK_EQ(%s, %s) failed\n  left:  %s\n  right: %s\n", file, line, a_text, b_text,
              show(a).c_str(), show(b).c_str());
}

}  // namespace check

#define CHECK_CAT2(a, b) a##b
#define CHECK_CAT(a, b) CHECK_CAT2(a, b)
#define TEST(name)                                                           \
  static void name();                                                        \
  static ::check::Register CHECK_CAT(reg_, name)(#name, name);               \
  static void name()

#define CHECK(cond)                                                          \
  do {                                                                       \
    if (!(cond)) {                                                           \
      ++::check::failures();                                                 \
      std::printf("%s:%d: CHECK(%s) failed\n", __FILE__, __LINE__, #cond);   \
    }                                                                        \
  } while (0)

// Both values are printed when they differ. The operands are function
// arguments, so temporaries in them live until the comparison is done.
#define CHECK_EQ(a, b) ::check::check_eq(__FILE__, __LINE__, #a, #b, (a), (b))

#define TEST_MAIN() \
  int main() { return ::check::run_all(); }
