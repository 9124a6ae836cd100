#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "base/Json.h"

namespace mavrel {

/// The user's answers to the host's screens and prompts where a run scripts them (a devices
/// file's `answers`, or nobody at the window).
class ScreenAnswers {
 public:
  virtual ~ScreenAnswers() = default;

  /// Whether screens are answered from here rather than by the person at the window.
  virtual bool hasAnswers() const = 0;
  /// The next answer to a screen ("picker", "permission" ...), consumed; none cancels the screen.
  virtual std::optional<Json> answer(std::string_view screen) = 0;
  /// Runs `readAnswer` on the main thread on a later turn, or once held answers are let go;
  /// calls keep their order. A screen reads its answer from there. Any thread.
  virtual void whenAnswering(std::function<void()> readAnswer) = 0;
};

}  // namespace mavrel
