#pragma once

#include <string>
#include <string_view>

namespace mavrel {

/// The text with its ASCII letters lowered and every other byte as it was, whatever the locale
/// says: names, schemes and keys compare this way, and UTF-8 passes through untouched.
std::string asciiLowercase(std::string_view text);

/// Whether the texts are equal with ASCII letters compared without their case.
bool equalsIgnoringASCIICase(std::string_view a, std::string_view b);

}  // namespace mavrel
