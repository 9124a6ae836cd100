#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace mavrel {

/// Preferences of config.xml: lower-cased names to the values as written.
using Settings = std::map<std::string, std::string, std::less<>>;

/// True if, after leading white space, the text begins with "Y", "y", "T" or "t", or with a digit
/// from 1 to 9 after an optional sign and leading zeros.
bool settingIsTrue(std::string_view text);
/// The longest leading decimal number after white space (sign, digits, point, exponent); 0 if none.
double settingFloat(std::string_view text);
/// The longest leading integer after white space; 0 if none.
std::int64_t settingInteger(std::string_view text);

/// The setting under `name` (looked up lower-cased), or none.
std::optional<std::string> settingValue(const Settings& settings, std::string_view name);
/// The truth test of a setting, or the default when it is absent.
bool settingIsTrue(const Settings& settings, std::string_view name, bool defaultValue);

}  // namespace mavrel
