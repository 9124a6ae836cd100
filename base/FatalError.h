#pragma once

#include <stdexcept>
#include <string>

namespace mavrel {

/// An internal consistency failure: the program cannot go on. `main` prints the message and exits
/// non-zero; nothing else ends the process.
class FatalError : public std::runtime_error {
 public:
  explicit FatalError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace mavrel
