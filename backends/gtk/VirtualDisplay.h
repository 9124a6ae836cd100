#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace mavrel {

/// A private X server (Xvfb) for a run without a display. Starting it points the environment
/// (DISPLAY, XAUTHORITY, GDK_BACKEND) at it, so it must happen before GTK initialises; the
/// server only admits clients holding the random cookie written to its own authority file, and
/// ends with the value (or with this process, should it die first).
class VirtualDisplay final {
 public:
  /// Starts the server and waits until it accepts clients. None, with `error` set, when Xvfb is
  /// missing or does not come up.
  static std::unique_ptr<VirtualDisplay> start(std::string& error);
  ~VirtualDisplay();
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  /// The display name, ":N".
  const std::string& name() const { return _name; }

 private:
  VirtualDisplay() = default;

  pid_t _server = -1;
  std::filesystem::path _folder;
  std::string _name;
};

}  // namespace mavrel
