/*
 * Parses the arguments of a development run and checks the development server it may load pages
 * from. A server URL passes two separate tests: its host must be a loopback name or address as
 * written, and on connecting, the addresses it resolves to are tested again before a socket is
 * opened to them. The probe then connects without blocking and, for plain http, sends a HEAD
 * request and looks at the first bytes of the answer. Other arguments go to the parser of the run
 * command, and the result is adjusted for development.
 */
#include "app/commands/DevCommand.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "base/FileDescriptor.h"
#include "base/Text.h"

namespace mavrel {
namespace {

bool isIPv4Loopback(std::string_view host) {
  int parts = 0;
  int first = -1;
  while (true) {
    const auto dot = host.find('.');
    const auto part = host.substr(0, dot);
    int value = -1;
    const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
    // The end pointer must reach the end of the part, since from_chars stops at the first
    // character it cannot use: "1x" would otherwise count as 1.
    if (part.empty() || error != std::errc() || end != part.data() + part.size() || value > 255) {
      return false;
    }
    if (parts++ == 0) {
      first = value;
    }
    if (dot == std::string_view::npos) {
      break;
    }
    host.remove_prefix(dot + 1);
  }
  return parts == 4 && first == 127;
}

bool isLoopbackAddress(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(address);
    return (ntohl(ipv4->sin_addr.s_addr) >> 24) == 127;
  }
  if (address->sa_family == AF_INET6) {
    return IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
  }
  return false;
}

// True just when a requested event arrived in time. A timeout, a failed poll, or an error event
// without the requested one all give false.
bool waitFor(int fd, short events, std::chrono::milliseconds timeout) {
  pollfd entry{fd, events, 0};
  return ::poll(&entry, 1, static_cast<int>(timeout.count())) == 1 && (entry.revents & events);
}

// A connected socket to one of the host's addresses, all of them on this machine.
std::variant<FileDescriptor, std::string> connectTo(const Url& url,
                                                    std::chrono::milliseconds timeout) {
  // A URL writes an IPv6 host in brackets, which getaddrinfo does not take.
  std::string host = url.host();
  if (host.starts_with('[') && host.ends_with(']')) {
    host = host.substr(1, host.size() - 2);
  }
  const int port = url.port().value_or(url.scheme() == "https" ? 443 : 80);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found) {
    return fmt::format("cannot resolve {}", host);
  }
  std::string problem = "nothing listens there";
  std::optional<FileDescriptor> connected;
  for (const addrinfo* entry = found; entry && !connected; entry = entry->ai_next) {
    // A name can resolve to anything, so the address is tested before a socket is made for it. One
    // foreign address ends the search instead of being skipped.
    if (!isLoopbackAddress(entry->ai_addr)) {
      problem = fmt::format("{} names an address of another machine", host);
      break;
    }
    // Non-blocking, so that connect returns at once and waitFor can bound the wait. The descriptor
    // is closed by its owner when an attempt is given up and the loop continues.
    FileDescriptor socket(
        ::socket(entry->ai_family, entry->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!socket) {
      continue;
    }
    const int result = ::connect(socket.get(), entry->ai_addr, entry->ai_addrlen);
    if (result != 0 && (errno != EINPROGRESS || !waitFor(socket.get(), POLLOUT, timeout))) {
      continue;
    }
    // A writable socket tells that the attempt is over, not that it succeeded; SO_ERROR holds the
    // outcome, with 0 for a connection.
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) {
      connected = std::move(socket);
    }
  }
  ::freeaddrinfo(found);
  if (!connected) {
    return problem;
  }
  return std::move(*connected);
}

}  // namespace

// An IPv6 loopback address is accepted with or without its brackets. Case is ignored for the name
// alone.
bool isLoopbackHost(std::string_view host) {
  return asciiLowercase(host) == "localhost" || host == "[::1]" || host == "::1" ||
         isIPv4Loopback(host);
}

std::variant<Url, std::string> developmentServerURL(std::string_view text) {
  const auto url = Url::parse(text);
  if (!url || (url->scheme() != "http" && url->scheme() != "https")) {
    return fmt::format("--dev-url needs an http or https URL, not {}", text);
  }
  if (!isLoopbackHost(url->host())) {
    return fmt::format(
        "--dev-url must name a server on this machine (localhost or 127.0.0.1), not {}",
        url->host());
  }
  if (url->host().find(':') != std::string::npos) {
    // The whitelist has no form for an IPv6 address, so its pages could never be admitted.
    return fmt::format("--dev-url cannot name an IPv6 address; use http://localhost:{}/",
                       url->port().value_or(80));
  }
  return *url;
}

std::optional<std::string> developmentServerProblem(const Url& url,
                                                    std::chrono::milliseconds timeout) {
  auto connected = connectTo(url, timeout);
  if (const auto* problem = std::get_if<std::string>(&connected)) {
    return *problem;
  }
  if (url.scheme() != "http") {
    return std::nullopt;  // TLS is the engine's to speak; a connection is answer enough.
  }
  const auto& socket = std::get<FileDescriptor>(connected);
  // The Host header carries the port just when the URL names one, and an empty path is requested
  // as "/".
  const std::string request =
      fmt::format("HEAD {} HTTP/1.0\r\nHost: {}\r\n\r\n", url.path().empty() ? "/" : url.path(),
                  url.host() + (url.port() ? fmt::format(":{}", *url.port()) : ""));
  // MSG_NOSIGNAL makes a closed connection an error return instead of a SIGPIPE that would end the
  // process. A partial send counts as a failure too.
  if (::send(socket.get(), request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    return "the connection closed before the request";
  }
  // Five bytes are enough to recognise "HTTP/". They may come in pieces, so the loop gathers them,
  // with a fresh timeout for each wait. The status is not looked at: a 404 answer still shows a
  // working server.
  char answer[5] = {};
  std::size_t read = 0;
  while (read < sizeof answer && waitFor(socket.get(), POLLIN, timeout)) {
    const ssize_t got = ::recv(socket.get(), answer + read, sizeof answer - read, 0);
    if (got <= 0) {
      break;
    }
    read += static_cast<std::size_t>(got);
  }
  if (read < sizeof answer || std::memcmp(answer, "HTTP/", sizeof answer) != 0) {
    return "it does not answer HTTP";
  }
  return std::nullopt;
}

DevRequest parseDevArguments(const std::vector<std::string>& arguments) {
  std::vector<std::string> runArguments;
  std::optional<std::string> devURL;
  bool timeoutGiven = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument == "--dev-url") {
      if (i + 1 >= arguments.size()) {
        return UsageError{"--dev-url needs a URL"};
      }
      devURL = arguments[++i];
      continue;
    }
    // Refused by name here, before parseRunArguments sees the list.
    if (argument == "--screenshot" || argument == "--keep-running" || argument == "--open-url") {
      return UsageError{argument + " is an option of run, not of dev"};
    }
    timeoutGiven = timeoutGiven || argument == "--timeout";
    runArguments.push_back(argument);
  }
  const bool named = std::any_of(runArguments.begin(), runArguments.end(),
                                 [](const std::string& a) { return !a.starts_with('-'); });
  auto request = parseRunArguments(runArguments, {});
  if (auto* help = std::get_if<HelpRequest>(&request)) {
    return std::move(*help);
  }
  if (auto* error = std::get_if<UsageError>(&request)) {
    return std::move(*error);
  }
  DevOptions options{std::get<RunOptions>(std::move(request)), std::nullopt};
  // Tested after the help request and the parse errors, so help can be asked for without naming a
  // folder.
  if (!named) {
    return UsageError{"dev needs an application folder"};
  }
  if (options.run.engine != Engine::WebKit) {
    return UsageError{"dev needs the webkit engine"};
  }
  options.run.inspector = true;
  // A limit given by the user is kept. The flag is needed because the parsed options alone do not
  // tell a given value from a default.
  if (!timeoutGiven) {
    options.run.timeout = std::chrono::seconds(0);
  }
  if (devURL) {
    auto checked = developmentServerURL(*devURL);
    if (auto* problem = std::get_if<std::string>(&checked)) {
      return UsageError{std::move(*problem)};
    }
    options.devURL = std::get<Url>(std::move(checked));
  }
  return options;
}

}  // namespace mavrel
