#pragma once

#include <string_view>
#include <vector>

namespace mavrel {

/// Turns what the window shows into the application events of a phone: active when shown and
/// focused, foreground when shown (not hidden or minimised). Starts in the foreground, not yet
/// active, as an application that has just launched.
class ApplicationState {
 public:
  /// The notifications to post, in order, for the window's new state.
  std::vector<std::string_view> update(bool visible, bool focused);

  bool isActive() const { return _active; }
  bool isForeground() const { return _foreground; }

 private:
  bool _active = false;
  bool _foreground = true;
};

}  // namespace mavrel
