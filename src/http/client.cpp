#include "http/client.hpp"

#include <array>
#include <chrono>
#include <memory>

#include "http/client_error.hpp"
#include "net/within.hpp"
#include "url/redact.hpp"

namespace fanfetch::http {
namespace {

bool is_followed_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The previous URL without its user information, fragment kept; none from https to http.
std::string referer_for(const url& previous, const url& next) {
  if (previous.scheme == "https" && next.scheme == "http") return {};
  return previous.string_without_user();
}

// The drain of a redirect's body exists only so that its connection can be reused: it takes
// what is there or arrives within this time, and otherwise gives the connection up rather than
// hold up the request that follows.
constexpr auto drain_wait = std::chrono::milliseconds(100);
constexpr std::size_t max_drain = 2048;

asio::awaitable<bool> drain(message::body& body) {
  // Running out of time cancels the read in progress: that ends the drain, not the fetch.
  co_await asio::this_coro::throw_if_cancelled(false);
  std::array<char, 512> scratch;
  std::size_t drained = 0;
  while (drained < max_drain) {
    const std::size_t want = std::min(scratch.size(), max_drain - drained);
    auto r = co_await body.read(std::span<char>(scratch.data(), want));
    drained += r.n;
    if (r.end || r.err) break;
  }
  co_return true;
}

// Reads what is left of a small redirect body, so that its connection can be reused, then
// closes it. A body not read to its end closes its connection.
asio::awaitable<void> drain_and_close(response& resp) {
  if (!resp.body) co_return;
  auto length = http1::content_length(resp.head);
  const bool small_or_unknown =
      !length.ok() || !length.value() || *length.value() <= static_cast<std::int64_t>(max_drain);
  if (small_or_unknown) co_await net::within(drain_wait, drain(*resp.body));
  resp.body->close();
}

// The URL of the first request is the user's; every later one came from a Location header.
url_source source_of(int requests) {
  return requests == 1 ? url_source::argument : url_source::redirect;
}

// What to do with a response: hand it over, follow it to `next` with `referer`, or fail
// (after closing or draining the body, as `drain` says). The next URL is held by pointer: the
// decision sits in every request's coroutine frame, and a URL is large.
struct redirect_decision {
  enum { final, follow, fail } action = final;
  bool drain = false;
  error err;
  std::unique_ptr<url> next;
  std::string referer;
};

// Kept out of the coroutine so that its temporaries (parsed and resolved URLs, the Location
// text) are not part of every request's coroutine frame.
redirect_decision decide(const response& resp, const url& current, int requests,
                         int max_requests) {
  if (!is_followed_redirect(resp.status)) return {};
  const auto location = resp.head.find("Location");
  if (!location || location->empty()) return {};

  auto target = url::parse(*location);
  if (!target) {
    return {redirect_decision::fail, false,
            wrap_get(current.redacted(), source_of(requests), bad_location(*location, target.err())),
            nullptr, {}};
  }
  if (requests >= max_requests) {
    return {redirect_decision::fail, true,
            wrap_get(redact_password(*location), url_source::redirect, too_many_redirects()),
            nullptr, {}};
  }
  auto next = std::make_unique<url>(current.resolve(target.value()));
  std::string referer = referer_for(current, *next);
  return {redirect_decision::follow, true, {}, std::move(next), std::move(referer)};
}

result<void> parse_start(std::string_view raw_url, url& out) {
  auto parsed = url::parse(raw_url);
  if (!parsed) return std::move(parsed).err();
  out = std::move(parsed.value());
  return {};
}

}  // namespace

client::client(asio::any_io_executor ex, client_settings settings)
    : client(std::vector<asio::any_io_executor>{std::move(ex)}, std::move(settings)) {}

client::client(std::vector<asio::any_io_executor> loops, client_settings settings)
    : settings_(std::move(settings)), transport_(std::move(loops), settings_.transport) {}

asio::awaitable<result<response>> client::get(std::string_view raw_url, move_hint* move) {
  url current;
  if (auto started = parse_start(raw_url, current); !started) co_return std::move(started).err();

  std::string referer;
  for (int requests = 1;; ++requests) {
    auto resp = co_await transport_.round_trip(current, referer, requests == 1 ? move : nullptr);
    if (move && move->to) co_return std::move(resp);
    if (!resp) co_return wrap_get(current.redacted(), source_of(requests), resp.err());
    auto decision = decide(resp.value(), current, requests, settings_.max_requests);
    if (decision.action == redirect_decision::final) co_return resp;
    if (decision.drain) {
      co_await drain_and_close(resp.value());
    } else if (resp->body) {
      resp->body->close();
    }
    if (decision.action == redirect_decision::fail) co_return std::move(decision.err);
    current = std::move(*decision.next);
    referer = std::move(decision.referer);
  }
}

}  // namespace fanfetch::http
