// Whitelist entries from config.xml, each asked about URLs made of the same bytes.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/MVLWhitelist.h"
#include "platform/Log.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = (mavrel::setLogSink([](std::string_view) {}), true);
  (void)quiet;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> entries;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto end = text.find('\n', start);
    entries.emplace_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) {
      break;
    }
    start = end + 1;
  }
  const mavrel::MVLWhitelist whitelist(entries);
  for (const auto& entry : entries) {
    if (const auto url = mavrel::Url::parse(entry)) {
      (void)whitelist.URLIsAllowed(*url);
    }
    (void)mavrel::MVLWhitelist::isIPv4Address(entry);
  }
  return 0;
}
