/*
 * Encodes bytes with one OpenSSL call, straight into a string sized beforehand.
 */
#include "text/base64.hpp"

#include <openssl/evp.h>

namespace fanfetch {

std::string base64_encode(std::string_view data) {
  // Four characters per started group of three: 4 bytes give 8. OpenSSL's closing NUL lands on the
  // string's own terminator.
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()),
                                static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace fanfetch
