/*
 * Folds only the bytes A to Z, so the lowered copy and the comparison, which needs no copy, agree
 * on which texts match.
 */
#include "base/Text.h"

#include <algorithm>

namespace mavrel {
namespace {

char asciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

std::string asciiLowercase(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), asciiLower);
  return lower;
}

bool equalsIgnoringASCIICase(std::string_view a, std::string_view b) {
  // Both ends are given, so "ab" and "abc" differ by length.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return asciiLower(x) == asciiLower(y); });
}

}  // namespace mavrel
