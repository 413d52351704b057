// Inputs that fuzzing found to break a rule, kept as cases so that the rule stays kept.
// Each case names the fuzz target that found it (see fuzz/).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "codec/gzip_reader.hpp"
#include "codec/inflate_engine.hpp"
#include "url/url.hpp"

namespace fanfetch::codec {
namespace {

#if defined(FANFETCH_HAVE_ISAL) && FANFETCH_HAVE_ISAL

std::string from_hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

struct outcome {
  std::string data, err;
};

// The whole input at once, then finish(), as a body that arrives in one read.
outcome decode_all(std::unique_ptr<inflate_engine> engine, std::string_view in) {
  gzip_reader reader(std::move(engine));
  outcome o;
  std::vector<char> out(1 << 16);
  for (;;) {
    auto step = reader.decode(in, out);
    if (!step) {
      o.err = step.err().text;
      return o;
    }
    o.data.append(out.data(), step->produced);
    in.remove_prefix(step->consumed);
    if (step->consumed == 0 && step->produced == 0) break;
  }
  if (auto finished = reader.finish(); !finished) o.err = finished.err().text;
  return o;
}

// codec_gzip_fuzz: a match whose distance reaches back before the start of the output. igzip's
// fast path copies it from its own staging buffer before it reports the distance invalid; that
// buffer must not hold what the heap held before. Raw deflate, one fixed-Huffman block: "abc",
// a match of length 10 at distance 1000, 64 times "x", end of block.
TEST(fuzz_regressions, isal_distance_too_far_back_gives_no_stale_heap_bytes) {
  std::string hex = "4b4c4a46e4f3";
  for (int i = 0; i < 63; ++i) hex += "8a";
  const std::string raw = from_hex(hex + "0a00");
  constexpr char stale = 0x5a;
  for (int round = 0; round < 4; ++round) {
    {
      // Leave a freed block full of a marker where the engine's state is likely to go.
      auto garbage = std::make_unique<char[]>(200 * 1024);
      std::memset(garbage.get(), stale, 200 * 1024);
      auto near = std::make_unique<char[]>(90 * 1024);
      std::memset(near.get(), stale, 90 * 1024);
    }
    auto engine = make_isal_inflate_engine();
    std::vector<char> out(4096);
    const auto step = engine->inflate(raw, out);
    EXPECT_EQ(step.status, inflate_status::corrupt);
    ASSERT_GE(step.produced, 3u);
    EXPECT_EQ(std::string_view(out.data(), 3), "abc");
    EXPECT_EQ(
        std::count(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(step.produced), stale), 0)
        << "round " << round;
  }
}

// codec_inflate_diff_fuzz: corrupt streams on which the engines notice the fault in different
// places. Both fail, with their own texts.
TEST(fuzz_regressions, engines_notice_corruption_in_their_own_places) {
  struct {
    const char* name;
    std::string in;
    std::string zlib_err, isal_err;
  } cases[] = {
      // A dynamic block header that is corrupt, and cut short: igzip waits for the rest.
      {"cut_in_corrupt_header", from_hex("1f8b0840380000000003d5cf484d000000"),
       "flate: corrupt input before offset 6", "unexpected EOF"},
      // A literal/length code that is not complete: igzip decodes with it.
      {"incomplete_code",
       from_hex("1f8b08000000000000036d50410ac0200cbbef157ead6c0e07824344f6fc81b198a297206992a6"
                "4a7aa3361fa5a427b8b34880ea96be0773cb41d7edcb73df04b3c52de694598aa3a825379a62b0"
                "f66670404ae45c3550be16a186aad2d1e6db7ffd9b336790010000"),
       "flate: corrupt input before offset 30", "gzip: invalid checksum"},
      // A dynamic block header that igzip already knows to be bad, cut where zlib is still
      // reading it.
      {"corrupt_header_seen_sooner",
       from_hex("1f8b0800000000000003"
                "7d53d10ac3200c7cdf57f86b3b59d7e2407088947dfe20c1f5cec4b735b7da"),
       "unexpected EOF", "flate: corrupt input before offset 31"},
  };
  for (const auto& c : cases) {
    const auto z = decode_all(make_zlib_inflate_engine(), c.in);
    const auto i = decode_all(make_isal_inflate_engine(), c.in);
    EXPECT_EQ(z.err, c.zlib_err) << c.name;
    EXPECT_EQ(i.err, c.isal_err) << c.name;
    EXPECT_TRUE(std::string_view(i.data).starts_with(z.data)) << c.name;
  }
}

#endif

}  // namespace
}  // namespace fanfetch::codec

namespace fanfetch {
namespace {

// url_parse_fuzz: a URL written back as text parses again to the same text. A bracketed host
// with a zone and a raw byte above 0x7f is taken and written back with that byte as "%FB",
// which must then be taken too.
TEST(fuzz_regressions, url_with_non_ascii_zone_round_trips) {
  for (const std::string in : {"http://[fe80::1%25\xfb"
                               "eth0]:80/x",
                               "http://[fe80::0%25eV0]:V\xcbV]:0]:80/x"}) {
    auto parsed = url::parse(in);
    ASSERT_TRUE(parsed.ok()) << in;
    const std::string once = parsed->string();
    auto again = url::parse(once);
    ASSERT_TRUE(again.ok()) << again.err().text;
    EXPECT_EQ(again->string(), once);
  }
}

}  // namespace
}  // namespace fanfetch
