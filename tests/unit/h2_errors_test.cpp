// How an h2::connection fails: per stream, per connection, and when it cannot start. Every
// failure must reach the task as one clear error, never a hang.

#include <gtest/gtest.h>

#include <iostream>

#include "h2/h2_error.hpp"
#include "h2_test_client.hpp"
#include "platform_texts.hpp"

namespace fanfetch::h2::test {
namespace {

// Each stream failure's text, kind and rotation from its facts: the order of the rules
// decides which of several facts that hold at once a task is told about.
TEST(h2_failure_facts, decide_the_text_in_order) {
  constexpr std::uint32_t cancel = NGHTTP2_CANCEL, refused = NGHTTP2_REFUSED_STREAM,
                          calm = NGHTTP2_ENHANCE_YOUR_CALM, protocol = NGHTTP2_PROTOCOL_ERROR;
  const goaway_facts rotation{.last_stream_id = 3, .code = NGHTTP2_NO_ERROR};
  const goaway_facts at_once{.last_stream_id = 0, .code = NGHTTP2_NO_ERROR};
  const goaway_facts shedding{.last_stream_id = 3, .code = calm};
  const error reset("read tcp 127.0.0.1:1->127.0.0.1:2: read: Connection reset by peer");
  const std::string left_out = "http2: server sent GOAWAY (NO_ERROR) before processing the request";
  const std::string never_sent = "http2: connection closed before the request was sent";
  using ev = stream_event;
  using k = error_kind;
  struct facts_case {
    std::string name;
    stream_facts facts;
    std::string text;
    error_kind kind;
    bool rotated = false;
  };
  const auto sf = [](ev e) { return stream_facts{.event = e, .id = 5, .sent = true}; };
  const auto with = [](stream_facts f, auto change) {
    change(f);
    return f;
  };
  const std::vector<facts_case> cases = {
      // Requests that never went out: a GOAWAY leaves them out whatever their IDs.
      {"queued at a rotation", with(sf(ev::not_sent), [&](auto& f) { f.goaway = rotation; }),
       left_out, k::unprocessed, true},
      {"queued at a GOAWAY before any stream",
       with(sf(ev::not_sent), [&](auto& f) { f.goaway = at_once; }), left_out, k::unprocessed},
      {"queued at a GOAWAY with an error",
       with(sf(ev::not_sent), [&](auto& f) { f.goaway = shedding; }),
       "http2: server sent GOAWAY (ENHANCE_YOUR_CALM) before processing the request",
       k::unprocessed},
      {"limit of 0", with(sf(ev::not_sent), [](auto& f) { f.no_streams = true; }),
       "http2: server allows no concurrent streams", k::unprocessed},
      {"not sent", sf(ev::not_sent), never_sent, k::unprocessed},
      // Closed by the session while the connection lives on.
      {"reset", with(sf(ev::closed), [&](auto& f) { f.reset_code = cancel; }),
       "http2: stream reset by server: CANCEL", k::other},
      {"refused before its head", with(sf(ev::closed), [&](auto& f) { f.reset_code = refused; }),
       "http2: stream reset by server: REFUSED_STREAM", k::unprocessed},
      {"refused after its head",
       with(sf(ev::closed),
            [&](auto& f) {
              f.reset_code = refused;
              f.answered = true;
            }),
       "http2: stream reset by server: REFUSED_STREAM", k::other},
      {"reset above a GOAWAY",
       with(sf(ev::closed),
            [&](auto& f) {
              f.reset_code = cancel;
              f.goaway = rotation;
            }),
       "http2: stream reset by server: CANCEL", k::other},
      {"closed above a GOAWAY", with(sf(ev::closed), [&](auto& f) { f.goaway = rotation; }),
       left_out, k::unprocessed, true},
      {"closed at or below a GOAWAY",
       with(sf(ev::closed),
            [&](auto& f) {
              f.goaway = rotation;
              f.id = 3;
              f.close_code = protocol;
            }),
       "http2: stream error: PROTOCOL_ERROR", k::other},
      {"answered, above a GOAWAY",
       with(sf(ev::closed),
            [&](auto& f) {
              f.goaway = rotation;
              f.answered = true;
              f.close_code = protocol;
            }),
       "http2: stream error: PROTOCOL_ERROR", k::other},
      {"closed with an unknown code", with(sf(ev::closed), [](auto& f) { f.close_code = 99; }),
       "http2: stream error: unknown error code 99", k::other},
      // The connection ended with the stream open.
      {"lost above a GOAWAY",
       with(sf(ev::connection_ended),
            [&](auto& f) {
              f.goaway = rotation;
              f.end = ending::eof;
            }),
       left_out, k::unprocessed, true},
      {"lost before it went out",
       with(sf(ev::connection_ended),
            [&](auto& f) {
              f.sent = false;
              f.goaway = shedding;
              f.id = 1;
              f.end = ending::eof;
            }),
       never_sent, k::unprocessed},
      // On a connection that never worked, a request that had not gone out fails with the
      // connection's own end, as if it had failed to open, and is not tried again.
      {"lost before it went out, on a connection that never worked",
       with(sf(ev::connection_ended),
            [&](auto& f) {
              f.sent = false;
              f.never_worked = true;
              f.end = ending::protocol;
              f.cause = library_error(NGHTTP2_ERR_FLOODED);
            }),
       "http2: Flooding was detected in this HTTP/2 session, and it must be closed", k::other},
      {"closed before it went out, on a connection that never worked",
       with(sf(ev::connection_ended),
            [&](auto& f) {
              f.sent = false;
              f.never_worked = true;
              f.end = ending::eof;
            }),
       "EOF", k::other},
      {"submitted after a connection that never worked ended",
       with(sf(ev::not_sent),
            [&](auto& f) {
              f.sent = false;
              f.never_worked = true;
              f.end = ending::protocol;
              f.cause = connection_error(protocol);
            }),
       "http2: connection error: PROTOCOL_ERROR", k::other},
      {"submitted after a connection that worked ended",
       with(sf(ev::not_sent),
            [&](auto& f) {
              f.sent = false;
              f.end = ending::eof;
            }),
       never_sent, k::unprocessed},
      {"lost after a GOAWAY with an error",
       with(sf(ev::connection_ended),
            [&](auto& f) {
              f.goaway = shedding;
              f.id = 3;
              f.answered = true;
              f.end = ending::eof;
            }),
       "http2: server sent GOAWAY: ENHANCE_YOUR_CALM", k::other},
      // A server that ended the connection because more requests went out with our preface
      // than it allows at once: those it may have taken are sent once more, as lost ones are;
      // answered ones are not, nor any on a connection that kept within the limit.
      {"unanswered at a GOAWAY over our early excess",
       with(sf(ev::connection_ended),
            [&](auto& f) {
              f.goaway = goaway_facts{.last_stream_id = 19, .code = protocol};
              f.overran_limit = true;
              f.early = true;
              f.end = ending::eof;
            }),
       "http2: server sent GOAWAY: PROTOCOL_ERROR", k::io_before_response},
      {"answered at a GOAWAY over our early excess",
       with(sf(ev::connection_ended),
            [&](auto& f) {
              f.goaway = goaway_facts{.last_stream_id = 19, .code = protocol};
              f.overran_limit = true;
              f.answered = true;
              f.end = ending::eof;
            }),
       "http2: server sent GOAWAY: PROTOCOL_ERROR", k::other},
      {"unanswered at a GOAWAY with an error, within the limit",
       with(sf(ev::connection_ended),
            [&](auto& f) {
              f.goaway = goaway_facts{.last_stream_id = 19, .code = protocol};
              f.end = ending::eof;
            }),
       "http2: server sent GOAWAY: PROTOCOL_ERROR", k::other},
      // The connection took as many requests as its server processes on one: the next one
      // takes this, at no cost of a try.
      {"over the connection's budget", with(sf(ev::budget_spent), [](auto& f) { f.sent = false; }),
       never_sent, k::unprocessed, true},
      {"closed mid-body",
       with(sf(ev::connection_ended),
            [&](auto& f) {
              f.answered = true;
              f.reused = true;
              f.end = ending::eof;
            }),
       "unexpected EOF", k::unexpected_eof},
      {"closed before the head, reused",
       with(sf(ev::connection_ended),
            [&](auto& f) {
              f.reused = true;
              f.end = ending::eof;
            }),
       "EOF", k::eof_before_response},
      {"closed before the head, new",
       with(sf(ev::connection_ended), [](auto& f) { f.end = ending::eof; }), "EOF", k::other},
      {"reset before the head, reused",
       with(sf(ev::connection_ended),
            [&](auto& f) {
              f.reused = true;
              f.end = ending::io;
              f.cause = reset;
            }),
       reset.text, k::io_before_response},
      {"reset mid-body, reused",
       with(sf(ev::connection_ended),
            [&](auto& f) {
              f.answered = true;
              f.reused = true;
              f.end = ending::io;
              f.cause = reset;
            }),
       reset.text, k::other},
      {"protocol error",
       with(sf(ev::connection_ended),
            [&](auto& f) {
              f.end = ending::protocol;
              f.cause = connection_error(protocol);
            }),
       "http2: connection error: PROTOCOL_ERROR", k::other},
      {"closed here",
       with(sf(ev::connection_ended),
            [&](auto& f) {
              f.end = ending::local;
              f.cause = closed_locally();
            }),
       "http2: connection closed", k::other},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const auto got = stream_failure_for(tc.facts);
    EXPECT_EQ(got.err.text, tc.text);
    EXPECT_EQ(got.err.kind, tc.kind);
    EXPECT_EQ(got.rotated, tc.rotated);
  }

  // A connection that fails before it is ready, and our own GOAWAY.
  EXPECT_EQ(open_failure(shedding, error("EOF")).text,
            "http2: server sent GOAWAY: ENHANCE_YOUR_CALM");
  EXPECT_EQ(open_failure(rotation, error("EOF")).text, "EOF");
  EXPECT_EQ(open_failure(std::nullopt, error("EOF")).text, "EOF");
  EXPECT_EQ(announced_connection_error(protocol)->text,
            "http2: connection error: PROTOCOL_ERROR");
  EXPECT_FALSE(announced_connection_error(NGHTTP2_NO_ERROR));
  EXPECT_FALSE(announced_connection_error(std::nullopt));
}

class h2_errors : public h2_fixture {};

TEST_F(h2_errors, stream_failures_stay_with_their_stream) {
  start_server();
  auto c = open({.max_head_bytes = 200});
  struct stream_case {
    std::string path;
    std::string err;       // of the round trip; empty when the head arrives
    error_kind kind;
    std::size_t bytes;     // body bytes read before read_err
    std::string read_err;  // empty when the body ends cleanly
  };
  const std::vector<stream_case> cases = {
      {"/rst", "http2: stream reset by server: CANCEL", error_kind::other, 0, ""},
      {"/refuse", "http2: stream reset by server: REFUSED_STREAM", error_kind::unprocessed, 0,
       ""},
      {"/interim/5", "", error_kind::other, 2, ""},
      {"/interim/6", "http: too many 1xx informational responses", error_kind::other, 0, ""},
      {"/big-head", "http: server response headers exceeded 200 bytes; aborted",
       error_kind::other, 0, ""},
      {"/rst-after/5000", "", error_kind::other, 5000, "http2: stream reset by server: CANCEL"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    auto got = run(fetch(c, tc.path));
    if (tc.err.empty()) {
      ASSERT_FALSE(got.err) << got.err->text;
      EXPECT_EQ(got.status, 200);
      EXPECT_EQ(got.bytes, tc.bytes);
      EXPECT_EQ(got.read_err ? got.read_err->text : "", tc.read_err);
    } else {
      ASSERT_TRUE(got.err);
      EXPECT_EQ(got.err->text, tc.err);
      EXPECT_EQ(got.err->kind, tc.kind);
    }
  }
  // None of it touched the connection.
  EXPECT_TRUE(c->usable());
  auto after = run(fetch(c, "/bytes/1000"));
  ASSERT_FALSE(after.err) << after.err->text;
  EXPECT_EQ(after.bytes, 1000u);
  EXPECT_EQ(c->open_streams(), 0u);
}

TEST_F(h2_errors, head_limit_counts_each_field_as_http2_does_and_is_advertised) {
  // /headers answers :status 200, x-first 1, set-cookie a=1, x-second 2, set-cookie b=2 and
  // content-length 2: 68 bytes of names and values, 260 with 32 more for each of the 6 fields.
  start_server();
  const struct {
    std::size_t limit;
    std::string err;  // empty when the head arrives
  } cases[] = {
      {260, ""},
      {259, "http: server response headers exceeded 259 bytes; aborted"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.limit);
    auto c = open({.max_head_bytes = tc.limit});
    auto got = run(fetch(c, "/headers"));
    EXPECT_EQ(got.err ? got.err->text : "", tc.err);
    EXPECT_EQ(server_->client_setting(NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE), tc.limit);
  }
}

TEST_F(h2_errors, goaway_leaves_later_streams_retryable) {
  struct goaway_case {
    std::string name;
    std::uint32_t limit;  // the server's concurrency limit
    std::size_t seen;     // requests the server receives before its GOAWAY
  };
  // With a limit of 1, two requests are still queued inside the connection at the GOAWAY.
  const std::vector<goaway_case> cases = {{"all sent", 100, 3}, {"two queued", 1, 1}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    start_server({.max_concurrent_streams = tc.limit});
    auto c = open();
    std::vector<std::future<fetched>> tasks;
    for (int i = 0; i < 3; ++i) tasks.push_back(spawn(fetch(c, "/hold")));
    ASSERT_TRUE(eventually([&] {
      return server_->requests().size() == tc.seen && c->open_streams() == 3;
    }));
    server_->goaway(1, NGHTTP2_NO_ERROR);
    server_->respond(1, 100);

    int answered = 0, retryable = 0;
    for (auto& t : tasks) {
      auto got = wait(t);
      if (!got.err) {
        ++answered;
        EXPECT_EQ(got.bytes, 100u);
        EXPECT_FALSE(got.read_err);
      } else {
        ++retryable;
        EXPECT_EQ(got.err->text,
                  "http2: server sent GOAWAY (NO_ERROR) before processing the request");
        EXPECT_EQ(got.err->kind, error_kind::unprocessed);
      }
    }
    EXPECT_EQ(answered, 1);
    EXPECT_EQ(retryable, 2);
    EXPECT_FALSE(c->usable());
    auto late = run(fetch(c, "/bytes/10"));
    ASSERT_TRUE(late.err);
    EXPECT_EQ(late.err->kind, error_kind::unprocessed);
    c->close();
  }
}

TEST_F(h2_errors, lost_connection_fails_every_stream) {
  struct loss_case {
    std::string name;
    bool abort;             // RST instead of FIN
    std::string head_err;   // stream still waiting for its head
    error_kind head_kind;
    std::string body_err;   // stream in the middle of its body
  };
  const std::vector<loss_case> cases = {
      {"closed", false, "EOF", error_kind::eof_before_response, "unexpected EOF"},
      {"reset", true, fanfetch::test::reset_cause(), error_kind::io_before_response,
       fanfetch::test::reset_cause()},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    if (tc.abort && fanfetch::test::under_wine()) {
      std::cout << "skipped case " << tc.name << ": " << fanfetch::test::wine_takes_resets << '\n';
      continue;
    }
    start_server();
    auto c = open();
    // One answered stream first: the connection has been used, like a pooled one.
    ASSERT_FALSE(run(fetch(c, "/bytes/10")).err);
    auto waiting = spawn(fetch(c, "/hold"));
    auto reading = spawn(fetch(c, "/partial/3000"));
    ASSERT_TRUE(eventually([&] { return server_->requests().size() == 3; }));
    // The second has its head and some of its body.
    ASSERT_TRUE(eventually([&] { return c->stats().peak_buffered >= 3000; }));
    if (tc.abort) {
      server_->abort();
    } else {
      server_->shutdown();
    }

    // A reset is noticed by whichever of the connection's read and write meets it first (a
    // WINDOW_UPDATE may be on its way out): either names its own call.
    const auto noticed = [&](const std::string& text, const std::string& want) {
      if (text.ends_with(want)) return true;
      if (!tc.abort) return false;
      return text.starts_with("write tcp 127.0.0.1:") &&
             text.ends_with(fanfetch::test::write_reset_cause());
    };
    auto w = wait(waiting);
    ASSERT_TRUE(w.err);
    EXPECT_TRUE(noticed(w.err->text, tc.head_err)) << w.err->text;
    EXPECT_EQ(w.err->kind, tc.head_kind);

    auto r = wait(reading);
    ASSERT_FALSE(r.err) << r.err->text;
    EXPECT_EQ(r.bytes, 3000u);
    ASSERT_TRUE(r.read_err);
    EXPECT_TRUE(noticed(r.read_err->text, tc.body_err)) << r.read_err->text;
    if (tc.abort && r.read_err->text.ends_with(tc.body_err)) {
      EXPECT_TRUE(r.read_err->text.starts_with("read tcp 127.0.0.1:")) << r.read_err->text;
    }

    EXPECT_FALSE(c->usable());
    auto late = run(fetch(c, "/bytes/10"));
    ASSERT_TRUE(late.err);
    EXPECT_EQ(late.err->text, not_sent().text);
    EXPECT_EQ(late.err->kind, error_kind::unprocessed);
  }
}

TEST_F(h2_errors, server_that_allows_no_streams_fails_what_it_would_hold_for_ever) {
  struct limit_case {
    std::string name;
    bool at_start;  // the limit is 0 from the server's first SETTINGS; else lowered later
  };
  for (const auto& tc : std::vector<limit_case>{{"from the start", true}, {"lowered", false}}) {
    SCOPED_TRACE(tc.name);
    start_server({.max_concurrent_streams = tc.at_start ? 0u : 1u});
    auto c = open();
    std::optional<std::future<fetched>> first;
    if (!tc.at_start) {
      // One stream in flight when the limit drops to 0: it may end and make room, so the
      // requests queued behind it wait for it, and fail only when it has ended.
      first = spawn(fetch(c, "/hold"));
      ASSERT_TRUE(eventually([&] { return server_->requests().size() == 1; }));
    }
    std::vector<std::future<fetched>> queued;
    for (int i = 0; i < 2; ++i) queued.push_back(spawn(fetch(c, "/bytes/10")));
    if (first) {
      ASSERT_TRUE(eventually([&] { return c->open_streams() == 3; }));
      server_->max_concurrent_streams(0);
      std::this_thread::sleep_for(50ms);
      for (auto& q : queued) EXPECT_EQ(q.wait_for(0s), std::future_status::timeout);
      server_->respond(1, 100);
      auto got = wait(*first);
      ASSERT_FALSE(got.err) << got.err->text;
      EXPECT_EQ(got.bytes, 100u);
    }
    for (auto& q : queued) {
      auto got = wait(q);
      ASSERT_TRUE(got.err);
      EXPECT_EQ(got.err->text, "http2: server allows no concurrent streams");
      EXPECT_EQ(got.err->kind, error_kind::unprocessed);
    }
    EXPECT_FALSE(c->usable());
    EXPECT_EQ(server_->requests().size(), tc.at_start ? 0u : 1u);
  }
}

TEST_F(h2_errors, sends_without_the_servers_settings_once_the_wait_is_over) {
  // The server holds its SETTINGS back far longer than the client waits for them.
  start_server({.first_write_delay = 1500ms});
  const auto start = std::chrono::steady_clock::now();
  auto c = open({.settings_wait = 100ms});
  auto task = spawn(fetch(c, "/bytes/10"));
  ASSERT_TRUE(eventually([&] { return server_->requests().size() == 1; }));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
  auto got = wait(task);
  ASSERT_FALSE(got.err) << got.err->text;
  EXPECT_EQ(got.bytes, 10u);
}

// A peer that is not an HTTP/2 server.
TEST_F(h2_errors, open_fails_cleanly_when_the_peer_does_not_speak_http2) {
  struct peer_case {
    std::string name;
    std::string says;  // empty: it ends its side at once
    std::string err;
  };
  const std::vector<peer_case> cases = {
      {"HTTP/1.1 answer", "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n",
       "http2: connection error: PROTOCOL_ERROR"},
      {"silent close", "", "EOF"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    asio::io_context peer_ioc;
    asio::ip::tcp::acceptor acceptor(peer_ioc, {asio::ip::make_address("127.0.0.1"), 0});
    std::thread peer([&] {
      auto s = acceptor.accept();
      std::error_code ec;
      if (tc.says.empty()) {
        s.shutdown(asio::socket_base::shutdown_send, ec);
      } else {
        asio::write(s, asio::buffer(tc.says), ec);
      }
      // Read until the client closes, so that its bytes are not left unread (which would
      // turn our close into a reset).
      char buf[4096];
      while (!ec) s.read_some(asio::buffer(buf), ec);
      s.close(ec);
    });
    asio::ip::tcp::socket sock(ioc_);
    sock.connect(acceptor.local_endpoint());
    auto r = run(connection::open(ioc_.get_executor(),
                                  std::make_unique<net::tcp_stream>(std::move(sock))));
    peer.join();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.err().text, tc.err);
  }
}

}  // namespace
}  // namespace fanfetch::h2::test
