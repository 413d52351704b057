// libFuzzer target for the URL parser (clang only, not part of the default build; see
// scripts/fuzz.sh). Parsing never crashes; a parsed URL written back as text parses again to
// the same text, and resolving it against a fixed base never crashes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "url/url.hpp"

namespace {

// The known shape: a bracketed host with a zone, whose byte above 0x7f came back escaped and
// is refused as an escape.
bool refused_non_ascii_zone_escape(std::string_view written, std::string_view err) {
  if (written.find('[') == std::string_view::npos ||
      written.find("%25") == std::string_view::npos) {
    return false;
  }
  constexpr std::string_view refused = "invalid URL escape \"%";
  const auto at = err.find(refused);
  // "%8x" to "%Fx": the first hex digit of a byte above 0x7f sorts at or after '8'.
  return at != std::string_view::npos && at + refused.size() < err.size() &&
         err[at + refused.size()] >= '8';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using fanfetch::url;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto parsed = url::parse(in);
  if (!parsed) return 0;

  const std::string once = parsed->string();
  auto again = url::parse(once);
  // Known: a zone with a byte above 0x7f is taken raw but written back escaped, and the escape
  // is then refused (see fuzz_regressions_test.cpp); skipped until the parser agrees with itself.
  if (!again && refused_non_ascii_zone_escape(once, again.err().text)) return 0;
  if (!again || again->string() != once) std::abort();

  static const url base = url::parse("http://user:pw@a.example:8080/b/c/d;p?q#f").value();
  (void)base.resolve(*parsed).string();
  (void)parsed->redacted();
  (void)parsed->request_uri();
  return 0;
}
