#include "codec/gzip_reader.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

namespace fanfetch::codec {
namespace {

constexpr std::size_t whole = std::numeric_limits<std::size_t>::max();

// ---------------------------------------------------------------------------------------------
// Test data, made with zlib or by hand.

// Text-like bytes: words from a small vocabulary, so that deflate makes dynamic Huffman blocks
// with matches.
std::string text(std::size_t n, std::uint32_t seed = 1) {
  static const char* const words[] = {"alpha ", "bravo ", "charlie ", "delta\n", "echo ",
                                      "foxtrot ", "golf ", "hotel, ", "india. ", "juliet\n"};
  std::string s;
  s.reserve(n + 16);
  std::uint32_t x = seed;
  while (s.size() < n) {
    x = x * 1664525u + 1013904223u;
    s += words[(x >> 24) % 10];
  }
  s.resize(n);
  return s;
}

// Bytes deflate cannot shrink: it stores them.
std::string noise(std::size_t n, std::uint32_t seed = 7) {
  std::string s(n, '\0');
  std::uint32_t x = seed;
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// Compresses with zlib. With flush_every, the stream is flushed (Z_SYNC_FLUSH, or Z_FULL_FLUSH
// every other time) after each that many input bytes, as a streaming server does; the last
// block is then often an empty one.
std::string zlib_compress(std::string_view data, int window_bits, int level,
                          int strategy = Z_DEFAULT_STRATEGY, std::size_t flush_every = 0) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, window_bits, 8, strategy), Z_OK);
  std::string out;
  std::size_t pos = 0;
  int flushes = 0;
  for (;;) {
    const std::size_t n = flush_every ? std::min(flush_every, data.size() - pos) : data.size();
    const bool last = pos + n == data.size();
    const int flush = last ? Z_FINISH : (flushes++ % 2 ? Z_FULL_FLUSH : Z_SYNC_FLUSH);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + pos));
    z.avail_in = static_cast<uInt>(n);
    int rc;
    do {
      char buf[16384];
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      rc = deflate(&z, flush);
      EXPECT_TRUE(rc == Z_OK || rc == Z_STREAM_END || rc == Z_BUF_ERROR) << rc;
      out.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0 || (last && rc != Z_STREAM_END));
    pos += n;
    if (last) break;
  }
  deflateEnd(&z);
  return out;
}

// A whole gzip member as zlib writes it.
std::string gzip(std::string_view data, int level = 6, int strategy = Z_DEFAULT_STRATEGY,
                 std::size_t flush_every = 0) {
  return zlib_compress(data, 31, level, strategy, flush_every);
}

// Raw deflate data (no wrapper).
std::string deflate_raw(std::string_view data, int level = 6) {
  return zlib_compress(data, -15, level);
}

std::uint32_t crc_of(std::string_view s) {
  return static_cast<std::uint32_t>(
      ::crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

void put_le(std::string& s, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
}

std::string trailer(std::uint32_t crc, std::uint32_t size) {
  std::string t;
  put_le(t, crc, 4);
  put_le(t, size, 4);
  return t;
}

struct header_fields {
  std::string extra{};     // FEXTRA payload, when has_extra
  bool has_extra = false;
  std::string name{};      // FNAME, when non-empty
  std::string comment{};   // FCOMMENT, when non-empty
  bool hcrc = false;       // FHCRC
  bool bad_hcrc = false;   // write a wrong header CRC
};

std::string header(const header_fields& f = {}) {
  std::string h = "\x1f\x8b\x08";
  std::uint8_t flags = 0;
  if (f.hcrc) flags |= 0x02;
  if (f.has_extra) flags |= 0x04;
  if (!f.name.empty()) flags |= 0x08;
  if (!f.comment.empty()) flags |= 0x10;
  h += static_cast<char>(flags);
  h += std::string("\x01\x02\x03\x04\x00\x03", 6);  // MTIME, XFL, OS (Unix)
  if (f.has_extra) {
    put_le(h, static_cast<std::uint32_t>(f.extra.size()), 2);
    h += f.extra;
  }
  if (!f.name.empty()) h += f.name + '\0';
  if (!f.comment.empty()) h += f.comment + '\0';
  if (f.hcrc) put_le(h, (crc_of(h) & 0xffff) ^ (f.bad_hcrc ? 1u : 0u), 2);
  return h;
}

// A member built by hand around zlib's raw deflate data.
std::string member(std::string_view data, const header_fields& f = {}, int level = 6) {
  return header(f) + deflate_raw(data, level) +
         trailer(crc_of(data), static_cast<std::uint32_t>(data.size()));
}

// ---------------------------------------------------------------------------------------------
// Running a reader the way gzip_body does: offer each slice until it is all taken and nothing
// more comes out, then drain and finish.

struct engine_kind {
  const char* name;
  inflate_engine_factory make;
};

const std::vector<engine_kind>& engines() {
  static const std::vector<engine_kind> all = {
      {"zlib", &make_zlib_inflate_engine},
#if defined(FANFETCH_HAVE_ISAL) && FANFETCH_HAVE_ISAL
      {"isal", &make_isal_inflate_engine},
#endif
  };
  return all;
}

void PrintTo(const engine_kind& e, std::ostream* os) { *os << e.name; }

struct outcome {
  std::string data;  // every byte decoded, including those before an error
  std::string err;   // empty when the stream ended cleanly
};

// Offers `in` cut at the given positions.
outcome run_cuts(const engine_kind& eng, std::string_view in, const std::vector<std::size_t>& cuts,
                 std::size_t out_size) {
  gzip_reader reader(eng.make());
  outcome o;
  std::vector<char> out(out_size);
  std::size_t from = 0;
  // Safety net against a reader that never stops producing or taking.
  std::size_t calls = 0;
  const std::size_t max_calls = 16 * (in.size() + 64) * (out_size == 1 ? 2 : 1) + 4096;
  for (std::size_t i = 0; i <= cuts.size(); ++i) {
    const std::size_t to = i < cuts.size() ? cuts[i] : in.size();
    // A copy of its own, so that reading past the slice would show under a sanitizer.
    std::vector<char> piece(in.begin() + static_cast<std::ptrdiff_t>(from),
                            in.begin() + static_cast<std::ptrdiff_t>(to));
    std::span<const char> rest(piece);
    for (;;) {
      if (++calls > max_calls) {
        ADD_FAILURE() << "reader makes no progress";
        return o;
      }
      auto step = reader.decode(rest, out);
      if (!step) {
        o.err = step.err().text;
        // The error stays.
        auto again = reader.decode({}, out);
        EXPECT_FALSE(again.ok());
        if (!again.ok()) {
          EXPECT_EQ(again.err().text, o.err);
        }
        return o;
      }
      EXPECT_LE(step->consumed, rest.size());
      EXPECT_LE(step->produced, out.size());
      o.data.append(out.data(), step->produced);
      rest = rest.subspan(step->consumed);
      if (step->produced == 0) {
        // Nothing came out: the reader must have taken everything it was offered.
        EXPECT_TRUE(rest.empty()) << "stalled with " << rest.size() << " bytes offered";
        if (!rest.empty()) return o;
        break;
      }
    }
    from = to;
  }
  if (auto finished = reader.finish(); !finished) o.err = finished.err().text;
  return o;
}

std::vector<std::size_t> cuts_every(std::size_t slice, std::size_t size) {
  std::vector<std::size_t> cuts;
  if (slice == whole) return cuts;
  for (std::size_t at = slice; at < size; at += slice) cuts.push_back(at);
  return cuts;
}

outcome run(const engine_kind& eng, std::string_view in, std::size_t slice,
            std::size_t out_size) {
  return run_cuts(eng, in, cuts_every(slice, in.size()), out_size);
}

bool is_prefix(std::string_view p, std::string_view s) { return s.substr(0, p.size()) == p; }

const std::string eof = "unexpected EOF";
const std::string bad_header = "gzip: invalid header";
const std::string bad_checksum = "gzip: invalid checksum";
const std::string corrupt = "flate: corrupt input before offset ";

// Every case runs over each engine, with input offered 1 byte, 7 bytes or all at once, and
// output room of 1 byte or 8192.
class codec_gzip_reader
    : public testing::TestWithParam<std::tuple<engine_kind, std::size_t, std::size_t>> {
 protected:
  const engine_kind& engine() const { return std::get<0>(GetParam()); }
  std::size_t slice() const { return std::get<1>(GetParam()); }
  std::size_t out_size() const { return std::get<2>(GetParam()); }
  outcome run(std::string_view in) const {
    return codec::run(engine(), in, slice(), out_size());
  }
  bool isal() const { return std::string(engine().name) == "isal"; }
};

// ---------------------------------------------------------------------------------------------

struct good_case {
  std::string name;
  std::string in;
  std::string want;
};

TEST_P(codec_gzip_reader, decodes_valid_streams) {
  const std::string small = text(5000, 3), big = text(100000, 4), raw = noise(70000);
  const std::vector<good_case> cases = {
      {"empty stream", "", ""},
      {"empty member", gzip(""), ""},
      {"text, default level", gzip(small), small},
      {"text over many blocks", gzip(big, 9), big},
      {"stored blocks", gzip(raw, 0), raw},
      {"incompressible at level 6", gzip(raw), raw},
      {"one byte", gzip("x"), "x"},
      {"fixed Huffman codes", gzip(small, 6, Z_FIXED), small},
      {"Huffman codes only", gzip(small, 6, Z_HUFFMAN_ONLY), small},
      {"run-length matches", gzip(std::string(20000, 'z') + small, 6, Z_RLE),
       std::string(20000, 'z') + small},
      {"flushed every 1000 bytes", gzip(small, 6, Z_DEFAULT_STRATEGY, 1000), small},
      {"flushed every byte", gzip(small.substr(0, 300), 6, Z_DEFAULT_STRATEGY, 1),
       small.substr(0, 300)},
      {"stored and flushed", gzip(raw.substr(0, 9000), 0, Z_DEFAULT_STRATEGY, 700),
       raw.substr(0, 9000)},
      {"three members, one empty", gzip(small) + gzip("") + gzip(raw, 1), small + raw},
      {"hundred tiny members",
       [] {
         std::string s;
         for (int i = 0; i < 100; ++i) s += gzip(std::string(1, char('a' + i % 26)));
         return s;
       }(),
       [] {
         std::string s;
         for (int i = 0; i < 100; ++i) s += char('a' + i % 26);
         return s;
       }()},
      {"name and comment skipped",
       member(small, {.name = "file.txt", .comment = "made by a test"}), small},
      {"extra field skipped", member(small, {.extra = std::string("AB\x04\x00wxyz", 8), .has_extra = true}),
       small},
      {"empty extra field", member(small, {.extra = "", .has_extra = true}), small},
      {"extra holding zero bytes, then name",
       member(small, {.extra = std::string("\0\0\0", 3), .has_extra = true, .name = "n"}), small},
      {"all optional fields with header CRC",
       member(small, {.extra = "xy", .has_extra = true, .name = "a.txt", .comment = "c",
                      .hcrc = true}),
       small},
      {"header CRC alone", member("hello", {.hcrc = true}), "hello"},
      {"members with and without optional fields",
       member("one", {.name = "1"}) + gzip("two") + member("three", {.hcrc = true}), "onetwothree"},
  };
  for (const auto& c : cases) {
    const outcome got = run(c.in);
    EXPECT_EQ(got.err, "") << c.name;
    EXPECT_TRUE(got.data == c.want) << c.name << ": got " << got.data.size() << " bytes, want "
                                    << c.want.size();
  }
}

struct bad_case {
  std::string name;
  std::string in;
  std::string err;
  std::string want;    // bytes decoded before the error...
  bool exact = true;   // ...all of them, or only a prefix of them (a cut inside deflate data)
};

TEST_P(codec_gzip_reader, reports_faults) {
  const std::string small = text(5000, 5), other = text(3000, 6);
  const std::string good = gzip(small), good2 = gzip(other);
  auto with_byte = [](std::string s, std::size_t at, char value) {
    s[at] = value;
    return s;
  };
  const std::size_t tail = good.size() - 8;  // where the trailer starts
  const std::vector<bad_case> cases = {
      {"garbage instead of a header", "this is plainly not gzip", bad_header, ""},
      {"bad second magic byte", with_byte(good, 1, '\x8c'), bad_header, ""},
      {"method other than deflate", with_byte(good, 2, '\x07'), bad_header, ""},
      {"wrong header CRC", member(small, {.name = "f", .hcrc = true, .bad_hcrc = true}),
       bad_header, ""},
      {"wrong data CRC", with_byte(good, tail, static_cast<char>(good[tail] ^ 0x40)),
       bad_checksum, small},
      {"wrong length", with_byte(good, good.size() - 1, '\x01'), bad_checksum, small},
      {"second member with wrong CRC",
       good + with_byte(good2, good2.size() - 5, static_cast<char>(good2[good2.size() - 5] ^ 1)),
       bad_checksum, small + other},
      {"short garbage after a member", good + "abcde", eof, small},
      {"one byte after a member", good + std::string(1, '\0'), eof, small},
      {"nine bytes after a member", good + "123456789", eof, small},
      {"ten bytes after a member", good + "0123456789", bad_header, small},
      {"twelve zero bytes after a member", good + std::string(12, '\0'), bad_header, small},
      {"HTML after a member", good + "<html><body>oops</body></html>\n", bad_header, small},
      {"a member's first nine bytes after a member", good + good.substr(0, 9), eof, small},
      {"cut in the fixed header", good.substr(0, 4), eof, ""},
      {"cut in the file name", member(small, {.name = "name.txt"}).substr(0, 14), eof, ""},
      {"cut in the extra field",
       member(small, {.extra = "0123456789", .has_extra = true}).substr(0, 15), eof, ""},
      {"cut in the header CRC", member(small, {.hcrc = true}).substr(0, 11), eof, ""},
      {"cut after the header", good.substr(0, 10), eof, ""},
      {"cut in deflate data", good.substr(0, good.size() / 2), eof, small, false},
      {"cut before the trailer", good.substr(0, tail), eof, small},
      {"cut in the trailer", good.substr(0, tail + 5), eof, small},
      {"cut in a second member", good + good2.substr(0, good2.size() - 3), eof, small + other},
  };
  for (const auto& c : cases) {
    const outcome got = run(c.in);
    EXPECT_EQ(got.err, c.err) << c.name;
    if (c.exact) {
      EXPECT_TRUE(got.data == c.want) << c.name << ": got " << got.data.size() << " bytes, want "
                                      << c.want.size();
    } else {
      EXPECT_TRUE(is_prefix(got.data, c.want)) << c.name;
    }
  }
}

// Deflate data that breaks the rules, inside an otherwise good member; the offset counts from
// the start of the member's deflate data.
TEST_P(codec_gzip_reader, reports_corrupt_deflate_data) {
  const std::string first = gzip(text(4000, 8));
  struct corrupt_case {
    std::string name;
    std::string deflate;    // raw deflate data put after a header
    std::uint64_t offset;   // as zlib finds it
    bool at_end = false;    // nothing follows the deflate data (else a trailer's worth of zeros)
  };
  const std::vector<corrupt_case> cases = {
      // BFINAL=1 with the reserved block type 3.
      {"reserved block type", std::string("\x07", 1), 1},
      // A stored block whose length and its complement disagree.
      {"stored length check", std::string("\x01\x05\x00\x00\x00hello", 10), 5},
      // A fixed-Huffman block: literal 'a', then length 3 at distance 2, with only 1 byte of
      // history.
      {"distance too far back", [] {
         // Bits, first to last: BFINAL 1, BTYPE 01; literal 'a' = 0x61 -> code 0x30+0x61 (8
         // bits, most significant first); length 3 = code 257 (7 bits 0000001); distance 2 =
         // code 1 (5 bits 00001).
         std::string bits = "1" "10";
         auto code = [&](unsigned v, int n) {
           for (int i = n - 1; i >= 0; --i) bits += ((v >> i) & 1) ? '1' : '0';
         };
         code(0x30 + 0x61, 8);
         code(1, 7);
         code(1, 5);
         std::string out((bits.size() + 7) / 8, '\0');
         for (std::size_t i = 0; i < bits.size(); ++i) {
           if (bits[i] == '1') out[i / 8] = static_cast<char>(out[i / 8] | (1 << (i % 8)));
         }
         return out;
       }(),
       3},
      // Found by mutating zlib output: igzip stops at this bad distance with its input count
      // wrapped below zero, having loaded the end of the input into its bit buffer.
      {"bad distance at the very end",
       std::string("\x43\x4a\x4a\x4a\x4a\x4e\x4a\x4a\x04\x81\x24\x2e\x20\x33\x11\x00", 16), 3,
       true},
  };
  for (const auto& c : cases) {
    // Alone, and after a good member, so that the offset must start again.
    for (const std::string& before : {std::string(), first}) {
      const std::string in = before + header() + c.deflate + std::string(c.at_end ? 0 : 16, '\0');
      const outcome got = run(in);
      const std::string what = c.name + (before.empty() ? "" : " (second member)");
      ASSERT_TRUE(is_prefix(corrupt, got.err)) << what << ": " << got.err;
      if (!isal()) {
        EXPECT_EQ(got.err, corrupt + std::to_string(c.offset)) << what;
      }
      std::string decoded_first;
      if (!before.empty()) decoded_first = text(4000, 8);
      EXPECT_TRUE(is_prefix(decoded_first, got.data)) << what;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    all_engines, codec_gzip_reader,
    testing::Combine(testing::ValuesIn(engines()), testing::Values(std::size_t{1}, std::size_t{7}, whole),
                     testing::Values(std::size_t{1}, std::size_t{8192})),
    [](const auto& info) {
      const std::size_t slice = std::get<1>(info.param);
      return std::string(std::get<0>(info.param).name) + "_in" +
             (slice == whole ? std::string("all") : std::to_string(slice)) + "_out" +
             std::to_string(std::get<2>(info.param));
    });

// Every cut of a member is noticed, wherever it falls; the bytes before it are decoded.
TEST(codec_gzip_reader_damage, every_cut_is_an_unexpected_eof) {
  const std::string data = text(2000, 9);
  const std::string in = member(data, {.name = "x", .hcrc = true});
  for (const auto& eng : engines()) {
    for (std::size_t n = 1; n < in.size(); ++n) {
      const outcome got = codec::run(eng, in.substr(0, n), 1, 8192);
      EXPECT_EQ(got.err, eof) << eng.name << " cut at " << n << " of " << in.size();
      EXPECT_TRUE(is_prefix(got.data, data)) << eng.name << " cut at " << n;
    }
  }
}

// Any single flipped bit is either harmless (padding bits) or reported with one of the
// reader's errors.
TEST(codec_gzip_reader_damage, every_flipped_bit_is_harmless_or_reported) {
  const std::string data = text(1500, 14);
  const std::string good = gzip(data) + gzip("after");
  const std::string want = data + "after";
  for (const auto& eng : engines()) {
    for (std::size_t slice : {std::size_t{7}, whole}) {
      std::size_t detected = 0;
      for (std::size_t bit = 0; bit < 8 * good.size(); ++bit) {
        std::string in = good;
        in[bit / 8] = static_cast<char>(in[bit / 8] ^ (1 << (bit % 8)));
        const outcome got = codec::run(eng, in, slice, 8192);
        if (got.err.empty()) {
          EXPECT_TRUE(got.data == want) << eng.name << ": bit " << bit << " went unnoticed";
          continue;
        }
        ++detected;
        const bool known = got.err == eof || got.err == bad_header || got.err == bad_checksum ||
                           is_prefix(corrupt, got.err);
        EXPECT_TRUE(known) << eng.name << ": bit " << bit << ": " << got.err;
      }
      EXPECT_GT(detected, 7 * good.size()) << eng.name;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Where the deflate data ends, an engine may already have taken trailer bytes (ISA-L reads
// eight bytes at a time). Cutting the input into two pieces at every point around that end
// shows that those bytes reach the trailer, and the next member, in order.

TEST(codec_gzip_reader_boundary, two_pieces_around_the_end_of_deflate_data) {
  const std::string a = text(777, 10), b = text(1500, 11);
  for (int level : {0, 1, 6}) {
    const std::string m1 = gzip(a, level), m2 = gzip(b, level);
    const std::string in = m1 + m2;
    const std::size_t deflate_end = m1.size() - 8;
    for (const auto& eng : engines()) {
      for (std::size_t out_size : {std::size_t{1}, std::size_t{100}, std::size_t{65536}}) {
        for (std::size_t cut = deflate_end - 12; cut <= m1.size() + 14; ++cut) {
          const outcome got = run_cuts(eng, in, {cut}, out_size);
          EXPECT_EQ(got.err, "") << eng.name << " level " << level << " cut " << cut;
          EXPECT_TRUE(got.data == a + b) << eng.name << " level " << level << " cut " << cut;
        }
      }
    }
  }
}

// Members back to back, offered in pieces of every size from 1 to 40 bytes.
TEST(codec_gzip_reader_boundary, many_members_in_pieces_of_every_size) {
  std::string in, want;
  for (int i = 0; i < 12; ++i) {
    const std::string d = i % 3 == 0 ? noise(100 + i * 37, i) : text(100 + i * 53, i);
    want += d;
    in += gzip(d, i % 10);
  }
  for (const auto& eng : engines()) {
    for (std::size_t slice = 1; slice <= 40; ++slice) {
      const outcome got = codec::run(eng, in, slice, 4096);
      EXPECT_EQ(got.err, "") << eng.name << " slice " << slice;
      EXPECT_TRUE(got.data == want) << eng.name << " slice " << slice;
    }
  }
}

// The engines agree with zlib's own gzip reader on a large stream, with the output buffer the
// fetcher uses.
TEST(codec_gzip_reader_boundary, large_stream_in_network_sized_pieces) {
  const std::string data = text(4 << 20, 12) + noise(512 << 10, 13);
  const std::string in = gzip(data, 6) + gzip(data.substr(0, 12345), 1);
  for (const auto& eng : engines()) {
    for (std::size_t slice : {std::size_t{1448}, std::size_t{65536}}) {
      const outcome got = codec::run(eng, in, slice, 8192);
      EXPECT_EQ(got.err, "") << eng.name << " slice " << slice;
      EXPECT_TRUE(got.data == data + data.substr(0, 12345)) << eng.name << " slice " << slice;
    }
  }
}

}  // namespace
}  // namespace fanfetch::codec
