// Whatever text reaches a log line, what the log hands its sink and what `oneLine` makes of it
// is one line of UTF-8 text: no control character, no line or paragraph separator, no
// bidirectional control; and escaping it again changes nothing.
#include <cstdint>
#include <string>
#include <string_view>

#include <glib.h>

#include "base/Log.h"

namespace {

bool isControl(gunichar c) {
  return c < 0x20 || c == 0x7f || (c >= 0x80 && c <= 0x9f) || c == 0x61c || c == 0x200e ||
         c == 0x200f || (c >= 0x2028 && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

// Checked with GLib's decoder rather than the log's own.
void checkOneLine(std::string_view line) {
  if (!g_utf8_validate(line.data(), static_cast<gssize>(line.size()), nullptr)) {
    __builtin_trap();
  }
  for (const char* p = line.data(); p < line.data() + line.size(); p = g_utf8_next_char(p)) {
    if (isControl(g_utf8_get_char(p))) {
      __builtin_trap();
    }
  }
  if (mavrel::oneLine(line, line.size()) != line) {
    __builtin_trap();
  }
}

std::string& sunk() {
  static std::string line;
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  mavrel::setLogSink([](std::string_view line) { sunk() = line; });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  mavrel::log(text);
  checkOneLine(sunk());
  checkOneLine(mavrel::oneLine(text));
  // A cut can fall inside a character.
  if (size > 0) {
    checkOneLine(mavrel::oneLine(text.substr(1), data[0] % 16));
  }
  return 0;
}
