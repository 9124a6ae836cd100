#include "base/Log.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iterator>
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

// The length of the well-formed UTF-8 sequence at the start of `text`, or 0 when it starts with
// a byte that begins none (a stray continuation, an overlong form, a surrogate, past U+10FFFF).
std::size_t sequenceLength(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const auto continues = [&](std::size_t i) { return i < text.size() && (byte(i) & 0xc0) == 0x80; };
  const auto lead = byte(0);
  if (lead < 0x80) {
    return 1;
  }
  if (lead >= 0xc2 && lead <= 0xdf) {
    return continues(1) ? 2 : 0;
  }
  if (lead >= 0xe0 && lead <= 0xef) {
    const bool second =
        continues(1) && !(lead == 0xe0 && byte(1) < 0xa0) && !(lead == 0xed && byte(1) >= 0xa0);
    return second && continues(2) ? 3 : 0;
  }
  if (lead >= 0xf0 && lead <= 0xf4) {
    const bool second =
        continues(1) && !(lead == 0xf0 && byte(1) < 0x90) && !(lead == 0xf4 && byte(1) >= 0x90);
    return second && continues(2) && continues(3) ? 4 : 0;
  }
  return 0;
}

char32_t codePoint(std::string_view sequence) {
  const auto byte = [&](std::size_t i) { return static_cast<char32_t>(sequence[i] & 0x3f); };
  const auto lead = static_cast<unsigned char>(sequence[0]);
  switch (sequence.size()) {
    case 2:
      return (char32_t(lead & 0x1f) << 6) | byte(1);
    case 3:
      return (char32_t(lead & 0x0f) << 12) | (byte(1) << 6) | byte(2);
    case 4:
      return (char32_t(lead & 0x07) << 18) | (byte(1) << 12) | (byte(2) << 6) | byte(3);
    default:
      return lead;
  }
}

// Characters a terminal or a reader of the log takes for more than text: C1 controls (U+009B
// alone starts a terminal escape sequence), the line and paragraph separators, and the
// bidirectional marks, embeddings, overrides and isolates that make a line read as another.
bool isHiddenControl(char32_t c) {
  return (c >= 0x80 && c <= 0x9f) || c == 0x61c || c == 0x200e || c == 0x200f ||
         (c >= 0x2028 && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

void appendEscaped(std::string& line, std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const auto length = sequenceLength(text.substr(i));
    if (c == '\n') {
      line += "\\n";
    } else if (c == '\r') {
      line += "\\r";
    } else if (c == '\t') {
      line += "\\t";
    } else if (c < 0x20 || c == 0x7f || length == 0) {
      // Bytes that are no UTF-8 could form a C1 control in a terminal of another encoding.
      line += fmt::format("\\x{:02x}", c);
    } else if (const auto point = codePoint(text.substr(i, length)); isHiddenControl(point)) {
      line += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(point));
    } else {
      line.append(text.substr(i, length));
    }
    i += std::max<std::size_t>(length, 1);
  }
}

}  // namespace

std::string oneLine(std::string_view text, std::size_t longest) {
  std::string line;
  line.reserve(std::min(text.size(), longest) + 16);
  appendEscaped(line, text.substr(0, longest));
  if (text.size() > longest) {
    line += fmt::format("... ({} more bytes)", text.size() - longest);
  }
  return line;
}

void log(std::string_view line) {
  // Escaped here rather than by each caller, so no text of a page, a file or a peer that a caller
  // forgot can break the line or reach the terminal as a control.
  const auto escaped = oneLine(line, std::string_view::npos);
  const std::lock_guard lock(sinkMutex());
  if (currentSink()) {
    currentSink()(escaped);
  }
}

LogSink setLogSink(LogSink sink) {
  const std::lock_guard lock(sinkMutex());
  return std::exchange(currentSink(), std::move(sink));
}

std::string_view pageConsolePrefix(std::size_t level) {
  static constexpr std::string_view kPrefixes[] = {
      "", "INFO: ", "WARN: ", "ERROR: ", "DEBUG: ", "alert: "};
  return kPrefixes[std::min(level, std::size(kPrefixes) - 1)];
}

void logDevice(std::string_view text) {
  log("[device] " + oneLine(text));
}

}  // namespace mavrel
