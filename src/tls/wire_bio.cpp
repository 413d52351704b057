#include "tls/wire_bio.hpp"

#include <openssl/bio.h>

#include <algorithm>
#include <cstring>

namespace fanfetch::tls {
namespace {

wire& wire_of(BIO* b) {
  return *static_cast<wire*>(BIO_get_data(b));
}

void remember_first_bytes(wire& w, const char* bytes, std::size_t n) {
  const std::size_t keep = std::min(sizeof w.first - w.first_len, n);
  std::memcpy(w.first + w.first_len, bytes, keep);
  w.first_len += keep;
}

int buffered_read(BIO* b, wire& w, char* out, int len) {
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
int receive(BIO* b, wire& w, char* out, std::size_t len) {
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
int read_ahead(BIO* b, wire& w, char* out, std::size_t len) {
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

}  // namespace

BIO* new_wire_bio(wire& w) {
  BIO* bio = BIO_new(wire_bio_method());
  if (bio != nullptr) {
    BIO_set_data(bio, &w);
    BIO_set_init(bio, 1);
  }
  return bio;
}

}  // namespace fanfetch::tls
