#pragma once
// The argument vector. On Linux it is the one the system hands to main; on Windows a program
// gets its command line as one string and splits it itself, by the rules below.

#include <string>
#include <string_view>
#include <vector>

namespace fanfetch::platform {

/// Splits a Windows command line (in UTF-8) into arguments, program name first:
/// - blanks and tabs outside double quotes separate arguments;
/// - a double quote starts or ends a quoted part; inside one, two double quotes in a row
///   give one literal double quote and the quoted part goes on;
/// - backslashes are literal, except before a double quote: 2n backslashes and a quote give
///   n backslashes and the quote's usual meaning, 2n+1 give n backslashes and a literal quote;
/// - the program name ends at the first blank or tab outside quotes, and its backslashes are
///   always literal (a path such as "C:\dir\").
/// A line of only blanks and tabs, or an empty one, gives no arguments at all, not even the
/// program name.
std::vector<std::string> split_command_line(std::string_view line);

/// The URLs of this run: every argument after the program's name, as views that stay valid
/// until the process ends (a task holds its URL without a copy of its own: a run may have
/// 100,000). On Windows the argc/argv given are ignored and the process's own command line
/// is split, into strings kept for the rest of the run.
std::vector<std::string_view> url_arguments(int argc, char** argv);

}  // namespace fanfetch::platform
