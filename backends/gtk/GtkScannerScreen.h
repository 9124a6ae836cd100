#pragma once

#include <memory>

#include "ports/Screens.h"

typedef struct _GtkWidget GtkWidget;

namespace mavrel {

/// The scanner screen over `host` (the host content's overlay; a window of its own when null):
/// the preview filling the screen, the reticle over its centre square, and a toolbar at the
/// bottom with Cancel and the camera switch. Widgets are named "mavrel-scanner",
/// "mavrel-scanner-preview", "mavrel-scanner-cancel" and "mavrel-scanner-flip".
///
/// With the devices file's `answers`, the screen is shown, then answered: `"scan": true` lets it
/// read codes, anything else presses Cancel. Without them the person at the window answers.
std::unique_ptr<ScannerScreen> makeGtkScannerScreen(GtkWidget* host);

}  // namespace mavrel
