#include "url/redact.hpp"

#include <algorithm>

namespace fanfetch {

std::string redact_password(std::string_view raw) {
  // The scan is lenient, so that it also masks text that does not parse; it finds user
  // information where the parser does: an authority after "scheme://" (or at the start of a
  // network-path reference "//host"), ended by the first '/', '?' or '#'; the user
  // information is what comes before the last '@' in it, its password what follows the first
  // ':' there.
  std::size_t start = 0;
  if (raw.starts_with("//")) {
    start = 2;
  } else if (const auto sep = raw.find("://"); sep != std::string_view::npos) {
    start = sep + 3;
  } else {
    return std::string(raw);
  }
  const auto end = std::min(raw.find_first_of("/?#", start), raw.size());
  const auto at = raw.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(raw);
  const auto colon = raw.substr(start, at).find(':');
  if (colon == std::string_view::npos) return std::string(raw);
  std::string out(raw.substr(0, start + colon));
  out += ":***";
  out += raw.substr(start + at);
  return out;
}

}  // namespace fanfetch
