#include "net/resolver.hpp"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <sys/socket.h>
#endif

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "platform/system_message.hpp"

namespace fanfetch::net {

namespace {

#ifdef _WIN32
// getaddrinfo returns Winsock codes; gai_strerror there shares one buffer between threads.
std::string reason_for(int rc, int) {
  switch (rc) {
    case WSAHOST_NOT_FOUND:
    case WSANO_DATA:
      return "no such host";
    default:
      return platform::system_message(rc);
  }
}
#else
std::string reason_for(int rc, int saved_errno) {
  switch (rc) {
    case EAI_NONAME:
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
#endif
      return "no such host";
    case EAI_SYSTEM:
      return platform::system_message(saved_errno);
    default:
      // EAI_AGAIN (a server failure or no answer), EAI_FAIL and the rest: the system's words.
      return gai_strerror(rc);
  }
}
#endif

}  // namespace

lookup_answer system_lookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  const int saved_errno = errno;
  lookup_answer answer;
  if (rc != 0) {
    answer.reason = reason_for(rc, saved_errno);
    return answer;
  }
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      const auto* sa = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      asio::ip::address_v4::bytes_type bytes;
      std::memcpy(bytes.data(), &sa->sin_addr, bytes.size());
      answer.addresses.emplace_back(asio::ip::address_v4(bytes));
    } else if (ai->ai_family == AF_INET6) {
      const auto* sa = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &sa->sin6_addr, bytes.size());
      answer.addresses.emplace_back(asio::ip::address_v6(bytes, sa->sin6_scope_id));
    }
  }
  ::freeaddrinfo(list);
  if (answer.addresses.empty()) answer.reason = "no such host";
  return answer;
}

struct resolver::state {
  explicit state(resolver_settings s) : settings(std::move(s)) {}

  const resolver_settings settings;
  mutable std::mutex m;
  std::condition_variable wake;
  std::unordered_map<std::string, std::vector<callback>> in_flight;  // host -> its waiters
  std::deque<std::string> queue;  // hosts in flight that no thread has taken yet
  std::size_t threads = 0;
  std::size_t idle = 0;           // threads waiting for work
  std::size_t started = 0;
  bool closing = false;

  // One thread: takes queued hosts until it has been idle for idle_exit or the resolver is
  // gone. Holds the state alive by itself, so it may outlive the resolver.
  static void work(std::shared_ptr<state> s) {
    std::unique_lock lock(s->m);
    for (;;) {
      if (s->queue.empty()) {
        if (s->closing) break;
        ++s->idle;
        const bool got = s->wake.wait_for(lock, s->settings.idle_exit,
                                          [&] { return !s->queue.empty() || s->closing; });
        --s->idle;
        if (!got || s->queue.empty()) break;
      }
      std::string host = std::move(s->queue.front());
      s->queue.pop_front();
      lock.unlock();
      const lookup_answer answer = s->settings.lookup(host);
      lock.lock();
      // The answer goes to everyone who asked until now and is then forgotten: the next
      // lookup of this host asks the resolver again.
      auto node = s->in_flight.extract(host);
      lock.unlock();
      if (node) {
        for (auto& done : node.mapped()) done(answer);
      }
      lock.lock();
    }
    --s->threads;
  }
};

resolver::resolver(resolver_settings settings)
    : state_(std::make_shared<state>(std::move(settings))) {}

resolver::~resolver() {
  std::lock_guard lock(state_->m);
  state_->closing = true;
  state_->wake.notify_all();
}

void resolver::lookup(const std::string& host, callback done) {
  std::unique_lock lock(state_->m);
  auto [it, fresh] = state_->in_flight.try_emplace(host);
  it->second.push_back(std::move(done));
  if (!fresh) return;
  state_->queue.push_back(host);
  ++state_->started;
  // Every queued host gets a thread of its own while the bound allows: an idle one if there
  // are enough of them, else a new one.
  if (state_->queue.size() <= state_->idle || state_->threads >= state_->settings.max_threads) {
    state_->wake.notify_one();
    return;
  }
  try {
    std::thread(&state::work, state_).detach();
    ++state_->threads;
  } catch (const std::system_error& e) {
    if (state_->threads > 0) return;  // a running thread will take it
    // No thread at all to run the lookup: it fails now rather than at its deadline.
    state_->queue.pop_back();
    auto node = state_->in_flight.extract(it);
    lock.unlock();
    lookup_answer failed{{}, platform::system_message(e.code().value())};
    for (auto& waiter : node.mapped()) waiter(failed);
  }
}

std::size_t resolver::threads() const {
  std::lock_guard lock(state_->m);
  return state_->threads;
}

std::size_t resolver::lookups_started() const {
  std::lock_guard lock(state_->m);
  return state_->started;
}

}  // namespace fanfetch::net
