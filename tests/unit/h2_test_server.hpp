#pragma once
// An HTTP/2 server for the h2 tests: an nghttp2 server session per accepted loopback TCP
// connection, all run by one io_context on the server's own thread. What it answers depends
// on the request path:
//   /bytes/N          200, content-length N, N body bytes (body_byte(i), see fill_body)
//   /headers...       200 with a few response header fields, body "ok"
//   /interim/K        K interim 103 heads, then 200 with body "ok"
//   /big-head         200 with a 300-byte header field
//   /gzip             200, content-encoding gzip, the gzip of gzip_plain_text()
//   /rst              RST_STREAM(CANCEL) instead of an answer
//   /refuse           RST_STREAM(REFUSED_STREAM) instead of an answer
//   /rst-after/N      200, N body bytes, then RST_STREAM(CANCEL)
//   /partial/N        200, N body bytes, then nothing more (the stream stays open)
//   /hold             nothing until the test calls respond()
// server_options can delay its SETTINGS or its reading, lower its concurrency limit, pad DATA
// frames, and end every connection after a number of requests (GOAWAY naming the last one,
// which is answered).
// Every test that starts a server stops it (the destructor does).

#include <nghttp2/nghttp2.h>
#include <zlib.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "net/tcp_stream.hpp"

namespace fanfetch::h2::test {

// Body bytes repeat with a prime period, so that frame and read boundaries never line up
// with it and a byte out of place shows.
inline constexpr std::size_t body_period = 4093;
inline const char* body_pattern() {  // two periods, so any run of up to one period is contiguous
  static const std::string p = [] {
    std::string s(2 * body_period, '\0');
    for (std::size_t i = 0; i < s.size(); ++i) {
      s[i] = static_cast<char>('a' + (i % body_period) * 7 % 26);
    }
    return s;
  }();
  return p.data();
}
inline char body_byte(std::size_t i) { return body_pattern()[i % body_period]; }
// Fills out with the body bytes from `offset` on.
inline void fill_body(std::size_t offset, char* out, std::size_t n) {
  while (n > 0) {
    const std::size_t k = std::min(n, body_period);
    std::memcpy(out, body_pattern() + offset % body_period, k);
    out += k;
    offset += k;
    n -= k;
  }
}
inline bool is_body(std::size_t offset, const char* in, std::size_t n) {
  while (n > 0) {
    const std::size_t k = std::min(n, body_period);
    if (std::memcmp(in, body_pattern() + offset % body_period, k) != 0) return false;
    in += k;
    offset += k;
    n -= k;
  }
  return true;
}

inline const std::string& gzip_plain_text() {
  static const std::string text = [] {
    std::string t;
    for (int i = 0; i < 2000; ++i) t += "line " + std::to_string(i) + " of the decoded body\n";
    return t;
  }();
  return text;
}

inline std::string gzip_of(const std::string& plain) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, plain.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  z.avail_in = static_cast<uInt>(plain.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

struct server_options {
  std::uint32_t max_concurrent_streams = 100;
  // The server holds back its first bytes (its SETTINGS) this long after accepting.
  std::chrono::milliseconds first_write_delay{0};
  // The server reads nothing this long after accepting: its SETTINGS go out at once, its
  // acknowledgement of the client's SETTINGS only after the client's first requests.
  std::chrono::milliseconds first_read_delay{0};
  // DATA frames carry at most 1000 body bytes and as much padding as allowed.
  bool pad_data = false;
  // At this many requests on a connection, GOAWAY (NO_ERROR) names the last one as the last
  // stream processed; later streams are ignored. 0: never.
  std::size_t goaway_after = 0;
};

using field_list = std::vector<std::pair<std::string, std::string>>;

struct recorded_request {
  std::size_t conn = 0;
  std::int32_t stream_id = 0;
  field_list fields;  // as received, in order

  std::string path() const {
    for (const auto& [n, v] : fields)
      if (n == ":path") return v;
    return {};
  }
};

class test_server {
 public:
  explicit test_server(server_options o = {})
      : options_(o), acceptor_(ioc_, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(ioc_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~test_server() { stop(); }

  test_server(const test_server&) = delete;
  test_server& operator=(const test_server&) = delete;

  /// A new client connection to this server, as the client's byte stream.
  std::unique_ptr<net::stream> connect(asio::io_context& client_ioc) {
    asio::ip::tcp::socket s(client_ioc);
    s.connect(acceptor_.local_endpoint());
    s.set_option(asio::ip::tcp::no_delay(true));
    return std::make_unique<net::tcp_stream>(std::move(s));
  }

  /// Answers a held stream: 200 with n body bytes.
  void respond(std::int32_t stream_id, std::size_t n, std::size_t conn = last) {
    on_conn(conn, [=](server_conn& c) { c.answer_bytes(stream_id, n, end_action::eof); });
  }
  /// Sends SETTINGS with a new concurrency limit.
  void max_concurrent_streams(std::uint32_t n, std::size_t conn = last) {
    on_conn(conn, [=](server_conn& c) {
      const nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, n}};
      nghttp2_submit_settings(c.session, NGHTTP2_FLAG_NONE, iv, 1);
    });
  }
  void goaway(std::int32_t last_stream_id, std::uint32_t code, std::size_t conn = last) {
    on_conn(conn, [=](server_conn& c) {
      nghttp2_submit_goaway(c.session, NGHTTP2_FLAG_NONE, last_stream_id, code, nullptr, 0);
    });
  }
  /// Ends the connection from the server's side (FIN: the client reads EOF).
  void shutdown(std::size_t conn = last) {
    on_conn(conn, [](server_conn& c) { c.shut = true; });
  }
  /// Aborts the connection (RST: the client's read fails with "Connection reset by peer").
  void abort(std::size_t conn = last) {
    on_conn(conn, [](server_conn& c) {
      std::error_code ignored;
      c.sock.set_option(asio::socket_base::linger(true, 0), ignored);
      c.sock.close(ignored);
    });
  }
  /// A SETTINGS value as the client set it on connection `conn` (the protocol's initial value
  /// when the client sent none).
  std::uint32_t client_setting(nghttp2_settings_id id, std::size_t conn = last) {
    std::uint32_t v = 0;
    on_conn(conn, [&](server_conn& c) { v = nghttp2_session_get_remote_settings(c.session, id); });
    return v;
  }

  /// Whether the client has acknowledged this server's SETTINGS on connection `conn`: after
  /// that, a client with no request in flight has nothing left to write.
  bool settings_acknowledged(std::size_t conn = last) {
    bool acked = false;
    on_conn(conn, [&](server_conn& c) {
      acked = nghttp2_session_get_local_settings(c.session,
                                                 NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS) ==
              options_.max_concurrent_streams;
    });
    return acked;
  }

  std::vector<recorded_request> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::vector<std::pair<std::int32_t, std::uint32_t>> resets_received() const {
    std::lock_guard lock(mu_);
    return resets_;
  }
  std::size_t connections() const {
    std::lock_guard lock(mu_);
    return connections_;
  }
  int peak_open_streams() const {
    std::lock_guard lock(mu_);
    return peak_open_;
  }

  void stop() {
    if (!thread_.joinable()) return;
    asio::post(ioc_, [this] {
      std::error_code ignored;
      acceptor_.close(ignored);
      for (auto& c : conns_) c->sock.close(ignored);
      ioc_.stop();
    });
    thread_.join();
    conns_.clear();
  }

 private:
  static constexpr std::size_t last = static_cast<std::size_t>(-1);
  enum class end_action { eof, rst, hold };

  struct body_source {
    std::size_t remaining = 0;
    std::size_t offset = 0;
    std::string fixed;  // when set, the body is these bytes instead of body_byte()
    end_action end = end_action::eof;
  };

  struct server_conn {
    server_conn(test_server& srv, std::size_t index, asio::ip::tcp::socket s)
        : server(srv), index(index), sock(std::move(s)), wake(sock.get_executor()) {
      nghttp2_session_callbacks* cbs;
      nghttp2_session_callbacks_new(&cbs);
      nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &server_conn::on_begin_headers);
      nghttp2_session_callbacks_set_on_header_callback(cbs, &server_conn::on_header);
      nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &server_conn::on_frame_recv);
      nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &server_conn::on_stream_close);
      if (srv.options_.pad_data) {
        nghttp2_session_callbacks_set_select_padding_callback(cbs, &server_conn::pad);
      }
      nghttp2_session_server_new(&session, cbs, this);
      nghttp2_session_callbacks_del(cbs);
      const nghttp2_settings_entry iv[] = {
          {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, srv.options_.max_concurrent_streams}};
      nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, iv, 1);
    }
    ~server_conn() { nghttp2_session_del(session); }

    test_server& server;
    std::size_t index;
    asio::ip::tcp::socket sock;
    asio::steady_timer wake;
    nghttp2_session* session = nullptr;
    std::map<std::int32_t, field_list> incoming;
    std::map<std::int32_t, body_source> bodies;
    std::vector<std::int32_t> pending_rst;
    bool shut = false;
    int open = 0;
    std::size_t received = 0;  // requests processed
    std::int32_t last_processed = INT32_MAX;  // announced by our GOAWAY

    void kick() { wake.cancel(); }

    static server_conn& self(void* p) { return *static_cast<server_conn*>(p); }

    static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
      auto& c = self(user);
      if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
        c.incoming[frame->hd.stream_id].clear();
        std::lock_guard lock(c.server.mu_);
        c.server.peak_open_ = std::max(c.server.peak_open_, ++c.open);
      }
      return 0;
    }

    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                         std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                         std::uint8_t, void* user) {
      self(user).incoming[frame->hd.stream_id].emplace_back(
          std::string(reinterpret_cast<const char*>(name), namelen),
          std::string(reinterpret_cast<const char*>(value), valuelen));
      return 0;
    }

    static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user) {
      auto& c = self(user);
      if (c.incoming.erase(stream_id) > 0) --c.open;
      c.bodies.erase(stream_id);
      return 0;
    }

    static int on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
      auto& c = self(user);
      if (frame->hd.type == NGHTTP2_RST_STREAM) {
        std::lock_guard lock(c.server.mu_);
        c.server.resets_.emplace_back(frame->hd.stream_id, frame->rst_stream.error_code);
        return 0;
      }
      if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
      const std::int32_t id = frame->hd.stream_id;
      // Above the GOAWAY's last stream: not processed, as announced (the library may not know
      // yet, as the GOAWAY may still be queued behind this very read).
      if (id > c.last_processed) return 0;
      recorded_request rec{c.index, id, c.incoming[id]};
      {
        std::lock_guard lock(c.server.mu_);
        c.server.requests_.push_back(rec);
      }
      if (++c.received == c.server.options_.goaway_after) {
        c.last_processed = id;
        nghttp2_submit_goaway(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_NO_ERROR, nullptr, 0);
      }
      const std::string path = rec.path();
      auto number = [&](std::string_view prefix) {
        std::size_t n = 0;
        std::from_chars(path.data() + prefix.size(), path.data() + path.size(), n);
        return n;
      };
      if (path.starts_with("/bytes/")) {
        c.answer_bytes(id, number("/bytes/"), end_action::eof);
      } else if (path.starts_with("/headers")) {
        c.answer(id, {{":status", "200"}, {"x-first", "1"}, {"set-cookie", "a=1"},
                      {"x-second", "2"}, {"set-cookie", "b=2"}}, "ok");
      } else if (path.starts_with("/interim/")) {
        for (std::size_t i = 0, k = number("/interim/"); i < k; ++i) {
          c.submit_headers(id, {{":status", "103"}, {"link", "</s.css>; rel=preload"}});
        }
        c.answer(id, {{":status", "200"}}, "ok");
      } else if (path == "/big-head") {
        c.answer(id, {{":status", "200"}, {"x-big", std::string(300, 'x')}}, "ok");
      } else if (path == "/gzip") {
        c.answer(id, {{":status", "200"}, {"content-encoding", "gzip"}}, gzip_of(gzip_plain_text()));
      } else if (path == "/rst") {
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
      } else if (path == "/refuse") {
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
      } else if (path.starts_with("/rst-after/")) {
        c.answer_bytes(id, number("/rst-after/"), end_action::rst);
      } else if (path.starts_with("/partial/")) {
        c.answer_bytes(id, number("/partial/"), end_action::hold);
      }
      return 0;  // "/hold": nothing yet
    }

    static ssize_t pad(nghttp2_session*, const nghttp2_frame* frame, std::size_t max_payload,
                       void*) {
      if (frame->hd.type != NGHTTP2_DATA) return static_cast<ssize_t>(frame->hd.length);
      return static_cast<ssize_t>(std::min(frame->hd.length + 256, max_payload));
    }

    static ssize_t read_body(nghttp2_session*, std::int32_t stream_id,
                                              std::uint8_t* buf, std::size_t length,
                                              std::uint32_t* flags, nghttp2_data_source*,
                                              void* user) {
      auto& c = self(user);
      auto it = c.bodies.find(stream_id);
      if (it == c.bodies.end()) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
      body_source& b = it->second;
      if (c.server.options_.pad_data) length = std::min<std::size_t>(length, 1000);
      const std::size_t n = std::min(length, b.remaining);
      if (b.fixed.empty()) {
        fill_body(b.offset, reinterpret_cast<char*>(buf), n);
      } else {
        std::memcpy(buf, b.fixed.data() + b.offset, n);
      }
      b.offset += n;
      b.remaining -= n;
      if (b.remaining > 0) return static_cast<ssize_t>(n);
      switch (b.end) {
        case end_action::eof:
          *flags |= NGHTTP2_DATA_FLAG_EOF;
          return static_cast<ssize_t>(n);
        case end_action::rst:
          if (n > 0) return static_cast<ssize_t>(n);
          c.pending_rst.push_back(stream_id);
          return NGHTTP2_ERR_DEFERRED;
        case end_action::hold:
          if (n > 0) return static_cast<ssize_t>(n);
          return NGHTTP2_ERR_DEFERRED;
      }
      return 0;
    }

    static std::vector<nghttp2_nv> to_nv(const field_list& fields) {
      std::vector<nghttp2_nv> nva;
      for (const auto& [n, v] : fields) {
        nva.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(n.data())),
                       reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.data())), n.size(),
                       v.size(), NGHTTP2_NV_FLAG_NONE});
      }
      return nva;
    }

    void submit_headers(std::int32_t id, const field_list& fields) {
      auto nva = to_nv(fields);
      nghttp2_submit_headers(session, NGHTTP2_FLAG_NONE, id, nullptr, nva.data(), nva.size(),
                             nullptr);
    }

    void answer(std::int32_t id, field_list fields, std::string body) {
      fields.emplace_back("content-length", std::to_string(body.size()));
      auto nva = to_nv(fields);
      bodies[id] = body_source{body.size(), 0, std::move(body), end_action::eof};
      nghttp2_data_provider dp{};
      dp.read_callback = &server_conn::read_body;
      nghttp2_submit_response(session, id, nva.data(), nva.size(), &dp);
    }

    void answer_bytes(std::int32_t id, std::size_t n, end_action end) {
      field_list fields{{":status", "200"}};
      if (end == end_action::eof) fields.emplace_back("content-length", std::to_string(n));
      auto nva = to_nv(fields);
      bodies[id] = body_source{n, 0, {}, end};
      nghttp2_data_provider dp{};
      dp.read_callback = &server_conn::read_body;
      nghttp2_submit_response(session, id, nva.data(), nva.size(), &dp);
    }

    asio::awaitable<void> read_loop(std::shared_ptr<server_conn> /*keeps it alive*/) {
      std::vector<std::uint8_t> buf(16384);
      if (server.options_.first_read_delay.count() > 0) {
        asio::steady_timer delay(sock.get_executor(), server.options_.first_read_delay);
        co_await delay.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      }
      for (;;) {
        auto [ec, n] = co_await sock.async_read_some(
            asio::buffer(buf), asio::experimental::as_tuple(asio::use_awaitable));
        if (ec) break;
        if (nghttp2_session_mem_recv(session, buf.data(), n) < 0) break;
        kick();
      }
      shut = true;
      kick();
    }

    asio::awaitable<void> write_loop(std::shared_ptr<server_conn> /*keeps it alive*/) {
      std::string out;
      if (server.options_.first_write_delay.count() > 0) {
        asio::steady_timer delay(sock.get_executor(), server.options_.first_write_delay);
        co_await delay.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      }
      for (;;) {
        for (;;) {
          const std::uint8_t* data = nullptr;
          const auto n = nghttp2_session_mem_send(session, &data);
          if (n > 0) {
            out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
            continue;
          }
          if (n < 0 || pending_rst.empty()) break;
          for (auto id : std::exchange(pending_rst, {})) {
            nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
          }
        }
        if (!out.empty()) {
          auto [ec, n] = co_await asio::async_write(
              sock, asio::buffer(out), asio::experimental::as_tuple(asio::use_awaitable));
          out.clear();
          if (ec) co_return;
          continue;
        }
        if (shut) {
          std::error_code ignored;
          sock.shutdown(asio::socket_base::shutdown_send, ignored);
          co_return;
        }
        wake.expires_at(asio::steady_timer::time_point::max());
        co_await wake.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      }
    }
  };

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, sock] =
          co_await acceptor_.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      sock.set_option(asio::ip::tcp::no_delay(true));
      std::size_t index;
      {
        std::lock_guard lock(mu_);
        index = connections_++;
      }
      auto c = std::make_shared<server_conn>(*this, index, std::move(sock));
      conns_.push_back(c);
      asio::co_spawn(ioc_, c->read_loop(c), asio::detached);
      asio::co_spawn(ioc_, c->write_loop(c), asio::detached);
    }
  }

  // Runs fn on the server thread for connection `index` (the last accepted by default), then
  // sends what it queued. Waits for the connection to have been accepted.
  void on_conn(std::size_t index, std::function<void(server_conn&)> fn) {
    for (int tries = 0; tries < 500; ++tries) {
      std::promise<bool> done;
      auto fut = done.get_future();
      asio::post(ioc_, [&] {
        const std::size_t i = index == last ? conns_.size() - 1 : index;
        if (conns_.empty() || i >= conns_.size()) {
          done.set_value(false);
          return;
        }
        fn(*conns_[i]);
        conns_[i]->kick();
        done.set_value(true);
      });
      if (fut.get()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  server_options options_;
  asio::io_context ioc_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  std::vector<std::shared_ptr<server_conn>> conns_;  // server thread only

  mutable std::mutex mu_;
  std::vector<recorded_request> requests_;
  std::vector<std::pair<std::int32_t, std::uint32_t>> resets_;
  std::size_t connections_ = 0;
  int peak_open_ = 0;
};

}  // namespace fanfetch::h2::test
