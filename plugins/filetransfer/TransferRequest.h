#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <curl/curl.h>

#include "base/Json.h"

namespace mavrel {

/// Whether text is an HTTP token, as a method or a field name must be: one or more letters, digits
/// or "!#$%&'*+-.^_`|~", so nothing that could end its word or its line.
bool isHttpToken(std::string_view text);

/// Request header fields in the order they were set; a field set again replaces every earlier
/// value of the same name, compared without regard to case.
class HeaderFields {
 public:
  void set(std::string_view name, std::vector<std::string> values);
  void remove(std::string_view name);
  bool contains(std::string_view name) const;
  /// "Name: value" lines, several values of a field joined by ", " as one line.
  std::vector<std::string> lines() const;

  /// Whether a page's header field can go on the wire as it is: a token for a name, and a value
  /// without CR, LF or NUL, which would end the line and start another.
  static bool isValidName(std::string_view name);
  static bool isValidValue(std::string_view value);

 private:
  std::vector<std::pair<std::string, std::vector<std::string>>> _fields;
};

/// An upload body: the multipart head, the file bytes (read from an open file as the connection
/// asks, or held in memory) and the closing line.
class UploadBody {
 public:
  /// Reads the file at `path` as it goes; none, with the reason, when it cannot be opened.
  static std::optional<UploadBody> fromFile(const std::string& path, std::string* failure);
  static UploadBody fromBytes(Bytes bytes);

  UploadBody(UploadBody&& other) noexcept;
  UploadBody& operator=(UploadBody&& other) noexcept;
  ~UploadBody();

  void setHead(std::string head) { _head = std::move(head); }
  void setTail(std::string tail) { _tail = std::move(tail); }
  std::uint64_t fileLength() const { return _fileLength; }
  std::uint64_t length() const { return _head.size() + _fileLength + _tail.size(); }

  /// Copies the next bytes into `buffer`: their count (0 at the end), or none when the file gives
  /// fewer bytes than it had when the upload began.
  std::optional<std::size_t> read(std::span<char> buffer);
  /// Starts again from `offset`, for a request sent again after a redirect.
  bool seek(std::uint64_t offset);

 private:
  UploadBody() = default;

  std::string _head;
  int _fd = -1;
  Bytes _bytes;
  std::uint64_t _fileLength = 0;
  std::string _tail;
  std::uint64_t _position = 0;
};

/// Collects the header lines of the responses of one connection, one response at a time.
class ResponseHeaderReader {
 public:
  /// Takes one line as curl gives it; true when it ends a response's header block.
  bool feed(std::string_view line);
  /// Whether the response ended by the last line is one curl moves past: an interim response or
  /// a redirect it follows.
  bool isInterim(long responseCode) const;
  /// The fields of the last response, several lines of a field joined by ", ".
  const Json& fields() const { return _fields; }

 private:
  Json _fields = Json::object();
  bool _hasLocation = false;
};

/// Whether the platform cookie store takes part in a request.
enum class CookieHandling { Shared, Off };

/// Everything a connection needs, made on the main thread and handed to the worker.
struct TransferRequest {
  std::string url;
  std::string method = "GET";
  HeaderFields headers;
  std::optional<UploadBody> body;
  bool trustAllHosts = false;
  CookieHandling cookies = CookieHandling::Shared;
  std::chrono::seconds timeout{60};
};

struct CurlHandleDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlHandle = std::unique_ptr<CURL, CurlHandleDeleter>;

struct CurlListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlList = std::unique_ptr<curl_slist, CurlListDeleter>;

/// A connection for the request with the settings every transfer shares: redirects followed
/// (http and https only), timeouts, certificate checks unless the request trusts all hosts, the
/// shared cookie store. The header list must outlive the handle.
CurlHandle makeConnection(const TransferRequest& request, CURLSH* cookieStore,
                          CurlList& headerList);

}  // namespace mavrel
