#include "tls/handshake.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <asio/this_coro.hpp>

namespace fanfetch::tls {

asio::awaitable<result<std::unique_ptr<tls_stream>>> handshake(context& ctx,
                                                               asio::ip::tcp::socket socket,
                                                               std::string host) {
  // A cancelled wait (the caller's time limit) ends the handshake with an error, not a throw.
  co_await asio::this_coro::throw_if_cancelled(false);
  auto native = ctx.native();
  if (!native) co_return std::move(native).err();
  ERR_clear_error();
  SSL* ssl = SSL_new(native.value());
  if (ssl == nullptr) {
    const char* reason = ERR_reason_error_string(ERR_peek_last_error());
    ERR_clear_error();
    co_return library_failure(reason != nullptr ? reason : "");
  }
  auto stream = std::make_unique<tls_stream>(std::move(socket), ssl);
  if (auto err = co_await stream->handshake(identify_server(host))) co_return std::move(*err);
  co_return std::move(stream);
}

}  // namespace fanfetch::tls
