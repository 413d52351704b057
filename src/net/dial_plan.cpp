/*
 * Works out when one connection attempt must give up.
 */
#include "net/dial_plan.hpp"

namespace fanfetch::net {

clock::time_point attempt_deadline(clock::time_point now, clock::time_point deadline,
                                   std::size_t remaining, clock::duration minimum) {
  const auto left = deadline - now;
  if (left <= clock::duration::zero() || remaining == 0) return deadline;
  auto share = left / static_cast<long>(remaining);
  // With 3 s left, 3 addresses and a 2 s minimum, the 1 s share is raised to 2 s; with 1 s left,
  // it is 1 s.
  if (share < minimum) share = left < minimum ? left : minimum;
  return now + share;
}

}  // namespace fanfetch::net
