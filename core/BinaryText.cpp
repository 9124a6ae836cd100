#include "core/BinaryText.h"

namespace mavrel {
namespace {

// The subtype nlohmann's binary values carry, which no serialiser of ours writes out.
constexpr std::uint64_t kBinaryTextSubtype = 1;

}  // namespace

Json binaryTextValue(Bytes bytes) {
  return Json::binary(std::move(bytes), kBinaryTextSubtype);
}

bool isBinaryText(const Json& value) {
  return value.is_binary() && value.get_binary().has_subtype() &&
         value.get_binary().subtype() == kBinaryTextSubtype;
}

std::string binaryTextAsUtf8(std::span<const std::uint8_t> bytes) {
  std::string text;
  text.reserve(bytes.size() + bytes.size() / 2);
  for (const auto byte : bytes) {
    if (byte < 0x80) {
      text += static_cast<char>(byte);
    } else {
      text += static_cast<char>(0xc0 | (byte >> 6));
      text += static_cast<char>(0x80 | (byte & 0x3f));
    }
  }
  return text;
}

}  // namespace mavrel
