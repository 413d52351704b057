#include "tls/handshake.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <asio/this_coro.hpp>

#include "net/within.hpp"
#include "tls/tls_error.hpp"

namespace fanfetch::tls {
namespace {

result<SSL*> new_ssl(context& ctx) {
  auto native = ctx.native();
  if (!native) return std::move(native).err();
  // Cleared first, so that the reason read below comes from SSL_new and not from earlier OpenSSL
  // work on this thread.
  ERR_clear_error();
  SSL* ssl = SSL_new(native.value());
  if (ssl == nullptr) {
    const char* reason = ERR_reason_error_string(ERR_peek_last_error());
    ERR_clear_error();
    return library_failure(reason != nullptr ? reason : "");
  }
  return ssl;
}

// Wire: the connected socket or the stream that TLS runs over.
template <class Wire>
asio::awaitable<result<std::unique_ptr<tls_stream>>> handshake_over(context& ctx, Wire wire,
                                                                    std::string host,
                                                                    std::function<bool()> proceed) {
  // A cancelled wait (the time limit) ends the handshake with an error, not a throw.
  co_await asio::this_coro::throw_if_cancelled(false);
  auto ssl = new_ssl(ctx);
  if (!ssl) co_return std::move(ssl).err();
  auto stream = std::make_unique<tls_stream>(std::move(wire), ssl.value());
  auto secured = co_await stream->handshake(identify_server(host), std::move(proceed));
  if (!secured) co_return std::move(secured).err();
  co_return std::move(stream);
}

template <class Wire>
asio::awaitable<result<std::unique_ptr<tls_stream>>> handshake_within(
    context& ctx, Wire wire, std::string host, std::chrono::milliseconds limit,
    std::function<bool()> proceed) {
  // Not a coroutine: within's frame is the only one around the handshake's, and thousands of
  // handshakes may wait at once.
  return net::within(limit,
                     handshake_over(ctx, std::move(wire), std::move(host), std::move(proceed)),
                     [] { return result<std::unique_ptr<tls_stream>>(handshake_timeout()); });
}

}  // namespace

// Not coroutines themselves: each hands back the coroutine that owns the arguments.
asio::awaitable<result<std::unique_ptr<tls_stream>>> handshake(context& ctx,
                                                               asio::ip::tcp::socket socket,
                                                               std::string host,
                                                               std::chrono::milliseconds limit,
                                                               std::function<bool()> proceed) {
  return handshake_within(ctx, std::move(socket), std::move(host), limit, std::move(proceed));
}

asio::awaitable<result<std::unique_ptr<tls_stream>>> handshake(context& ctx,
                                                               std::unique_ptr<net::stream> inner,
                                                               std::string host,
                                                               std::chrono::milliseconds limit,
                                                               std::function<bool()> proceed) {
  return handshake_within(ctx, std::move(inner), std::move(host), limit, std::move(proceed));
}

}  // namespace fanfetch::tls
