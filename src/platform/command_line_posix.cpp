#include "platform/command_line.hpp"

namespace fanfetch::platform {

std::vector<std::string_view> url_arguments(int argc, char** argv) {
  // argc == 0 (no program name) leaves no URLs.
  std::vector<std::string_view> urls;
  urls.reserve(argc > 1 ? static_cast<std::size_t>(argc - 1) : 0);
  for (int i = 1; i < argc; ++i) urls.emplace_back(argv[i]);
  return urls;
}

}  // namespace fanfetch::platform
