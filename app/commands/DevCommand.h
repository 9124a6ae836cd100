#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/CommandLine.h"
#include "base/Url.h"

namespace mavrel {

/// Exit code of `mavrel dev` when the development server is refused or does not answer.
inline constexpr int kDevServerExitCode = 2;

/// `mavrel dev`: a run of the real engine with the inspector on and no time limit unless asked,
/// watching the app's files; its pages from a development server when one is named.
struct DevOptions {
  RunOptions run;
  std::optional<Url> devURL;
};
using DevRequest = std::variant<DevOptions, HelpRequest, UsageError>;

/// Parses the arguments after "dev".
DevRequest parseDevArguments(const std::vector<std::string>& arguments);

/// Whether a URL's host is this machine itself: localhost, 127.0.0.0/8 or ::1.
bool isLoopbackHost(std::string_view host);
/// A development server's URL, or why it is refused: only http(s) on a loopback host that is a
/// name or an IPv4 address.
std::variant<Url, std::string> developmentServerURL(std::string_view text);
/// Why the server at the URL's host and port does not answer (connecting, and for http a HEAD
/// request, each within `timeout`), or none when it does.
std::optional<std::string> developmentServerProblem(const Url& url,
                                                    std::chrono::milliseconds timeout);

}  // namespace mavrel
