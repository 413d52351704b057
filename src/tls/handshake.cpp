#include "tls/handshake.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <asio/this_coro.hpp>

namespace fanfetch::tls {
namespace {

result<SSL*> new_ssl(context& ctx) {
  auto native = ctx.native();
  if (!native) return std::move(native).err();
  ERR_clear_error();
  SSL* ssl = SSL_new(native.value());
  if (ssl == nullptr) {
    const char* reason = ERR_reason_error_string(ERR_peek_last_error());
    ERR_clear_error();
    return library_failure(reason != nullptr ? reason : "");
  }
  return ssl;
}

// Owns the stream from here on, and gives it back only when the handshake succeeded.
asio::awaitable<result<std::unique_ptr<tls_stream>>> run(std::unique_ptr<tls_stream> stream,
                                                         std::string host) {
  if (auto err = co_await stream->handshake(identify_server(host))) co_return std::move(*err);
  co_return std::move(stream);
}

}  // namespace

asio::awaitable<result<std::unique_ptr<tls_stream>>> handshake(context& ctx,
                                                               asio::ip::tcp::socket socket,
                                                               std::string host) {
  // A cancelled wait (the caller's time limit) ends the handshake with an error, not a throw.
  co_await asio::this_coro::throw_if_cancelled(false);
  auto ssl = new_ssl(ctx);
  if (!ssl) co_return std::move(ssl).err();
  auto stream = std::make_unique<tls_stream>(std::move(socket), ssl.value());
  co_return co_await run(std::move(stream), std::move(host));
}

asio::awaitable<result<std::unique_ptr<tls_stream>>> handshake(context& ctx,
                                                               std::unique_ptr<net::stream> inner,
                                                               std::string host) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto ssl = new_ssl(ctx);
  if (!ssl) co_return std::move(ssl).err();
  auto stream = std::make_unique<tls_stream>(std::move(inner), ssl.value());
  co_return co_await run(std::move(stream), std::move(host));
}

}  // namespace fanfetch::tls
