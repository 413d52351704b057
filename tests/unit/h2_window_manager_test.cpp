// h2::window_manager over a real nghttp2 client session (no I/O): what growth the shared
// budget allows and gets back, and which PING answer times a round trip.

#include "h2/window_manager.hpp"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <array>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fanfetch::h2 {
namespace {

using namespace std::chrono_literals;
constexpr std::uint32_t KiB = 1u << 10;
constexpr std::uint32_t MiB = 1u << 20;

// A client session with no callbacks: frames are submitted to it and drained with mem_send.
class client_session {
 public:
  client_session() {
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_client_new(&session_, cbs, nullptr);
    nghttp2_session_callbacks_del(cbs);
  }
  ~client_session() { nghttp2_session_del(session_); }
  client_session(const client_session&) = delete;
  client_session& operator=(const client_session&) = delete;

  nghttp2_session* get() const { return session_; }

  // The opaque data of the first PING the session sends, if it sends one.
  std::optional<std::array<std::uint8_t, 8>> sent_ping() {
    std::string out;
    for (;;) {
      const std::uint8_t* data = nullptr;
      const auto n = nghttp2_session_mem_send(session_, &data);
      if (n <= 0) break;
      out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    std::string_view rest(out);
    if (rest.starts_with(NGHTTP2_CLIENT_MAGIC)) rest.remove_prefix(NGHTTP2_CLIENT_MAGIC_LEN);
    while (rest.size() >= 9) {
      const auto length = (std::size_t{std::uint8_t(rest[0])} << 16) |
                          (std::size_t{std::uint8_t(rest[1])} << 8) | std::uint8_t(rest[2]);
      if (rest[3] == NGHTTP2_PING && length == 8 && rest.size() >= 17) {
        std::array<std::uint8_t, 8> opaque;
        std::memcpy(opaque.data(), rest.data() + 9, 8);
        return opaque;
      }
      rest.remove_prefix(std::min(rest.size(), 9 + length));
    }
    return std::nullopt;
  }

 private:
  nghttp2_session* session_ = nullptr;
};

TEST(h2_window_manager, growth_takes_only_what_the_shared_budget_has_and_gives_it_back) {
  auto budget = std::make_shared<window_budget>(8 * MiB);
  settings s{.stream_window = 1 * MiB,
             .connection_window = 16 * MiB,
             .max_stream_window = 128 * MiB,
             .max_connection_window = 128 * MiB,
             .max_link_rate = 1e9,
             .budget = budget};
  {
    // A 100 ms round trip asks for the ceiling, 128 MiB; the budget has 8 MiB more to give.
    client_session first_session;
    window_manager first(s);
    first.first_round_trip_timed(first_session.get(), 100ms);
    EXPECT_EQ(first.stats().connection_window, 24 * MiB);
    EXPECT_EQ(nghttp2_session_get_local_window_size(first_session.get()),
              static_cast<std::int32_t>(24 * MiB));
    // A stream being read follows the window granted, not the one the tuner asked for.
    EXPECT_EQ(first.stats().stream_window, 24 * MiB);
    EXPECT_EQ(budget->left(), 0u);

    // Another connection of the same client finds nothing left: its connection window stays
    // as it started, and so does the window a stream being read follows.
    client_session second_session;
    window_manager second(s);
    second.first_round_trip_timed(second_session.get(), 100ms);
    EXPECT_EQ(second.stats().connection_window, 16 * MiB);
    EXPECT_EQ(second.stats().stream_window, 16 * MiB);
  }
  // Connections that end give their growth back for the next ones.
  EXPECT_EQ(budget->left(), 8 * MiB);
}

TEST(h2_window_manager, only_the_answer_to_our_ping_with_the_bytes_read_grows_the_window) {
  struct ping_case {
    std::string name;
    bool our_ping;         // the ACK carries the opaque data of the PING we sent
    std::size_t unread;    // bytes of the sample not read when the ACK arrives
    std::uint32_t window;  // the connection window after the ACK
  };
  const std::vector<ping_case> cases = {
      {"our PING, bytes read", true, 0, 256 * KiB},
      // An ACK of some other PING says nothing of this sample's round trip.
      {"another PING", false, 0, 64 * KiB},
      // The task lags behind what the round trip brought: a larger window would only buffer.
      {"bytes unread", true, 48 * KiB, 64 * KiB},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Windows that a 64 KiB round trip fills, on a link so fast that any round trip is long.
    const settings s{.stream_window = 64 * KiB,
                     .connection_window = 64 * KiB,
                     .max_stream_window = 1 * MiB,
                     .max_connection_window = 1 * MiB,
                     .max_link_rate = 1e18,
                     .budget = nullptr};
    client_session session;
    window_manager windows(s);
    asio::io_context ctx;
    stream_table streams;
    auto st = std::make_shared<stream_state>(ctx.get_executor());
    st->id = 1;
    streams.add(st);

    const std::vector<std::uint8_t> body(64 * KiB, 'x');
    windows.receive(session.get(), streams, *st, body.data(), body.size());
    const auto ping = session.sent_ping();
    ASSERT_TRUE(ping);
    std::vector<char> sink(body.size() - tc.unread);
    EXPECT_EQ(windows.read(session.get(), *st, sink), sink.size());

    auto opaque = *ping;
    if (!tc.our_ping) opaque[0] ^= 1;
    windows.ping_answered(session.get(), opaque.data(), streams);
    EXPECT_EQ(windows.stats().connection_window, tc.window);
    if (tc.window != s.connection_window) {
      EXPECT_EQ(nghttp2_session_get_local_window_size(session.get()),
                static_cast<std::int32_t>(tc.window));
    }
  }
}

TEST(h2_window_manager, the_backlog_is_what_the_samples_streams_still_in_the_table_left_unread) {
  // Each step: streams receive DATA (a new sample's PING goes out with the first bytes), some
  // are read or leave the table, then that PING is answered.
  struct arrival {
    std::int32_t id;
    std::size_t bytes;
    bool read;    // its task reads all of it before the ACK
    bool leaves;  // the server closes it before the ACK: it leaves the table unread
  };
  struct ping_case {
    std::string name;
    std::vector<std::vector<arrival>> samples;
    std::uint32_t window;  // the connection window after the last ACK
  };
  std::vector<arrival> many_closed = {{1, 256 * KiB, false, false}};
  for (std::int32_t i = 1; i < 200; ++i) many_closed.push_back({2 * i + 1, 1 * KiB, false, true});
  const std::vector<ping_case> cases = {
      // Bytes left from an earlier sample are not this round trip's backlog.
      {"unread in an earlier sample",
       {{{1, 64 * KiB, false, false}}, {{3, 64 * KiB, true, false}}},
       256 * KiB},
      // A stream the server has closed receives no more: its unread bytes hold nothing back.
      {"unread on a closed stream", {{{1, 64 * KiB, false, true}}}, 256 * KiB},
      // Many streams come and go within one sample; the one left in the table still counts.
      {"unread after many closed", {many_closed}, 64 * KiB},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const settings s{.stream_window = 64 * KiB,
                     .connection_window = 64 * KiB,
                     .max_stream_window = 1 * MiB,
                     .max_connection_window = 1 * MiB,
                     .max_link_rate = 1e18,
                     .budget = nullptr};
    client_session session;
    window_manager windows(s);
    asio::io_context ctx;
    stream_table streams;
    std::vector<std::shared_ptr<stream_state>> kept;  // as their tasks hold them
    for (const auto& sample : tc.samples) {
      std::optional<std::array<std::uint8_t, 8>> ping;
      for (const auto& a : sample) {
        auto st = std::make_shared<stream_state>(ctx.get_executor());
        st->id = a.id;
        streams.add(st);
        kept.push_back(st);
        const std::vector<std::uint8_t> body(a.bytes, 'x');
        windows.receive(session.get(), streams, *st, body.data(), body.size());
        if (!ping) ping = session.sent_ping();
        if (a.read) {
          std::vector<char> sink(a.bytes);
          EXPECT_EQ(windows.read(session.get(), *st, sink), a.bytes);
        }
        if (a.leaves) streams.remove(a.id);
      }
      ASSERT_TRUE(ping);
      windows.ping_answered(session.get(), ping->data(), streams);
    }
    EXPECT_EQ(windows.stats().connection_window, tc.window);
  }
}

}  // namespace
}  // namespace fanfetch::h2
