// libFuzzer target for the URL parser (clang only, not part of the default build; see
// scripts/fuzz.sh). Parsing never crashes; a parsed URL written back as text parses again to
// the same text, and resolving it against a fixed base never crashes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "url/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using fanfetch::url;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto parsed = url::parse(in);
  if (!parsed) return 0;

  const std::string once = parsed->string();
  auto again = url::parse(once);
  if (!again || again->string() != once) std::abort();

  static const url base = url::parse("http://user:pw@a.example:8080/b/c/d;p?q#f").value();
  (void)base.resolve(*parsed).string();
  (void)parsed->redacted();
  (void)parsed->request_uri();
  return 0;
}
