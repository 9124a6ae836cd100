/*
 * Reads preference texts leniently: a value that does not parse gives false or 0 rather than an
 * error. The text readers share `skipSpace` and ignore whatever follows the part they understand;
 * the lookups by name build on `settingValue`.
 */
#include "core/Settings.h"

#include <cctype>
#include <cstdlib>

#include "base/Text.h"
#include "core/CollectionHelpers.h"

namespace mavrel {
namespace {

std::string_view skipSpace(std::string_view text) {
  // The cast matters: `std::isspace` is undefined for negative values, which bytes above 0x7f can
  // be.
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  return text;
}

}  // namespace

bool settingIsTrue(std::string_view text) {
  text = skipSpace(text);
  if (text.empty()) {
    return false;
  }
  const char first = text.front();
  if (first == 'Y' || first == 'y' || first == 'T' || first == 't') {
    return true;
  }
  if (first == '+' || first == '-') {
    text.remove_prefix(1);
  }
  // After sign and zeros the next character decides: "-007" is true through its 7, while "0.5"
  // stops at the point and is false.
  while (!text.empty() && text.front() == '0') {
    text.remove_prefix(1);
  }
  return !text.empty() && text.front() >= '1' && text.front() <= '9';
}

double settingFloat(std::string_view text) {
  // Only plain decimals count: strtod alone would also read "inf", "nan" and hexadecimal.
  text = skipSpace(text);
  std::size_t end = 0;
  const auto digitsAt = [&text](std::size_t i) {
    std::size_t n = 0;
    while (i + n < text.size() && std::isdigit(static_cast<unsigned char>(text[i + n]))) {
      ++n;
    }
    return n;
  };
  if (end < text.size() && (text[end] == '+' || text[end] == '-')) {
    ++end;
  }
  const std::size_t whole = digitsAt(end);
  end += whole;
  std::size_t fraction = 0;
  if (end < text.size() && text[end] == '.') {
    fraction = digitsAt(end + 1);
    // A point counts with digits on either side, so "5." and ".5" are numbers and "." is not.
    if (whole > 0 || fraction > 0) {
      end += 1 + fraction;
    }
  }
  if (whole == 0 && fraction == 0) {
    return 0.0;
  }
  if (end < text.size() && (text[end] == 'e' || text[end] == 'E')) {
    std::size_t exponent = end + 1;
    if (exponent < text.size() && (text[exponent] == '+' || text[exponent] == '-')) {
      ++exponent;
    }
    // The exponent is taken only with digits behind it; "2e+x" stays 2.
    if (const std::size_t digits = digitsAt(exponent); digits > 0) {
      end = exponent + digits;
    }
  }
  return std::strtod(std::string(text.substr(0, end)).c_str(), nullptr);
}

std::int64_t settingInteger(std::string_view text) {
  const std::string owned(skipSpace(text));
  // Out-of-range numbers saturate at the 64-bit limits.
  return std::strtoll(owned.c_str(), nullptr, 10);
}

std::optional<std::string> settingValue(const Settings& settings, std::string_view name) {
  // Only the name asked for is lower-cased here, so the map's keys must already be.
  const auto found = settings.find(asciiLowercase(name));
  if (found == settings.end()) {
    return std::nullopt;
  }
  return found->second;
}

bool settingIsTrue(const Settings& settings, std::string_view name, bool defaultValue) {
  const auto value = settingValue(settings, name);
  return value ? settingIsTrue(*value) : defaultValue;
}

}  // namespace mavrel
