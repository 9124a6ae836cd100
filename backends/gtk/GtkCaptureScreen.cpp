// The capture screen and the library picker of the window.

#include <algorithm>
#include <cmath>

#include <gtk/gtk.h>

#include "backends/gtk/GtkScreens.h"
#include "backends/gtk/GtkSheet.h"
#include "base/GObjectPtr.h"
#include "base/Log.h"
#include "base/RunLoop.h"
#include "host/Platform.h"
#include "scripted/Devices.h"
#include "scripted/ScriptedScreens.h"

namespace mavrel {
namespace {

// Returns a new texture that the caller owns; the callers here hold it in a GObjectPtr.
GdkTexture* textureOf(const CameraFrame& frame) {
  // The texture shares the frame's pixels, kept alive by a reference of its own.
  auto keep = std::make_unique<std::shared_ptr<const std::vector<std::uint8_t>>>(frame.rgba);
  // GBytes calls the free function when its last reference goes, which may be long after `frame`
  // itself is gone. Releasing `keep` hands the shared pointer over to that function, the one place
  // that deletes it.
  GBytes* bytes = g_bytes_new_with_free_func(
      frame.rgba->data(), frame.rgba->size(),
      +[](gpointer kept) {
        std::unique_ptr<std::shared_ptr<const std::vector<std::uint8_t>>> owned(
            static_cast<std::shared_ptr<const std::vector<std::uint8_t>>*>(kept));
      },
      keep.release());
  // The last argument is the length of a row in bytes, four for each pixel: a frame 640 wide has
  // rows of 2560. The cast comes before the multiplication, so the product is not computed in int.
  GdkTexture* texture = gdk_memory_texture_new(frame.width, frame.height, GDK_MEMORY_R8G8B8A8,
                                               bytes, std::size_t(frame.width) * 4);
  // The texture holds a reference of its own to the bytes, so this one can go.
  g_bytes_unref(bytes);
  return texture;
}

// Where a picture of `width` x `height` shows inside a widget, aspect kept and centred.
struct Placement {
  // The margins left and above the picture, in widget units.
  double x = 0;
  double y = 0;
  // Widget units for one pixel of the picture: multiply to draw, divide to read a pointer
  // movement.
  double scale = 1;
};

// The smaller of the two ratios makes the whole picture fit. A picture of 800 x 600 in a widget of
// 400 x 600 gives ratios of 0.5 and 1, so the scale is 0.5, the picture covers 400 x 300, and the
// result is x 0, y 150. Neither `width` nor `height` may be zero. This is the way GtkPicture fits
// its content by default, so the crop square lines up with the preview.
Placement placement(GtkWidget* widget, int width, int height) {
  const double areaWidth = gtk_widget_get_width(widget);
  const double areaHeight = gtk_widget_get_height(widget);
  const double scale = std::min(areaWidth / width, areaHeight / height);
  return {(areaWidth - width * scale) / 2, (areaHeight - height * scale) / 2, scale};
}

GtkWidget* button(const char* text, const char* name) {
  GtkWidget* made = gtk_button_new_with_label(text);
  gtk_widget_set_name(made, name);
  return made;
}

/// Preview, shutter, camera switch and cancel over the host content; after the shutter, the
/// crop step when asked: the picture with a square the person drags, then "Use" or "Retake".
class GtkCaptureScreen final : public ShownScreen {
 public:
  // The widgets are built and the camera's handlers set before the camera starts, so the first
  // frame finds both in place. The camera is held by reference and has to outlive the screen,
  // whose destructor still stops it.
  GtkCaptureScreen(GtkWidget* host, CameraPort& camera, const CaptureRequest& request,
                   Screens::CaptureCompletion done)
      : _host(host), _camera(camera), _request(request), _done(std::move(done)) {
    build();
    _camera.onFrame = [this](const CameraFrame& frame) { showFrame(frame); };
    _camera.onFailure = [this](CameraFailure, const std::string& text) {
      finish(std::nullopt, text.empty() ? "the camera failed" : text);
    };
    _camera.start(_request.facing);
    if (currentPlatform().devices().hasAnswers()) {
      logDevice(std::string("camera screen shown: ") +
                (request.facing == CameraFacing::Rear ? "rear" : "front") + " camera");
      // The answers may be held back, for instance until a picture of the window is saved, and the
      // screen may be gone by the time they are released; the weak pointer tells.
      currentPlatform().devices().whenAnswering([this, alive = std::weak_ptr<int>(_alive)] {
        if (!alive.expired()) {
          answerFromDevices();
        }
      });
    }
  }

  // The alive token goes first, so tasks already posted find it expired and do not touch the
  // screen. The camera's handlers and the buttons' signals carry `this` and are removed before the
  // widgets.
  ~GtkCaptureScreen() override {
    _alive.reset();
    _camera.onFrame = nullptr;
    _camera.onFailure = nullptr;
    _camera.stop();
    for (GtkWidget* widget : {_shutter, _switch, _cancel, _use, _retake}) {
      g_signal_handlers_disconnect_matched(widget, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr,
                                           this);
    }
    // Destroying the screen's own window takes `_root` along; over a host only `_root` is removed
    // and the host's content stays.
    if (_window) {
      gtk_window_destroy(GTK_WINDOW(_window));
    } else {
      gtk_overlay_remove_overlay(GTK_OVERLAY(_host), _root);
    }
  }

 private:
  void build() {
    _root = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_widget_add_css_class(_root, "mavrel-capture");
    gtk_widget_set_name(_root, "mavrel-capture");
    gtk_widget_set_hexpand(_root, TRUE);
    gtk_widget_set_vexpand(_root, TRUE);
    // Preview and crop area are stacked in one overlay, so they get the same space and a position
    // worked out for one holds for the other.
    GtkWidget* stage = gtk_overlay_new();
    gtk_widget_set_vexpand(stage, TRUE);
    _preview = gtk_picture_new();
    gtk_widget_set_name(_preview, "mavrel-capture-preview");
    gtk_overlay_set_child(GTK_OVERLAY(stage), _preview);
    _cropArea = gtk_drawing_area_new();
    gtk_widget_set_visible(_cropArea, FALSE);
    gtk_drawing_area_set_draw_func(
        GTK_DRAWING_AREA(_cropArea),
        +[](GtkDrawingArea* area, cairo_t* cr, int, int, gpointer self) {
          static_cast<GtkCaptureScreen*>(self)->drawCrop(GTK_WIDGET(area), cr);
        },
        this, nullptr);
    GtkGesture* drag = gtk_gesture_drag_new();
    g_signal_connect(drag, "drag-begin",
                     G_CALLBACK(+[](GtkGestureDrag*, double, double, gpointer self) {
                       static_cast<GtkCaptureScreen*>(self)->beginDrag();
                     }),
                     this);
    g_signal_connect(drag, "drag-update",
                     G_CALLBACK(+[](GtkGestureDrag*, double dx, double dy, gpointer self) {
                       static_cast<GtkCaptureScreen*>(self)->moveCrop(dx, dy);
                     }),
                     this);
    // The widget takes ownership of the gesture, so it is not released here.
    gtk_widget_add_controller(_cropArea, GTK_EVENT_CONTROLLER(drag));
    gtk_overlay_add_overlay(GTK_OVERLAY(stage), _cropArea);
    gtk_box_append(GTK_BOX(_root), stage);

    GtkWidget* toolbar = gtk_center_box_new();
    gtk_widget_add_css_class(toolbar, "mavrel-capture-toolbar");
    _cancel = button("Cancel", "mavrel-capture-cancel");
    _shutter = button("Take Photo", "mavrel-capture-shutter");
    _switch = button("Switch Camera", "mavrel-capture-switch");
    _retake = button("Retake", "mavrel-capture-retake");
    _use = button("Use Photo", "mavrel-capture-use");
    GtkWidget* start = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    gtk_box_append(GTK_BOX(start), _cancel);
    gtk_box_append(GTK_BOX(start), _retake);
    GtkWidget* end = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    gtk_box_append(GTK_BOX(end), _switch);
    gtk_box_append(GTK_BOX(end), _use);
    gtk_center_box_set_start_widget(GTK_CENTER_BOX(toolbar), start);
    gtk_center_box_set_center_widget(GTK_CENTER_BOX(toolbar), _shutter);
    gtk_center_box_set_end_widget(GTK_CENTER_BOX(toolbar), end);
    gtk_box_append(GTK_BOX(_root), toolbar);
    // Switching needs a camera on both sides; with one camera the button stays visible but greyed
    // out.
    gtk_widget_set_sensitive(
        _switch, _camera.hasCamera(CameraFacing::Rear) && _camera.hasCamera(CameraFacing::Front));
    connect(_cancel, [](GtkCaptureScreen& screen) { screen.finish(std::nullopt, {}); });
    connect(_shutter, [](GtkCaptureScreen& screen) { screen.shoot(); });
    connect(_switch, [](GtkCaptureScreen& screen) { screen.switchCamera(); });
    connect(_retake, [](GtkCaptureScreen& screen) { screen.retake(); });
    connect(_use, [](GtkCaptureScreen& screen) { screen.useCropped(); });
    showStep(false);

    // With a host the screen lies over its content; without one it gets a window of its own.
    if (_host) {
      gtk_overlay_add_overlay(GTK_OVERLAY(_host), _root);
      return;
    }
    _window = gtk_window_new();
    gtk_window_set_default_size(GTK_WINDOW(_window), 480, 760);
    gtk_window_set_child(GTK_WINDOW(_window), _root);
    // Returning TRUE keeps GTK from destroying the window, to which `_window` and `_root` still
    // point. The buttons are the way out.
    g_signal_connect(_window, "close-request", G_CALLBACK(+[](GtkWindow*) { return TRUE; }),
                     nullptr);
    gtk_window_present(GTK_WINDOW(_window));
  }

  // Only the type of the action is used: the callback makes a fresh one with `Action{}`, so it
  // captures nothing itself and can become a plain C function pointer. This works for lambdas
  // without captures; one with captures would not compile.
  template <typename Action>
  void connect(GtkWidget* widget, Action) {
    g_signal_connect(widget, "clicked", G_CALLBACK(+[](GtkButton*, gpointer self) {
                       Action{}(*static_cast<GtkCaptureScreen*>(self));
                     }),
                     this);
  }

  // The crop step shows its own buttons in place of the camera's.
  void showStep(bool cropping) {
    // Cancel is not listed because it stays visible in both steps.
    gtk_widget_set_visible(_shutter, !cropping);
    gtk_widget_set_visible(_switch, !cropping);
    gtk_widget_set_visible(_retake, cropping);
    gtk_widget_set_visible(_use, cropping);
    gtk_widget_set_visible(_cropArea, cropping);
  }

  void showFrame(const CameraFrame& frame) {
    // While a taken picture is held for cropping, a late frame must not replace it in the preview.
    if (_taken) {
      return;
    }
    const GObjectPtr<GdkTexture> texture(textureOf(frame));
    gtk_picture_set_paintable(GTK_PICTURE(_preview), GDK_PAINTABLE(texture.get()));
    ++_framesShown;
    // Set when a scripted answer came before the first frame. It is cleared before the shot, so
    // later frames do not take another picture.
    if (_shootOnFrame) {
      _shootOnFrame = false;
      shoot();
    }
  }

  // The flag stops a second shot while one is pending, including calls that do not come from the
  // button, which is greyed out for the same time.
  void shoot() {
    if (_shooting) {
      return;
    }
    _shooting = true;
    gtk_widget_set_sensitive(_shutter, FALSE);
    _camera.takePicture([this, alive = std::weak_ptr<int>(_alive)](std::optional<CameraFrame> frame,
                                                                   const std::string& error) {
      // The camera may answer after the screen is gone; members are touched only after this check.
      if (alive.expired()) {
        return;
      }
      _shooting = false;
      gtk_widget_set_sensitive(_shutter, TRUE);
      if (!frame) {
        finish(std::nullopt, error.empty() ? "the camera failed" : error);
        return;
      }
      // Without editing the frame is handed on at once, with no crop square.
      if (!_request.allowsEditing) {
        finish(CapturedPicture{*frame, std::nullopt}, {});
        return;
      }
      // Setting `_taken` freezes the preview, since showFrame ignores frames from here on. The
      // camera can then stop while the still picture is shown with its first square.
      _taken = *frame;
      _crop = centredSquare(frame->width, frame->height);
      _camera.stop();
      const GObjectPtr<GdkTexture> texture(textureOf(*frame));
      gtk_picture_set_paintable(GTK_PICTURE(_preview), GDK_PAINTABLE(texture.get()));
      showStep(true);
      // A scripted run presses the button itself, so the picture takes the same path as one a
      // person accepts.
      if (_useWhenCropping) {
        g_signal_emit_by_name(_use, "clicked");
      }
    });
  }

  // The new side is stored in the request, so a later retake starts the camera chosen last and not
  // the one first asked for.
  void switchCamera() {
    _request.facing =
        _request.facing == CameraFacing::Rear ? CameraFacing::Front : CameraFacing::Rear;
    _camera.start(_request.facing);
  }

  void retake() {
    // Cleared before the camera starts again, or showFrame would go on dropping frames and the
    // preview would stay on the old picture.
    _taken.reset();
    showStep(false);
    _camera.start(_request.facing);
  }

  // Hands on the whole picture together with the square; nothing is cut here.
  void useCropped() {
    if (_taken) {
      finish(CapturedPicture{*_taken, _crop}, {});
    }
  }

  // The offsets of "drag-update" count from where the drag began, not from the previous event, so
  // the square's corner at that moment is kept as the base.
  void beginDrag() { _dragFrom = {double(_crop.x), double(_crop.y)}; }

  // Dividing by the scale turns the pointer's movement into pixels of the picture, and the clamp
  // keeps the whole square inside it. Take a picture 800 wide, a square of 600 starting at x 100,
  // and a scale of 0.5: moving 30 to the right gives 100 + 60 = 160, while moving 80 gives 260,
  // which is held at 800 - 600 = 200. The size of the square does not change.
  void moveCrop(double dx, double dy) {
    if (!_taken) {
      return;
    }
    const auto place = placement(_cropArea, _taken->width, _taken->height);
    _crop.x = std::clamp(int(std::lround(_dragFrom.first + dx / place.scale)), 0,
                         _taken->width - _crop.width);
    _crop.y = std::clamp(int(std::lround(_dragFrom.second + dy / place.scale)), 0,
                         _taken->height - _crop.height);
    gtk_widget_queue_draw(_cropArea);
  }

  void drawCrop(GtkWidget* area, cairo_t* cr) {
    if (!_taken) {
      return;
    }
    const auto place = placement(area, _taken->width, _taken->height);
    // Dim all but the square that will be kept.
    cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
    // Under the even-odd rule a point inside both rectangles counts twice and is not filled, so
    // the square stays clear while the rest is darkened.
    cairo_rectangle(cr, 0, 0, gtk_widget_get_width(area), gtk_widget_get_height(area));
    cairo_rectangle(cr, place.x + _crop.x * place.scale, place.y + _crop.y * place.scale,
                    _crop.width * place.scale, _crop.height * place.scale);
    cairo_set_source_rgba(cr, 0, 0, 0, 0.55);
    cairo_fill(cr);
  }

  // Every way out of the screen ends here: cancel, a failure, or a picture. The first call wins,
  // so a shot that arrives after Cancel is ignored. A cancel is told from a failure by its empty
  // failure text.
  void finish(std::optional<CapturedPicture> picture, std::string failure) {
    if (_finished) {
      return;
    }
    _finished = true;
    // The handlers are dropped before the camera stops, so nothing it sends while stopping reaches
    // this screen.
    _camera.onFrame = nullptr;
    _camera.onFailure = nullptr;
    _camera.stop();
    gtk_widget_set_visible(_window ? _window : _root, FALSE);
    // The completion may destroy this screen, and the call may come from inside one of its button
    // signals or a camera callback. Posting it lets those return first. Until then the screen is
    // only hidden.
    RunLoop::main().post([this, alive = std::weak_ptr<int>(_alive), picture = std::move(picture),
                          failure = std::move(failure)]() mutable {
      // If the owner has dropped the screen in the meantime, the completion is not called.
      if (!alive.expired()) {
        _done(std::move(picture), failure);
      }
    });
  }

  // No answer, one without "take", or one where it is not true, presses Cancel. The answers go
  // through the buttons' own signals or, while no frame has been shown, through showFrame, so a
  // scripted run uses the code a person would.
  void answerFromDevices() {
    const auto answer = currentPlatform().devices().answer("camera");
    if (!answer || answer->value("take", false) != true) {
      g_signal_emit_by_name(_cancel, "clicked");
      return;
    }
    // The picture is taken once the preview shows, as a person would; the crop step keeps its
    // first square.
    if (_framesShown == 0) {
      _shootOnFrame = true;
    } else {
      g_signal_emit_by_name(_shutter, "clicked");
    }
    // Read once the shot arrives, when the crop step opens.
    if (_request.allowsEditing) {
      _useWhenCropping = true;
    }
  }

  // May be null; the screen then opens in `_window`, which otherwise stays null.
  GtkWidget* _host;
  CameraPort& _camera;
  CaptureRequest _request;
  Screens::CaptureCompletion _done;
  GtkWidget* _window = nullptr;
  GtkWidget* _root = nullptr;
  GtkWidget* _preview = nullptr;
  GtkWidget* _cropArea = nullptr;
  GtkWidget* _shutter = nullptr;
  GtkWidget* _switch = nullptr;
  GtkWidget* _cancel = nullptr;
  GtkWidget* _retake = nullptr;
  GtkWidget* _use = nullptr;
  // Holds a value only from the shot to a retake or the end; its presence marks the crop step for
  // showFrame, moveCrop, drawCrop and useCropped.
  std::optional<CameraFrame> _taken;
  // In pixels of the taken picture, not of the widget, so resizing the window leaves the selection
  // as it is.
  PictureRect _crop;
  std::pair<double, double> _dragFrom;
  int _framesShown = 0;
  bool _shootOnFrame = false;
  bool _useWhenCropping = false;
  bool _shooting = false;
  bool _finished = false;
  // Tasks and callbacks keep a weak pointer to this token and check it before they use `this`; the
  // value itself is not read.
  std::shared_ptr<int> _alive = std::make_shared<int>();
};

/// The capture screen in video mode: the preview, and a toolbar with Cancel, the record button
/// (a stop button while recording) beside the recorded time, and the camera switch.
class GtkVideoCaptureScreen final : public VideoCaptureScreen {
 public:
  // Builds the widgets, puts them on a sheet over the host and, in a run with scripted answers,
  // adds the driver last, when the buttons it may depend on exist. The buttons forward to the
  // handlers that the base class declares.
  explicit GtkVideoCaptureScreen(GtkWidget* host) {
    _root = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_widget_add_css_class(_root, "mavrel-capture");
    gtk_widget_set_name(_root, "mavrel-video-capture");
    gtk_widget_set_hexpand(_root, TRUE);
    gtk_widget_set_vexpand(_root, TRUE);
    _preview = gtk_picture_new();
    gtk_widget_set_name(_preview, "mavrel-capture-preview");
    gtk_widget_set_vexpand(_preview, TRUE);
    gtk_box_append(GTK_BOX(_root), _preview);

    GtkWidget* toolbar = gtk_center_box_new();
    gtk_widget_add_css_class(toolbar, "mavrel-capture-toolbar");
    _cancel = button("Cancel", "mavrel-capture-cancel");
    _record = button("Record", "mavrel-capture-record");
    gtk_widget_add_css_class(_record, "destructive-action");
    _timer = gtk_label_new("0:00");
    gtk_widget_set_name(_timer, "mavrel-capture-timer");
    gtk_widget_add_css_class(_timer, "numeric");
    gtk_accessible_update_property(GTK_ACCESSIBLE(_timer), GTK_ACCESSIBLE_PROPERTY_DESCRIPTION,
                                   "recorded time in minutes and seconds", -1);
    _switch = button("Switch Camera", "mavrel-capture-switch");
    GtkWidget* centre = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
    gtk_box_append(GTK_BOX(centre), _record);
    gtk_box_append(GTK_BOX(centre), _timer);
    gtk_center_box_set_start_widget(GTK_CENTER_BOX(toolbar), _cancel);
    gtk_center_box_set_center_widget(GTK_CENTER_BOX(toolbar), centre);
    gtk_center_box_set_end_widget(GTK_CENTER_BOX(toolbar), _switch);
    gtk_box_append(GTK_BOX(_root), toolbar);
    connect<&VideoCaptureScreen::onCancel>(_cancel);
    connect<&VideoCaptureScreen::onRecordButton>(_record);
    connect<&VideoCaptureScreen::onFlipCamera>(_switch);

    _sheet = std::make_unique<Sheet>(host, _root, true);
    if (currentPlatform().devices().hasAnswers()) {
      logDevice("video camera screen shown");
      _driver = std::make_unique<ScriptedVideoCaptureDriver>(currentPlatform().devices(), *this);
    }
  }

  ~GtkVideoCaptureScreen() override {
    // The driver refers to this screen, so it goes first. The signals go next, while the buttons
    // still exist, and then the sheet that holds them.
    _driver.reset();
    for (GtkWidget* widget : {_cancel, _record, _switch}) {
      g_signal_handlers_disconnect_matched(widget, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr,
                                           this);
    }
    _sheet.reset();
    if (currentPlatform().devices().hasAnswers()) {
      logDevice("video camera screen closed");
    }
  }

  void showFrame(const CameraFrame& frame) override {
    const GObjectPtr<GdkTexture> texture(textureOf(frame));
    gtk_picture_set_paintable(GTK_PICTURE(_preview), GDK_PAINTABLE(texture.get()));
    if (_driver) {
      _driver->frameShown();
    }
  }
  void setRecording(bool recording) override {
    gtk_button_set_label(GTK_BUTTON(_record), recording ? "Stop" : "Record");
    // The camera cannot be switched while recording. Afterwards the button returns to what
    // setSwitchEnabled last asked for and is not simply enabled.
    gtk_widget_set_sensitive(_switch, !recording && _switchEnabled);
    if (_driver) {
      _driver->recordingChanged(recording);
    }
  }
  void setTimerText(std::string_view text) override {
    gtk_label_set_text(GTK_LABEL(_timer), std::string(text).c_str());
  }
  void setSwitchEnabled(bool enabled) override {
    _switchEnabled = enabled;
    gtk_widget_set_sensitive(_switch, enabled);
  }

 private:
  // The handler is a template argument, so the callback captures nothing and can be a C function
  // pointer. It is read at the click, which lets the owner set it after construction; a click with
  // no handler set does nothing.
  template <std::function<void()> VideoCaptureScreen::*Handler>
  void connect(GtkWidget* widget) {
    g_signal_connect(widget, "clicked", G_CALLBACK(+[](GtkButton*, gpointer self) {
                       // A copy: the owner may take the screen away from inside.
                       if (auto call = static_cast<GtkVideoCaptureScreen*>(self)->*Handler) {
                         call();
                       }
                     }),
                     this);
  }

  GtkWidget* _root = nullptr;
  std::unique_ptr<Sheet> _sheet;
  GtkWidget* _preview = nullptr;
  GtkWidget* _cancel = nullptr;
  GtkWidget* _record = nullptr;
  GtkWidget* _timer = nullptr;
  GtkWidget* _switch = nullptr;
  // The owner's last wish for the switch button, kept apart from the widget because recording
  // disables the button for a while.
  bool _switchEnabled = true;
  // Null in a run without scripted answers, hence the checks before each use.
  std::unique_ptr<ScriptedVideoCaptureDriver> _driver;
};

// Lets a person choose one file in the system's dialog, which opens as soon as the picker is
// built. The result is a path, or nothing when the dialog is cancelled. It reaches the completion
// through a posted task, at most once, and destroying the picker early closes the dialog without
// an answer.
class GtkMediaPicker final : public ShownScreen {
 public:
  GtkMediaPicker(GtkWidget* host, PickerMedia media, Screens::PickerCompletion done)
      : _done(std::move(done)) {
    // Without a host the dialog has no parent window to stay above.
    GtkWindow* parent = host ? GTK_WINDOW(gtk_widget_get_root(host)) : nullptr;
    _chooser = GObjectPtr<GtkFileChooserNative>(gtk_file_chooser_native_new(
        media == PickerMedia::Videos ? "Choose a Video" : "Choose a Photo", parent,
        GTK_FILE_CHOOSER_ACTION_OPEN, "Choose", "Cancel"));
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, media == PickerMedia::Videos ? "Videos"
                                     : media == PickerMedia::All  ? "Photos and videos"
                                                                  : "Photos");
    // Each test leaves out the one kind that excludes it, so PickerMedia::All passes both and the
    // filter takes JPEG, PNG and any video.
    if (media != PickerMedia::Videos) {
      gtk_file_filter_add_mime_type(filter, "image/jpeg");
      gtk_file_filter_add_mime_type(filter, "image/png");
    }
    if (media != PickerMedia::Pictures) {
      gtk_file_filter_add_mime_type(filter, "video/*");
    }
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(_chooser.get()), filter);
    // The chooser keeps its own reference to the filter.
    g_object_unref(filter);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(_chooser.get()), TRUE);
    g_signal_connect(_chooser.get(), "response",
                     G_CALLBACK(+[](GtkNativeDialog* dialog, int response, gpointer self) {
                       std::optional<std::filesystem::path> file;
                       // Any other response, such as Cancel or closing the dialog, leaves `file`
                       // empty.
                       if (response == GTK_RESPONSE_ACCEPT) {
                         g_autoptr(GFile) chosen =
                             gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog));
                         // A file in a place without a local path gives null here and counts as
                         // nothing chosen.
                         g_autofree char* path = chosen ? g_file_get_path(chosen) : nullptr;
                         if (path) {
                           file = path;
                         }
                       }
                       static_cast<GtkMediaPicker*>(self)->answer(std::move(file));
                     }),
                     this);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(_chooser.get()));
  }
  // The token and the signal go before the dialog, so neither a posted answer nor a late response
  // reaches a picker that is being destroyed. Dropping the last reference is not relied on to
  // close the dialog; it is destroyed explicitly.
  ~GtkMediaPicker() override {
    _alive.reset();
    g_signal_handlers_disconnect_matched(_chooser.get(), G_SIGNAL_MATCH_DATA, 0, 0, nullptr,
                                         nullptr, this);
    gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(_chooser.get()));
  }

 private:
  // Posted because the completion may destroy the picker, which must not happen inside the
  // dialog's own signal. The flag is set before the completion runs, so a second response is
  // ignored and nothing in the picker is written afterwards.
  void answer(std::optional<std::filesystem::path> file) {
    RunLoop::main().post([this, alive = std::weak_ptr<int>(_alive), file = std::move(file)] {
      if (!alive.expired() && !std::exchange(_answered, true)) {
        _done(file);
      }
    });
  }

  GObjectPtr<GtkFileChooserNative> _chooser;
  Screens::PickerCompletion _done;
  bool _answered = false;
  std::shared_ptr<int> _alive = std::make_shared<int>();
};

}  // namespace

std::unique_ptr<ShownScreen> GtkScreens::showCaptureScreen(CameraPort& camera,
                                                           const CaptureRequest& request,
                                                           CaptureCompletion done) {
  return std::make_unique<GtkCaptureScreen>(_content, camera, request, std::move(done));
}

std::unique_ptr<VideoCaptureScreen> GtkScreens::showVideoCapture() {
  return std::make_unique<GtkVideoCaptureScreen>(_content);
}

std::unique_ptr<ShownScreen> GtkScreens::showMediaPicker(PickerMedia media, PickerCompletion done) {
  // With scripted answers no dialog opens; the answer comes from the devices, and `media` plays no
  // part in it.
  if (auto& devices = currentPlatform().devices(); devices.hasAnswers()) {
    return scriptedMediaPicker(devices, std::move(done));
  }
  return std::make_unique<GtkMediaPicker>(_content, media, std::move(done));
}

}  // namespace mavrel
