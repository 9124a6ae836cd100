#pragma once

#include <functional>

namespace mavrel {

/// Orientation numbers of the platform.
enum class InterfaceOrientation : int {
  Portrait = 1,
  PortraitUpsideDown = 2,
  LandscapeRight = 3,
  LandscapeLeft = 4,
};

/// Lets other screens (in-app browser, barcode scanner) defer their rotation decisions to the host.
/// The page may be asked, so answers arrive through a completion.
class MVLScreenOrientationDelegate {
 public:
  virtual ~MVLScreenOrientationDelegate() = default;
  /// The orientation mask: portrait bit 2, upside down 4, landscape right 8, landscape left 16.
  virtual void supportedInterfaceOrientations(std::function<void(unsigned mask)> completion) = 0;
  virtual void shouldAutorotateToInterfaceOrientation(int orientation,
                                                      std::function<void(bool)> completion) = 0;
  virtual bool shouldAutorotate() = 0;
};

}  // namespace mavrel
