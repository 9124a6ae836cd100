// config.xml as a developer (or a broken tool) may write it.
#include <cstdint>
#include <string_view>

#include "base/FatalError.h"
#include "base/Log.h"
#include "core/MVLConfigParser.h"
#include "core/MVLWhitelist.h"
#include "host/Package.h"

// Parses the input as a configuration, builds a whitelist from the hosts found, then reads the
// same text as a property list.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = (mavrel::setLogSink([](std::string_view) {}), true);
  (void)quiet;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  mavrel::MVLConfigParser parser;
  try {
    parser.parse(text);
  } catch (const mavrel::FatalError&) {
    // Rejecting a configuration with `FatalError` is an accepted outcome; other exceptions escape
    // and end the run.
    return 0;
  }
  const mavrel::MVLWhitelist whitelist(parser.whitelistHosts);
  (void)mavrel::parsePropertyList(text);
  return 0;
}
