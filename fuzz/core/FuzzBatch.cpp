// Command batches as the page (or anything pretending to be it) may send them.
#include <cstdint>
#include <string_view>

#include "base/Log.h"
#include "core/JsonHelpers.h"
#include "core/MVLInvokedUrlCommand.h"

// Parses the input as a command batch, builds a command from each entry and reads its first
// argument as an ArrayBuffer, then parses the same text as a lone JSON fragment.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A static initialiser silences the log once per process.
  static const bool quiet = (mavrel::setLogSink([](std::string_view) {}), true);
  (void)quiet;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto batch = mavrel::parseCommandBatch(text)) {
    for (auto& entry : *batch) {
      if (auto command = mavrel::MVLInvokedUrlCommand::commandFromJson(std::move(entry.value))) {
        (void)command->argumentAtIndex(0, nullptr, mavrel::ArgumentType::ArrayBuffer);
      }
    }
  }
  (void)mavrel::mvl_JSONFragment(text);
  return 0;
}
