// Whitelist entries from config.xml, each asked about URLs made of the same bytes; and the bytes
// as the path of a URL asked of a path-limited entry.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/Log.h"
#include "core/MVLWhitelist.h"

namespace {

// A path-limited entry must never let a path that resolves outside its folder through.
void checkPathMatching(std::string_view text) {
  static const mavrel::MVLWhitelist limited({"http://a.example/allowed/*"});
  const auto normalised = mavrel::MVLWhitelistPattern::normalisedPath(text);
  if (normalised &&
      (!normalised->starts_with('/') || normalised->find("//") != std::string::npos ||
       normalised->find("/../") != std::string::npos || normalised->ends_with("/.."))) {
    __builtin_trap();
  }
  const auto url = mavrel::Url::parse("http://a.example/allowed/" + std::string(text));
  if (!url || !limited.URLIsAllowed(*url, false)) {
    return;
  }
  const auto resolved = mavrel::MVLWhitelistPattern::normalisedPath(url->path());
  if (!resolved || (*resolved != "/allowed" && !resolved->starts_with("/allowed/"))) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = (mavrel::setLogSink([](std::string_view) {}), true);
  (void)quiet;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  checkPathMatching(text);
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
