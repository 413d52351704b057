/*
 * Splits the line in one left-to-right pass over a single index: the program name first, where
 * only quotes are special, then each argument through a branch for backslashes, one for quotes and
 * one for plain characters. A quote left open runs to the end of the line.
 */
#include "platform/command_line.hpp"

namespace fanfetch::platform {
namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::vector<std::string> split_command_line(std::string_view line) {
  std::vector<std::string> args;
  std::size_t i = 0;
  while (i < line.size() && blank(line[i])) ++i;
  if (i == line.size()) return args;

  // The program name: quotes group, nothing is escaped.
  std::string name;
  bool quoted = false;
  for (; i < line.size() && (quoted || !blank(line[i])); ++i) {
    if (line[i] == '"') {
      quoted = !quoted;
    } else {
      name += line[i];
    }
  }
  args.push_back(std::move(name));

  for (;;) {
    while (i < line.size() && blank(line[i])) ++i;
    if (i == line.size()) break;
    std::string arg;
    quoted = false;
    while (i < line.size() && (quoted || !blank(line[i]))) {
      if (line[i] == '\\') {
        std::size_t n = 0;
        while (i < line.size() && line[i] == '\\') ++n, ++i;
        if (i < line.size() && line[i] == '"') {
          // For three backslashes and a quote, n is 3: one backslash is added, then the quote as
          // text, and quoted stays as it was.
          arg.append(n / 2, '\\');
          if (n % 2 == 1) {
            arg += '"';
            ++i;
          }
          // An even count leaves the quote for the branch below.
        } else {
          arg.append(n, '\\');
        }
      } else if (line[i] == '"') {
        if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg += '"';  // "" inside quotes: a literal quote, still quoted
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else {
        arg += line[i++];
      }
    }
    // Pushed even when empty, so a lone pair of quotes gives an empty argument.
    args.push_back(std::move(arg));
  }
  return args;
}

}  // namespace fanfetch::platform
