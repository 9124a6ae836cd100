/*
 * Wraps GLib's URI parser and escaping in value types. Parsing copies each component out of a
 * temporary GUri, and failures come back as an empty optional. Resolving a reference and building
 * a file URL first have GLib produce a full text, then send it through the same parser, so every
 * result is filled in alike.
 */
#include "base/Url.h"

#include <glib.h>

namespace mavrel {
namespace {

constexpr GUriFlags kParseFlags = static_cast<GUriFlags>(
    G_URI_FLAGS_ENCODED | G_URI_FLAGS_PARSE_RELAXED | G_URI_FLAGS_SCHEME_NORMALIZE);

std::string orEmpty(const char* text) {
  return text ? text : "";
}

// Keeps "absent" apart from "empty": "/p" has no query, while "/p?" has an empty one.
std::optional<std::string> optionalText(const char* text) {
  if (!text) {
    return std::nullopt;
  }
  return std::string(text);
}

}  // namespace

std::optional<Url> Url::parse(std::string_view text) {
  const std::string owned(text);
  GUri* uri = g_uri_parse(owned.c_str(), kParseFlags, nullptr);
  if (!uri) {
    return std::nullopt;
  }
  Url url;
  // The input is kept as written; equality compares this text, so differently spelled URLs are
  // unequal.
  url._absolute = owned;
  g_autofree char* scheme = g_ascii_strdown(g_uri_get_scheme(uri), -1);
  url._scheme = scheme;
  url._host = orEmpty(g_uri_get_host(uri));
  if (g_uri_get_port(uri) >= 0) {
    url._port = g_uri_get_port(uri);
  }
  url._path = orEmpty(g_uri_get_path(uri));
  url._query = optionalText(g_uri_get_query(uri));
  url._fragment = optionalText(g_uri_get_fragment(uri));
  // The getters' strings belong to the GUri, so it is released only after they are copied.
  g_uri_unref(uri);
  return url;
}

std::optional<Url> Url::resolve(const Url& base, std::string_view reference) {
  const std::string owned(reference);
  g_autofree char* resolved =
      g_uri_resolve_relative(base._absolute.c_str(), owned.c_str(), kParseFlags, nullptr);
  if (!resolved) {
    return std::nullopt;
  }
  return parse(resolved);
}

Url Url::fileURL(std::string_view absolutePath) {
  const std::string path(absolutePath);
  g_autofree char* text = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  // GLib answers null for a path that is not absolute; the root file URL stands in.
  if (auto url = parse(text ? text : "file:///")) {
    return *url;
  }
  return *parse("file:///");
}

std::string Url::filePath() const {
  // A path that cannot be unescaped, such as "/a%2", is returned as it is.
  return percentUnescape(_path).value_or(_path);
}

std::string Url::withoutFragment() const {
  // Without a "#", `find` gives npos and the whole text is kept.
  return _absolute.substr(0, _absolute.find('#'));
}

std::string scriptSafeText(const Url& url) {
  std::string text;
  for (const char c : url.absoluteString()) {
    if (c == '"' || c == '\\' || c == '\'' || c == '\n' || c == '\r' || c == '<') {
      constexpr std::string_view kHex = "0123456789ABCDEF";
      text += '%';
      // The high half of the byte, then the low: "<" is 0x3C and becomes "%3C".
      text += kHex[static_cast<unsigned char>(c) >> 4];
      text += kHex[c & 15];
    } else {
      text += c;
    }
  }
  return text;
}

std::string percentEscape(std::string_view text, std::string_view allowed) {
  const std::string owned(text);
  const std::string allowedOwned(allowed);
  g_autofree char* escaped =
      g_uri_escape_string(owned.c_str(), allowed.empty() ? nullptr : allowedOwned.c_str(), TRUE);
  return escaped;
}

std::optional<std::string> percentUnescape(std::string_view text) {
  g_autofree char* unescaped =
      g_uri_unescape_segment(text.data(), text.data() + text.size(), nullptr);
  // GLib answers null for a broken escape and for "%00"; "%FF" unescapes but fails the UTF-8
  // check.
  if (!unescaped || !g_utf8_validate(unescaped, -1, nullptr)) {
    return std::nullopt;
  }
  return std::string(unescaped);
}

}  // namespace mavrel
