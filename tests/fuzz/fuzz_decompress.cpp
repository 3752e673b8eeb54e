// The gzip and zstd file readers on any bytes: each input is written to an
// in-memory file and read to its end (or to 64 MiB of output: small inputs
// can still describe large outputs) in reads of varying size. A reader
// yields bytes or an error; once it failed, it keeps failing.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "input/decompress.h"

using namespace morvik::input;

namespace {

void read_all(const std::string& path, Compression c, size_t step) {
  auto r = open_stream(path, c);
  if (!r) return;
  std::vector<char> buf(1 + step);
  size_t total = 0;
  for (;;) {
    auto n = read_stream(*r, buf.data(), buf.size());
    if (!n) {
      auto again = read_stream(*r, buf.data(), buf.size());
      FUZZ_CHECK(!again && again.error().message == n.error().message);
      return;
    }
    FUZZ_CHECK(*n <= buf.size());
    if (*n == 0) return;
    total += *n;
    if (total > (size_t{64} << 20)) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int fd = memfd_create("fuzz-input", 0);
  if (fd < 0) return 0;
  if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != ssize_t(size)) return 0;
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  const size_t step = size ? data[size - 1] * 97 : 1;
  read_all(path, Compression::Gzip, step);
  read_all(path, Compression::Zstd, step);
  return 0;
}
