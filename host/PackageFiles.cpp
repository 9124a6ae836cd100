/*
 * Turns files of the web folder into package URLs and back, and answers requests for them.
 * `packageURL` goes from file to URL. `packageFileURL` and `servePackageFile` go the other way by
 * the same steps: `relativePath` cleans the URL's path, `openBeneath` opens it below the root, and
 * `fstat` admits only a regular file. `packageHost` supplies the host both when a URL is made and
 * when one is recognized.
 */
#include "host/PackageFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

#include <glib.h>

#include "base/FileDescriptor.h"

namespace mavrel {
namespace {

// The file's path below the root, from the URL's escaped path; none for a path that tries to
// leave it or that no file can have (an escaped slash or NUL).
std::optional<std::string> relativePath(const Url& url) {
  // Unescaped before the segments are compared, so that "%2E%2E" meets the ".." test below. GLib
  // answers null for an escaped slash, because it is listed as illegal here, and for a malformed
  // escape.
  g_autofree char* decoded = g_uri_unescape_string(url.path().c_str(), "/");
  if (!decoded) {
    return std::nullopt;
  }
  std::string path;
  std::string_view rest(decoded);
  // Rebuilds the path without empty and "." segments: "/a//./b.js" becomes "a/b.js". A bare "/"
  // gives empty text, which the callers refuse.
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const auto segment = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (segment.empty() || segment == ".") {
      continue;
    }
    // Refused wherever it stands, even in "/a/../b", which would stay below the root.
    if (segment == "..") {
      return std::nullopt;
    }
    path += (path.empty() ? "" : "/") + std::string(segment);
  }
  return path;
}

// Reads until the end of the file instead of relying on a size taken earlier. A call interrupted
// by a signal is repeated; any other error discards what was read so far.
std::optional<Bytes> readAll(int fd) {
  Bytes content;
  std::array<unsigned char, 64 * 1024> buffer{};
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      return std::nullopt;
    }
    if (got == 0) {
      return content;
    }
    content.insert(content.end(), buffer.begin(), buffer.begin() + got);
  }
}

// The common start of both outcomes: a 404 goes out like this, and a 200 gets its type and body
// added. "no-cache" lets a copy be stored but asks for revalidation before it is reused.
URLSchemeResponse answer(int status) {
  return URLSchemeResponse{status, {{"Cache-Control", "no-cache"}}, {}, std::nullopt};
}

}  // namespace

std::string packageHost(std::string_view identifier) {
  // Dots may only separate: "a..b", ".a" and "a." fail, as does "my_app" for its underscore. Such
  // applications all get "localhost".
  const bool hostName =
      !identifier.empty() && identifier.size() <= 253 && identifier.front() != '.' &&
      identifier.back() != '.' && identifier.find("..") == std::string_view::npos &&
      std::all_of(identifier.begin(), identifier.end(),
                  [](char c) { return g_ascii_isalnum(c) || c == '.' || c == '-'; });
  if (!hostName) {
    return "localhost";
  }
  // The length is passed because a string view need not end in NUL. The returned string is a copy,
  // made before `lower` is freed.
  g_autofree char* lower =
      g_ascii_strdown(identifier.data(), static_cast<gssize>(identifier.size()));
  return lower;
}

std::optional<Url> packageURL(std::string_view identifier, const std::filesystem::path& webRoot,
                              const std::filesystem::path& file) {
  const auto relative = file.lexically_normal().lexically_relative(webRoot.lexically_normal());
  if (relative.empty() || *relative.begin() == "..") {
    return std::nullopt;
  }
  std::string text = std::string(kPackageScheme) + "://" + packageHost(identifier);
  for (const auto& segment : relative) {
    // Each segment is escaped by itself, so the slashes between them stay separators. A file named
    // "a#1.html" becomes "a%231.html"; unescaped, its "#" would begin a fragment.
    g_autofree char* escaped =
        g_uri_escape_string(segment.c_str(), G_URI_RESERVED_CHARS_ALLOWED_IN_PATH_ELEMENT, FALSE);
    text += "/";
    text += escaped;
  }
  return Url::parse(text);
}

std::optional<Url> packageFileURL(std::string_view identifier, const std::filesystem::path& webRoot,
                                  const Url& url) {
  const bool ours = url.scheme() == kPackageScheme &&
                    g_ascii_strcasecmp(url.host().c_str(), packageHost(identifier).c_str()) == 0;
  const auto relative = ours ? relativePath(url) : std::nullopt;
  if (!relative || relative->empty()) {
    return std::nullopt;
  }
  // Without O_NONBLOCK, opening a named pipe would wait for a writer before `fstat` could refuse
  // it.
  const FileDescriptor file = openBeneath(webRoot, *relative, O_RDONLY | O_NONBLOCK);
  struct stat info {};
  if (!file || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return std::nullopt;
  }
  // The descriptor served only for the check; the answer names the file by its path. The query
  // goes before the fragment, since everything after "#" belongs to the fragment.
  std::string text = Url::fileURL((webRoot / *relative).string()).absoluteString();
  if (url.query()) {
    text += "?" + *url.query();
  }
  if (url.fragment()) {
    text += "#" + *url.fragment();
  }
  return Url::parse(text);
}

URLSchemeResponse servePackageFile(const std::filesystem::path& webRoot, const Url& url) {
  const auto relative = relativePath(url);
  // The root itself has no default page: "/" is answered like a missing file.
  if (!relative || relative->empty()) {
    return answer(404);
  }
  const FileDescriptor file = openBeneath(webRoot, *relative, O_RDONLY | O_NONBLOCK);
  struct stat info {};
  if (!file || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return answer(404);
  }
  // Read from what was opened: the path may change meanwhile, the open file does not move.
  auto content = readAll(file.get());
  if (!content) {
    return answer(404);
  }
  auto response = answer(200);
  // The type follows the requested name, not the content or the target of a link.
  response.headers.emplace_back("Content-Type", packageContentType(*relative));
  response.body = std::move(*content);
  return response;
}

std::string packageContentType(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"html", "text/html"},
      {"htm", "text/html"},
      {"xhtml", "application/xhtml+xml"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"css", "text/css"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"txt", "text/plain"},
      {"xml", "application/xml"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"avif", "image/avif"},
      {"ico", "image/x-icon"},
      {"bmp", "image/bmp"},
      {"wasm", "application/wasm"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"mp3", "audio/mpeg"},
      {"wav", "audio/wav"},
      {"ogg", "audio/ogg"},
      {"oga", "audio/ogg"},
      {"m4a", "audio/mp4"},
      {"mp4", "video/mp4"},
      {"webm", "video/webm"},
      {"ogv", "video/ogg"},
      {"pdf", "application/pdf"},
      {"csv", "text/csv"},
      {"md", "text/markdown"},
      {"webmanifest", "application/manifest+json"},
  };
  // A dot before the last slash belongs to a folder: "v1.2/LICENSE" has its dot at 2 and its slash
  // at 4, so it has no extension. "js/app.min.js" counts from its last dot and gives "js".
  const auto dot = name.rfind('.');
  const auto slash = name.rfind('/');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  // Lower case to match the table, so "LOGO.PNG" is found as "png".
  g_autofree char* extension =
      g_ascii_strdown(name.data() + dot + 1, static_cast<gssize>(name.size() - dot - 1));
  for (const auto& [known, type] : kTypes) {
    if (known == extension) {
      return std::string(type);
    }
  }
  return "application/octet-stream";
}

}  // namespace mavrel
