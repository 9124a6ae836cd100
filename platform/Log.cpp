/*
 * Passes log lines to one process-wide sink, stderr until another is set, and makes arbitrary text
 * fit on a single line. One mutex guards both the sink variable and the call through it, so lines
 * from several threads reach the sink one at a time. log does not escape its line, so text that
 * may hold line breaks has to go through oneLine first.
 */
#include "platform/Log.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>

namespace mavrel {
namespace {

std::mutex& sinkMutex() {
  static std::mutex mutex;
  return mutex;
}

LogSink& currentSink() {
  static LogSink sink = [](std::string_view line) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  };
  return sink;
}

void appendEscaped(std::string& line, std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    if (c == '\n') {
      line += "\\n";
    } else if (c == '\r') {
      line += "\\r";
    } else if (c == '\t') {
      line += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      line += fmt::format("\\x{:02x}", c);
    } else if (c == 0xc2 && next >= 0x80 && next <= 0x9f) {
      // C1 controls: U+009B alone starts a terminal escape sequence.
      line += fmt::format("\\u{:04x}", next);
      ++i;
    } else if (c == 0xe2 && next == 0x80 && i + 2 < text.size() &&
               (text[i + 2] == '\xa8' || text[i + 2] == '\xa9')) {
      // U+2028 and U+2029 end a line for some readers of the log.
      line += text[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      line += static_cast<char>(c);
    }
  }
}

}  // namespace

std::string oneLine(std::string_view text, std::size_t longest) {
  std::string line;
  line.reserve(std::min(text.size(), longest) + 16);
  // The limit counts input bytes before escaping, so the result can be longer than `longest`.
  appendEscaped(line, text.substr(0, longest));
  if (text.size() > longest) {
    line += fmt::format("... ({} more bytes)", text.size() - longest);
  }
  return line;
}

void log(std::string_view line) {
  // The lock is held while the sink runs, so a sink must not call log or setLogSink itself.
  const std::lock_guard lock(sinkMutex());
  if (currentSink()) {
    currentSink()(line);
  }
}

LogSink setLogSink(LogSink sink) {
  const std::lock_guard lock(sinkMutex());
  return std::exchange(currentSink(), std::move(sink));
}

}  // namespace mavrel
