/*
 * Turns a page's JSON error report into a PageError and then into log lines. Parsing tolerates
 * missing or mistyped fields and splits the stack into raw frames. Addresses are shortened only
 * when text is produced, so a PageError keeps the file and frames as reported. The functions share
 * no state, and the log's first line takes its place text from pageErrorPlace.
 */
#include "backends/gtk/PageErrors.h"

#include <fmt/format.h>

#include "base/Json.h"
#include "base/Log.h"
#include "ports/URLSchemes.h"

namespace mavrel {
namespace {

// Handed to oneLine separately for the place, the message and each frame, so it does not bound a
// whole log line.
constexpr std::size_t kLongestText = 4096;
// A runaway recursion's stack is thousands of the same frame; the innermost tell the story.
constexpr std::size_t kMostFrames = 40;

// A file of the package's origin is the path in www/ the developer edits.
std::string shortFile(std::string_view file) {
  const std::string prefix = fmt::format("{}://", kPackageScheme);
  if (!file.starts_with(prefix)) {
    return std::string(file);
  }
  const auto path = file.find('/', prefix.size());
  if (path == std::string_view::npos) {
    return std::string(file);
  }
  // The search starts at the path's slash, so that slash follows "www": with a host and
  // "/js/app.js?v=2" after the prefix, the result is "www/js/app.js". Without a query or fragment,
  // substr clamps the count to the end.
  const auto end = file.find_first_of("?#", path);
  return "www" + std::string(file.substr(path, end - path));
}

// "name@file:line:column", "file:line:column" or a native frame's bare name.
std::string frameText(std::string_view frame) {
  const auto at = frame.find('@');
  if (at == std::string_view::npos) {
    return frame.find("://") == std::string_view::npos ? std::string(frame) : shortFile(frame);
  }
  const auto name = frame.substr(0, at);
  const auto place = shortFile(frame.substr(at + 1));
  // Top-level code has no useful function name, so its place stands alone.
  return name.empty() || name == "global code" ? place : fmt::format("{} ({})", name, place);
}

std::string textField(const Json& object, const char* name) {
  const auto found = object.find(name);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

long numberField(const Json& object, const char* name) {
  const auto found = object.find(name);
  return found != object.end() && found->is_number() ? found->get<long>() : 0;
}

}  // namespace

std::optional<PageError> parsePageError(std::string_view json) {
  // With exceptions off, malformed JSON gives a discarded value, which fails the object check
  // below.
  const Json report = Json::parse(json, nullptr, false);
  if (!report.is_object()) {
    return std::nullopt;
  }
  PageError error;
  error.kind = textField(report, "kind") == "rejection" ? PageError::Kind::UnhandledRejection
                                                        : PageError::Kind::Uncaught;
  error.message = textField(report, "message");
  error.file = textField(report, "file");
  error.line = numberField(report, "line");
  error.column = numberField(report, "column");
  const std::string stack = textField(report, "stack");
  // Empty lines are skipped and do not count towards kMostFrames: "a\n\nb" gives two frames. The
  // min lets a last line without a newline end at the text's size.
  for (std::size_t start = 0; start < stack.size() && error.frames.size() < kMostFrames;) {
    const auto end = std::min(stack.find('\n', start), stack.size());
    if (end > start) {
      error.frames.push_back(stack.substr(start, end - start));
    }
    start = end + 1;
  }
  return error;
}

std::string pageErrorPlace(const PageError& error) {
  // Without a file, the line and column are dropped too, and pageErrorLines leaves out the
  // separator.
  if (error.file.empty()) {
    return {};
  }
  return fmt::format("{}:{}:{}", shortFile(error.file), error.line, error.column);
}

std::vector<std::string> pageErrorLines(const PageError& error) {
  const std::string_view what =
      error.kind == PageError::Kind::Uncaught ? "Uncaught " : "Unhandled rejection: ";
  const std::string place = pageErrorPlace(error);
  std::vector<std::string> lines;
  lines.push_back(fmt::format("[page] {}{}{}{}", pageConsolePrefix(3),
                              place.empty() ? "" : oneLine(place, kLongestText) + ": ", what,
                              oneLine(error.message, kLongestText)));
  for (const auto& frame : error.frames) {
    lines.push_back(fmt::format("[page] {}    at {}", pageConsolePrefix(3),
                                oneLine(frameText(frame), kLongestText)));
  }
  return lines;
}

}  // namespace mavrel
