#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/Json.h"

namespace mavrel {

/// A result the page reads as a binary string (one character per byte), kept as bytes: a view
/// that takes bytes hands them over as they are, and the page makes the string; as JSON text it
/// is that string.
Json binaryTextValue(Bytes bytes);
bool isBinaryText(const Json& value);

/// The binary string of `bytes` as UTF-8: each byte the character of that code.
std::string binaryTextAsUtf8(std::span<const std::uint8_t> bytes);

}  // namespace mavrel
