// Loading files: mapping, gzip and zstd decoding, and every failure a
// damaged, truncated or missing file can produce.
#include <sys/stat.h>

#include <random>
#include <string>
#include <vector>

#include "check.h"
#include "input/decompress.h"
#include "input/loaded_file.h"
#include "input_fixtures.h"

using namespace morvik;
using namespace morvik::input;

namespace {

// Returns the loaded bytes as a string, copied out of the result before it goes out of scope. On
// failure it prints the message and returns "<error>", so the CHECK that compares against the
// expected text fails and names the problem instead of stopping the test.
std::string load_ok(const std::string& path) {
  auto r = load_file(path);
  if (!r) {
    std::printf("  unexpected error: %s\n", r.error().message.c_str());
    return "<error>";
  }
  return std::string(r->bytes());
}

// Returns the error message, which the tests expect in the form "path: reason". An unexpected
// success yields "<ok>", so a comparison with the expected message fails rather than passing by
// accident.
std::string load_err(const std::string& path) {
  auto r = load_file(path);
  return r ? std::string("<ok>") : r.error().message;
}

}  // namespace

TEST(every_compression_round_trips) {
  fixtures::TempDir dir;
  // Sizes around the decoders' buffer sizes and well beyond them.
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{8191}, std::size_t{32768},
                        std::size_t{300000}, std::size_t{3000000}}) {
    // The size doubles as the seed, so each size gets different text.
    const std::string text = fixtures::sample_text(n, static_cast<std::uint32_t>(n));
    const std::string plain = dir.write("a.txt", text);
    const std::string gz = dir.write("a.txt.gz", fixtures::gzip(text));
    // Both ".jsonl.zst" and ".zstd" must select zstd from the name alone; the second file also
    // passes 19 as an extra argument to the fixture.
    const std::string zst = dir.write("a.jsonl.zst", fixtures::zstd(text));
    const std::string zstd = dir.write("a.zstd", fixtures::zstd(text, 19));
    CHECK(load_ok(plain) == text);
    CHECK(load_ok(gz) == text);
    CHECK(load_ok(zst) == text);
    CHECK(load_ok(zstd) == text);
    auto m = load_file(plain);
    // A non-empty plain file is loaded by mapping it; for an empty file, either mapped or not is
    // accepted.
    CHECK(m && (n == 0 || m->is_mapped()));
    auto o = load_file(gz);
    // Decompressed output is built in memory, so a gzip result never reports itself as mapped.
    CHECK(o && !o->is_mapped());
  }
}

TEST(compression_comes_from_the_name_not_the_contents) {
  fixtures::TempDir dir;
  const std::string gz = fixtures::gzip("hello");
  // A gzip file without the extension is read as it is.
  CHECK(load_ok(dir.write("hello.bin", gz)) == gz);
  // Extension matching is case-sensitive: ".GZ" is not recognized, so the compressed bytes come
  // back unchanged.
  CHECK(load_ok(dir.write("hello.GZ", gz)) == gz);
  // Explicit compression wins over the name.
  auto r = load_file(dir.write("hello.bin2", gz), Compression::Gzip);
  CHECK(r && r->bytes() == "hello");
}

TEST(gzip_members_and_zstd_frames_concatenate) {
  fixtures::TempDir dir;
  // Consecutive gzip members decode to the concatenation of their contents.
  CHECK(load_ok(dir.write("two.gz", fixtures::gzip("first ") + fixtures::gzip("second"))) == "first second");
  // An empty member in the middle contributes nothing and does not end decoding early.
  CHECK(load_ok(dir.write("three.gz", fixtures::gzip("a") + fixtures::gzip("") + fixtures::gzip("b"))) == "ab");
  {
    // A second member after one that spans many input buffers.
    std::string first = fixtures::gzip(fixtures::sample_text(400000, 3));
    std::string both = first + fixtures::gzip("tail");
    auto got = load_ok(dir.write("edge.gz", both));
    // The length check (400000 plus the 4 bytes of "tail") catches both a lost second member and a
    // duplicated one.
    CHECK(got.size() == 400000 + 4 && got.substr(got.size() - 4) == "tail");
  }
  // Zero padding after a member is accepted; other bytes that start no
  // member are damage, not something to drop quietly.
  CHECK(load_ok(dir.write("pad.gz", fixtures::gzip("abc") + std::string(7, '\0'))) == "abc");
  CHECK(load_err(dir.write("trail.gz", fixtures::gzip("abc") + "not gzip at all")) ==
        dir.file("trail.gz") + ": trailing garbage after the last gzip member");
  // A lone 0x1f, the first byte of the gzip magic, is too short to start a member, yet it is still
  // reported as garbage rather than as a truncated member.
  CHECK(load_err(dir.write("trail1.gz", fixtures::gzip("abc") + "\x1f")) ==
        dir.file("trail1.gz") + ": trailing garbage after the last gzip member");
  CHECK(!load_file(dir.write("trail.zst", fixtures::zstd("abc") + "garbage!")).ok());
  // Two trailing bytes are fewer than a zstd frame magic, and they must still fail.
  CHECK(!load_file(dir.write("trail2.zst", fixtures::zstd("abc") + "ga")).ok());
  CHECK(load_ok(dir.write("two.zst", fixtures::zstd("first ") + fixtures::zstd("second"))) == "first second");
  // A skippable frame (magic 0x184D2A50, 4-byte length) between frames.
  std::string skip = std::string("\x50\x2A\x4D\x18\x03\x00\x00\x00xyz", 11);
  // The skippable frame's length field covers exactly its three payload bytes, so decoding resumes
  // at the next frame; the result "ab" shows that "xyz" is dropped.
  CHECK(load_ok(dir.write("skip.zst", fixtures::zstd("a") + skip + fixtures::zstd("b"))) == "ab");
  // An empty .zst file decodes to nothing, whereas an empty .gz file is an invalid header (see the
  // cases below).
  CHECK(load_ok(dir.write("empty.zst", "")) == "");
}

TEST(damaged_compressed_files_fail_with_the_path_and_reason) {
  fixtures::TempDir dir;
  const std::string text = fixtures::sample_text(200000, 7);
  const std::string gz = fixtures::gzip(text);
  const std::string zs = fixtures::zstd(text);

  std::string bad_crc = gz;
  // The gzip trailer is 8 bytes, CRC-32 then ISIZE. Changing either one yields the same checksum
  // message.
  bad_crc[bad_crc.size() - 8] ^= 0x01;  // CRC-32 is the trailer's first word
  std::string bad_len = gz;
  bad_len[bad_len.size() - 1] ^= 0x01;  // ISIZE is the last word
  std::string bad_magic = gz;
  // Byte 0 is the first magic byte and byte 2 is the compression method; both are header errors.
  bad_magic[0] = 'x';
  std::string bad_method = gz;
  bad_method[2] = 7;
  std::string bad_deflate = gz;
  bad_deflate[10] = static_cast<char>(0xFF);  // first block header: reserved block type 3
  std::string bad_zstd_magic = zs;
  bad_zstd_magic[0] ^= 0x55;

  struct Case {
    const char* name;
    std::string data;
    std::string reason;
  };
  // Cut points: 5 bytes is shorter than the fixed 10-byte gzip header, half the stream ends inside
  // deflate data, and losing 3 bytes ends inside the trailer. For zstd, 3 bytes is shorter than
  // the 4-byte frame magic.
  const std::vector<Case> cases = {
      {"crc.gz", bad_crc, "corrupt gzip stream does not have a matching checksum"},
      {"len.gz", bad_len, "corrupt gzip stream does not have a matching checksum"},
      {"magic.gz", bad_magic, "invalid gzip header"},
      {"method.gz", bad_method, "invalid gzip header"},
      {"empty.gz", "", "invalid gzip header"},
      {"header-cut.gz", gz.substr(0, 5), "invalid gzip header"},
      {"data-cut.gz", gz.substr(0, gz.size() / 2), "unexpected end of file"},
      {"trailer-cut.gz", gz.substr(0, gz.size() - 3), "unexpected end of file"},
      {"deflate.gz", bad_deflate, "corrupt deflate stream"},
      {"cut.zst", zs.substr(0, zs.size() / 2), "incomplete frame"},
      {"cut-end.zst", zs.substr(0, zs.size() - 1), "incomplete frame"},
      {"header-cut.zst", zs.substr(0, 3), "incomplete frame"},
      {"magic.zst", bad_zstd_magic, "Unknown frame descriptor"},
      {"garbage-after.zst", zs + "garbage!", "Unknown frame descriptor"},
  };
  for (const auto& c : cases) {
    const std::string path = dir.write(c.name, c.data);
    const std::string got = load_err(path);
    // Prints the message actually received before the CHECK, so a failing case is identified by
    // name.
    if (got != path + ": " + c.reason) std::printf("  %s: %s\n", c.name, got.c_str());
    CHECK(got == path + ": " + c.reason);
  }
}

TEST(missing_and_unreadable_files_carry_the_os_error) {
  fixtures::TempDir dir;
  // The result is the same whatever the extension, because a missing file fails at open, before
  // any decoder is chosen.
  for (const char* name : {"nope.txt", "nope.gz", "nope.zst"}) {
    const std::string p = dir.file(name);
    CHECK(load_err(p) == p + ": No such file or directory (os error 2)");
  }
  const std::string sub = dir.file("sub.txt");
  std::filesystem::create_directory(sub);
  // A directory opens, but loading it fails with EISDIR (21).
  CHECK(load_err(sub) == sub + ": Is a directory (os error 21)");
  // Appending ".gz" names a different path, which does not exist.
  CHECK(load_err(sub + ".gz") == sub + ".gz: No such file or directory (os error 2)");
  auto m = MmappedFile::open(dir.file("nope"));
  // MmappedFile::open reports the bare OS error; the "path: " prefix is added only by load_file.
  CHECK(!m && m.error().message == "No such file or directory (os error 2)");
  if (geteuid() != 0) {  // root reads anything
    const std::string locked = dir.write("locked.txt", "secret");
    // Mode 0 removes all permission bits, so opening fails with EACCES (13).
    chmod(locked.c_str(), 0);
    CHECK(load_err(locked) == locked + ": Permission denied (os error 13)");
  }
  // Non-UTF-8 path bytes are shown lossily.
  const std::string odd = dir.file("bad\xff.txt");
  // The 0xFF byte becomes U+FFFD in the message, while the lookup itself still uses the raw path.
  CHECK(load_err(odd) == dir.file("bad\xEF\xBF\xBD.txt") + ": No such file or directory (os error 2)");
}

TEST(empty_and_unmappable_plain_files) {
  fixtures::TempDir dir;
  auto e = load_file(dir.write("empty.txt", ""));
  CHECK(e && e->bytes().empty());
  auto m = MmappedFile::open(dir.file("empty.txt"));
  CHECK(m && m->size() == 0);
  // A file that reports size 0 but has content must not load as empty.
  auto p = load_file("/proc/self/status");
  CHECK(p && p->bytes().find("Name:") != std::string_view::npos);
}

TEST(mapping_moves_and_releases) {
  fixtures::TempDir dir;
  const std::string path = dir.write("m.txt", "mapped bytes");
  auto m = MmappedFile::open(path);
  CHECK(m && m->bytes() == "mapped bytes");
  MmappedFile a = std::move(m).value();
  MmappedFile b;
  b = std::move(a);
  // After the move construction and the move assignment, only b owns the mapping; the moved-from a
  // reports size 0.
  CHECK(a.size() == 0 && b.bytes() == "mapped bytes");
}

TEST(streams_read_in_small_pieces_and_errors_stay) {
  fixtures::TempDir dir;
  const std::string text = fixtures::sample_text(100000, 3);
  for (Compression c : {Compression::Gzip, Compression::Zstd}) {
    const std::string data = c == Compression::Gzip ? fixtures::gzip(text) : fixtures::zstd(text);
    auto r = open_stream(dir.write("s", data), c);
    CHECK(r.ok());
    std::string out;
    // A 7-byte buffer forces many partial reads that cross the decoders' internal buffer
    // boundaries.
    char buf[7];
    for (;;) {
      auto n = read_stream(*r, buf, sizeof buf);
      CHECK(n.ok());
      // A zero count means the end of the stream; an error also ends the loop, after the CHECK
      // above has already failed.
      if (!n || *n == 0) break;
      out.append(buf, *n);
    }
    CHECK(out == text);
    auto again = read_stream(*r, buf, sizeof buf);
    // Once the stream has ended, further reads keep returning 0 instead of failing.
    CHECK(again && *again == 0);

    // Truncating to a third makes read_to_end fail partway through.
    auto t = open_stream(dir.write("t", data.substr(0, data.size() / 3)), c);
    CHECK(t.ok());
    auto all = read_to_end(*t);
    CHECK(!all.ok());
    auto later = read_stream(*t, buf, sizeof buf);
    // The error is kept: a read after the failure returns the same message instead of resuming or
    // reporting the end.
    CHECK(!later.ok() && later.error().message == all.error().message);
  }
}

TEST(random_bytes_never_crash_a_decoder) {
  fixtures::TempDir dir;
  // A fixed seed makes any failure reproducible.
  std::mt19937 rng(12345);
  const std::string good_gz = fixtures::gzip(fixtures::sample_text(5000, 1));
  const std::string good_zs = fixtures::zstd(fixtures::sample_text(5000, 2));
  for (int i = 0; i < 300; ++i) {
    std::string data;
    // The cases cycle in turn through random bytes, a valid gzip stream and a valid zstd stream.
    switch (i % 3) {
      case 0: data = fixtures::random_bytes(rng() % 4000, rng); break;
      case 1: data = good_gz; break;
      case 2: data = good_zs; break;
    }
    // Flip a few bytes of the valid streams (never the gzip magic, to reach
    // the deflate decoder), or keep the random bytes as they are.
    if (i % 3 != 0 && !data.empty())
      for (int k = 0; k < 3; ++k) data[2 + rng() % (data.size() - 2)] ^= static_cast<char>(1 + rng() % 255);
    // The same bytes are tried under three names, so that the gzip decoder, the zstd decoder and
    // the plain loader each see them.
    for (const char* name : {"f.gz", "f.zst", "f.txt"}) {
      auto r = load_file(dir.write(name, data));
      // A success must not produce an absurd size (below 2^31 bytes); a failure must still carry
      // the "path: " prefix.
      if (r) CHECK(r->size() < (std::size_t{1} << 31));
      else CHECK(r.error().message.rfind(dir.file(name) + ": ", 0) == 0);
    }
  }
}

TEST_MAIN()
