// Base64 decoding never fails and round-trips what the encoder makes.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "core/JsonHelpers.h"

// Uses the input both as text to decode and as raw bytes to encode and decode back.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto decoded = mavrel::mvl_dataFromBase64String(text);
  // Each started group of four characters yields at most three bytes: 5 characters allow 6.
  if (decoded.size() > (size + 3) / 4 * 3) {
    std::abort();
  }
  const auto encoded = mavrel::mvl_base64EncodedString(std::span(data, size));
  if (mavrel::mvl_dataFromBase64String(encoded) != mavrel::Bytes(data, data + size)) {
    std::abort();
  }
  return 0;
}
