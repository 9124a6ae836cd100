/*
 * Turns the option string of an in-app open into a struct, starting from the struct's defaults.
 * The text is split at commas and each piece at "=", then the lowercased key selects a text field
 * or, through a table of member pointers, a flag. Flag values pass through truthOf, which tries a
 * number, then yes or no, then the general settings rule.
 */
#include "plugins/inappbrowser/MVLInAppBrowserOptions.h"

#include <cstdlib>
#include <vector>

#include "base/Text.h"
#include "core/CollectionHelpers.h"
#include "core/Settings.h"

namespace mavrel {
namespace {

// Returns at least one part, and keeps empty ones: "location=no," gives "location=no" and "". The
// parts are views into the text, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) {
      return parts;
    }
    start = end + 1;
  }
}

/// A plain decimal number ("1", "-0.5", "2."), as a locale's number format writes one.
std::optional<double> numberOf(std::string_view text) {
  // The characters are checked by hand because strtod alone would also take leading blanks,
  // exponents, hexadecimal and "inf".
  std::size_t i = text.starts_with('-') || text.starts_with('+') ? 1 : 0;
  bool digits = false;
  bool point = false;
  for (; i < text.size(); ++i) {
    if (text[i] >= '0' && text[i] <= '9') {
      digits = true;
    } else if (text[i] == '.' && !point) {
      point = true;
    } else {
      return std::nullopt;
    }
  }
  // Refuses an empty text and a lone sign or point.
  if (!digits) {
    return std::nullopt;
  }
  return std::strtod(std::string(text).c_str(), nullptr);
}

// "0.0" is false, "-1" and "YES" are true. Whatever is neither a number nor yes or no goes to
// settingIsTrue with its case unchanged.
bool truthOf(const std::string& value) {
  const std::string lower = asciiLowercase(value);
  if (const auto number = numberOf(lower)) {
    return *number != 0;
  }
  if (lower == "yes" || lower == "no") {
    return lower == "yes";
  }
  return settingIsTrue(value);
}

}  // namespace

MVLInAppBrowserOptions MVLInAppBrowserOptions::parseOptions(std::string_view options) {
  MVLInAppBrowserOptions parsed;
  // A new flag needs its field and a row here; names must be lowercase, since keys are lowercased
  // before they are compared.
  const std::pair<std::string_view, bool MVLInAppBrowserOptions::*> flags[] = {
      {"location", &MVLInAppBrowserOptions::location},
      {"toolbar", &MVLInAppBrowserOptions::toolbar},
      {"clearcache", &MVLInAppBrowserOptions::clearcache},
      {"clearsessioncache", &MVLInAppBrowserOptions::clearsessioncache},
      {"enableviewportscale", &MVLInAppBrowserOptions::enableviewportscale},
      {"mediaplaybackrequiresuseraction", &MVLInAppBrowserOptions::mediaplaybackrequiresuseraction},
      {"allowinlinemediaplayback", &MVLInAppBrowserOptions::allowinlinemediaplayback},
      {"keyboarddisplayrequiresuseraction",
       &MVLInAppBrowserOptions::keyboarddisplayrequiresuseraction},
      {"suppressesincrementalrendering", &MVLInAppBrowserOptions::suppressesincrementalrendering},
      {"hidden", &MVLInAppBrowserOptions::hidden},
      {"disallowoverscroll", &MVLInAppBrowserOptions::disallowoverscroll},
  };
  for (const auto piece : split(options, ',')) {
    const auto parts = split(piece, '=');
    // A bare "hidden" has one part and "closebuttoncaption=a=b" has three, so both are skipped.
    // "closebuttoncaption=" has two and sets an empty caption, which differs from none.
    if (parts.size() != 2) {
      continue;
    }
    const std::string key = asciiLowercase(parts[0]);
    const std::string value(parts[1]);
    if (key == "toolbarposition") {
      parsed.toolbarposition = value;
    } else if (key == "closebuttoncaption") {
      parsed.closebuttoncaption = value;
    } else if (key == "presentationstyle") {
      parsed.presentationstyle = value;
    } else if (key == "transitionstyle") {
      parsed.transitionstyle = value;
    }
    for (const auto& [name, flag] : flags) {
      if (key == name) {
        parsed.*flag = truthOf(value);
      }
    }
  }
  return parsed;
}

}  // namespace mavrel
