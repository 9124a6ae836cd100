#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mavrel {

/// The option string of the in-app browser's open action ("location=no,toolbar=yes"), parsed.
struct MVLInAppBrowserOptions {
  bool location = true;
  bool toolbar = true;
  std::optional<std::string> closebuttoncaption;
  std::string toolbarposition = "bottom";
  bool clearcache = false;
  bool clearsessioncache = false;
  std::optional<std::string> presentationstyle;
  std::optional<std::string> transitionstyle;
  bool enableviewportscale = false;
  bool mediaplaybackrequiresuseraction = false;
  bool allowinlinemediaplayback = false;
  bool keyboarddisplayrequiresuseraction = true;
  bool suppressesincrementalrendering = false;
  bool hidden = false;
  bool disallowoverscroll = false;

  /// Pieces "key=value" separated by ","; keys in any case, nothing trimmed. Pieces that are not
  /// exactly one key and one value, and unknown keys, are ignored; a later piece wins.
  static MVLInAppBrowserOptions parseOptions(std::string_view options);
};

}  // namespace mavrel
