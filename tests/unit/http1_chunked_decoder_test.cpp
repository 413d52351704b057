/*
 * Checks that chunked_decoder turns a chunked body into its plain bytes, or into one exact error
 * text, however the input is cut up on arrival. Each row of the table goes through run() whole,
 * cut in two at every position, and byte by byte, and the same outcome is wanted each way. run()
 * feeds a fresh decoder until it fails or is done, and calls finish() only when the input runs out
 * first. The tests after the table drive a decoder directly to see what run() hides: the buffer
 * rewritten in place, and calls made after the end or after an error.
 */
#include "http1/chunked_decoder.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fanfetch::http1 {
namespace {

struct outcome {
  std::string data;    // decoded bytes (only compared when there is no error)
  std::string err;     // exact error text; empty when the body ended cleanly
  std::size_t excess;  // input bytes left after the end of the body

  // Compares all three members, so an error row, written with empty data and excess 0, matches
  // only because run() clears the data and leaves excess alone when it fails.
  bool operator==(const outcome&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// outcome. PrintToString escapes the CRs and LFs of the data, which would otherwise garble a
// failure message.
void PrintTo(const outcome& o, std::ostream* os) {
  *os << "{data " << testing::PrintToString(o.data) << ", err \"" << o.err << "\", excess "
      << o.excess << "}";
}

// Feeds in to a fresh decoder in pieces cut at the given positions, then ends the connection
// if the body has not ended by then.
outcome run(std::string_view in, const std::vector<std::size_t>& cuts) {
  chunked_decoder dec;
  outcome out{{}, {}, 0};
  std::size_t from = 0;
  for (std::size_t i = 0; i <= cuts.size(); ++i) {
    // k cuts make k + 1 pieces, the last one running to the end of the input: cuts {3} on 10 bytes
    // give [0, 3) and [3, 10). The cuts must ascend and stay within in.size(), since they become
    // iterator offsets.
    const std::size_t to = i < cuts.size() ? cuts[i] : in.size();
    // decode() writes its output over its input, so each piece is a copy of its own. A cut at 0 or
    // at the end makes an empty piece, which the decoder has to accept.
    std::vector<char> piece(in.begin() + static_cast<std::ptrdiff_t>(from),
                            in.begin() + static_cast<std::ptrdiff_t>(to));
    auto n = dec.decode(piece.data(), piece.size());
    if (!n) {
      out.err = n.err().text;
      // How much was decoded before the error depends on the cuts. For "5\r\nhello!" a cut after
      // "hello" has already appended five bytes, while the whole input fails in its only call and
      // appends none.
      out.data.clear();
      return out;
    }
    out.data.append(piece.data(), n.value());
    if (dec.done()) {
      // The decoder counts only what was left in this piece; the pieces not yet fed are added. In
      // excess_after_end the body takes 11 of 28 bytes: with a cut at 15 the decoder reports 4 and
      // 13 were never fed, 17 in all.
      out.excess = dec.excess() + (in.size() - to);
      return out;
    }
    from = to;
  }
  // Reached only when all input is used up and the body has not ended, so finish() has to report
  // the cut.
  if (auto finished = dec.finish(); !finished) {
    EXPECT_EQ(finished.err().kind, error_kind::unexpected_eof);
    out.err = finished.err().text;
    out.data.clear();
  }
  return out;
}

struct chunked_case {
  // Also the test's name through the lambda at the end of the table, so it must be unique and made
  // of letters, digits and underscores.
  std::string name;
  std::string in;
  outcome want;
};

void PrintTo(const chunked_case& c, std::ostream* os) { *os << c.name; }

class http1_chunked : public ::testing::TestWithParam<chunked_case> {};

TEST_P(http1_chunked, whole) {
  EXPECT_EQ(run(GetParam().in, {}), GetParam().want);
}

TEST_P(http1_chunked, split_at_every_byte) {
  const auto& c = GetParam();
  // Both ends are included: a cut at 0 starts with an empty piece, and one at size() leaves an
  // empty piece for last. ASSERT stops at the first bad cut instead of repeating the failure for
  // the rest.
  for (std::size_t cut = 0; cut <= c.in.size(); ++cut) {
    ASSERT_EQ(run(c.in, {cut}), c.want) << "cut at " << cut;
  }
}

TEST_P(http1_chunked, one_byte_at_a_time) {
  const auto& c = GetParam();
  std::vector<std::size_t> cuts;
  // Starts at 1 and stops before size(), because run() feeds the last byte as its final piece. An
  // empty input gets no cuts and is fed as one empty piece.
  for (std::size_t i = 1; i < c.in.size(); ++i) cuts.push_back(i);
  EXPECT_EQ(run(c.in, cuts), c.want);
}

std::string long_ext(std::size_t n) { return std::string(n, 'x'); }

// Rows that pin a boundary come in pairs. A line of 4095 bytes with its line end passes ("5;",
// 4091 bytes, CRLF), one of 4096 fails. Sixteen digits pass, seventeen fail even when the value is
// 5; a bad byte in seventeenth place is reported as such, one in eighteenth comes too late. A line
// is judged once its LF is there, and the two bytes after the data once both are: "zz" and
// "hellox" cut short are therefore an unexpected EOF.
INSTANTIATE_TEST_SUITE_P(
    table, http1_chunked,
    ::testing::Values(
        chunked_case{"one_chunk", "5\r\nhello\r\n0\r\n\r\n", {"hello", "", 0}},
        chunked_case{"empty_body", "0\r\n\r\n", {"", "", 0}},
        chunked_case{"hex_digits_both_cases",
                     "a\r\n0123456789\r\nB\r\nabcdefghijk\r\n0\r\n\r\n",
                     {"0123456789abcdefghijk", "", 0}},
        chunked_case{"leading_zeros_up_to_sixteen_digits",
                     "0000000000000005\r\nhello\r\n000\r\n\r\n", {"hello", "", 0}},
        chunked_case{"extensions_ignored", "5;a=b;c=\"d;e\"\r\nhello\r\n0;last\r\n\r\n",
                     {"hello", "", 0}},
        chunked_case{"extension_without_value", "5;\r\nhello\r\n0\r\n\r\n", {"hello", "", 0}},
        chunked_case{"trailing_blanks", "5 \t \r\nhello\r\n0\t\r\n\r\n", {"hello", "", 0}},
        chunked_case{"bare_lf_lines", "5\nhello\r\n0\n\n", {"hello", "", 0}},
        chunked_case{"cr_cr_lf_after_size", "5\r\r\nhello\r\n0\r\n\r\n", {"hello", "", 0}},
        chunked_case{"trailer_fields", "2\r\nok\r\n0\r\nX-A: 1\r\nX-B: 2\n\r\n", {"ok", "", 0}},
        chunked_case{"crlf_in_data", "4\r\n\r\n\r\n\r\n0\r\n\r\n", {"\r\n\r\n", "", 0}},
        chunked_case{"excess_after_end", "1\r\na\r\n0\r\n\r\nHTTP/1.1 200 OK\r\n",
                     {"a", "", 17}},
        chunked_case{"excess_after_trailer", "0\r\nX: y\r\n\r\nzz", {"", "", 2}},
        chunked_case{"longest_size_line", "5;" + long_ext(4091) + "\r\nhello\r\n0\r\n\r\n",
                     {"hello", "", 0}},
        chunked_case{"longest_trailer_line", "0\r\n" + long_ext(4094) + "\n\r\n", {"", "", 0}},
        // Faulty size lines.
        chunked_case{"empty_size", "\r\nhello\r\n", {"", "empty hex number for chunk length", 0}},
        chunked_case{"only_blanks", "  \t\r\n", {"", "empty hex number for chunk length", 0}},
        chunked_case{"only_extension", ";x\r\n", {"", "empty hex number for chunk length", 0}},
        chunked_case{"blank_before_extension", "5 ;x\r\nhello\r\n0\r\n\r\n",
                     {"", "invalid byte in chunk length", 0}},
        chunked_case{"blank_inside", "5 5\r\n", {"", "invalid byte in chunk length", 0}},
        chunked_case{"leading_blank", " 5\r\n", {"", "invalid byte in chunk length", 0}},
        chunked_case{"not_hex", "5g\r\n", {"", "invalid byte in chunk length", 0}},
        chunked_case{"prefix_0x", "0x5\r\n", {"", "invalid byte in chunk length", 0}},
        chunked_case{"sign", "-1\r\n", {"", "invalid byte in chunk length", 0}},
        chunked_case{"seventeen_digits", "00000000000000005\r\n",
                     {"", "http chunk length too large", 0}},
        chunked_case{"bad_byte_wins_over_length_at_seventeenth", "1111111111111111g\r\n",
                     {"", "invalid byte in chunk length", 0}},
        chunked_case{"length_wins_over_later_bad_byte", "11111111111111111g\r\n",
                     {"", "http chunk length too large", 0}},
        chunked_case{"size_line_too_long", "5;" + long_ext(4093) + "\r\n",
                     {"", "header line too long", 0}},
        chunked_case{"size_line_too_long_without_lf", "zz" + long_ext(5000),
                     {"", "header line too long", 0}},
        chunked_case{"trailer_line_too_long", "0\r\n" + long_ext(4095) + "\n\r\n",
                     {"", "header line too long", 0}},
        // Faulty data ends.
        chunked_case{"data_longer_than_size", "5\r\nhello!\r\n0\r\n\r\n",
                     {"", "malformed chunked encoding", 0}},
        chunked_case{"lf_only_after_data", "5\r\nhello\n0\r\n\r\n",
                     {"", "malformed chunked encoding", 0}},
        chunked_case{"cr_then_other", "5\r\nhello\rx0\r\n\r\n",
                     {"", "malformed chunked encoding", 0}},
        // Cut short.
        chunked_case{"nothing", "", {"", "unexpected EOF", 0}},
        chunked_case{"in_size_line", "5", {"", "unexpected EOF", 0}},
        chunked_case{"bad_size_line_without_lf", "zz", {"", "unexpected EOF", 0}},
        chunked_case{"in_data", "5\r\nhel", {"", "unexpected EOF", 0}},
        chunked_case{"before_crlf", "5\r\nhello", {"", "unexpected EOF", 0}},
        chunked_case{"one_byte_of_crlf", "5\r\nhello\r", {"", "unexpected EOF", 0}},
        chunked_case{"one_wrong_byte_of_crlf", "5\r\nhellox", {"", "unexpected EOF", 0}},
        chunked_case{"before_next_size", "5\r\nhello\r\n", {"", "unexpected EOF", 0}},
        chunked_case{"before_trailer", "0\r\n", {"", "unexpected EOF", 0}},
        chunked_case{"in_trailer", "0\r\nX: y\r\n", {"", "unexpected EOF", 0}},
        chunked_case{"trailer_cr_only", "0\r\n\r", {"", "unexpected EOF", 0}},
        chunked_case{"huge_chunk", "ffffffffffffffff\r\nab", {"", "unexpected EOF", 0}}),
    [](const auto& info) { return info.param.name; });

// "abc" moves from offset 3 to 0 and "de" from 13 to 3, which closes the gap left by the framing
// between them. Callers read the first n bytes of their own buffer; "tail" is the excess.
TEST(http1_chunked_decoder, moves_data_to_the_front_in_place) {
  std::string buf = "3\r\nabc\r\n2;x\r\nde\r\n0\r\n\r\ntail";
  chunked_decoder dec;
  auto n = dec.decode(buf.data(), buf.size());
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(buf.substr(0, n.value()), "abcde");
  EXPECT_TRUE(dec.done());
  EXPECT_EQ(dec.excess(), 4u);
  EXPECT_TRUE(dec.finish().ok());
}

// The bytes after a body belong to whoever reads the connection next, so a decoder that is done
// must report them as excess and leave them as they were.
TEST(http1_chunked_decoder, after_the_end_nothing_is_consumed) {
  std::string buf = "0\r\n\r\n";
  chunked_decoder dec;
  ASSERT_EQ(dec.decode(buf.data(), buf.size()).value(), 0u);
  ASSERT_TRUE(dec.done());
  EXPECT_EQ(dec.excess(), 0u);
  std::string more = "abc";
  EXPECT_EQ(dec.decode(more.data(), more.size()).value(), 0u);
  EXPECT_EQ(dec.excess(), 3u);
  EXPECT_EQ(more, "abc");
}

// The second input would be a complete empty body for a fresh decoder. Here it gets the first
// error again, so a caller that goes on after a failure cannot take the body for finished.
TEST(http1_chunked_decoder, an_error_sticks) {
  std::string bad = "5x\r\n";
  chunked_decoder dec;
  ASSERT_FALSE(dec.decode(bad.data(), bad.size()).ok());
  std::string good = "0\r\n\r\n";
  auto again = dec.decode(good.data(), good.size());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.err().text, "invalid byte in chunk length");
  EXPECT_FALSE(dec.done());
}

}  // namespace
}  // namespace fanfetch::http1
