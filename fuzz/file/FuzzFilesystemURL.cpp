// mvlfile URLs as a page may write them, also once and twice percent-decoded: whatever the text,
// a file system URL never names a path outside its file system's root.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/Log.h"
#include "base/Url.h"
#include "plugins/file/MVLFilesystemURL.h"
#include "plugins/file/MVLLocalFilesystem.h"

namespace {

constexpr std::string_view kRoot = "/fuzz/root";

bool climbs(const std::string& path) {
  for (const auto& part : std::filesystem::path(path)) {
    if (part == "..") {
      return true;
    }
  }
  return false;
}

void check(std::string_view text) {
  static const mavrel::MVLLocalFilesystem fileSystem("persistent", std::string(kRoot));
  for (const std::string& candidate :
       {std::string(text), "mvlfile://localhost/persistent/" + std::string(text),
        "mvlfile://localhost/persistent" + std::string(text)}) {
    const auto url = mavrel::MVLFilesystemURL::fileSystemURLWithString(candidate);
    if (url.fullPath() &&
        (url.fullPath()->find('\0') != std::string::npos || climbs(*url.fullPath()))) {
      __builtin_trap();
    }
    (void)url.absoluteURL();
    if (!url.fileSystemName() || *url.fileSystemName() != "persistent") {
      continue;
    }
    if (const auto path = fileSystem.filesystemPathForURL(url)) {
      const auto normal = std::filesystem::path(*path).lexically_normal().string();
      if (climbs(*path) || !(normal == kRoot || normal.starts_with(std::string(kRoot) + "/"))) {
        __builtin_trap();
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = (mavrel::setLogSink([](std::string_view) {}), true);
  (void)quiet;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check(text);
  // The decoded forms: a page can escape a path once or twice over.
  if (const auto once = mavrel::percentUnescape(text)) {
    check(*once);
    if (const auto twice = mavrel::percentUnescape(*once)) {
      check(*twice);
    }
  }
  return 0;
}
