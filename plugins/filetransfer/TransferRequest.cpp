/*
 * Turns a request into a ready curl handle and takes apart what the server answers. Header fields
 * become curl lines, and makeConnection puts them on the handle with the redirect, timeout and
 * cookie settings. For a body it sets only the length: UploadBody::read supplies the bytes and
 * seek rewinds them, through callbacks the caller has to attach. Response lines go through
 * ResponseHeaderReader::feed in the order received, and isInterim has its meaning once feed has
 * returned true.
 */
#include "plugins/filetransfer/TransferRequest.h"

#include <algorithm>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/Text.h"

namespace mavrel {
namespace {

// ASCII only, whatever the locale says of other bytes.
bool isTokenCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

bool isHttpToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), isTokenCharacter);
}

void HeaderFields::set(std::string_view name, std::vector<std::string> values) {
  // Removing first moves a replaced field to the end: A, B, then A again is sent as B, A.
  remove(name);
  _fields.emplace_back(std::string(name), std::move(values));
}

void HeaderFields::remove(std::string_view name) {
  std::erase_if(_fields,
                [name](const auto& field) { return equalsIgnoringASCIICase(field.first, name); });
}

bool HeaderFields::contains(std::string_view name) const {
  return std::any_of(_fields.begin(), _fields.end(), [name](const auto& field) {
    return equalsIgnoringASCIICase(field.first, name);
  });
}

std::vector<std::string> HeaderFields::lines() const {
  std::vector<std::string> lines;
  for (const auto& [name, values] : _fields) {
    if (values.empty()) {
      continue;
    }
    std::string joined;
    for (const auto& value : values) {
      joined += (joined.empty() ? "" : ", ") + value;
    }
    // curl drops a field written "Name:" and sends an empty one written "Name;".
    lines.push_back(joined.empty() ? name + ";" : name + ": " + joined);
  }
  return lines;
}

bool HeaderFields::isValidName(std::string_view name) {
  return isHttpToken(name);
}

bool HeaderFields::isValidValue(std::string_view value) {
  // The length 3 is given because the set contains a NUL: built from the pointer alone, it would
  // end after CR and LF and miss the NUL.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool ResponseHeaderReader::feed(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  if (line.empty()) {
    return true;
  }
  // A status line opens each response, also after a redirect, so fields and Location of an earlier
  // response do not mix with those of the last one.
  if (line.starts_with("HTTP/")) {
    _fields = Json::object();
    _hasLocation = false;
    return false;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) {
    return false;
  }
  const std::string name(line.substr(0, colon));
  auto value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
    value.remove_prefix(1);
  }
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
    value.remove_suffix(1);
  }
  _hasLocation = _hasLocation || equalsIgnoringASCIICase(name, "Location");
  // Json keys differ by case but field names do not, hence the search. The first spelling stays:
  // "Vary: a" followed by "vary: b" leaves Vary with "a, b".
  for (auto& [key, existing] : _fields.items()) {
    if (equalsIgnoringASCIICase(key, name)) {
      existing = existing.get<std::string>() + ", " + std::string(value);
      return false;
    }
  }
  _fields[name] = std::string(value);
  return false;
}

bool ResponseHeaderReader::isInterim(long responseCode) const {
  // Dividing by 100 leaves the class of the code, so 103 gives 1. A 302 with a Location is passed
  // over, while a 304 without one is the final answer.
  return responseCode / 100 == 1 || (responseCode / 100 == 3 && _hasLocation);
}

std::optional<UploadBody> UploadBody::fromFile(const std::string& path, std::string* failure) {
  UploadBody body;
  body._fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat info {};
  // A directory can be opened for reading too, so the type is checked before st_size is used as
  // the length. On failure the destructor of body closes the descriptor.
  if (body._fd < 0 || ::fstat(body._fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    if (failure) {
      *failure = body._fd < 0 ? std::strerror(errno) : "not a regular file";
    }
    return std::nullopt;
  }
  body._fileLength = static_cast<std::uint64_t>(info.st_size);
  return body;
}

UploadBody UploadBody::fromBytes(Bytes bytes) {
  UploadBody body;
  body._fileLength = bytes.size();
  body._bytes = std::move(bytes);
  return body;
}

// The source is left with -1, so the descriptor is closed once. It keeps its length but not its
// data, so afterwards it may only be destroyed or assigned to.
UploadBody::UploadBody(UploadBody&& other) noexcept
    : _head(std::move(other._head)),
      _fd(std::exchange(other._fd, -1)),
      _bytes(std::move(other._bytes)),
      _fileLength(other._fileLength),
      _tail(std::move(other._tail)),
      _position(other._position) {}

UploadBody& UploadBody::operator=(UploadBody&& other) noexcept {
  if (this != &other) {
    if (_fd >= 0) {
      ::close(_fd);
    }
    _head = std::move(other._head);
    _fd = std::exchange(other._fd, -1);
    _bytes = std::move(other._bytes);
    _fileLength = other._fileLength;
    _tail = std::move(other._tail);
    _position = other._position;
  }
  return *this;
}

UploadBody::~UploadBody() {
  if (_fd >= 0) {
    ::close(_fd);
  }
}

// One position runs over head, file and tail, and a single call can cross from one part into the
// next. With a head of 100 bytes and a file of 1000, position 1050 is file offset 950, so at most
// 50 bytes come from the file; position 1100 is the first byte of the tail.
std::optional<std::size_t> UploadBody::read(std::span<char> buffer) {
  std::size_t filled = 0;
  while (filled < buffer.size() && _position < length()) {
    const auto out = buffer.subspan(filled);
    if (_position < _head.size()) {
      const auto count = std::min<std::uint64_t>(out.size(), _head.size() - _position);
      std::memcpy(out.data(), _head.data() + _position, count);
      filled += count;
      _position += count;
      continue;
    }
    const std::uint64_t inFile = _position - _head.size();
    if (inFile < _fileLength) {
      const auto want =
          static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), _fileLength - inFile));
      if (_fd < 0) {
        std::memcpy(out.data(), _bytes.data() + inFile, want);
        filled += want;
        _position += want;
        continue;
      }
      const auto got = ::pread(_fd, out.data(), want, static_cast<off_t>(inFile));
      if (got < 0 && errno == EINTR) {
        continue;
      }
      // Zero is an end of file before _fileLength, a negative result a read error. The announced
      // length cannot be met then, so the whole call fails.
      if (got <= 0) {
        return std::nullopt;
      }
      filled += static_cast<std::size_t>(got);
      _position += static_cast<std::uint64_t>(got);
      continue;
    }
    const std::uint64_t inTail = inFile - _fileLength;
    const auto count = std::min<std::uint64_t>(out.size(), _tail.size() - inTail);
    std::memcpy(out.data(), _tail.data() + inTail, count);
    filled += count;
    _position += count;
  }
  return filled;
}

bool UploadBody::seek(std::uint64_t offset) {
  if (offset > length()) {
    return false;
  }
  _position = offset;
  return true;
}

CurlHandle makeConnection(const TransferRequest& request, CURLSH* cookieStore,
                          CurlList& headerList) {
  CurlHandle handle(curl_easy_init());
  CURL* curl = handle.get();
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https,file");
  // A server must not send the connection to a local file.
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 16L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(request.timeout.count()));
  // A connection that receives nothing for the whole timeout has stalled.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 512L * 1024L);
  curl_easy_setopt(curl, CURLOPT_UPLOAD_BUFFERSIZE, 256L * 1024L);
  if (request.trustAllHosts) {
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  // The share must outlive the handle, which is why TransferQueue drops its completions before it.
  // COOKIEFILE turns on the handle's cookie engine; with Off neither option is set.
  if (request.cookies == CookieHandling::Shared) {
    curl_easy_setopt(curl, CURLOPT_SHARE, cookieStore);
    curl_easy_setopt(curl, CURLOPT_COOKIEFILE, "");
  }

  HeaderFields headers = request.headers;
  if (request.body) {
    // The body's length is computed here, whatever the page said about it.
    headers.remove("Content-Length");
    headers.remove("Transfer-Encoding");
  }
  curl_slist* list = nullptr;
  for (const auto& line : headers.lines()) {
    list = curl_slist_append(list, line.c_str());
  }
  // Waiting for "100 Continue" only delays the body: servers answer at once or not at all.
  if (request.body && !headers.contains("Expect")) {
    list = curl_slist_append(list, "Expect:");
  }
  // The handle stores only the pointer to the list, so the caller's headerList takes ownership and
  // frees the list it held before.
  headerList.reset(list);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);

  if (request.body) {
    const auto length = static_cast<curl_off_t>(request.body->length());
    if (request.method == "POST") {
      curl_easy_setopt(curl, CURLOPT_POST, 1L);
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, length);
    } else {
      // UPLOAD alone sends a PUT; for another method, such as PATCH, CUSTOMREQUEST changes just
      // the word in the request line.
      curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, length);
      if (request.method != "PUT") {
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
      }
    }
  } else if (request.method == "HEAD") {
    // HEAD needs NOBODY: with only the method word changed, curl would wait for a body that never
    // comes.
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  return handle;
}

}  // namespace mavrel
