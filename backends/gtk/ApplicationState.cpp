/*
 * Compares the window's visibility and focus with the stored state and lists only the changes:
 * hiding a focused window gives resign-active, then background; showing it focused gives
 * foreground, then become-active; an unchanged state gives an empty list.
 */
#include "backends/gtk/ApplicationState.h"

#include "base/NotificationCenter.h"

namespace mavrel {

std::vector<std::string_view> ApplicationState::update(bool visible, bool focused) {
  std::vector<std::string_view> events;
  const bool active = visible && focused;
  if (_active && !active) {
    events.push_back(kAppWillResignActiveNotification);
    _active = false;
  }
  if (_foreground && !visible) {
    events.push_back(kAppDidEnterBackgroundNotification);
    _foreground = false;
  }
  if (!_foreground && visible) {
    events.push_back(kAppWillEnterForegroundNotification);
    _foreground = true;
  }
  if (!_active && active) {
    events.push_back(kAppDidBecomeActiveNotification);
    _active = true;
  }
  return events;
}

}  // namespace mavrel
