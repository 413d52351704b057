#include "http/h2_placement.hpp"

namespace fanfetch::http {
namespace {

using duration = std::chrono::steady_clock::duration;

// When a request that joins `streams` others under `limit` can expect its answer: once the
// requests queued ahead of it have gone out, a round trip per limit's worth, then its own.
duration expected_answer(std::size_t streams, std::uint32_t limit, duration round_trip) {
  const std::size_t queued = streams >= limit ? streams - limit + 1 : 0;
  const std::size_t rounds_ahead = (queued + limit - 1) / limit;
  return static_cast<duration::rep>(rounds_ahead + 1) * round_trip;
}

}  // namespace

h2_placement place_h2_request(std::span<const h2_load> open, std::span<const h2_opening> opening,
                              const h2_link& link) {
  std::size_t best = 0;
  duration best_time = duration::max();
  for (std::size_t i = 0; i < open.size(); ++i) {
    if (open[i].limit == 0) return {h2_placement::connection, i};
    const duration t = expected_answer(open[i].streams, open[i].limit, link.round_trip);
    if (t < best_time) {
      best = i;
      best_time = t;
    }
  }
  const h2_placement on_best{h2_placement::connection, best};
  // Without a round trip known, or one the open connections answer within, nothing is gained.
  if (link.round_trip <= duration::zero() || best_time <= link.round_trip) return on_best;
  if (link.open_time <= duration::zero()) return on_best;
  h2_placement choice = on_best;
  for (std::size_t i = 0; i < opening.size(); ++i) {
    if (opening[i].limit == 0) continue;
    const duration t =
        opening[i].left + expected_answer(opening[i].waiters, opening[i].limit, link.round_trip);
    if (t < best_time) {
      choice = {h2_placement::opening, i};
      best_time = t;
    }
  }
  const duration fresh = link.open_time + link.round_trip;
  if (fresh < best_time) return {h2_placement::open_another, 0};
  return choice;
}

}  // namespace fanfetch::http
