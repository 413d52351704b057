#include "net/dial.hpp"

#include <asio/ip/address.hpp>
#include <charconv>
#include <vector>

#include "net/connect.hpp"
#include "net/dial_error.hpp"
#include "net/lookup.hpp"

namespace fanfetch::net {
namespace {

using asio::awaitable;
using asio::ip::tcp;

result<void> parse_port(const std::string& port, unsigned short& out) {
  const auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), out);
  if (ec != std::errc() || ptr != port.data() + port.size()) return invalid_port(port);
  return {};
}

// A host name: look it up (within the same deadline as the connection), then race the
// families of its addresses.
awaitable<result<tcp::socket>> dial_name(std::string host, unsigned short port,
                                         clock::time_point deadline,
                                         const dial_settings& settings) {
  auto found = co_await lookup(*settings.names, std::move(host), deadline);
  if (!found) co_return std::move(found).err();
  std::vector<tcp::endpoint> addrs;
  addrs.reserve(found.value().size());
  for (const auto& address : found.value()) addrs.emplace_back(address, port);
  co_return co_await connect_endpoints(std::move(addrs), deadline, settings);
}

}  // namespace

awaitable<result<tcp::socket>> dial(std::string host, std::string port,
                                    const dial_settings& settings) {
  const auto deadline = clock::now() + settings.timeout;
  unsigned short port_number = 0;
  if (auto parsed = parse_port(port, port_number); !parsed) co_return std::move(parsed).err();
  // An address literal needs no lookup (and no resolver thread) and has one family.
  std::error_code ec;
  const auto literal = asio::ip::make_address(host, ec);
  if (ec) co_return co_await dial_name(std::move(host), port_number, deadline, settings);
  std::vector<tcp::endpoint> only;  // named: GCC 12 mishandles a braced argument here
  only.emplace_back(literal, port_number);
  co_return co_await connect_endpoints(std::move(only), deadline, settings);
}

}  // namespace fanfetch::net
