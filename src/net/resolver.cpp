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
#include <optional>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "platform/system_message.hpp"
#include "platform/thread.hpp"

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

namespace {

using waiter_list = std::vector<std::weak_ptr<lookup_waiter>>;

// Tells each waiter that still exists; called without the resolver's lock.
void tell(const waiter_list& waiters, const lookup_answer& answer) {
  for (const auto& w : waiters) {
    if (auto waiter = w.lock()) waiter->answered(answer);
  }
}

bool anyone_waits(const waiter_list& waiters) {
  for (const auto& w : waiters) {
    if (!w.expired()) return true;
  }
  return false;
}

}  // namespace

struct resolver::state {
  explicit state(resolver_settings s) : settings(std::move(s)) {}

  const resolver_settings settings;
  mutable std::mutex m;
  std::condition_variable wake;
  std::unordered_map<std::string, waiter_list> in_flight;  // host -> its waiters
  // Hosts in flight that no thread has taken yet. A host whose waiters have all gone stays
  // here until a thread comes to it and drops it: taking it out at once would cost a search
  // of the queue per URL that gives up.
  std::deque<std::string> queue;
  std::size_t threads = 0;
  std::size_t idle = 0;  // threads waiting for work
  std::size_t started = 0;
  bool closing = false;

  // The next queued host that someone still waits for, or nothing; drops the hosts before it
  // that nobody wants any more. Called with the lock held.
  std::optional<std::string> next_wanted() {
    while (!queue.empty()) {
      std::string host = std::move(queue.front());
      queue.pop_front();
      auto it = in_flight.find(host);
      if (anyone_waits(it->second)) return host;
      in_flight.erase(it);
    }
    return std::nullopt;
  }

  // One thread: takes queued hosts until it has been idle for idle_exit or the resolver is
  // gone. Holds the state alive by itself, so it may outlive the resolver.
  static void work(const std::shared_ptr<state>& s) {
    std::unique_lock lock(s->m);
    for (;;) {
      std::optional<std::string> host = s->next_wanted();
      if (!host) {
        if (s->closing) break;
        ++s->idle;
        const bool got = s->wake.wait_for(lock, s->settings.idle_exit,
                                          [&] { return !s->queue.empty() || s->closing; });
        --s->idle;
        if (!got) break;
        continue;
      }
      ++s->started;
      lock.unlock();
      const lookup_answer answer = s->settings.lookup(*host);
      lock.lock();
      // The answer goes to everyone who asked until now and is then forgotten: the next
      // lookup of this host asks the resolver again.
      auto node = s->in_flight.extract(*host);
      lock.unlock();
      if (node) tell(node.mapped(), answer);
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

void resolver::lookup(const std::string& host, std::weak_ptr<lookup_waiter> waiter) {
  std::unique_lock lock(state_->m);
  auto [it, fresh] = state_->in_flight.try_emplace(host);
  it->second.push_back(std::move(waiter));
  if (!fresh) return;
  state_->queue.push_back(host);
  // Every queued host gets a thread of its own while the bound allows: an idle one if there
  // are enough of them, else a new one. (The queue may still hold hosts nobody wants, which
  // can make a thread more than needed; it ends when it has been idle for idle_exit.)
  if (state_->queue.size() <= state_->idle || state_->threads >= state_->settings.max_threads) {
    state_->wake.notify_one();
    return;
  }
  const std::error_code failed = platform::start_detached_thread([s = state_] { state::work(s); },
                                                                 state_->settings.thread_stack);
  if (!failed) {
    ++state_->threads;
    return;
  }
  if (state_->threads > 0) return;  // a running thread will take it
  // No thread at all to run the lookup: it fails now rather than at its deadline.
  state_->queue.pop_back();
  auto node = state_->in_flight.extract(it);
  lock.unlock();
  tell(node.mapped(), lookup_answer{{}, platform::system_message(failed.value())});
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
