#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mavrel {

/// An uncaught error or an unhandled promise rejection of a page, as its page script reports it.
struct PageError {
  enum class Kind { Uncaught, UnhandledRejection };
  Kind kind = Kind::Uncaught;
  std::string message;
  /// The script's address; empty when the engine named none (a rejected value that is no Error).
  std::string file;
  long line = 0;
  long column = 0;
  /// The stack's frames as the engine writes them ("name@file:line:column"), innermost first.
  std::vector<std::string> frames;
};

/// Reads a report of the page's error script; none when it is not one.
std::optional<PageError> parsePageError(std::string_view json);

/// The log lines of an error: "[page] ERROR: FILE:LINE:COLUMN: Uncaught MESSAGE" (or "Unhandled
/// rejection: MESSAGE"), then one "[page] ERROR:     at NAME (FILE:LINE:COLUMN)" per frame. Files
/// of the package's origin are written as paths in www/. Page text is escaped as in console lines.
std::vector<std::string> pageErrorLines(const PageError& error);

/// Where an error happened, as its first line names it ("www/app.js:3:7"), or empty.
std::string pageErrorPlace(const PageError& error);

}  // namespace mavrel
