#pragma once
// The idle connections kept for reuse, shared by every task: at most a few per destination
// and a bounded number in all, each closed after a while unused. A timer on the event loop
// closes the connections whose idle time has run out, so that they do not linger until the
// pool is next used; it is armed while the pool holds any.

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "http1/connection.hpp"

namespace fanfetch::http {

struct pool_settings {
  std::size_t max_idle_per_host = 2;
  std::size_t max_idle_total = 100;
  std::chrono::milliseconds idle_timeout{90000};
};

class pool {
 public:
  pool(asio::any_io_executor ex, pool_settings settings);
  ~pool();
  pool(const pool&) = delete;
  pool& operator=(const pool&) = delete;

  /// The most recently idled connection for this destination that has not timed out, or null.
  std::unique_ptr<http1::connection> take(const std::string& key);
  /// Keeps the connection for reuse, or closes it when the limits are reached.
  void put(std::unique_ptr<http1::connection> conn);

  std::size_t idle_count() const;

 private:
  using clock = std::chrono::steady_clock;
  // What the timer's handler reaches: it may run on any of the loop's threads, and after the
  // pool is gone (it holds this weakly), so the state lives apart from the pool object.
  struct state {
    state(asio::any_io_executor ex, pool_settings s) : settings(s), timer(std::move(ex)) {}

    void drop_expired(clock::time_point now);                              // with mu held
    void drop_oldest();                                                    // with mu held
    std::optional<clock::time_point> next_expiry() const;                  // with mu held
    void arm(const std::shared_ptr<state>& self, clock::time_point when);  // with mu held

    pool_settings settings;
    mutable std::mutex mu;
    // Per destination, oldest first. No entry is ever empty.
    std::unordered_map<std::string, std::deque<std::unique_ptr<http1::connection>>> idle;
    std::size_t total = 0;
    asio::steady_timer timer;
    bool armed = false;
  };

  std::shared_ptr<state> state_;
};

}  // namespace fanfetch::http
