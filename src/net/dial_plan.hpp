#pragma once
// The schedule of a dual-stack connection race, kept free of I/O so that it can be tested:
// which addresses go first, and how much time each attempt gets.

#include <chrono>
#include <cstddef>
#include <vector>

namespace fanfetch::net {

using clock = std::chrono::steady_clock;

/// Splits addresses, in resolver order, into those of the first address's family (tried
/// first, one after another) and those of the other family (the fallback group).
template <class Endpoint, class IsV6>
void split_by_family(const std::vector<Endpoint>& all, IsV6 is_v6, std::vector<Endpoint>& primary,
                     std::vector<Endpoint>& fallback) {
  primary.clear();
  fallback.clear();
  if (all.empty()) return;
  const bool first_v6 = is_v6(all.front());
  for (const auto& ep : all) (is_v6(ep) == first_v6 ? primary : fallback).push_back(ep);
}

/// The deadline of one attempt among `remaining` addresses still to try: an equal share of
/// the time left, but at least `minimum` (never past the overall deadline).
clock::time_point attempt_deadline(clock::time_point now, clock::time_point deadline,
                                   std::size_t remaining, clock::duration minimum);

}  // namespace fanfetch::net
