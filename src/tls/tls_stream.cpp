#include "tls/tls_stream.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <climits>
#include <cstring>

#include "net/dial_error.hpp"
#include "platform/socket_io.hpp"

namespace fanfetch::tls {
namespace {

constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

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

// The BIO: non-blocking recv and send on the stream's socket, or the stream's buffers. ----

tls_stream::wire& wire_of(BIO* b) {
  return *static_cast<tls_stream::wire*>(BIO_get_data(b));
}

void remember_first_bytes(tls_stream::wire& w, const char* bytes, std::size_t n) {
  const std::size_t keep = std::min(sizeof w.first - w.first_len, n);
  std::memcpy(w.first + w.first_len, bytes, keep);
  w.first_len += keep;
}

int buffered_read(BIO* b, tls_stream::wire& w, char* out, int len) {
  const std::size_t left = w.in.size() - w.in_taken;
  if (left == 0) {
    if (w.eof) return 0;
    BIO_set_retry_read(b);
    return -1;
  }
  const std::size_t n = std::min(left, static_cast<std::size_t>(len));
  std::memcpy(out, w.in.data() + w.in_taken, n);
  w.in_taken += n;
  if (w.in_taken == w.in.size()) {
    w.in.clear();
    w.in_taken = 0;
  }
  remember_first_bytes(w, out, n);
  return static_cast<int>(n);
}

// One recv: the byte count, 0 at EOF, or -1 with the retry flag set or the error noted.
int receive(BIO* b, tls_stream::wire& w, char* out, std::size_t len) {
  for (;;) {
    int err = 0;
    const long n = platform::socket_recv(w.fd, out, len, err);
    if (n > 0) return static_cast<int>(n);
    if (n == 0) {
      w.eof = true;
      return 0;
    }
    if (platform::interrupted(err)) continue;
    if (platform::would_block(err)) {
      BIO_set_retry_read(b);
      return -1;
    }
    w.recv_errno = err;
    return -1;
  }
}

// The buffer is given back whenever the socket has nothing more, so only connections with
// bytes on hand hold one.
int read_ahead(BIO* b, tls_stream::wire& w, char* out, std::size_t len) {
  if (w.ahead_begin == w.ahead_end) {
    if (!w.ahead) w.ahead = std::make_unique_for_overwrite<char[]>(w.ahead_size);
    const int n = receive(b, w, w.ahead.get(), w.ahead_size);
    if (n <= 0) {
      w.ahead.reset();
      return n;
    }
    w.ahead_begin = 0;
    w.ahead_end = static_cast<std::size_t>(n);
  }
  const std::size_t n = std::min(len, w.ahead_end - w.ahead_begin);
  std::memcpy(out, w.ahead.get() + w.ahead_begin, n);
  w.ahead_begin += n;
  return static_cast<int>(n);
}

int bio_read(BIO* b, char* out, int len) {
  auto& w = wire_of(b);
  BIO_clear_retry_flags(b);
  if (len <= 0) return 0;
  if (w.buffered) return buffered_read(b, w, out, len);
  const int n = w.ahead_size != 0 ? read_ahead(b, w, out, static_cast<std::size_t>(len))
                                  : receive(b, w, out, static_cast<std::size_t>(len));
  if (n > 0) remember_first_bytes(w, out, static_cast<std::size_t>(n));
  return n;
}

int bio_write(BIO* b, const char* in, int len) {
  auto& w = wire_of(b);
  BIO_clear_retry_flags(b);
  if (len <= 0) return 0;
  if (w.buffered) {
    // Always taken: the stream writes it to the inner stream before OpenSSL's call returns
    // to its caller.
    w.out.insert(w.out.end(), in, in + len);
    return len;
  }
  for (;;) {
    int err = 0;
    const long n = platform::socket_send(w.fd, in, static_cast<std::size_t>(len), err);
    if (n >= 0) return static_cast<int>(n);
    if (platform::interrupted(err)) continue;
    if (platform::would_block(err)) {
      BIO_set_retry_write(b);
      return -1;
    }
    w.send_errno = err;
    return -1;
  }
}

long bio_ctrl(BIO* b, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return wire_of(b).eof ? 1 : 0;
    default:
      return 0;
  }
}

BIO_METHOD* wire_bio_method() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "fanfetch wire");
    if (m != nullptr) {
      BIO_meth_set_read(m, bio_read);
      BIO_meth_set_write(m, bio_write);
      BIO_meth_set_ctrl(m, bio_ctrl);
    }
    return m;
  }();
  return method;
}

// What certificate verification saw: the first failure, with the facts its text needs. -----

std::optional<std::time_t> to_time(const ASN1_TIME* t) {
  std::tm tm{};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return std::nullopt;
#ifdef _WIN32
  return _mkgmtime(&tm);
#else
  return timegm(&tm);
#endif
}

// Names come from the certificate: anything but printable ASCII is shown escaped.
std::string printable(const unsigned char* p, int len) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < len; ++i) {
    const unsigned char c = p[i];
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::vector<std::string> alternative_names(X509* cert) {
  std::vector<std::string> out;
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (names == nullptr) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type == GEN_DNS) {
      out.push_back(
          printable(ASN1_STRING_get0_data(n->d.dNSName), ASN1_STRING_length(n->d.dNSName)));
    } else if (n->type == GEN_IPADD) {
      const int len = ASN1_STRING_length(n->d.iPAddress);
      const unsigned char* bytes = ASN1_STRING_get0_data(n->d.iPAddress);
      if (len == 4) {
        asio::ip::address_v4::bytes_type b;
        std::memcpy(b.data(), bytes, b.size());
        out.push_back(asio::ip::address_v4(b).to_string());
      } else if (len == 16) {
        asio::ip::address_v6::bytes_type b;
        std::memcpy(b.data(), bytes, b.size());
        out.push_back(asio::ip::address_v6(b).to_string());
      }
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

int on_verify(int preverify_ok, X509_STORE_CTX* store) noexcept {
  if (preverify_ok == 1) return 1;
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* self = ssl != nullptr ? static_cast<tls_stream*>(SSL_get_app_data(ssl)) : nullptr;
  if (self != nullptr && !self->observations().verify) {
    verify_failure f;
    f.code = X509_STORE_CTX_get_error(store);
    f.now = std::time(nullptr);
    f.library_text = X509_verify_cert_error_string(f.code);
    if (X509* cert = X509_STORE_CTX_get_current_cert(store)) {
      if (f.code == X509_V_ERR_CERT_HAS_EXPIRED) f.bound = to_time(X509_get0_notAfter(cert));
      if (f.code == X509_V_ERR_CERT_NOT_YET_VALID) f.bound = to_time(X509_get0_notBefore(cert));
    }
    if (X509* leaf = X509_STORE_CTX_get0_cert(store)) f.names = alternative_names(leaf);
    self->observations().verify = std::move(f);
  }
  return 0;  // a failure stays a failure: verification cannot be overridden
}

// Sees the ServerHello before OpenSSL judges it, for the version the server chose.
void on_message(int write_p, int, int content_type, const void* buf, std::size_t len, SSL*,
                void* arg) noexcept {
  if (write_p != 0 || content_type != SSL3_RT_HANDSHAKE || len < 6) return;
  const auto* b = static_cast<const unsigned char*>(buf);
  if (b[0] != SSL3_MT_SERVER_HELLO) return;
  static_cast<tls_stream*>(arg)->observations().server_version = (b[4] << 8) | b[5];
}

}  // namespace

tls_stream::tls_stream(asio::ip::tcp::socket socket, SSL* ssl)
    : socket_(std::move(socket)), ssl_(ssl) {
  std::error_code ignored;
  local_ = socket_->local_endpoint(ignored);
  remote_ = socket_->remote_endpoint(ignored);
  socket_->non_blocking(true, ignored);
  wire_.fd = socket_->native_handle();
  attach_bio();
}

tls_stream::tls_stream(std::unique_ptr<net::stream> inner, SSL* ssl)
    : inner_(std::move(inner)), ssl_(ssl) {
  wire_.buffered = true;
  attach_bio();
}

void tls_stream::attach_bio() {
  if (BIO* bio = BIO_new(wire_bio_method())) {
    BIO_set_data(bio, &wire_);
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl_, bio, bio);
  }
  SSL_set_app_data(ssl_, this);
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
      if (auto ec = co_await flush_to_inner()) {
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
    std::error_code ec;
    if (inner_) {
      // The buffered BIO takes every write, so only a read can be wanted.
      ec = co_await fill_from_inner();
    } else {
      const auto what = s.code == SSL_ERROR_WANT_READ ? asio::socket_base::wait_read
                                                      : asio::socket_base::wait_write;
      std::tie(ec) = co_await socket_->async_wait(what, use_tuple);
    }
    if (!ec) continue;
    s.wait_ec = ec;
    co_return s;
  }
}

// An HTTP/2 connection reads and writes at the same time, from two tasks on one strand: one
// task at a time writes to the inner stream and one reads from it. A task that finds the
// other one writing leaves its records to it; one that finds it reading waits for that.
asio::awaitable<std::error_code> tls_stream::flush_to_inner() {
  if (inner_io_.writing) co_return std::error_code{};
  inner_io_.writing = true;
  std::error_code ec;
  while (!ec && !wire_.out.empty()) {
    // Taken out of the BIO's buffer, which may grow while this write waits.
    std::vector<unsigned char> sending;
    sending.swap(wire_.out);
    std::tie(ec, std::ignore) = co_await inner_->write_all(asio::buffer(sending));
  }
  inner_io_.writing = false;
  co_return ec;
}

asio::awaitable<std::error_code> tls_stream::fill_from_inner() {
  if (inner_io_.reading) {
    if (!inner_io_.read_done) inner_io_.read_done.emplace(co_await asio::this_coro::executor);
    // The wake-up may be left over from an earlier read: the caller tries OpenSSL again
    // either way, and comes back here if it still wants bytes.
    co_return co_await inner_io_.read_done->wait();
  }
  inner_io_.reading = true;
  std::error_code ec = co_await read_from_inner();
  inner_io_.reading = false;
  if (inner_io_.read_done) inner_io_.read_done->notify();
  co_return ec;
}

asio::awaitable<std::error_code> tls_stream::read_from_inner() {
  // No buffer is held while the inner stream waits for the server.
  if (auto ec = co_await inner_->wait_readable()) co_return ec;
  constexpr std::size_t chunk = 16384 + 512;  // a full TLS record and its overhead
  std::vector<unsigned char> fresh(chunk);
  auto [ec, n] = co_await inner_->read_some(asio::buffer(fresh));
  fresh.resize(n);
  if (wire_.in.empty()) {
    wire_.in.swap(fresh);
    wire_.in_taken = 0;
  } else {
    wire_.in.insert(wire_.in.end(), fresh.begin(), fresh.end());
  }
  if (ec == asio::error::eof) {
    wire_.eof = true;  // OpenSSL sees the end through the BIO
    co_return std::error_code{};
  }
  co_return ec;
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

asio::awaitable<result<void>> tls_stream::handshake(server_identity id) {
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
  SSL_set_verify(ssl_, SSL_VERIFY_PEER, on_verify);
  SSL_set_msg_callback(ssl_, on_message);
  SSL_set_msg_callback_arg(ssl_, this);

  const step s = co_await drive([this] { return SSL_do_handshake(ssl_); });
  SSL_set_msg_callback(ssl_, nullptr);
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

asio::awaitable<std::error_code> tls_stream::wait_readable() {
  if (failed_) co_return std::error_code{};  // the read that follows reports it
  // A readable socket may carry only TLS housekeeping (session tickets, key updates), so
  // wait until a record of data has arrived, peeking one byte into the frame.
  unsigned char probe = 0;
  const step s = co_await drive([&] { return SSL_peek(ssl_, &probe, 1); });
  if (s.ret <= 0) {
    const auto ec = fail(s, true);
    if (s.wait_ec) co_return ec;
  }
  co_return std::error_code{};
}

void tls_stream::close() {
  if (closed_) return;
  closed_ = true;
  if (socket_ && established_ && !failed_) {
    // A close_notify if the socket takes it at once; never waits. (Over another stream it
    // could not be sent without waiting, so none is sent.)
    ERR_clear_error();
    SSL_shutdown(ssl_);
    ERR_clear_error();
  }
  if (socket_) {
    std::error_code ignored;
    socket_->close(ignored);
    wire_.fd = platform::socket_handle(-1);
  } else {
    inner_->close();
  }
}

std::string tls_stream::ends() const {
  auto text = [](const asio::ip::tcp::endpoint& ep) {
    return net::join_host_port(ep.address().to_string(), std::to_string(ep.port()));
  };
  return text(local_) + "->" + text(remote_);
}

// Over another stream, a failure of that stream is told in its own words (they name the
// TCP connection's ends).
error tls_stream::read_error(std::error_code ec) const {
  if (ec.category() == failure_category() && protocol_error_) return *protocol_error_;
  if (inner_) return inner_->read_error(ec);
  return net::read_error(ends(), ec);
}

error tls_stream::write_error(std::error_code ec) const {
  if (ec.category() == failure_category() && protocol_error_) return *protocol_error_;
  if (inner_) return inner_->write_error(ec);
  return net::write_error(ends(), ec);
}

}  // namespace fanfetch::tls
