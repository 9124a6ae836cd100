/*
 * Shows the camera's frames full size under an aiming reticle, with a toolbar to cancel or switch
 * cameras. The owner pushes frames in and hears back through the callbacks of ScannerScreen, which
 * run from the main run loop on a later turn or when a scripted answer is ready. Such work is
 * wrapped so that it does nothing once the screen is destroyed, and the owner may therefore drop
 * the screen at any point. With a devices file the scripted answer decides whether the screen
 * reports itself shown or cancels.
 */
#include "backends/gtk/GtkScannerScreen.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <functional>

#include "backends/gtk/GtkSheet.h"
#include "base/GObjectPtr.h"
#include "base/Log.h"
#include "base/RunLoop.h"
#include "host/Platform.h"
#include "scripted/Devices.h"
#include "scripted/ScriptedScreens.h"

namespace mavrel {
namespace {

constexpr const char* kStyle = R"(
  .mavrel-scanner { background: black; }
  .mavrel-scanner-toolbar { background: alpha(black, 0.6); padding: 6px; }
  .mavrel-scanner-toolbar button { color: white; font-weight: bold; }
)";

// The reticle on a 500 x 500 canvas, scaled to the largest square that fits: a red line for
// linear codes across a green square outline for matrix codes, both translucent.
void drawReticle(GtkDrawingArea*, cairo_t* cairo, int width, int height, gpointer) {
  // For 800 x 600 the side is 600, the origin moves to (100, 0) and the scale is 1.2, so the red
  // line runs from x = 178 to x = 622 at y = 300.
  const double side = std::min(width, height);
  cairo_translate(cairo, (width - side) / 2, (height - side) / 2);
  cairo_scale(cairo, side / 500, side / 500);
  cairo_set_line_width(cairo, 10);
  cairo_set_source_rgba(cairo, 1, 0, 0, 0.4);
  // The green outline is 10 wide and centred on 60 and 440, so its inner edges lie at 65 and 435.
  // The red line ends exactly there, and the two translucent strokes meet without blending.
  cairo_move_to(cairo, 65, 250);
  cairo_line_to(cairo, 435, 250);
  cairo_stroke(cairo);
  cairo_set_source_rgba(cairo, 0, 1, 0, 0.4);
  cairo_rectangle(cairo, 60, 60, 380, 380);
  cairo_stroke(cairo);
}

class GtkScannerScreen final : public ScannerScreen {
 public:
  explicit GtkScannerScreen(GtkWidget* host) : _alive(std::make_shared<GtkScannerScreen*>(this)) {
    _style = GObjectPtr<GtkCssProvider>(gtk_css_provider_new());
    gtk_css_provider_load_from_data(_style.get(), kStyle, -1);
    // The style applies to the whole display, not just this screen, so its selectors keep to the
    // scanner's own classes and the destructor removes it.
    gtk_style_context_add_provider_for_display(gdk_display_get_default(),
                                               GTK_STYLE_PROVIDER(_style.get()),
                                               GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    _root = gtk_overlay_new();
    gtk_widget_set_name(_root, "mavrel-scanner");
    gtk_widget_add_css_class(_root, "mavrel-scanner");
    gtk_widget_set_hexpand(_root, TRUE);
    gtk_widget_set_vexpand(_root, TRUE);

    _preview = gtk_picture_new();
    gtk_widget_set_name(_preview, "mavrel-scanner-preview");
    gtk_picture_set_content_fit(GTK_PICTURE(_preview), GTK_CONTENT_FIT_COVER);
    gtk_overlay_set_child(GTK_OVERLAY(_root), _preview);

    GtkWidget* reticle = gtk_drawing_area_new();
    gtk_drawing_area_set_draw_func(GTK_DRAWING_AREA(reticle), drawReticle, nullptr, nullptr);
    // The reticle covers the whole preview; this lets pointer events pass through it.
    gtk_widget_set_can_target(reticle, FALSE);
    gtk_overlay_add_overlay(GTK_OVERLAY(_root), reticle);

    gtk_overlay_add_overlay(GTK_OVERLAY(_root), buildToolbar());

    // Focus can only move to a widget that is inside a window, so the sheet comes before the grab.
    _sheet = std::make_unique<Sheet>(host, _root, true);
    gtk_widget_grab_focus(_cancel);
    _answered = currentPlatform().devices().hasAnswers();
    if (!_answered) {
      // `onShown` is still empty while the constructor runs; posting the call gives the owner time
      // to set it.
      later([this] { call(onShown); });
      return;
    }
    logDevice("scanner shown");
    // The answer may arrive after the screen has gone, hence the guard.
    currentPlatform().devices().whenAnswering(guarded([this] {
      if (scansFor(currentPlatform().devices().answer("scanner"))) {
        call(onShown);
        return;
      }
      // Cancels through the button's own signal, so a scripted cancel takes the same path as a
      // real press.
      g_signal_emit_by_name(_cancel, "clicked");
    }));
  }

  // `_alive` goes first, which turns work still queued into no-ops. The handlers are disconnected
  // while the sheet still holds the buttons, and only then is the sheet taken down.
  ~GtkScannerScreen() override {
    _alive.reset();
    for (GtkWidget* widget : {_cancel, _flip}) {
      g_signal_handlers_disconnect_matched(widget, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr,
                                           this);
    }
    _sheet.reset();
    gtk_style_context_remove_provider_for_display(gdk_display_get_default(),
                                                  GTK_STYLE_PROVIDER(_style.get()));
    if (_answered) {
      logDevice("scanner closed");
    }
  }

  void showFrame(const CameraFrame& frame) override {
    // An empty frame leaves the last picture standing.
    if (frame.empty()) {
      return;
    }
    // The texture keeps the frame's pixels alive instead of copying them.
    auto* pixels = new std::shared_ptr<const std::vector<std::uint8_t>>(frame.rgba);
    // The bytes own the heap-allocated shared_ptr and delete it when their last reference goes.
    // Four bytes a pixel make 640 x 480 come to 1,228,800 bytes in rows of 2,560; the cast comes
    // first so that the product is computed as gsize, not int.
    g_autoptr(GBytes) bytes = g_bytes_new_with_free_func(
        (*pixels)->data(), static_cast<gsize>(frame.width) * frame.height * 4,
        +[](gpointer data) {
          delete static_cast<std::shared_ptr<const std::vector<std::uint8_t>>*>(data);
        },
        pixels);
    const GObjectPtr<GdkTexture> texture(
        gdk_memory_texture_new(frame.width, frame.height, GDK_MEMORY_R8G8B8A8, bytes,
                               static_cast<gsize>(frame.width) * 4));
    // The picture holds its own reference to the texture. Setting a new one drops the last, and
    // with it that frame's pixels once nothing else uses them.
    gtk_picture_set_paintable(GTK_PICTURE(_preview), GDK_PAINTABLE(texture.get()));
  }

 private:
  // Cancel at the start, the camera switch at the end, over the bottom of the preview.
  GtkWidget* buildToolbar() {
    GtkWidget* toolbar = gtk_center_box_new();
    gtk_widget_add_css_class(toolbar, "mavrel-scanner-toolbar");
    gtk_widget_set_valign(toolbar, GTK_ALIGN_END);
    _cancel = button(
        "_Cancel", nullptr, "mavrel-scanner-cancel", +[](GtkButton*, gpointer self) {
          static_cast<GtkScannerScreen*>(self)->pressed(&ScannerScreen::onCancel);
        });
    _flip = button(
        nullptr, "camera-switch-symbolic", "mavrel-scanner-flip", +[](GtkButton*, gpointer self) {
          static_cast<GtkScannerScreen*>(self)->pressed(&ScannerScreen::onFlipCamera);
        });
    gtk_widget_set_tooltip_text(_flip, "Switch camera");
    gtk_center_box_set_start_widget(GTK_CENTER_BOX(toolbar), _cancel);
    gtk_center_box_set_end_widget(GTK_CENTER_BOX(toolbar), _flip);
    return toolbar;
  }

  using Clicked = void (*)(GtkButton*, gpointer);

  // Needs a label or an icon name; the label wins if both are given. `this` is the signal data
  // that the destructor later matches.
  GtkWidget* button(const char* label, const char* icon, const char* name, Clicked clicked) {
    GtkWidget* widget =
        label ? gtk_button_new_with_mnemonic(label) : gtk_button_new_from_icon_name(icon);
    gtk_widget_set_name(widget, name);
    // Light text and icon straight on the dark toolbar.
    gtk_widget_add_css_class(widget, "flat");
    g_signal_connect(widget, "clicked", G_CALLBACK(clicked), this);
    return widget;
  }

  // The owner hears of a button on a later turn, so it may take the screen away from there.
  void pressed(std::function<void()> ScannerScreen::*handler) {
    // The callback is read when the posted work runs, not at the press, so one set in between is
    // the one called.
    later([this, handler] { call(this->*handler); });
  }
  void later(std::function<void()> work) { RunLoop::main().post(guarded(std::move(work))); }
  // The weak pointer is checked once, before the work starts. Work that calls the owner must
  // therefore do so as its last step.
  std::function<void()> guarded(std::function<void()> work) const {
    return [alive = std::weak_ptr(_alive), work = std::move(work)] {
      if (!alive.expired()) {
        work();
      }
    };
  }
  // A copy runs, as the owner may take the screen, and the handler with it, away from inside.
  static void call(std::function<void()> handler) {
    if (handler) {
      handler();
    }
  }

  GObjectPtr<GtkCssProvider> _style;
  GtkWidget* _root = nullptr;
  GtkWidget* _preview = nullptr;
  GtkWidget* _cancel = nullptr;
  GtkWidget* _flip = nullptr;
  std::unique_ptr<Sheet> _sheet;
  // Answered from the devices file, which reports the screen.
  bool _answered = false;
  // Only its lifetime matters: guarded() watches it through weak pointers, and the stored address
  // is not read.
  std::shared_ptr<GtkScannerScreen*> _alive;
};

}  // namespace

std::unique_ptr<ScannerScreen> makeGtkScannerScreen(GtkWidget* host) {
  return std::make_unique<GtkScannerScreen>(host);
}

}  // namespace mavrel
