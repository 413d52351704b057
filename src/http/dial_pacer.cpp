#include "http/dial_pacer.hpp"

#include <algorithm>

namespace fanfetch::http {
namespace {

using duration = dial_pacer::duration;

// A quarter of each new sample: quick to follow a change of load, steady over one outlier.
duration moved(const std::optional<duration>& average, duration sample) {
  return average ? *average + (sample - *average) / 4 : sample;
}

}  // namespace

void dial_pacer::connected(duration round_trip) {
  round_trip_ = round_trip_ ? std::min(*round_trip_, round_trip) : round_trip;
}

void dial_pacer::started(clock::time_point now, bool first) {
  if (first || !last_progress_) last_progress_ = now;
}

void dial_pacer::opened(duration took, clock::time_point now) {
  open_ = moved(open_, took);
  last_progress_ = now;
}

void dial_pacer::served(duration took, clock::time_point now) {
  // Quick to come down, slow to go up: a client that is busy (with handshakes, say) sees every
  // answer late, and taking that for the server's time would open more connections, which
  // keeps it busier still. A server that is slow from its first answer is seen so at once.
  if (!serve_ || took < *serve_) {
    serve_ = serve_ ? *serve_ + (took - *serve_) / 2 : took;
  } else {
    serve_ = *serve_ + (took - *serve_) / 16;
  }
  last_progress_ = now;
}

void dial_pacer::lagged(duration took) {
  lag_ = moved(lag_, took);
}

duration dial_pacer::serve_time() const {
  const duration least =
      std::max<duration>(round_trip_.value_or(duration::zero()), std::chrono::microseconds(50));
  // The wait for an answer counts our own queue too, which a busy client makes long.
  if (serve_) return std::max(least, *serve_ - lag_.value_or(duration::zero()));
  return least;
}

duration dial_pacer::open_time(std::size_t opening) const {
  // The handshakes under way share the CPU with this one.
  const duration least = 2 * round_trip_.value_or(duration::zero()) +
                         assumed_handshake_cpu * static_cast<duration::rep>(opening + 1);
  if (open_) return std::max(least, *open_ - lag_.value_or(duration::zero()));
  return least;
}

bool dial_pacer::worth_opening(std::size_t waiting, std::size_t lent, std::size_t opening,
                               clock::time_point now) const {
  const std::size_t serving = lent + opening;
  if (serving == 0) return true;
  if (last_progress_ && now - *last_progress_ > stall_after(opening)) {
    return true;  // stalled: what is lent or opening may never serve them
  }
  // In doubles: the products of counts and nanoseconds may be large.
  return static_cast<double>(waiting) * static_cast<double>(serve_time().count()) >
         static_cast<double>(serving) * static_cast<double>(open_time(opening).count());
}

duration dial_pacer::stall_after(std::size_t opening) const {
  // Generous: a busy client is slow to see progress it has been sent.
  return std::max<duration>(4 * std::max(serve_time(), open_time(opening)),
                            std::chrono::milliseconds(100));
}

duration dial_pacer::ask_again_after() const {
  return std::clamp<duration>(std::max(serve_time(), open_time(0)), std::chrono::milliseconds(1),
                              std::chrono::seconds(1));
}

}  // namespace fanfetch::http
