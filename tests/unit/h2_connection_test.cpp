// h2::connection against an in-process HTTP/2 server: what goes on the wire, how bodies are
// delivered, and how flow control keeps buffering bounded.

#include <gtest/gtest.h>

#include "h2_test_client.hpp"
#include "test_stream.hpp"

namespace fanfetch::h2::test {
namespace {

class h2_connection : public h2_fixture {};

TEST_F(h2_connection, sends_header_fields_in_order) {
  start_server();
  auto c = open();
  const field_list base = {{":authority", "example.test"}, {":method", "GET"},
                           {":path", "/headers?q=1"},      {":scheme", "https"}};
  struct header_case {
    std::string name;
    std::string authorization, referer;
    field_list after_pseudo;
  };
  const std::vector<header_case> cases = {
      {"plain", "", "", {{"accept-encoding", "gzip"}, {"user-agent", "fanfetch/2.0"}}},
      {"user info",
       "Basic dTpw",
       "",
       {{"authorization", "Basic dTpw"},
        {"accept-encoding", "gzip"},
        {"user-agent", "fanfetch/2.0"}}},
      {"redirect",
       "",
       "https://example.test/from",
       {{"accept-encoding", "gzip"},
        {"user-agent", "fanfetch/2.0"},
        {"referer", "https://example.test/from"}}},
      {"both",
       "Basic dTpw",
       "https://example.test/from",
       {{"authorization", "Basic dTpw"},
        {"accept-encoding", "gzip"},
        {"user-agent", "fanfetch/2.0"},
        {"referer", "https://example.test/from"}}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    auto got = run(fetch(c, "/headers?q=1",
                         {.authorization = cases[i].authorization,
                          .referer = cases[i].referer,
                          .keep_text = true}));
    ASSERT_FALSE(got.err) << got.err->text;
    field_list want = base;
    want.insert(want.end(), cases[i].after_pseudo.begin(), cases[i].after_pseudo.end());
    auto seen = server_->requests();
    ASSERT_EQ(seen.size(), i + 1);
    EXPECT_EQ(seen[i].fields, want);

    // Of the answer's fields (x-first, set-cookie, x-second, set-cookie, content-length) the
    // head keeps only those the client acts on.
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.version_major, 2);
    EXPECT_EQ(got.fields, (field_list{{"content-length", "2"}}));
    EXPECT_EQ(got.text, "ok");
    EXPECT_FALSE(got.read_err);
  }
  // Bodies read to their end finish their streams without a reset.
  EXPECT_TRUE(server_->resets_received().empty());
  EXPECT_EQ(c->open_streams(), 0u);
}

TEST_F(h2_connection, slow_readers_buffer_no_more_than_the_windows) {
  struct window_case {
    std::string name;
    int streams;
    std::size_t body;
    settings windows;
  };
  // One stream: its own window is the limit. Three streams: the connection window is.
  // The windows are fixed here (ceilings at the start values).
  const std::vector<window_case> cases = {
      {"stream window", 1, 3u << 20,
       {.stream_window = 65536, .connection_window = 1u << 20,
        .max_stream_window = 65536, .max_connection_window = 1u << 20}},
      {"connection window", 3, 1u << 20,
       {.stream_window = 65536, .connection_window = 98304,
        .max_stream_window = 65536, .max_connection_window = 98304}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    start_server();
    auto c = open(tc.windows);
    std::vector<std::future<fetched>> tasks;
    for (int i = 0; i < tc.streams; ++i) {
      // The reader starts late and pauses now and then: the server could send far more.
      tasks.push_back(spawn(fetch(c, "/bytes/" + std::to_string(tc.body + i),
                                  {.first_pause = 100ms, .pause_every = 256 * 1024, .pause = 2ms})));
    }
    for (int i = 0; i < tc.streams; ++i) {
      auto got = wait(tasks[i]);
      ASSERT_FALSE(got.err) << got.err->text;
      EXPECT_FALSE(got.read_err) << got.read_err->text;
      EXPECT_EQ(got.bytes, tc.body + i);
      EXPECT_TRUE(got.bytes_match);
    }
    const auto st = c->stats();
    EXPECT_EQ(st.buffered, 0u);
    EXPECT_LE(st.peak_stream, tc.windows.stream_window);
    EXPECT_LE(st.peak_buffered, tc.windows.connection_window);
    // The windows were what held the server back: it filled the tighter one.
    if (tc.streams == 1) {
      EXPECT_EQ(st.peak_stream, tc.windows.stream_window);
    } else {
      EXPECT_EQ(st.peak_buffered, tc.windows.connection_window);
    }
    c->close();
  }
}

TEST_F(h2_connection, reading_pauses_while_tasks_lag_far_behind) {
  start_server();
  // Windows far larger than the read-ahead: the server could send 3 MiB at once.
  constexpr std::size_t read_ahead = 256 * 1024;
  auto c = open({.stream_window = 4u << 20, .connection_window = 16u << 20,
                 .max_stream_window = 4u << 20, .max_connection_window = 16u << 20,
                 .read_ahead = read_ahead});
  auto slow = spawn(fetch(c, "/bytes/3000000",
                          {.first_pause = 100ms, .pause_every = 256 * 1024, .pause = 2ms}));
  auto got = wait(slow);
  ASSERT_FALSE(got.err) << got.err->text;
  EXPECT_FALSE(got.read_err);
  EXPECT_EQ(got.bytes, 3000000u);
  EXPECT_TRUE(got.bytes_match);
  // One socket read (32 KiB) may land past the mark before the reader stops. (While another
  // task waits for bytes the reader reads on, and the windows are then the bound.)
  EXPECT_LE(c->stats().peak_buffered, read_ahead + 32 * 1024);
  c->close();
}

TEST_F(h2_connection, windows_grow_only_for_streams_that_are_read) {
  // The first request goes out before the server has acknowledged our SETTINGS.
  start_server({.first_read_delay = 50ms});
  // Sized for a link far faster than loopback, so that the windows grow here.
  auto c = open({.stream_window = 65536, .connection_window = 1u << 20,
                 .max_stream_window = 2u << 20, .max_connection_window = 4u << 20,
                 .max_link_rate = 1e15});
  // Its request goes out now, while the connection window is 1 MiB, and its answer only once
  // the windows have grown; then its task does not read. (Were its body sent at once, it could
  // take all of the connection window and leave nothing for the stream being read.)
  std::atomic<bool> read_idle{false};
  auto idle = spawn(fetch(c, "/hold", {.start = &read_idle}));
  ASSERT_TRUE(eventually([&] { return server_->requests().size() == 1; }));
  const std::int32_t idle_id = server_->requests()[0].stream_id;
  // A round trip counts only when the reader has kept up with it; on a busy machine that may
  // take many bodies' worth of round trips.
  for (int i = 0; i < 20 && c->stats().connection_window == 1u << 20; ++i) {
    auto busy = run(fetch(c, "/bytes/8000000"));
    ASSERT_FALSE(busy.err) << busy.err->text;
    EXPECT_TRUE(busy.bytes_match);
  }
  const auto grown = c->stats();
  EXPECT_GT(grown.connection_window, 1u << 20);
  // A stream being read follows the connection window, up to its ceiling.
  EXPECT_EQ(grown.stream_window, std::min(grown.connection_window, 2u << 20));

  // The stream nobody reads gets exactly the window it was given when its request went out and
  // its task waited for the answer (the connection's then, 1 MiB): not the 2 MiB a stream being
  // read has now, nor a byte more (the library's view of a new stream's window differs from the
  // server's until our SETTINGS are acknowledged).
  server_->respond(idle_id, 3000000);
  ASSERT_TRUE(eventually([&] { return c->stats().buffered >= 1u << 20; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(c->stats().buffered, 1u << 20);
  read_idle = true;
  auto late = wait(idle);
  ASSERT_FALSE(late.err) << late.err->text;
  EXPECT_EQ(late.bytes, 3000000u);
  EXPECT_TRUE(late.bytes_match);
  c->close();
}

TEST_F(h2_connection, windows_start_sized_for_the_round_trip_the_handshake_timed) {
  start_server();
  struct first_case {
    std::string name;
    std::chrono::steady_clock::duration rtt;
    std::uint32_t window;  // the connection's, and a read stream's, from the first request on
  };
  // 1 GB/s over 30 ms: 30 MB in flight, a window of twice that. On loopback nothing changes.
  const std::vector<first_case> cases = {{"long link", 30ms, 60'000'000},
                                         {"loopback", 100us, 16u << 20}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    settings s;
    s.budget = std::make_shared<window_budget>(64u << 20);
    // Opened over a stream whose opening timed a round trip, as a TLS handshake does.
    auto timed = std::make_unique<testing::test_stream>(server_->connect(ioc_));
    timed->with_round_trip(tc.rtt);
    auto opened = run(connection::open(ioc_.get_executor(), std::move(timed), s));
    ASSERT_TRUE(opened) << opened.err().text;
    auto c = opened.value();
    EXPECT_EQ(c->stats().connection_window, tc.window);
    EXPECT_EQ(c->stats().stream_window, tc.window);
    // The growth beyond the starting window is charged to the shared budget.
    EXPECT_EQ(s.budget->left(), (64u << 20) - (tc.window - (16u << 20)));
    auto got = run(fetch(c, "/bytes/20000000"));
    ASSERT_FALSE(got.err) << got.err->text;
    EXPECT_EQ(got.bytes, 20000000u);
    EXPECT_TRUE(got.bytes_match);
    c->close();
  }
}

TEST_F(h2_connection, concurrent_streams_share_one_connection) {
  start_server();
  auto c = open();
  constexpr int n = 8;
  std::vector<std::future<fetched>> tasks;
  for (int i = 0; i < n; ++i) {
    tasks.push_back(spawn(fetch(c, "/bytes/" + std::to_string(100000 + 7919 * i))));
  }
  for (int i = 0; i < n; ++i) {
    auto got = wait(tasks[i]);
    ASSERT_FALSE(got.err) << got.err->text;
    EXPECT_FALSE(got.read_err);
    EXPECT_EQ(got.bytes, 100000u + 7919u * i);
    EXPECT_TRUE(got.bytes_match);
  }
  EXPECT_EQ(server_->connections(), 1u);
  EXPECT_EQ(server_->requests().size(), static_cast<std::size_t>(n));
  EXPECT_EQ(c->open_streams(), 0u);
  EXPECT_TRUE(c->usable());
}

TEST_F(h2_connection, queues_requests_beyond_the_servers_limit) {
  // The limit arrives late: nothing may be sent before it is known.
  start_server({.max_concurrent_streams = 1, .first_write_delay = 50ms});
  auto c = open();
  std::vector<std::future<fetched>> tasks;
  for (int i = 0; i < 3; ++i) tasks.push_back(spawn(fetch(c, "/bytes/300000")));
  for (auto& t : tasks) {
    auto got = wait(t);
    ASSERT_FALSE(got.err) << got.err->text;
    EXPECT_EQ(got.bytes, 300000u);
  }
  // Had a fourth stream been opened early, the server would have refused it.
  EXPECT_EQ(server_->peak_open_streams(), 1);
  EXPECT_EQ(server_->requests().size(), 3u);
  EXPECT_TRUE(server_->resets_received().empty());
}

TEST_F(h2_connection, closing_a_body_early_cancels_its_stream_and_gives_back_the_window) {
  start_server();
  // Four cancelled streams each leave up to a full stream window unread: twice the connection
  // window. Unless the dropped bytes are given back, the last fetch would stall.
  auto c = open({.stream_window = 65536, .connection_window = 131072});
  for (int i = 0; i < 4; ++i) {
    auto got = run(fetch(c, "/bytes/1048576", {.close_after = 10000, .first_pause = 30ms}));
    ASSERT_FALSE(got.err) << got.err->text;
    EXPECT_GE(got.bytes, 10000u);
  }
  ASSERT_TRUE(eventually([&] { return server_->resets_received().size() == 4; }));
  for (const auto& [id, code] : server_->resets_received()) EXPECT_EQ(code, NGHTTP2_CANCEL);

  auto last = run(fetch(c, "/bytes/1048576"));
  ASSERT_FALSE(last.err) << last.err->text;
  EXPECT_EQ(last.bytes, 1048576u);
  EXPECT_TRUE(last.bytes_match);
  EXPECT_EQ(c->stats().buffered, 0u);
  EXPECT_EQ(c->open_streams(), 0u);
}

TEST_F(h2_connection, padding_does_not_use_up_the_windows) {
  // Padding is not body: nobody reads it, yet it counts against the windows. Were it not
  // given back, the stream would stall after about 256 padded frames.
  start_server({.pad_data = true});
  auto c = open({.stream_window = 65536, .connection_window = 65536});
  auto got = run(fetch(c, "/bytes/1048576"));
  ASSERT_FALSE(got.err) << got.err->text;
  EXPECT_EQ(got.bytes, 1048576u);
  EXPECT_TRUE(got.bytes_match);
}

TEST_F(h2_connection, body_is_a_plain_body_that_gzip_can_wrap) {
  start_server();
  auto c = open();
  auto got = run(fetch(c, "/gzip", {.read_size = 1000, .keep_text = true, .gunzip = true}));
  ASSERT_FALSE(got.err) << got.err->text;
  EXPECT_FALSE(got.read_err) << got.read_err->text;
  EXPECT_EQ(got.text, gzip_plain_text());
}

}  // namespace
}  // namespace fanfetch::h2::test
