/*
 * Decompresses gzip and zstd files a piece at a time from a file descriptor. Each reader keeps its
 * descriptor, decoder and input buffer in a heap State that it owns, so moving the reader never
 * moves the buffers the decoder points into. Each read refills the input buffer as needed and
 * returns as soon as any decompressed bytes reach the caller. The first error is stored in
 * `failed`, so every later read returns it again. open_stream picks a decoder by Compression, and
 * read_stream and compressed_size dispatch over the variant.
 */
#include "input/decompress.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <optional>
#include <vector>

#include "input/display.h"
#include "input/mmap.h"

namespace morvik::input {

namespace {

// Compressed bytes are read in blocks of this size; the member-boundary code below also reuses the
// front of this buffer to keep one leftover byte.
constexpr std::size_t kGzipInputBuffer = 32 * 1024;

// read(2) with EINTR retried; the error's message is the OS error text.
Result<std::size_t> read_fd(int fd, char* dst, std::size_t n) {
  // Retries only when a signal interrupts the read; a result of 0 means the end of the file.
  for (;;) {
    const ssize_t r = ::read(fd, dst, n);
    if (r >= 0) return static_cast<std::size_t>(r);
    if (errno != EINTR) return Error::make(os_error_text(errno));
  }
}

// Returns the descriptor and its size; only regular files report a size, and other kinds (pipes,
// devices) report 0. A directory is refused with the EISDIR text; every failure after the open
// closes the descriptor.
Result<std::pair<int, std::size_t>> open_regular(const std::string& path) {
  auto fd = open_read_only(path);
  if (!fd) return std::move(fd).error();
  struct stat st;
  if (::fstat(*fd, &st) != 0) {
    // errno is saved before close, which could overwrite it.
    const int e = errno;
    ::close(*fd);
    return Error::make(os_error_text(e));
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(*fd);
    return Error::make(os_error_text(EISDIR));
  }
  return std::pair<int, std::size_t>{*fd, S_ISREG(st.st_mode) ? static_cast<std::size_t>(st.st_size) : 0};
}

}  // namespace

// ---------------------------------------------------------------- gzip

struct GzipReader::State {
  int fd = -1;
  std::size_t file_size = 0;
  z_stream zs{};
  gz_header header{};
  // The destructor calls inflateEnd only once initialisation has succeeded.
  bool inflate_ready = false;
  bool eof = false;   // the file has no more bytes
  bool done = false;  // the member's trailer was read and checked
  std::optional<Error> failed;
  std::vector<unsigned char> in = std::vector<unsigned char>(kGzipInputBuffer);

  ~State() {
    if (inflate_ready) inflateEnd(&zs);
    if (fd >= 0) ::close(fd);
  }
};

GzipReader::GzipReader(std::unique_ptr<State> s) : s_(std::move(s)) {}
GzipReader::GzipReader(GzipReader&&) noexcept = default;
GzipReader& GzipReader::operator=(GzipReader&&) noexcept = default;
GzipReader::~GzipReader() = default;

Result<GzipReader> GzipReader::open(const std::string& path) {
  auto f = open_regular(path);
  if (!f) return std::move(f).error();
  auto s = std::make_unique<State>();
  s->fd = f->first;
  s->file_size = f->second;
  // 15 + 16: a gzip wrapper only (no zlib or raw streams), full window.
  const int rc = inflateInit2(&s->zs, 15 + 16);
  // Running out of memory is thrown; any other failure is returned as an Error.
  if (rc == Z_MEM_ERROR) throw std::bad_alloc();
  if (rc != Z_OK) return Error::make("zlib failed to initialise an inflate stream");
  s->inflate_ready = true;
  // zlib fills the registered header as it parses and sets header.done to 1 once the header is
  // complete; reads use this to tell a bad header from truncated data. The header lives in the
  // heap State, so its address stays valid.
  inflateGetHeader(&s->zs, &s->header);
  return GzipReader(std::move(s));
}

std::size_t GzipReader::compressed_size() const noexcept { return s_->file_size; }

Result<std::size_t> GzipReader::read(char* dst, std::size_t n) {
  State& s = *s_;
  if (s.failed) return *s.failed;
  // After the last member, every read returns 0 and touches neither the file nor zlib.
  if (s.done || n == 0) return std::size_t{0};
  auto fail = [&](Error e) -> Result<std::size_t> {
    s.failed = e;
    return e;
  };
  // zlib counts in uInt; larger requests are simply served in parts.
  const uInt want = static_cast<uInt>(std::min<std::size_t>(n, 1u << 30));
  z_stream& zs = s.zs;
  zs.next_out = reinterpret_cast<Bytef*>(dst);
  zs.avail_out = want;
  for (;;) {
    if (zs.avail_in == 0 && !s.eof) {
      auto got = read_fd(s.fd, reinterpret_cast<char*>(s.in.data()), s.in.size());
      if (!got) return fail(std::move(got).error());
      // At end of file inflate still runs, to flush output it is holding back.
      if (*got == 0) {
        s.eof = true;
      } else {
        zs.next_in = s.in.data();
        zs.avail_in = static_cast<uInt>(*got);
      }
    }
    const int rc = inflate(&zs, Z_NO_FLUSH);
    // Bytes written by this call, since avail_out started at `want`.
    const std::size_t produced = want - zs.avail_out;
    if (rc == Z_STREAM_END) {
      // Concatenated .gz files are one valid gzip file of several members
      // (gzip -d outputs them all); stopping at the first would silently
      // drop the rest. Zero bytes between or after members are padding, as
      // gzip and Python's gzip module accept; anything else after a member
      // must start another one, or the file is damaged.
      for (;;) {
        // Skips zero padding after a member.
        while (zs.avail_in > 0 && *zs.next_in == 0) {
          ++zs.next_in;
          --zs.avail_in;
        }
        // Stops once it can decide: the file has ended, two bytes are available to test for the
        // gzip magic, or a single byte cannot begin it. Otherwise more input is read, for example
        // when the buffer ends with a lone 0x1f.
        if (s.eof || zs.avail_in >= 2 || (zs.avail_in == 1 && zs.next_in[0] != 0x1f)) break;
        const std::size_t keep = zs.avail_in;
        // The kept byte may lie at the end of the buffer; copying it to the front puts it just
        // before the newly read bytes.
        if (keep == 1) s.in[0] = *zs.next_in;
        auto got = read_fd(s.fd, reinterpret_cast<char*>(s.in.data()) + keep, s.in.size() - keep);
        if (!got) return fail(std::move(got).error());
        if (*got == 0) s.eof = true;
        zs.next_in = s.in.data();
        zs.avail_in = static_cast<uInt>(keep + *got);
      }
      // Only padding remained before end of file. `produced` may be 0 here, which is the end
      // signal.
      if (zs.avail_in == 0) {
        s.done = true;
        return produced;
      }
      // Another member begins. inflateReset clears the header registration, so the header is
      // registered again. With no output yet, the loop decodes the new member, so 0 is never
      // returned before the real end.
      if (zs.avail_in >= 2 && zs.next_in[0] == 0x1f && zs.next_in[1] == 0x8b) {
        if (inflateReset(&zs) != Z_OK) return fail(Error::make("zlib failed to reset an inflate stream"));
        s.header = gz_header{};
        inflateGetHeader(&zs, &s.header);
        if (produced) return produced;
        continue;
      }
      // Report the bytes inflated so far; the next read fails.
      s.failed = Error::make("trailing garbage after the last gzip member");
      if (produced) return produced;
      return *s.failed;
    }
    // Z_BUF_ERROR only means no progress was possible this round. It is an error only when the
    // file has ended with no input left.
    if (rc == Z_OK || rc == Z_BUF_ERROR) {
      if (produced) return produced;
      if (s.eof && zs.avail_in == 0) {
        // The file ended before the member did.
        return fail(Error::make(s.header.done == 1 ? "unexpected end of file" : "invalid gzip header"));
      }
      continue;
    }
    if (rc == Z_MEM_ERROR) throw std::bad_alloc();
    // Any failure before the header is complete is reported as a bad header.
    if (s.header.done != 1) return fail(Error::make("invalid gzip header"));
    const char* msg = zs.msg ? zs.msg : "";
    // zlib's texts for a CRC or length mismatch become one checksum error.
    if (std::strcmp(msg, "incorrect data check") == 0 || std::strcmp(msg, "incorrect length check") == 0)
      return fail(Error::make("corrupt gzip stream does not have a matching checksum"));
    Error e = Error::make("corrupt deflate stream");
    if (*msg) e.causes.emplace_back(msg);  // zlib's own words, e.g. "invalid block type"
    return fail(std::move(e));
  }
}

Result<GzipReader> open_gzip(const std::string& path) { return GzipReader::open(path); }

// ---------------------------------------------------------------- zstd

struct ZstdReader::State {
  int fd = -1;
  std::size_t file_size = 0;
  ZSTD_DStream* ds = nullptr;
  // Sized at open to libzstd's recommended input size.
  std::vector<char> in;
  // `pos == size` means every buffered byte was consumed.
  ZSTD_inBuffer ib{nullptr, 0, 0};
  bool eof = false;
  bool in_frame = false;  // a frame was started and is not complete yet
  bool done = false;
  std::optional<Error> failed;

  ~State() {
    if (ds) ZSTD_freeDStream(ds);
    if (fd >= 0) ::close(fd);
  }
};

ZstdReader::ZstdReader(std::unique_ptr<State> s) : s_(std::move(s)) {}
ZstdReader::ZstdReader(ZstdReader&&) noexcept = default;
ZstdReader& ZstdReader::operator=(ZstdReader&&) noexcept = default;
ZstdReader::~ZstdReader() = default;

namespace {
Error zstd_error(std::size_t code) {
  const char* name = ZSTD_getErrorName(code);
  const std::string_view text = name ? name : "";
  return Error::make(is_utf8(text) ? std::string(text) : std::string("bad error message from zstd"));
}
}  // namespace

Result<ZstdReader> ZstdReader::open(const std::string& path) {
  auto f = open_regular(path);
  if (!f) return std::move(f).error();
  auto s = std::make_unique<State>();
  s->fd = f->first;
  s->file_size = f->second;
  s->ds = ZSTD_createDStream();
  if (!s->ds) return Error::make("zstd returned null pointer when creating new context");
  const std::size_t rc = ZSTD_initDStream(s->ds);
  if (ZSTD_isError(rc)) return zstd_error(rc);
  s->in.resize(ZSTD_DStreamInSize());
  s->ib.src = s->in.data();
  return ZstdReader(std::move(s));
}

std::size_t ZstdReader::compressed_size() const noexcept { return s_->file_size; }

Result<std::size_t> ZstdReader::read(char* dst, std::size_t n) {
  State& s = *s_;
  if (s.failed) return *s.failed;
  if (s.done || n == 0) return std::size_t{0};
  auto fail = [&](Error e) -> Result<std::size_t> {
    s.failed = e;
    return e;
  };
  ZSTD_outBuffer ob{dst, n, 0};
  for (;;) {
    if (s.ib.pos == s.ib.size && !s.eof) {
      auto got = read_fd(s.fd, s.in.data(), s.in.size());
      if (!got) return fail(std::move(got).error());
      s.ib.pos = 0;
      s.ib.size = *got;
      if (*got == 0) s.eof = true;
    }
    // A clean end needs no open frame, so an empty file ends on the first read.
    if (s.ib.pos == s.ib.size && s.eof && !s.in_frame) {
      s.done = true;  // every frame ended cleanly (or there was none)
      return std::size_t{0};
    }
    // Recorded before the call, so a call that had no input to work on can be recognised below.
    const bool input_left = s.ib.pos < s.ib.size;
    const std::size_t rc = ZSTD_decompressStream(s.ds, &ob, &s.ib);
    if (ZSTD_isError(rc)) return fail(zstd_error(rc));
    // 0 means a frame just ended and is fully flushed.
    s.in_frame = rc != 0;
    if (ob.pos) return ob.pos;
    // The file ended, no input was left and no output came while a frame was open: the frame was
    // cut short.
    if (!input_left && s.eof && s.in_frame) return fail(Error::make("incomplete frame"));
  }
}

Result<ZstdReader> open_zstd(const std::string& path) { return ZstdReader::open(path); }

// ---------------------------------------------------------------- either

Result<StreamReader> open_stream(const std::string& path, Compression c) {
  // Anything other than Zstd is opened as gzip.
  if (c == Compression::Zstd) {
    auto r = open_zstd(path);
    if (!r) return std::move(r).error();
    return StreamReader(std::move(r).value());
  }
  auto r = open_gzip(path);
  if (!r) return std::move(r).error();
  return StreamReader(std::move(r).value());
}

Result<std::size_t> read_stream(StreamReader& r, char* dst, std::size_t n) {
  // Forwards to whichever reader the variant holds.
  return std::visit([&](auto& x) { return x.read(dst, n); }, r);
}

std::size_t compressed_size(const StreamReader& r) noexcept {
  return std::visit([](const auto& x) { return x.compressed_size(); }, r);
}

}  // namespace morvik::input
