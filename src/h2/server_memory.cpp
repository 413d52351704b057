#include "h2/server_memory.hpp"

#include <algorithm>

namespace fanfetch::h2 {

void server_memory::saw_stream_limit(std::uint32_t limit) {
  std::lock_guard lock(mu_);
  stream_limit_ = limit;
}

void server_memory::saw_rotation(std::size_t processed) {
  if (processed == 0) return;  // a refusal, not a rotation: the tries count those
  std::lock_guard lock(mu_);
  per_connection_ = processed;
}

void server_memory::outgrew(std::size_t budget) {
  std::lock_guard lock(mu_);
  if (per_connection_ == budget) per_connection_.reset();
}

std::uint32_t server_memory::early_streams(std::uint32_t ceiling) const {
  std::lock_guard lock(mu_);
  std::uint32_t n = ceiling;
  // A limit of 0 is left to the connection, which fails its requests in that limit's words
  // once the server's SETTINGS say so again.
  if (stream_limit_ && *stream_limit_ > 0) n = std::min(n, *stream_limit_);
  if (per_connection_) n = static_cast<std::uint32_t>(std::min<std::size_t>(n, *per_connection_));
  return n;
}

std::optional<std::size_t> server_memory::requests_per_connection() const {
  std::lock_guard lock(mu_);
  return per_connection_;
}

bool server_memory::knows_something() const {
  std::lock_guard lock(mu_);
  return stream_limit_ || per_connection_;
}

}  // namespace fanfetch::h2
