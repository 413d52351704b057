#include "platform/command_line.hpp"

namespace fanfetch::platform {

std::vector<std::string> url_arguments(int argc, char** argv) {
  // argc == 0 (no program name) leaves no URLs.
  std::vector<std::string> urls;
  for (int i = 1; i < argc; ++i) urls.emplace_back(argv[i]);
  return urls;
}

}  // namespace fanfetch::platform
