/*
 * Turns URLs into text and HTML text into a flat list of elements. fetchResource() picks a reader
 * by scheme and reports failure in the Resource's error, never by throwing one of its own.
 * scanMarkup() makes one forward pass with a single position, handing each start tag to
 * readAttributes() and jumping over comments and raw script, style and textarea content. It builds
 * no tree and ignores end tags, so nesting is not known to callers.
 */
#include "backends/jsc/JscResources.h"

#include <algorithm>
#include <cstddef>

#include <fmt/format.h>
#include <glib.h>
#include <glib/gstdio.h>

#include "base/Text.h"

namespace mavrel {
namespace {

constexpr const char* kErrorDomain = "NSURLErrorDomain";
// Bigger documents are almost certainly not pages; refusing them keeps the process healthy.
constexpr goffset kLargestDocument = goffset{256} * 1024 * 1024;

WebError errorFor(long code, std::string description) {
  return WebError{kErrorDomain, code, std::move(description)};
}

// Text that is already valid passes unchanged; otherwise broken sequences are replaced, so that a
// document in another encoding still loads.
std::string validText(std::string text) {
  if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
    return text;
  }
  g_autofree char* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  return valid;
}

Resource fetchFile(const Url& url) {
  const std::string path = url.filePath();
  GStatBuf status{};
  // The checks run from existence to kind to size before any read, so each failure gets its own
  // error code and a huge file is refused without being loaded.
  if (g_stat(path.c_str(), &status) != 0) {
    return {{},
            errorFor(LoadError::kFileDoesNotExist,
                     fmt::format("The file \"{}\" does not exist.", path))};
  }
  if (S_ISDIR(status.st_mode)) {
    return {{}, errorFor(LoadError::kFileIsDirectory, fmt::format("\"{}\" is a folder.", path))};
  }
  if (status.st_size > kLargestDocument) {
    return {{},
            errorFor(LoadError::kDataLengthExceedsMaximum,
                     fmt::format("The file \"{}\" is too large to load.", path))};
  }
  g_autofree char* contents = nullptr;
  gsize length = 0;
  g_autoptr(GError) error = nullptr;
  if (!g_file_get_contents(path.c_str(), &contents, &length, &error)) {
    return {{},
            errorFor(LoadError::kNoPermissionsToReadFile,
                     fmt::format("The file \"{}\" cannot be read: {}", path, error->message))};
  }
  return {validText(std::string(contents, length)), std::nullopt};
}

// data:[<media type>][;base64],<data>
Resource fetchData(const Url& url) {
  // The fragment is cut first, so "#" and what follows never become part of the content.
  const std::string text = url.withoutFragment();
  const auto comma = text.find(',');
  if (comma == std::string::npos) {
    return {{}, errorFor(LoadError::kUnsupportedURL, "The data URL has no comma.")};
  }
  const std::string_view header = std::string_view(text).substr(0, comma);
  const std::string_view payload = std::string_view(text).substr(comma + 1);
  // Escapes are undone before base64 is decoded, because the payload may escape its own
  // characters: "data:;base64,SGk%3D" becomes "SGk=" and then "Hi".
  auto unescaped = percentUnescape(payload);
  if (!unescaped) {
    return {{}, errorFor(LoadError::kUnsupportedURL, "The data URL has broken escapes.")};
  }
  if (!header.ends_with(";base64")) {
    return {std::move(*unescaped), std::nullopt};
  }
  gsize length = 0;
  g_autofree guchar* bytes = g_base64_decode(unescaped->c_str(), &length);
  return {validText(std::string(reinterpret_cast<const char*>(bytes), length)), std::nullopt};
}

bool isNameChar(char c) {
  return g_ascii_isalnum(c) || c == '-' || c == '_' || c == ':' || c == '.';
}

// Makes one pass and never rescans its output, so "&amp;lt;" becomes "&lt;" and not "<". Entities
// outside the table are copied as they stand.
std::string decodeEntities(std::string_view text) {
  if (text.find('&') == std::string_view::npos) {
    return std::string(text);
  }
  static constexpr std::pair<std::string_view, std::string_view> kEntities[] = {
      {"&amp;", "&"},   {"&lt;", "<"},  {"&gt;", ">"},
      {"&quot;", "\""}, {"&#39;", "'"}, {"&apos;", "'"}};
  std::string result;
  for (std::size_t i = 0; i < text.size();) {
    const auto entity =
        std::find_if(std::begin(kEntities), std::end(kEntities),
                     [&](const auto& e) { return text.substr(i).starts_with(e.first); });
    if (entity != std::end(kEntities)) {
      result += entity->second;
      i += entity->first.size();
    } else {
      result += text[i++];
    }
  }
  return result;
}

std::size_t findCaseless(std::string_view haystack, std::string_view needle, std::size_t from) {
  // Adding the needle's size keeps the comparison inside the haystack; a `from` past the end
  // simply finds nothing.
  for (std::size_t i = from; i + needle.size() <= haystack.size(); ++i) {
    if (g_ascii_strncasecmp(haystack.data() + i, needle.data(), needle.size()) == 0) {
      return i;
    }
  }
  return std::string_view::npos;
}

// Reads the attributes of a start tag from `position` (just after its name) to its ">", which
// it answers the position after.
std::size_t readAttributes(std::string_view html, std::size_t position, MarkupElement& element) {
  while (position < html.size()) {
    while (position < html.size() && (g_ascii_isspace(html[position]) || html[position] == '/')) {
      ++position;
    }
    if (position >= html.size() || html[position] == '>') {
      // Also taken at the end of the input, where the result is one past the size. Callers must
      // clamp it before using it as an index.
      return position + 1;
    }
    const std::size_t nameStart = position;
    while (position < html.size() && !g_ascii_isspace(html[position]) && html[position] != '=' &&
           html[position] != '>' && html[position] != '/') {
      ++position;
    }
    std::string name = asciiLowercase(html.substr(nameStart, position - nameStart));
    // A stray "=" gives an empty name; stepping over it keeps the loop moving.
    if (name.empty()) {
      ++position;
      continue;
    }
    std::string value;
    while (position < html.size() && g_ascii_isspace(html[position])) {
      ++position;
    }
    if (position < html.size() && html[position] == '=') {
      ++position;
      while (position < html.size() && g_ascii_isspace(html[position])) {
        ++position;
      }
      if (position < html.size() && (html[position] == '"' || html[position] == '\'')) {
        const char quote = html[position++];
        // A quote that is never closed takes the rest of the document as its value.
        const std::size_t end = std::min(html.find(quote, position), html.size());
        value = decodeEntities(html.substr(position, end - position));
        position = end + 1;
      } else {
        const std::size_t start = position;
        // Unlike in a name, "/" does not end an unquoted value, so src=a/b.js stays whole.
        while (position < html.size() && !g_ascii_isspace(html[position]) &&
               html[position] != '>') {
          ++position;
        }
        value = decodeEntities(html.substr(start, position - start));
      }
    }
    // An attribute without "=" is kept with an empty value, so its presence can still be tested:
    // "async" gives {"async", ""}. Duplicates are kept too.
    element.attributes.emplace_back(std::move(name), std::move(value));
  }
  return position;
}

bool isOfInterest(const MarkupElement& element) {
  return element.tag == "script" || element.tag == "iframe" || element.tag == "body" ||
         element.tag == "img" || element.attribute("id");
}

}  // namespace

Resource fetchResource(const Url& url) {
  if (url.isFileURL()) {
    return fetchFile(url);
  }
  if (url.scheme() == "data") {
    return fetchData(url);
  }
  // Every "about:" URL is an empty document, not an error.
  if (url.scheme() == "about") {
    return {};
  }
  return {{}, unsupportedURLError(url)};
}

WebError unsupportedURLError(const Url& url) {
  // Network URLs get their own wording because the web view accepts their schemes and fails only
  // when it fetches.
  const bool network = url.scheme() == "http" || url.scheme() == "https";
  return errorFor(
      LoadError::kUnsupportedURL,
      network ? fmt::format("The headless web view has no network: {}", url.absoluteString())
              : fmt::format("unsupported URL: {}", url.absoluteString()));
}

WebError cancelledError(const Url& url) {
  return errorFor(WebError::kCancelled, fmt::format("cancelled: {}", url.absoluteString()));
}

// Names are compared exactly, so pass them in lower case. The first of duplicate attributes wins,
// and the pointer lives only as long as the element's attribute list is unchanged.
const std::string* MarkupElement::attribute(std::string_view name) const {
  const auto found = std::find_if(attributes.begin(), attributes.end(),
                                  [&](const auto& a) { return a.first == name; });
  return found == attributes.end() ? nullptr : &found->second;
}

std::vector<MarkupElement> scanMarkup(std::string_view html) {
  std::vector<MarkupElement> elements;
  int line = 1;
  std::size_t counted = 0;
  // Counts only the newlines since the previous call, which keeps the whole scan linear. Positions
  // must therefore never go backwards.
  const auto lineAt = [&](std::size_t position) {
    line += static_cast<int>(std::count(html.begin() + counted, html.begin() + position, '\n'));
    counted = position;
    return line;
  };
  std::size_t position = 0;
  while ((position = html.find('<', position)) != std::string_view::npos) {
    if (html.substr(position).starts_with("<!--")) {
      const auto end = html.find("-->", position + 4);
      // An unclosed comment swallows the rest of the document.
      position = end == std::string_view::npos ? html.size() : end + 3;
      continue;
    }
    std::size_t nameEnd = position + 1;
    while (nameEnd < html.size() && isNameChar(html[nameEnd])) {
      ++nameEnd;
    }
    // End tags, "<!doctype" and a bare "<" as in "a < b" have no name starting with a letter; the
    // scan resumes one character further.
    if (nameEnd == position + 1 || !g_ascii_isalpha(html[position + 1])) {
      ++position;
      continue;
    }
    MarkupElement element;
    element.tag = asciiLowercase(html.substr(position + 1, nameEnd - position - 1));
    position = readAttributes(html, nameEnd, element);
    // Script and style text is not markup: skip it whole.
    if (element.tag == "script" || element.tag == "style" || element.tag == "textarea") {
      // The clamp is needed because readAttributes() may answer one past the end. Without a
      // closing tag, the text runs to the end of the document.
      const auto close = findCaseless(html, "</" + element.tag, std::min(position, html.size()));
      const std::size_t end = close == std::string_view::npos ? html.size() : close;
      if (element.tag == "script" && position < end) {
        element.line = lineAt(position);
        element.text = html.substr(position, end - position);
      }
      // Stops at the "</", which the next turn skips as an end tag.
      position = end;
    }
    if (isOfInterest(element)) {
      elements.push_back(std::move(element));
    }
  }
  return elements;
}

}  // namespace mavrel
