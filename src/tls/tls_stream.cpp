#include "tls/tls_stream.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <asio/error.hpp>
#include <climits>

#include "net/stream.hpp"

namespace fanfetch::tls {
namespace {

// The error code of a failure inside TLS itself (an alert, a malformed record): its text is
// kept by the stream that reported it.
class failure_category_impl final : public std::error_category {
 public:
  const char* name() const noexcept override { return "tls"; }
  std::string message(int) const override { return "TLS protocol failure"; }
};
const std::error_category& failure_category() {
  static const failure_category_impl category;
  return category;
}
const std::error_code tls_failure(1, failure_category());

}  // namespace

tls_stream::tls_stream(asio::ip::tcp::socket socket, SSL* ssl)
    : carrier_(carry_over_socket(std::move(socket), wire_)), ssl_(ssl) {
  attach_bio();
}

tls_stream::tls_stream(std::unique_ptr<net::stream> inner, SSL* ssl)
    : carrier_(carry_over_stream(std::move(inner), wire_)), ssl_(ssl) {
  attach_bio();
}

void tls_stream::attach_bio() {
  if (BIO* bio = new_wire_bio(wire_)) SSL_set_bio(ssl_, bio, bio);
  SSL_set_connect_state(ssl_);
}

tls_stream::~tls_stream() {
  SSL_free(ssl_);
}

template <class Call>
asio::awaitable<tls_stream::step> tls_stream::drive(Call call) {
  for (;;) {
    ERR_clear_error();
    wire_.recv_errno = wire_.send_errno = 0;
    step s;
    s.ret = call();
    if (s.ret <= 0) s.code = SSL_get_error(ssl_, s.ret);
    const bool wants = s.code == SSL_ERROR_WANT_READ || s.code == SSL_ERROR_WANT_WRITE;
    // The error queue belongs to this thread: read it before an await can move the task.
    if (s.ret <= 0 && !wants) take_errors(s);
    if (!wire_.out.empty()) {
      // Records OpenSSL wrote (data, handshake messages, an alert of ours) go out first.
      const std::error_code ec = co_await carrier_->flush();
      if (ec) {
        if (s.ret <= 0 && !wants) co_return s;  // the failure OpenSSL saw comes first
        s.ret = -1;
        s.code = SSL_ERROR_SYSCALL;
        s.wait_ec = ec;
        s.in_flush = true;
        co_return s;
      }
    }
    if (!wants) co_return s;
    // SSL_MODE_RELEASE_BUFFERS misses the read buffer after records that carry no data
    // (such as TLS 1.3 session tickets, which most servers send unasked): give it back
    // before a wait that may be long. OpenSSL keeps a buffer that still holds bytes.
    if (s.code == SSL_ERROR_WANT_READ) SSL_free_buffers(ssl_);
    const std::error_code ec = co_await carrier_->wait(s.code == SSL_ERROR_WANT_WRITE);
    if (!ec) continue;
    s.wait_ec = ec;
    co_return s;
  }
}

void tls_stream::take_errors(step& s) {
  while (const unsigned long e = ERR_get_error()) {
    const int reason = ERR_GET_REASON(e);
    if (ERR_GET_LIB(e) == ERR_LIB_SSL && reason >= SSL_AD_REASON_OFFSET &&
        reason < SSL_AD_REASON_OFFSET + 256 && !s.alert) {
      s.alert = reason - SSL_AD_REASON_OFFSET;
    }
    if (s.reason.empty()) {
      if (const char* text = ERR_reason_error_string(e)) s.reason = text;
    }
  }
}

std::optional<int> tls_stream::alert_waiting() {
  ERR_clear_error();
  unsigned char probe = 0;
  step s;
  s.ret = SSL_peek(ssl_, &probe, 1);
  if (s.ret > 0) return std::nullopt;
  take_errors(s);
  return s.alert;
}

asio::awaitable<result<void>> tls_stream::handshake(server_identity id,
                                                    std::function<bool()> proceed) {
  // An empty name would switch the name check off: refuse instead.
  if (id.verify_name.empty()) {
    co_return refuse(library_failure("no host name to check the certificate against"));
  }
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
  X509_VERIFY_PARAM_set_hostflags(
      param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
  const bool named = id.is_ip ? X509_VERIFY_PARAM_set1_ip_asc(param, id.verify_name.c_str()) == 1
                              : X509_VERIFY_PARAM_set1_host(param, id.verify_name.data(),
                                                            id.verify_name.size()) == 1;
  if (!named || (!id.sni.empty() && SSL_set_tlsext_host_name(ssl_, id.sni.c_str()) != 1)) {
    ERR_clear_error();
    co_return refuse(library_failure("cannot check the certificate against " + id.verify_name));
  }
  observe_handshake(ssl_, observed_);

  // The first call sends the ClientHello; the next one runs when the server's answer came.
  const auto hello = std::chrono::steady_clock::now();
  bool hello_sent = false;
  bool abandoned = false;
  const step s = co_await drive([&] {
    if (hello_sent && !round_trip_) round_trip_ = std::chrono::steady_clock::now() - hello;
    // The server's answer costs the most to take in (key exchange, certificate checks).
    if (hello_sent && proceed && !proceed()) {
      abandoned = true;
      return -1;  // with nothing in the error queue: a failure of its own, reported below
    }
    hello_sent = true;
    return SSL_do_handshake(ssl_);
  });
  stop_observing(ssl_);
  if (abandoned) co_return refuse(library_failure("handshake abandoned"));
  const long verify_result = SSL_get_verify_result(ssl_);
  if (s.ret == 1 && verify_result == X509_V_OK && SSL_get0_peer_certificate(ssl_) != nullptr) {
    established_ = true;
    const unsigned char* proto = nullptr;
    unsigned proto_len = 0;
    SSL_get0_alpn_selected(ssl_, &proto, &proto_len);
    if (proto != nullptr) alpn_.assign(reinterpret_cast<const char*>(proto), proto_len);
    co_return result<void>{};
  }

  handshake_facts f;
  f.first_bytes.assign(reinterpret_cast<const char*>(wire_.first), wire_.first_len);
  f.verify = observed_.verify;
  if (!f.verify && verify_result != X509_V_OK) {
    f.verify.emplace();
    f.verify->code = static_cast<int>(verify_result);
    f.verify->library_text = X509_verify_cert_error_string(verify_result);
  }
  f.verified_host = id.verify_name;
  f.alert = s.alert;
  f.server_version = observed_.server_version;
  f.eof = wire_.eof;
  if (s.wait_ec) {
    // Over another stream, the handshake's records may fail to go out as well as to come in.
    f.io = s.in_flush ? write_error(s.wait_ec) : read_error(s.wait_ec);
  } else if (wire_.recv_errno != 0) {
    f.io = read_error(std::error_code(wire_.recv_errno, std::system_category()));
  } else if (wire_.send_errno != 0) {
    f.io = write_error(std::error_code(wire_.send_errno, std::system_category()));
  }
  f.library_reason = s.reason;
  co_return refuse(handshake_error(f));
}

error tls_stream::refuse(error err) {
  protocol_error_ = err;
  failed_ = tls_failure;
  return err;
}

std::error_code tls_stream::fail(const step& s, bool reading) {
  std::error_code ec;
  if (s.wait_ec) {
    ec = s.wait_ec;
  } else if (s.code == SSL_ERROR_ZERO_RETURN) {
    ec = asio::error::eof;  // the server's close_notify
  } else if (s.alert) {
    protocol_error_ = remote_alert(*s.alert);
    ec = tls_failure;
  } else if (wire_.recv_errno != 0 || wire_.send_errno != 0) {
    const int first = reading && wire_.recv_errno != 0 ? wire_.recv_errno
                      : wire_.send_errno != 0          ? wire_.send_errno
                                                       : wire_.recv_errno;
    ec = std::error_code(first, std::system_category());
  } else if (wire_.eof) {
    // Closed without close_notify: an end like any other. Where the framing says more was
    // due, the HTTP code reports the truncation.
    ec = asio::error::eof;
  } else {
    protocol_error_ = library_failure(s.reason);
    ec = tls_failure;
  }
  failed_ = ec;
  return ec;
}

// OpenSSL reads a record's header and then its body, two recv calls per record of at most
// 16 KiB, which is all a small answer needs. Once a connection over a socket has carried a
// bulk transfer, one recv takes what the kernel holds (up to 256 KiB) and OpenSSL reads
// from that: a fast body then costs a tenth of the system calls. (OpenSSL's own read-ahead
// would do the same, but moves the unread rest of its buffer to the front for every record.)
void tls_stream::note_data_read(std::size_t n) {
  data_read_ += n;
  if (data_read_ >= net::bulk_after && !wire_.buffered) wire_.ahead_size = net::bulk_read_size;
}

asio::awaitable<std::tuple<std::error_code, std::size_t>> tls_stream::read_some(
    asio::mutable_buffer buf) {
  using out = std::tuple<std::error_code, std::size_t>;
  if (failed_) co_return out{failed_, 0};
  if (buf.size() == 0) co_return out{std::error_code{}, 0};
  const int want = static_cast<int>(std::min<std::size_t>(buf.size(), INT_MAX));
  const step s = co_await drive([&] { return SSL_read(ssl_, buf.data(), want); });
  if (s.ret > 0) {
    note_data_read(static_cast<std::size_t>(s.ret));
    co_return out{std::error_code{}, static_cast<std::size_t>(s.ret)};
  }
  co_return out{fail(s, true), 0};
}

asio::awaitable<std::tuple<std::error_code, std::size_t>> tls_stream::write_all(
    asio::const_buffer buf) {
  using out = std::tuple<std::error_code, std::size_t>;
  if (failed_) co_return out{failed_, 0};
  const auto* data = static_cast<const char*>(buf.data());
  std::size_t done = 0;
  while (done < buf.size()) {
    // Without partial writes, SSL_write takes all it is given or is called again alike.
    const int n = static_cast<int>(std::min<std::size_t>(buf.size() - done, 1 << 30));
    const step s = co_await drive([&] { return SSL_write(ssl_, data + done, n); });
    if (s.ret <= 0) {
      // A server that refuses us sends an alert and closes; a write that crosses the close
      // fails with a reset while the alert lies unread. The alert is the better reason.
      if (wire_.send_errno != 0) {
        if (const auto alert = alert_waiting()) {
          protocol_error_ = remote_alert(*alert);
          failed_ = tls_failure;
          co_return out{failed_, done};
        }
      }
      co_return out{fail(s, false), done};
    }
    done += static_cast<std::size_t>(s.ret);
  }
  co_return out{std::error_code{}, done};
}

bool tls_stream::holds_unread() const {
  return SSL_has_pending(ssl_) == 1 || wire_.ahead_begin < wire_.ahead_end ||
         wire_.in_taken < wire_.in.size() || carrier_->holds_unread();
}

bool tls_stream::quiet() {
  if (closed_ || failed_ || holds_unread()) return false;
  if (carrier_->quiet()) return true;
  if (wire_.buffered) return false;
  // The BIO reads the socket without blocking: OpenSSL takes every record that is there and
  // wants more once only housekeeping came.
  ERR_clear_error();
  wire_.recv_errno = wire_.send_errno = 0;
  unsigned char probe = 0;
  const int ret = SSL_peek(ssl_, &probe, 1);
  const int code = ret > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, ret);
  ERR_clear_error();
  if (code != SSL_ERROR_WANT_READ) return false;
  SSL_free_buffers(ssl_);
  return !holds_unread() && !wire_.eof;  // a record cut short is not housekeeping yet
}

asio::awaitable<net::wait_result> tls_stream::wait_readable() {
  if (failed_) co_return waited({});  // the read that follows reports it
  // A readable socket may carry only TLS housekeeping (session tickets, key updates), so
  // wait until a record of data has arrived, peeking one byte into the frame.
  unsigned char probe = 0;
  const step s = co_await drive([&] { return SSL_peek(ssl_, &probe, 1); });
  if (s.ret <= 0) {
    const auto ec = fail(s, true);
    if (s.wait_ec) co_return waited(ec);
  }
  co_return waited({});
}

void tls_stream::close() {
  if (closed_) return;
  closed_ = true;
  if (established_ && !failed_ && carrier_->can_send_close_notify()) {
    // A close_notify if the socket takes it at once; never waits.
    ERR_clear_error();
    SSL_shutdown(ssl_);
    ERR_clear_error();
  }
  carrier_->close();
}

error tls_stream::read_error(std::error_code ec) const {
  if (ec.category() == failure_category() && protocol_error_) return *protocol_error_;
  return carrier_->read_error(ec);
}

error tls_stream::write_error(std::error_code ec) const {
  if (ec.category() == failure_category() && protocol_error_) return *protocol_error_;
  return carrier_->write_error(ec);
}

}  // namespace fanfetch::tls
