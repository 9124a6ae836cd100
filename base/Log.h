#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace mavrel {

/// Receives every diagnostic line of the host, one call per line, on any thread.
using LogSink = std::function<void(std::string_view line)>;

/// Writes one diagnostic line to the current sink (standard error until a sink is set), escaped
/// as `oneLine` escapes but never cut, so whatever it holds it stays one line.
void log(std::string_view line);

template <typename... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
  log(fmt::format(format, std::forward<Args>(args)...));
}

/// Text from outside (a page's message) as part of one log line: line breaks, terminal escapes
/// and other control characters, bytes that are no UTF-8, and the bidirectional controls are
/// written as escapes ("\n", "\x1b", "\xff", "\u2028", "\u202e"), and text past `longest` bytes
/// is cut with a note of how much was left out. Backslashes stay as they are, so escaping the
/// result again changes nothing.
std::string oneLine(std::string_view text, std::size_t longest = 16 * 1024);

/// What a page's console line at `level` (0 log, 1 info, 2 warn, 3 error, 4 debug, 5 alert) says
/// after "[page] ", the same in every backend; levels past the last count as the last.
std::string_view pageConsolePrefix(std::size_t level);

/// Writes a "[device] " line: an effect a scripted run reports because the page cannot see it.
void logDevice(std::string_view text);

/// Replaces the sink and answers the previous one. The sink is called under a lock, so lines of
/// different threads never interleave.
LogSink setLogSink(LogSink sink);

}  // namespace mavrel
