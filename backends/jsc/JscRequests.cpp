/*
 * Answers a page's fetch, XHR or image request as JSON, without any network. "data:" URLs are
 * decoded directly; other requests go to the registry through serveRequest(), pass the
 * cross-origin check, and only then have their body read and encoded. Failures at each step come
 * back as an {"error": text} answer instead of an exception. Picture bodies also get their pixel
 * size, read from the header bytes alone.
 */
#include "backends/jsc/JscRequests.h"

#include <fstream>
#include <iterator>

#include <fmt/format.h>
#include <glib.h>

#include "backends/jsc/JscResources.h"
#include "host/RequestServing.h"

namespace mavrel {
namespace {

// The largest body handed to a page at once; bigger answers fail like a broken connection.
constexpr std::uintmax_t kLargestBody = std::uintmax_t{256} * 1024 * 1024;

Json networkError(std::string text) {
  return Json{{"error", std::move(text)}};
}

// The caller must have checked that `at + count` lies within `bytes`. The cast to unsigned char
// keeps bytes above 0x7f from sign-extending: 0x01 0x90 gives 400.
std::uint32_t bigEndian(std::string_view bytes, std::size_t at, std::size_t count) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  }
  return value;
}

// Walks the segments after the two-byte start marker until a start-of-frame segment, which holds
// the height at offset 5 and the width at offset 7. The loop bound keeps those reads inside the
// bytes. A truncated file or a segment without its 0xff yields none.
std::optional<std::pair<std::uint32_t, std::uint32_t>> jpegSize(std::string_view bytes) {
  std::size_t at = 2;
  while (at + 9 < bytes.size()) {
    if (static_cast<unsigned char>(bytes[at]) != 0xff) {
      return std::nullopt;
    }
    const auto marker = static_cast<unsigned char>(bytes[at + 1]);
    // C4, C8 and CC lie in the start-of-frame range but do not carry a frame header.
    const bool startOfFrame =
        marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
    if (startOfFrame) {
      return std::pair(bigEndian(bytes, at + 7, 2), bigEndian(bytes, at + 5, 2));
    }
    // The stored length counts its own two bytes but not the marker: a segment at 2 with length 16
    // puts the next one at 20.
    at += 2 + bigEndian(bytes, at + 2, 2);
  }
  return std::nullopt;
}

std::optional<Bytes> bodyOf(const URLSchemeResponse& response) {
  if (!response.file) {
    return response.body;
  }
  std::error_code error;
  const auto size = std::filesystem::file_size(*response.file, error);
  // The size is checked before reading, so an oversized file is never pulled into memory.
  if (error || size > kLargestBody) {
    return std::nullopt;
  }
  std::ifstream in(*response.file, std::ios::binary);
  Bytes body{std::istreambuf_iterator<char>(in), {}};
  if (!in.eof() && in.fail()) {
    return std::nullopt;
  }
  return body;
}

std::string base64Of(const Bytes& bytes) {
  g_autofree char* text = g_base64_encode(bytes.data(), bytes.size());
  return text;
}

// A cross-origin answer reaches the page's script only with the server's consent.
bool mayRead(const PageRequest& request, const URLSchemeResponse& response,
             const std::string& origin) {
  if (request.mode == RequestMode::NoCors) {
    return true;
  }
  const auto allowed = response.header("access-control-allow-origin");
  return allowed && (*allowed == "*" || *allowed == origin);
}

Json dataAnswer(const PageRequest& request) {
  Resource data = fetchResource(request.url);
  if (data.error) {
    return networkError(data.error->description);
  }
  const std::string url = request.url.absoluteString();
  const auto comma = url.find(',');
  // Skips "data:" and stops at the comma: "data:text/html;base64,PGI+" gives "text/html;base64",
  // and dropping the seven-character suffix leaves "text/html".
  std::string type = url.substr(5, comma == std::string::npos ? 0 : comma - 5);
  if (type.ends_with(";base64")) {
    type.resize(type.size() - 7);
  }
  return Json{
      {"url", url},
      {"status", 200},
      {"headers", Json::array({Json::array({"Content-Type", type.empty() ? "text/plain" : type})})},
      {"body", base64Of(Bytes(data.text.begin(), data.text.end()))}};
}

}  // namespace

Json answerPageRequest(const PageRequest& request) {
  if (request.url.scheme() == "data") {
    return dataAnswer(request);
  }
  const std::string origin = originOf(request.documentURL);
  // A "null" origin matches nothing, not even another "null", so such documents need consent for
  // every registry answer they read.
  const bool sameOrigin = origin != "null" && originOf(request.url) == origin;
  URLSchemeRequest served{request.url, request.method, {}, request.pageURL, request.documentURL};
  for (const auto& [name, value] : request.headers.items()) {
    if (value.is_string()) {
      // Lower-cased names make "Accept" and "accept" one entry, where the later value wins. Values
      // that are not strings are dropped.
      g_autofree char* lower = g_ascii_strdown(name.c_str(), -1);
      served.headers.insert_or_assign(lower, value.get<std::string>());
    }
  }
  // Set after the page's own headers so that the view's user agent replaces one given by the
  // script.
  served.headers.insert_or_assign("user-agent", request.userAgent);
  // A same-origin GET gets no origin added here, while a same-origin POST or any cross-origin Cors
  // request does.
  if (request.mode == RequestMode::Cors && (!sameOrigin || request.method != "GET")) {
    served.headers.insert_or_assign("origin", origin);
  }
  const auto response = serveRequest(served);
  if (!response) {
    return networkError(unsupportedURLError(request.url).description);
  }
  // The request has already been served by now; missing consent withholds the answer, not the
  // effects of the request.
  if (!sameOrigin && !mayRead(request, *response, origin)) {
    return networkError(
        fmt::format("Origin {} is not allowed by Access-Control-Allow-Origin. Status code: {}",
                    origin, response->status));
  }
  const auto body = bodyOf(*response);
  if (!body) {
    return networkError(fmt::format("cannot read the answer of {}", request.url.absoluteString()));
  }
  Json headers = Json::array();
  for (const auto& [name, value] : response->headers) {
    headers.push_back(Json::array({name, value}));
  }
  Json answer{{"url", request.url.absoluteString()},
              {"status", response->status},
              {"headers", std::move(headers)},
              {"body", base64Of(*body)}};
  if (const auto size = pictureSize(
          std::string_view(reinterpret_cast<const char*>(body->data()), body->size()))) {
    answer["width"] = size->first;
    answer["height"] = size->second;
  }
  return answer;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> pictureSize(std::string_view bytes) {
  // The signature takes 8 bytes and the first chunk's length and type 8 more, so width and height
  // sit at 16 and 20 and need 24 bytes.
  if (bytes.size() >= 24 && bytes.starts_with("\x89PNG\r\n\x1a\n")) {
    return std::pair(bigEndian(bytes, 16, 4), bigEndian(bytes, 20, 4));
  }
  if (bytes.size() >= 10 && (bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a"))) {
    // GIF stores its sizes low byte first: 0x40 0x01 is 320.
    const auto little = [&](std::size_t at) {
      return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at]) |
                                        static_cast<unsigned char>(bytes[at + 1]) << 8);
    };
    return std::pair(little(6), little(8));
  }
  if (bytes.size() >= 4 && bytes.starts_with("\xff\xd8")) {
    return jpegSize(bytes);
  }
  return std::nullopt;
}

}  // namespace mavrel
