/*
 * Checks how the head of an HTTP/1 response is found, parsed and questioned. find_head_end() looks
 * for the empty line in a growing buffer and keeps its place in a counter owned by the caller;
 * parse_head() then takes exactly the bytes up to that end and gives a response_head or an exact
 * error text. The table runs both steps in that order, and compares heads as text made by
 * render(). The later tests mostly skip the parsing: with_headers() builds a head directly, and
 * content_length(), is_chunked(), wants_close() and find() are asked about it.
 */
#include "http1/head_parser.hpp"

#include <gtest/gtest.h>

#include <string>

namespace fanfetch::http1 {
namespace {

// One line per fact, so that a mismatch shows where the parse went wrong.
std::string render(const response_head& h) {
  // Brackets around the reason, and around each value below, make an empty string or a stray blank
  // at either end visible in the comparison.
  std::string out = std::to_string(h.version_major) + "." + std::to_string(h.version_minor) + " " +
                    std::to_string(h.status) + " [" + h.reason + "]";
  for (const auto f : h.headers) {
    out += "\n";
    out += f.name;
    out += "=[";
    out += f.value;
    out += "]";
  }
  return out;
}

// The filter that drops nothing, so that the table sees each field the parser accepts.
bool every_field(std::string_view) { return true; }

// Puts both results of a parse into one string, so that a row needs a single expected text. The
// "error: " prefix keeps a failure from being mistaken for a rendered head, which starts with the
// version.
std::string parse_to_text(std::string_view head, field_filter keep = every_field) {
  auto h = parse_head(head, keep);
  return h ? render(h.value()) : "error: " + h.err().text;
}

struct head_case {
  std::string in;    // the head, possibly followed by body bytes
  // The expected end of the head is in.size() - tail: the first row has 5 for "hello". A wrong
  // count here fails both tests of the row.
  std::size_t tail;  // how many bytes after the head belong to the body
  std::string want;  // render() of the head, or "error: " and the exact text
};

class http1_head : public ::testing::TestWithParam<head_case> {};

TEST_P(http1_head, parses_whole) {
  const auto& c = GetParam();
  std::size_t scanned = 0;
  // The end lies just past the empty line, so the substring below includes that line and none of
  // the body. Rows that are to fail in the parser still need a head whose end can be found.
  const std::size_t end = find_head_end(c.in, scanned);
  ASSERT_EQ(end, c.in.size() - c.tail);
  EXPECT_EQ(parse_to_text(std::string_view(c.in).substr(0, end)), c.want);
}

TEST_P(http1_head, end_is_found_at_the_same_place_when_bytes_arrive_one_by_one) {
  const auto& c = GetParam();
  const std::size_t want_end = c.in.size() - c.tail;
  std::size_t scanned = 0;
  // Each call gets the whole buffer so far, not just the new byte, together with the same counter.
  // This is how a connection reads: the search goes on where it stopped, but the end it returns
  // counts from the start of the buffer.
  for (std::size_t have = 0; have <= c.in.size(); ++have) {
    const std::size_t end = find_head_end(std::string_view(c.in).substr(0, have), scanned);
    if (have < want_end) {
      ASSERT_EQ(end, std::string_view::npos) << "after " << have << " bytes";
    } else {
      ASSERT_EQ(end, want_end) << "after " << have << " bytes";
      // The search is over once the end is found; the body bytes that follow are not offered to it
      // again.
      break;
    }
  }
}

// One blank parts the code from the reason and further ones belong to the reason: "204  No" gives
// " No". Folded lines are joined with one space before the check, so the error for "no colon"
// includes "folded"; a fold on the first field line has nothing to continue and gets its own
// message. "HTTP/1.1" without a blank is a malformed response, with one it is an empty status
// code. "\x9b" "31m" is split in two because a hex escape takes in all hex digits after it.
INSTANTIATE_TEST_SUITE_P(
    table, http1_head,
    ::testing::Values(
        head_case{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 5,
                  "1.1 200 [OK]\nContent-Length=[5]"},
        head_case{"HTTP/1.0 404 Not Found\r\n\r\n", 0, "1.0 404 [Not Found]"},
        head_case{"HTTP/1.1 200\r\n\r\n", 0, "1.1 200 []"},
        head_case{"HTTP/1.1 200 \r\n\r\n", 0, "1.1 200 []"},
        head_case{"HTTP/1.1   204  No  Content \r\n\r\n", 0, "1.1 204 [ No  Content ]"},
        head_case{"HTTP/1.1 999 Whatever\r\n\r\n", 0, "1.1 999 [Whatever]"},
        head_case{"HTTP/1.7 200 OK\r\n\r\n", 0, "1.7 200 [OK]"},
        // Bare LF, and the mixed endings that still make an empty line.
        head_case{"HTTP/1.1 200 OK\nA: 1\nB: 2\n\nbody", 4, "1.1 200 [OK]\nA=[1]\nB=[2]"},
        head_case{"HTTP/1.1 200 OK\r\nA: 1\n\r\nxy", 2, "1.1 200 [OK]\nA=[1]"},
        head_case{"HTTP/1.1 200 OK\r\nA: 1\r\n\n", 0, "1.1 200 [OK]\nA=[1]"},
        // A lone CR is not a line end.
        head_case{"HTTP/1.1 200 OK\r\nA: 1\r\r\n\r\n", 0, "1.1 200 [OK]\nA=[1]"},
        // Values are trimmed; names keep their case and order; duplicates are kept.
        head_case{"HTTP/1.1 200 OK\r\nX-A:\t  spaced  value \t\r\nx-a:second\r\nEmpty:\r\n\r\n", 0,
                  "1.1 200 [OK]\nX-A=[spaced  value]\nx-a=[second]\nEmpty=[]"},
        head_case{"HTTP/1.1 200 OK\r\nWeird!#$%&'*+-.^_`|~9: v:w\r\n\r\n", 0,
                  "1.1 200 [OK]\nWeird!#$%&'*+-.^_`|~9=[v:w]"},
        // Obsolete line folding.
        head_case{"HTTP/1.1 200 OK\r\nA: one  \r\n  two\r\n\tthree\r\nB: x\r\n\r\n", 0,
                  "1.1 200 [OK]\nA=[one two three]\nB=[x]"},
        // A field without a name is skipped.
        head_case{"HTTP/1.1 200 OK\r\n: nameless\r\nB: x\r\n\r\n", 0, "1.1 200 [OK]\nB=[x]"},
        // Errors.
        head_case{"\r\n", 0, R"(error: malformed HTTP response "")"},
        head_case{"\n", 0, R"(error: malformed HTTP response "")"},
        head_case{"HTTP/1.1\r\n\r\n", 0, R"(error: malformed HTTP response "HTTP/1.1")"},
        head_case{"garbage\x01\r\n\r\n", 0, R"(error: malformed HTTP response "garbage\x01")"},
        head_case{"HTTP/1.1 20 OK\r\n\r\n", 0, R"(error: malformed HTTP status code "20")"},
        head_case{"HTTP/1.1 2000 OK\r\n\r\n", 0, R"(error: malformed HTTP status code "2000")"},
        head_case{"HTTP/1.1 +20 OK\r\n\r\n", 0, R"(error: malformed HTTP status code "+20")"},
        head_case{"HTTP/1.1 20a\r\n\r\n", 0, R"(error: malformed HTTP status code "20a")"},
        head_case{"HTTP/1.1 \r\n\r\n", 0, R"(error: malformed HTTP status code "")"},
        // The status code is judged before the version.
        head_case{"SSH-2.0 x\r\n\r\n", 0, R"(error: malformed HTTP status code "x")"},
        head_case{"SSH-2.0-Server 200\r\n\r\n", 0,
                  R"(error: malformed HTTP version "SSH-2.0-Server")"},
        head_case{"HTTP/2.0 200 OK\r\n\r\n", 0, R"(error: malformed HTTP version "HTTP/2.0")"},
        head_case{"HTTP/1 200 OK\r\n\r\n", 0, R"(error: malformed HTTP version "HTTP/1")"},
        head_case{"HTTP/1. 200 OK\r\n\r\n", 0, R"(error: malformed HTTP version "HTTP/1.")"},
        head_case{"HTTP/1.1x 200 OK\r\n\r\n", 0, R"(error: malformed HTTP version "HTTP/1.1x")"},
        head_case{"http/1.1 200 OK\r\n\r\n", 0, R"(error: malformed HTTP version "http/1.1")"},
        head_case{"HTTP/1.1234567 200 OK\r\n\r\n", 0,
                  R"(error: malformed HTTP version "HTTP/1.1234567")"},
        head_case{"HTTP/1.1 200 OK\r\nNoColon\r\n\r\n", 0,
                  "error: malformed MIME header line: NoColon"},
        head_case{"HTTP/1.1 200 OK\r\nBad Name: v\r\n\r\n", 0,
                  "error: malformed MIME header line: Bad Name: v"},
        head_case{"HTTP/1.1 200 OK\r\nBad : v\r\n\r\n", 0,
                  "error: malformed MIME header line: Bad : v"},
        head_case{"HTTP/1.1 200 OK\r\nA(b): v\r\n\r\n", 0,
                  "error: malformed MIME header line: A(b): v"},
        head_case{"HTTP/1.1 200 OK\r\nA: 1\r\nno colon\r\n folded\r\n\r\n", 0,
                  "error: malformed MIME header line: no colon folded"},
        head_case{"HTTP/1.1 200 OK\r\n Leading: v\r\n\r\n", 0,
                  "error: malformed MIME header initial line:  Leading: v"},
        // The server's bytes are escaped: no escape sequence, bare CR, C1 control or
        // invalid UTF-8 reaches the terminal; printable text, non-ASCII too, is kept.
        head_case{"HTTP/1.1 200 OK\r\nX\x1b[2J\x1b]0;t\x07\r\n\r\n", 0,
                  R"(error: malformed MIME header line: X\x1b[2J\x1b]0;t\a)"},
        head_case{"HTTP/1.1 200 OK\r\nok\rforged \xc2\x9b" "31m \xff caf\xc3\xa9\r\n\r\n", 0,
                  "error: malformed MIME header line: ok\\rforged \\u009b31m \\xff café"},
        head_case{"HTTP/1.1 200 OK\r\n \x1b[31mred: v\r\n\r\n", 0,
                  R"(error: malformed MIME header initial line:  \x1b[31mred: v)"}));

// Of the nine fields in the first case six are kept, both Locations among them, the second with
// its folded part. The second case has near misses, a longer name, a shorter one and one with a
// prefix, so the filter has to match whole names. In the last case the filter would not keep "Bad
// Name", yet the head fails.
TEST(http1_head, keeps_only_the_fields_the_client_acts_on) {
  // In order and with their names as received; the fields dropped are still checked.
  const struct {
    std::string in, want;
  } cases[] = {
      {"HTTP/1.1 301 Moved\r\nServer: x\r\nlocation: /a\r\nSet-Cookie: a=1\r\nCONTENT-LENGTH: 0\r\n"
       "Connection: close\r\nTransfer-Encoding: chunked\r\nContent-Encoding: gzip\r\n"
       "Content-Type: text/plain\r\nLocation: /b\r\n  folded\r\n\r\n",
       "1.1 301 [Moved]\nlocation=[/a]\nCONTENT-LENGTH=[0]\nConnection=[close]\n"
       "Transfer-Encoding=[chunked]\nContent-Encoding=[gzip]\nLocation=[/b folded]"},
      {"HTTP/1.1 200 OK\r\nLocations: 1\r\nContent-Len: 2\r\nX-Connection: 3\r\n\r\n",
       "1.1 200 [OK]"},
      {"HTTP/1.1 200 OK\r\nLocation: /a\r\nBad Name: v\r\n\r\n",
       "error: malformed MIME header line: Bad Name: v"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_to_text(c.in, client_uses), c.want) << c.in;
  }
}

TEST(http1_head, header_list_erase_drops_every_field_of_a_name) {
  response_head head;
  // The version is left at the defaults of response_head, which the rendered "1.1" below relies
  // on.
  head.status = 200;
  head.headers = {{"A", "1"}, {"content-length", "5"}, {"B", "2"}, {"Content-Length", "6"}};
  // Spelled unlike either field it has to remove. The two are not neighbours, so stopping at the
  // first match, or at the first field of another name, would leave one behind; the others keep
  // their order.
  head.headers.erase("CONTENT-LENGTH");
  EXPECT_EQ(render(head), "1.1 200 []\nA=[1]\nB=[2]");
  // Erasing a name that is not in the list changes nothing.
  head.headers.erase("C");
  EXPECT_EQ(head.headers.size(), 2u);
  EXPECT_EQ(head.find("b"), "2");
}

TEST(http1_head_end, resumes_where_it_stopped) {
  // The scan state must not hide an empty line whose bytes straddle two calls.
  const std::string_view in = "HTTP/1.1 200 OK\r\nA: b\r\n\r\n";
  // The head is 25 bytes long. With a cut at 24 the first call sees everything but the last LF,
  // and the second must still recognise the empty line although its CR was scanned before.
  for (std::size_t cut = 0; cut <= in.size(); ++cut) {
    std::size_t scanned = 0;
    const std::size_t first = find_head_end(in.substr(0, cut), scanned);
    // A cut at the very end lets the first call find the head, and then there is nothing to
    // resume. Otherwise the second call gets the full input with the counter as the first one left
    // it.
    const std::size_t second = first != std::string_view::npos ? first : find_head_end(in, scanned);
    EXPECT_EQ(second, in.size()) << "cut at " << cut;
  }
  // An empty buffer is a valid first call and leaves the counter usable for the next one. A CR
  // alone does not complete the empty line: the LF has to arrive too.
  std::size_t scanned = 0;
  EXPECT_EQ(find_head_end("", scanned), std::string_view::npos);
  EXPECT_EQ(find_head_end("HTTP/1.1 200 OK\r\n\r", scanned), std::string_view::npos);
}

// Builds the head without the parser, so a value reaches the functions under test untrimmed, such
// as " ChUnKeD " below. Only the minor version varies; the status does not matter to these tests.
response_head with_headers(const std::vector<message::header_field>& fields, int minor = 1) {
  response_head h;
  h.version_minor = minor;
  h.status = 200;
  for (const auto& f : fields) h.headers.add(f.name, f.value);
  return h;
}

// With two fields of the same name the first one wins. "Content-Typ" shows that the start of a
// name is no match, and a missing name gives an empty result, not an empty value.
TEST(http1_head, find_matches_names_without_regard_to_case) {
  const auto h = with_headers({{"Content-Type", "text/plain"}, {"content-type", "second"}});
  ASSERT_TRUE(h.find("CONTENT-TYPE"));
  EXPECT_EQ(*h.find("content-type"), "text/plain");
  EXPECT_FALSE(h.find("Content-Typ"));
  EXPECT_FALSE(h.find("Location"));
}

// The largest length accepted is 2^63 - 1, and one more is an error, as is a sign, a blank, a list
// or an empty value. Equal duplicates count as one, "5" and "5" giving 5. Once two values differ,
// the error lists all of them in order, and it comes before any complaint about a single bad one,
// such as a"b.
TEST(http1_head, content_length) {
  struct {
    std::vector<message::header_field> fields;
    std::string want;  // the length, "none", or "error: " and the exact text
  } const cases[] = {
      {{}, "none"},
      {{{"Other", "1"}}, "none"},
      {{{"Content-Length", "0"}}, "0"},
      {{{"content-length", "1234"}}, "1234"},
      {{{"Content-Length", "007"}}, "7"},
      {{{"Content-Length", "9223372036854775807"}}, "9223372036854775807"},
      {{{"Content-Length", "5"}, {"CONTENT-LENGTH", "5"}}, "5"},
      {{{"Content-Length", "1"}, {"X", "y"}, {"Content-Length", "2"}},
       R"(error: http: message cannot contain multiple Content-Length headers; got ["1" "2"])"},
      {{{"Content-Length", "1"}, {"Content-Length", "1"}, {"Content-Length", "a\"b"}},
       R"(error: http: message cannot contain multiple Content-Length headers; got ["1" "1" "a\"b"])"},
      {{{"Content-Length", "9223372036854775808"}},
       R"(error: bad Content-Length "9223372036854775808")"},
      {{{"Content-Length", "99999999999999999999999"}},
       R"(error: bad Content-Length "99999999999999999999999")"},
      {{{"Content-Length", "-1"}}, R"(error: bad Content-Length "-1")"},
      {{{"Content-Length", "+1"}}, R"(error: bad Content-Length "+1")"},
      {{{"Content-Length", "1 2"}}, R"(error: bad Content-Length "1 2")"},
      {{{"Content-Length", "1, 1"}}, R"(error: bad Content-Length "1, 1")"},
      {{{"Content-Length", "0x10"}}, R"(error: bad Content-Length "0x10")"},
      {{{"Content-Length", ""}}, R"(error: bad Content-Length "")"},
  };
  for (const auto& c : cases) {
    auto n = content_length(with_headers(c.fields));
    // There are three outcomes, and the error must be tested first, since value() is for a success
    // only. A success holds an optional: empty means that no such field was sent, which is not the
    // same as a length of 0.
    const std::string got = !n ? "error: " + n.err().text
                          : n.value() ? std::to_string(*n.value())
                                      : "none";
    // The last value labels the failure; back() on an empty vector is undefined, hence the check
    // for the case without fields.
    EXPECT_EQ(got, c.want) << (c.fields.empty() ? "" : c.fields.back().value);
  }
}

// Several fields are read as one list in the order received, so "gzip" in one and "chunked" in the
// next is chunked, and the reverse is not. Empty elements do not count: in "gzip,chunked, " the
// last coding is still chunked. Blanks and case are ignored, but "chunkedx" is another coding and
// TE another field.
TEST(http1_head, is_chunked_looks_at_the_last_coding) {
  struct {
    std::vector<message::header_field> fields;
    bool want;
  } const cases[] = {
      {{}, false},
      {{{"Transfer-Encoding", "chunked"}}, true},
      {{{"transfer-encoding", " ChUnKeD "}}, true},
      {{{"Transfer-Encoding", "gzip, chunked"}}, true},
      {{{"Transfer-Encoding", "gzip,chunked, "}}, true},
      {{{"Transfer-Encoding", "chunked, gzip"}}, false},
      {{{"Transfer-Encoding", "gzip"}, {"Transfer-Encoding", "chunked"}}, true},
      {{{"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "gzip"}}, false},
      {{{"Transfer-Encoding", "chunkedx"}}, false},
      {{{"Transfer-Encoding", "identity"}}, false},
      {{{"TE", "chunked"}}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_chunked(with_headers(c.fields)), c.want)
        << (c.fields.empty() ? "" : c.fields.back().value);
  }
}

// The default depends on the version: HTTP/1.1 stays open unless told "close", HTTP/1.0 closes
// unless told "keep-alive". When both are given, "close" wins in either version. Options are
// compared as whole list elements, so "closed" means nothing, and neither Proxy-Connection nor a
// Keep-Alive field has a say.
TEST(http1_head, wants_close) {
  struct {
    int minor;
    std::vector<message::header_field> fields;
    bool want;
  } const cases[] = {
      {1, {}, false},
      {1, {{"Connection", "keep-alive"}}, false},
      {1, {{"Connection", "close"}}, true},
      {1, {{"connection", "Keep-Alive, CLOSE"}}, true},
      {1, {{"Connection", "Upgrade"}, {"Connection", "close"}}, true},
      {1, {{"Connection", "closed"}}, false},
      {1, {{"Proxy-Connection", "close"}}, false},
      {0, {}, true},
      {0, {{"Connection", "keep-alive"}}, false},
      {0, {{"Connection", "Upgrade, Keep-Alive"}}, false},
      {0, {{"Connection", "keep-alive, close"}}, true},
      {0, {{"Keep-Alive", "timeout=5"}}, true},
  };
  for (const auto& c : cases) {
    // The minor version is part of the label because the same fields occur under both versions
    // with opposite answers, as the case without fields does.
    EXPECT_EQ(wants_close(with_headers(c.fields, c.minor)), c.want)
        << "HTTP/1." << c.minor << " " << (c.fields.empty() ? "" : c.fields.back().value);
  }
}

}  // namespace
}  // namespace fanfetch::http1
