/*
 * Builds the one-line messages for failed dials, lookups, reads and writes by joining strings,
 * with no I/O. Failures that carry an error code end in cause(), which puts the name of the failed
 * call before the system's wording; timeouts and bad ports end in fixed text instead. Address and
 * ends arguments go in as given, so callers format them first.
 */
#include "net/dial_error.hpp"

#include "platform/system_message.hpp"
#include "text/quote.hpp"

namespace fanfetch::net {
namespace {

// The failed calls are named as each system names them.
#ifdef _WIN32
constexpr std::string_view connect_call = "connectex";
constexpr std::string_view read_call = "wsarecv";
constexpr std::string_view write_call = "wsasend";
#else
constexpr std::string_view connect_call = "connect";
constexpr std::string_view read_call = "read";
constexpr std::string_view write_call = "write";
#endif

// Only the number in ec is used, not its category, so it must be an operating system code.
std::string cause(std::string_view call, std::error_code ec) {
  // The system's own wording for the code, after the name of the failed call.
  return std::string(call) + ": " + platform::system_message(ec.value());
}

}  // namespace

std::string join_host_port(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out = "[" + std::string(host) + "]";
  } else {
    out = host;
  }
  out += ':';
  out += port;
  return out;
}

error connect_error(std::string_view address, std::error_code ec) {
  return error("dial tcp " + std::string(address) + ": " + cause(connect_call, ec));
}

error connect_timeout(std::string_view address) {
  return error("dial tcp " + std::string(address) + ": i/o timeout");
}

error lookup_error(std::string_view host, std::string_view reason) {
  // The host may come from a server's Location header.
  return error("dial tcp: lookup " + escape_controls_cut(host) + ": " + std::string(reason));
}

// Goes through lookup_error so that the host gets the same escaping.
error lookup_timeout(std::string_view host) { return lookup_error(host, "i/o timeout"); }

error read_error(std::string_view ends, std::error_code ec) {
  return error("read tcp " + std::string(ends) + ": " + cause(read_call, ec));
}

error write_error(std::string_view ends, std::error_code ec) {
  return error("write tcp " + std::string(ends) + ": " + cause(write_call, ec));
}

error invalid_port(std::string_view port) {
  return error("dial tcp: address " + std::string(port) + ": invalid port");
}

}  // namespace fanfetch::net
