// libFuzzer target for the NO_PROXY matcher. The input is "list\nhost\nport". Parsing and
// matching never crash, and matching ignores ASCII case on both sides (entries and hosts are
// lower-cased before they are compared), and never loses a match when entries are added.

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "proxy/bypass.hpp"

namespace {

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string_view next_line(std::string_view& in) {
  const auto nl = in.find('\n');
  const std::string_view line = in.substr(0, nl);
  in.remove_prefix(nl == std::string_view::npos ? in.size() : nl + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using fanfetch::proxy::bypass_list;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string_view list = next_line(in);
  const std::string_view host = next_line(in);
  const std::string_view port = next_line(in);

  const auto l = bypass_list::parse(list);
  const bool hit = l.matches(host, port);
  if (bypass_list::parse(upper(list)).matches(host, port) != hit) std::abort();
  if (l.matches(upper(host), port) != hit) std::abort();
  if (hit && !bypass_list::parse(std::string(list) + ",other.example").matches(host, port)) {
    std::abort();
  }
  (void)fanfetch::proxy::always_direct(host);
  return 0;
}
