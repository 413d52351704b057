#pragma once
// Opening TLS over a connected TCP socket, or inside another connected stream.

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/result.hpp"
#include "tls/context.hpp"
#include "tls/tls_stream.hpp"

namespace fanfetch::tls {

/// The client handshake with the server at `host` (as dialled: ASCII form, no brackets),
/// which is sent as SNI unless it is an IP address and which the certificate must be valid
/// for. ALPN is offered as `ctx` says; the stream tells what the server chose (alpn()).
/// A handshake not done within `limit` fails with handshake_timeout(). The error's text is the
/// cause. `proceed`, when given, is asked before each step after the first (tls_stream).
asio::awaitable<result<std::unique_ptr<tls_stream>>> handshake(context& ctx,
                                                               asio::ip::tcp::socket socket,
                                                               std::string host,
                                                               std::chrono::milliseconds limit,
                                                               std::function<bool()> proceed = {});
/// The same inside `inner` (a tunnel through a proxy reached over TLS).
asio::awaitable<result<std::unique_ptr<tls_stream>>> handshake(context& ctx,
                                                               std::unique_ptr<net::stream> inner,
                                                               std::string host,
                                                               std::chrono::milliseconds limit,
                                                               std::function<bool()> proceed = {});

}  // namespace fanfetch::tls
