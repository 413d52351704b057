#pragma once
// The idle connections kept for reuse, shared by every task: at most a few per destination
// and a bounded number in all, each closed after a while unused. A small thread closes the
// connections whose idle time has run out, so that they do not linger until the pool is
// next used; it starts with the first idle connection.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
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
  explicit pool(pool_settings settings);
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
  void drop_expired(clock::time_point now);  // with mu_ held
  void drop_oldest();                         // with mu_ held
  std::optional<clock::time_point> next_expiry() const;  // with mu_ held
  void reap();  // the reaper thread

  pool_settings settings_;
  mutable std::mutex mu_;
  // Per destination, oldest first. No entry is ever empty.
  std::unordered_map<std::string, std::deque<std::unique_ptr<http1::connection>>> idle_;
  std::size_t total_ = 0;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread reaper_;
};

}  // namespace fanfetch::http
