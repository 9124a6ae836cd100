#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <libsoup/soup.h>

namespace mavrel::testing {

// A self-signed certificate for 127.0.0.1 with its key, valid until 2126.
constexpr const char* kSelfSignedCertificate = R"(-----BEGIN CERTIFICATE-----
MIIBkDCCATagAwIBAgIUKVB8GTBDnfIQj0wKdEx9WYmiM4kwCgYIKoZIzj0EAwIw
FDESMBAGA1UEAwwJMTI3LjAuMC4xMCAXDTI2MTIxNTIwMTU0OFoYDzIxMjYxMTIx
MjAxNTQ4WjAUMRIwEAYDVQQDDAkxMjcuMC4wLjEwWTATBgcqhkjOPQIBBggqhkjO
PQMBBwNCAATH3B5DPNDOyMIrv8u3g2mWlK0lmuP2nct6DmYiEG/8iFTMDiAq3z+p
HaGstmu/s9S0LbADWYuy8xFCJlYo4l1mo2QwYjAdBgNVHQ4EFgQU5e+KM2qs5bz5
2sQyo+vGnvXlVzkwHwYDVR0jBBgwFoAU5e+KM2qs5bz52sQyo+vGnvXlVzkwDwYD
VR0TAQH/BAUwAwEB/zAPBgNVHREECDAGhwR/AAABMAoGCCqGSM49BAMCA0gAMEUC
IEU0bODa/Oj7Ikc/hKyiBeKA0ZLPPqAz5iLisEn+P+hRAiEA9A+HCLzXKNf0CTWS
gUU7yZLq0oNdBAtN9EY4K9Ac3Mc=
-----END CERTIFICATE-----
-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgHFx/qkIdVbZDP95y
zdseI3L4klLq3vShze+dxFQUUfOhRANCAATH3B5DPNDOyMIrv8u3g2mWlK0lmuP2
nct6DmYiEG/8iFTMDiAq3z+pHaGstmu/s9S0LbADWYuy8xFCJlYo4l1m
-----END PRIVATE KEY-----
)";

/// A request as the server received it.
struct ReceivedRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  /// The field's values joined by ", ", or "" when absent.
  std::string header(const std::string& name) const {
    std::string joined;
    for (const auto& [key, value] : headers) {
      if (g_ascii_strcasecmp(key.c_str(), name.c_str()) == 0) {
        joined += (joined.empty() ? "" : ", ") + value;
      }
    }
    return joined;
  }
  bool hasHeader(const std::string& name) const {
    for (const auto& [key, value] : headers) {
      if (g_ascii_strcasecmp(key.c_str(), name.c_str()) == 0) {
        return true;
      }
    }
    return false;
  }
};

/// A libsoup server on 127.0.0.1 running on a thread of its own, with routes by path. Each route
/// answers on the server's thread; every request is recorded first.
class TransferServer {
 public:
  using Route = std::function<void(SoupServerMessage*)>;
  enum class Scheme { Http, Https };

  explicit TransferServer(Scheme scheme = Scheme::Http) : _scheme(scheme) {
    _thread = std::thread([this] { run(); });
    std::unique_lock lock(_mutex);
    _ready.wait(lock, [this] { return _port != 0 || _failed; });
  }
  ~TransferServer() {
    g_main_context_invoke(
        _context,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        _loop);
    _thread.join();
  }

  /// Runs `work` on the server's thread.
  void invoke(std::function<void()> work) {
    g_main_context_invoke_full(
        _context, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(work)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  void route(const std::string& path, Route route) {
    const std::lock_guard lock(_mutex);
    _routes[path] = std::move(route);
  }
  std::string url(const std::string& path) const {
    return (_scheme == Scheme::Https ? "https://127.0.0.1:" : "http://127.0.0.1:") +
           std::to_string(_port) + path;
  }
  std::vector<ReceivedRequest> requests() const {
    const std::lock_guard lock(_mutex);
    return _requests;
  }
  std::vector<ReceivedRequest> requestsTo(const std::string& path) const {
    std::vector<ReceivedRequest> found;
    for (auto& request : requests()) {
      if (request.path == path) {
        found.push_back(std::move(request));
      }
    }
    return found;
  }

  // Answers for routes.
  static void respond(SoupServerMessage* message, unsigned status, const std::string& body,
                      const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    soup_server_message_set_status(message, status, nullptr);
    for (const auto& [name, value] : headers) {
      soup_message_headers_append(soup_server_message_get_response_headers(message), name.c_str(),
                                  value.c_str());
    }
    soup_server_message_set_response(message, "text/plain", SOUP_MEMORY_COPY, body.data(),
                                     body.size());
  }
  /// The body sent without a length (chunked), so that only the end of the body ends it.
  static void respondWithoutLength(SoupServerMessage* message, const std::string& body) {
    soup_server_message_set_status(message, 200, nullptr);
    auto* headers = soup_server_message_get_response_headers(message);
    soup_message_headers_set_encoding(headers, SOUP_ENCODING_CHUNKED);
    auto* response = soup_server_message_get_response_body(message);
    if (soup_server_message_get_method(message) != std::string("HEAD")) {
      soup_message_body_append(response, SOUP_MEMORY_COPY, body.data(), body.size());
    }
    soup_message_body_complete(response);
  }
  /// Announces `length` bytes, sends `part` of them and then waits for ever.
  static void respondAndStall(SoupServerMessage* message, const std::string& part,
                              std::size_t length) {
    soup_server_message_set_status(message, 200, nullptr);
    soup_message_headers_set_content_length(soup_server_message_get_response_headers(message),
                                            static_cast<goffset>(length));
    soup_message_body_append(soup_server_message_get_response_body(message), SOUP_MEMORY_COPY,
                             part.data(), part.size());
  }

 private:
  static void handle(SoupServer*, SoupServerMessage* message, const char* path, GHashTable*,
                     gpointer self) {
    static_cast<TransferServer*>(self)->serve(message, path);
  }

  void serve(SoupServerMessage* message, const char* path) {
    ReceivedRequest request;
    request.method = soup_server_message_get_method(message);
    request.path = path;
    soup_message_headers_foreach(
        soup_server_message_get_request_headers(message),
        [](const char* name, const char* value, gpointer into) {
          static_cast<ReceivedRequest*>(into)->headers.emplace_back(name, value);
        },
        &request);
    GBytes* body = soup_message_body_flatten(soup_server_message_get_request_body(message));
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(body, &size));
    request.body.assign(data ? data : "", size);
    g_bytes_unref(body);
    Route route;
    {
      const std::lock_guard lock(_mutex);
      _requests.push_back(std::move(request));
      if (const auto found = _routes.find(path); found != _routes.end()) {
        route = found->second;
      }
    }
    if (route) {
      route(message);
    } else {
      respond(message, 404, "no route");
    }
  }

  void run() {
    _context = g_main_context_new();
    g_main_context_push_thread_default(_context);
    _loop = g_main_loop_new(_context, FALSE);
    SoupServer* server = nullptr;
    GError* error = nullptr;
    if (_scheme == Scheme::Https) {
      GTlsCertificate* certificate =
          g_tls_certificate_new_from_pem(kSelfSignedCertificate, -1, &error);
      server = soup_server_new("tls-certificate", certificate, nullptr);
      g_clear_object(&certificate);
    } else {
      server = soup_server_new(nullptr, nullptr);
    }
    soup_server_add_handler(server, nullptr, &TransferServer::handle, this, nullptr);
    const auto options = static_cast<SoupServerListenOptions>(
        SOUP_SERVER_LISTEN_IPV4_ONLY | (_scheme == Scheme::Https ? SOUP_SERVER_LISTEN_HTTPS : 0));
    g_clear_error(&error);
    if (soup_server_listen_local(server, 0, options, &error)) {
      GSList* uris = soup_server_get_uris(server);
      const std::lock_guard lock(_mutex);
      _port = g_uri_get_port(static_cast<GUri*>(uris->data));
      g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    } else {
      const std::lock_guard lock(_mutex);
      _failed = true;
    }
    g_clear_error(&error);
    _ready.notify_all();
    if (!_failed) {
      g_main_loop_run(_loop);
    }
    soup_server_disconnect(server);
    g_object_unref(server);
    while (g_main_context_iteration(_context, FALSE)) {
    }
    g_main_loop_unref(_loop);
    g_main_context_pop_thread_default(_context);
    g_main_context_unref(_context);
  }

  const Scheme _scheme;
  mutable std::mutex _mutex;
  std::condition_variable _ready;
  int _port = 0;
  bool _failed = false;
  std::map<std::string, Route> _routes;
  std::vector<ReceivedRequest> _requests;
  GMainContext* _context = nullptr;
  GMainLoop* _loop = nullptr;
  std::thread _thread;
};

/// A bare TCP server for misbehaviour no HTTP library does on purpose: it reads a request (its
/// header block and a body of the length it announces), records every byte that came, writes
/// `reply`, then closes the connection or keeps it open, silent, until it goes.
class RawServer {
 public:
  enum class After { Close, Hang };

  RawServer(std::string reply, After after) : _reply(std::move(reply)), _after(after) {
    _listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(_listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(_listener, 16);
    socklen_t length = sizeof address;
    ::getsockname(_listener, reinterpret_cast<sockaddr*>(&address), &length);
    _port = ntohs(address.sin_port);
    ::pipe(_stop);
    _thread = std::thread([this] { run(); });
  }
  ~RawServer() {
    ::write(_stop[1], "x", 1);
    _thread.join();
    for (const int fd : _connections) {
      ::close(fd);
    }
    ::close(_listener);
    ::close(_stop[0]);
    ::close(_stop[1]);
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(_port) + path;
  }
  /// Every byte received, the connections' one after the other.
  std::string received() const {
    const std::lock_guard lock(_mutex);
    return _received;
  }
  int connectionCount() const {
    const std::lock_guard lock(_mutex);
    return _connectionCount;
  }

 private:
  static std::size_t announcedLength(const std::string& head) {
    std::string lower(head);
    for (auto& c : lower) {
      c = static_cast<char>(g_ascii_tolower(c));
    }
    const auto at = lower.find("\r\ncontent-length:");
    return at == std::string::npos ? 0 : std::strtoul(lower.c_str() + at + 17, nullptr, 10);
  }

  std::string readRequest(int connection) {
    std::string request;
    char buffer[4096];
    const auto complete = [&request] {
      const auto end = request.find("\r\n\r\n");
      return end != std::string::npos &&
             request.size() >= end + 4 + announcedLength(request.substr(0, end));
    };
    while (!complete()) {
      const auto got = ::read(connection, buffer, sizeof buffer);
      if (got <= 0) {
        break;
      }
      request.append(buffer, static_cast<std::size_t>(got));
    }
    return request;
  }

  void run() {
    while (true) {
      pollfd watched[2] = {{_listener, POLLIN, 0}, {_stop[0], POLLIN, 0}};
      ::poll(watched, 2, -1);
      if (watched[1].revents != 0) {
        return;
      }
      const int connection = ::accept(_listener, nullptr, nullptr);
      if (connection < 0) {
        continue;
      }
      const auto request = readRequest(connection);
      {
        const std::lock_guard lock(_mutex);
        ++_connectionCount;
        _received += request;
      }
      if (!_reply.empty()) {
        ::write(connection, _reply.data(), _reply.size());
      }
      if (_after == After::Close) {
        ::close(connection);
      } else {
        _connections.push_back(connection);
      }
    }
  }

  std::string _reply;
  After _after;
  mutable std::mutex _mutex;
  std::string _received;
  int _connectionCount = 0;
  int _listener = -1;
  int _port = 0;
  int _stop[2] = {-1, -1};
  std::vector<int> _connections;
  std::thread _thread;
};

}  // namespace mavrel::testing
