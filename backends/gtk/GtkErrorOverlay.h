#pragma once

#include "base/GObjectPtr.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkCssProvider GtkCssProvider;

namespace mavrel {

struct PageError;

/// The page's uncaught errors drawn by the host over the page, in the overlay of the host's
/// content: the newest few, each with its place and stack, until the developer dismisses them.
/// The page's own document is never touched, so a broken page still shows its errors.
class GtkErrorOverlay final {
 public:
  /// `host` is the GtkOverlay of the host's content (`GtkScreens::sheetHost`).
  explicit GtkErrorOverlay(GtkWidget* host);
  ~GtkErrorOverlay();
  GtkErrorOverlay(const GtkErrorOverlay&) = delete;
  GtkErrorOverlay& operator=(const GtkErrorOverlay&) = delete;

  void show(const PageError& error);
  void dismiss();

 private:
  GtkWidget* _host;
  GtkWidget* _panel = nullptr;
  GtkWidget* _list = nullptr;
  int _shown = 0;
  GObjectPtr<GtkCssProvider> _style;
};

}  // namespace mavrel
