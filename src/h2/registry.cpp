/*
 * Lets tasks bound for the same key share one connection, with a single task dialing when none is
 * open. acquire answers from open_ or http1_; failing both, the first caller leaves a pending_dial
 * in dialing_ and gets a ticket, and later callers sleep on that entry's latch. Resolving the
 * ticket records the outcome, removes the entry and wakes them. The maps are touched only with mu_
 * held, and neither the wait for a dial nor close() happens under it.
 */
#include "h2/registry.hpp"

#include <asio/this_coro.hpp>

namespace fanfetch::h2 {

struct registry::pending_dial {
  explicit pending_dial(const asio::any_io_executor& ex) : done(ex) {}
  net::latch done;
  std::shared_ptr<connection> conn;  // set (under the registry's mutex) before done
};

registry::dial_ticket::dial_ticket(registry* r, std::string key, std::shared_ptr<pending_dial> p)
    : registry_(r), key_(std::move(key)), pending_(std::move(p)) {}

// Nulling the source's registry_ disarms it, so its destructor does not report a failed dial.
registry::dial_ticket::dial_ticket(dial_ticket&& other) noexcept
    : registry_(std::exchange(other.registry_, nullptr)),
      key_(std::move(other.key_)),
      pending_(std::move(other.pending_)) {}

registry::dial_ticket& registry::dial_ticket::operator=(dial_ticket&& other) noexcept {
  if (this != &other) {
    // The dial held so far counts as failed; overwriting pending_ without this would leave its
    // waiters asleep.
    resolve(nullptr, false);
    registry_ = std::exchange(other.registry_, nullptr);
    key_ = std::move(other.key_);
    pending_ = std::move(other.pending_);
  }
  return *this;
}

registry::dial_ticket::~dial_ticket() { resolve(nullptr, false); }

void registry::dial_ticket::offer(std::shared_ptr<connection> conn) {
  resolve(std::move(conn), false);
}

void registry::dial_ticket::not_h2() { resolve(nullptr, true); }

void registry::dial_ticket::resolve(std::shared_ptr<connection> conn, bool http1) {
  // Null once resolved or moved from: after offer(), the destructor's call stops here.
  if (registry_ == nullptr) return;
  {
    // One critical section for the result and the erase: a caller of acquire finds either the
    // pending dial or its outcome, so no second dial starts in between.
    std::lock_guard lock(registry_->mu_);
    if (conn) registry_->open_[key_].push_back(conn);
    if (http1) registry_->http1_.insert(key_);
    pending_->conn = std::move(conn);
    registry_->dialing_.erase(key_);
  }
  // Set after conn is stored, since woken waiters read it at once.
  pending_->done.set();
  registry_ = nullptr;
  pending_.reset();
}

asio::awaitable<registry::lookup> registry::acquire(const std::string& key) {
  const auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<pending_dial> pending;
  {
    std::lock_guard lock(mu_);
    if (auto conn = find_locked(key)) co_return lookup{std::move(conn), std::nullopt};
    if (http1_.contains(key)) co_return lookup{};
    auto it = dialing_.find(key);
    if (it == dialing_.end()) {
      auto p = std::make_shared<pending_dial>(ex);
      dialing_.emplace(key, p);
      co_return lookup{nullptr, dial_ticket(this, key, std::move(p))};
    }
    // This share keeps the latch alive after resolve erases the entry.
    pending = it->second;
  }
  co_await pending->done.wait();
  std::shared_ptr<connection> conn;
  {
    std::lock_guard lock(mu_);
    conn = pending->conn;
  }
  // Handed over even when it can no longer take requests (GOAWAY came in the meantime): the
  // request fails on it as not processed and comes back here to share the next dial, where
  // dialing on its own would make every waiter open a connection at once.
  if (conn) co_return lookup{std::move(conn), std::nullopt};
  co_return lookup{};
}

std::shared_ptr<connection> registry::find(const std::string& key) {
  std::lock_guard lock(mu_);
  return find_locked(key);
}

std::shared_ptr<connection> registry::find_locked(const std::string& key) {
  auto it = open_.find(key);
  if (it == open_.end()) return nullptr;
  auto& conns = it->second;
  // Unusable connections are dropped only here, on lookup; a list left empty goes too, and acquire
  // moves on to dialing.
  std::erase_if(conns, [](const std::shared_ptr<connection>& c) { return !c->usable(); });
  if (conns.empty()) {
    open_.erase(it);
    return nullptr;
  }
  return conns.front();
}

void registry::add(const std::string& key, std::shared_ptr<connection> conn) {
  std::lock_guard lock(mu_);
  open_[key].push_back(std::move(conn));
}

bool registry::known_http1(const std::string& key) const {
  std::lock_guard lock(mu_);
  return http1_.contains(key);
}

void registry::close_all() {
  std::unordered_map<std::string, std::vector<std::shared_ptr<connection>>> all;
  {
    std::lock_guard lock(mu_);
    // Emptied under the lock, closed outside it, so close() never runs with mu_ held.
    all.swap(open_);
  }
  for (auto& [key, conns] : all) {
    for (auto& c : conns) c->close();
  }
}

}  // namespace fanfetch::h2
