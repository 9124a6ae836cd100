/*
 * Keeps a process-wide table of handlers by URL scheme behind a mutex, and looks up fields in a
 * response's headers.
 */
#include "platform/URLSchemeHandlers.h"

#include <map>
#include <mutex>

#include <glib.h>

namespace mavrel {
namespace {

struct HandlerTable {
  std::mutex mutex;
  std::map<std::string, URLSchemeHandler, std::less<>> handlers;
};

HandlerTable& table() {
  static HandlerTable shared;
  return shared;
}

}  // namespace

std::optional<std::string> URLSchemeResponse::header(std::string_view name) const {
  for (const auto& [field, value] : headers) {
    // Comparing lengths first rules out prefixes: "Content-Type" must not match
    // "Content-Type-Options". With repeated fields the first one wins.
    if (field.size() == name.size() &&
        g_ascii_strncasecmp(field.data(), name.data(), name.size()) == 0) {
      return value;
    }
  }
  return std::nullopt;
}

void registerURLSchemeHandler(std::string scheme, URLSchemeHandler handler) {
  auto& shared = table();
  const std::lock_guard lock(shared.mutex);
  if (handler) {
    shared.handlers[std::move(scheme)] = std::move(handler);
  } else {
    shared.handlers.erase(scheme);
  }
}

URLSchemeHandler urlSchemeHandler(std::string_view scheme) {
  auto& shared = table();
  const std::lock_guard lock(shared.mutex);
  const auto found = shared.handlers.find(scheme);
  // The caller gets a copy, so it can run the handler without the lock, even after another thread
  // has replaced or removed the entry.
  return found == shared.handlers.end() ? URLSchemeHandler() : found->second;
}

}  // namespace mavrel
