#pragma once
// The HTTP client shared by every fetch task: GET with redirects followed, errors worded
// as `Get "<url>": <cause>`, connections pooled across tasks.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "http/response.hpp"
#include "http/transport.hpp"

namespace fanfetch::http {

struct client_settings {
  transport_settings transport;
  int max_requests = 10;  // the first request and up to nine redirects
};

class client {
 public:
  /// The client's timers (the idle pool's) run on ex's event loop.
  explicit client(asio::any_io_executor ex, client_settings settings = {});
  /// A client for tasks on several event loops, one executor each: a task's HTTP/1.1
  /// connections stay on its loop; HTTP/2 connections are shared by all (see origin_pool).
  explicit client(std::vector<asio::any_io_executor> loops, client_settings settings = {});

  /// GETs raw_url, following redirects. The error is the whole text of a failed GET. With
  /// `move`, the first request may instead ask the task to start over on another event loop
  /// (see move_hint).
  asio::awaitable<result<response>> get(std::string_view raw_url, move_hint* move = nullptr);

 private:
  client_settings settings_;
  transport transport_;
};

}  // namespace fanfetch::http
