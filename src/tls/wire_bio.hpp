#pragma once
// The BIO under a tls_stream, through which OpenSSL reads and writes the TLS records.
//
// Over a socket it calls non-blocking recv and send itself, so a connection holds no buffers
// of its own: only OpenSSL's record buffers and, once it carries a bulk transfer, a
// read-ahead buffer given back whenever it runs empty. Over another stream it reads from and
// writes to buffers that the stream's carrier fills from and flushes to the inner stream
// between OpenSSL's calls. Either way it remembers the first bytes the server sent and the
// system error of a failed recv or send, which the error texts need.

#include <openssl/types.h>

#include <cstddef>
#include <memory>
#include <vector>

#include "platform/socket_io.hpp"

namespace fanfetch::tls {

struct wire {
  platform::socket_handle fd = platform::socket_handle(-1);  // over a socket
  // Over a socket that carries a bulk transfer: one recv fills `ahead`, and OpenSSL's reads
  // of each record's header and body are served from it (0: recv directly).
  std::size_t ahead_size = 0;
  std::unique_ptr<char[]> ahead;
  std::size_t ahead_begin = 0;
  std::size_t ahead_end = 0;
  // Over another stream: bytes read from it that OpenSSL has not taken yet, and records
  // OpenSSL has written that are not yet written to it.
  bool buffered = false;
  std::vector<unsigned char> in;
  std::size_t in_taken = 0;
  std::vector<unsigned char> out;
  unsigned char first[5]{};
  std::size_t first_len = 0;
  bool eof = false;
  int recv_errno = 0;
  int send_errno = 0;
};

/// A new BIO over w, which must outlive it; null when OpenSSL cannot make one.
BIO* new_wire_bio(wire& w);

}  // namespace fanfetch::tls
