/*
 * Builds the host's on-screen pieces around one web view: a widget tree that holds the page,
 * splash and header bar, with dialogs and browsers laid over it as sheets. The tree appears on the
 * first `hostContent` call; a splash or status bar asked for earlier is kept and applied then.
 * Results reach callers through tasks posted to the main run loop, and those that may outlive
 * their object hold a weak pointer to its `_alive` cell. Saving a picture is a chain: wait for the
 * browsers' pages, ask WebKit for each page in turn, let the window paint a frame, then compose
 * the layers and write the PNG.
 */
#include "backends/gtk/GtkScreens.h"

#include <algorithm>

#include <gst/gst.h>
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <fmt/format.h>

#include "backends/gtk/GtkScannerScreen.h"
#include "backends/gtk/GtkSheet.h"
#include "backends/gtk/GtkWebView.h"
#include "base/Log.h"
#include "base/RunLoop.h"
#include "host/Platform.h"
#include "scripted/Devices.h"
#include "scripted/ScriptedScreens.h"

namespace mavrel {
namespace {

// About 60 steps a second. The step sets only how smooth the fade looks, since `fadeStep` works
// out the opacity from the clock.
constexpr std::chrono::milliseconds kFadeStep{16};
// The picture waits this long at most for the page of a shown in-app browser to load.
constexpr std::chrono::seconds kBrowserPageWait{5};
// With a limit of 5 s this makes about 100 polls at most before the picture is taken anyway.
constexpr std::chrono::milliseconds kBrowserPagePoll{50};

// Draws one widget into the snapshot at the place it has within `root`. A widget that is not
// mapped, or that has no bounds relative to `root`, is left out.
void appendWidget(GtkSnapshot* snapshot, GtkWidget* widget, GtkWidget* root) {
  graphene_rect_t bounds;
  if (!gtk_widget_get_mapped(widget) || !gtk_widget_compute_bounds(widget, root, &bounds)) {
    return;
  }
  const GObjectPtr<GdkPaintable> paintable(gtk_widget_paintable_new(widget));
  // The paintable draws from the origin, so the snapshot is moved to the widget's corner first.
  // Save and restore keep that move from shifting what is drawn next.
  gtk_snapshot_save(snapshot);
  const graphene_point_t origin = GRAPHENE_POINT_INIT(bounds.origin.x, bounds.origin.y);
  gtk_snapshot_translate(snapshot, &origin);
  gdk_paintable_snapshot(paintable.get(), snapshot, bounds.size.width, bounds.size.height);
  gtk_snapshot_restore(snapshot);
}

/// A web view and the picture WebKit gave of its page.
struct PagePicture {
  GObjectPtr<GtkWidget> view;
  // Null until WebKit has answered, and still null if it failed; the drawing code then leaves this
  // page out and the picture is made without it.
  GObjectPtr<GdkTexture> texture;
};

/// A picture under way: WebKit's pictures of the pages are taken one after the other, then the
/// host's widgets are drawn around them after the window's next frame.
struct PictureRequest {
  GObjectPtr<GtkWidget> content;
  std::filesystem::path file;
  std::function<void(bool saved)> done;
  /// The app's page first, then the shown in-app browsers' pages.
  std::vector<PagePicture> pages;
  // Index of the page whose picture is asked for next. Once it equals `pages.size()` the drawing
  // can start.
  std::size_t taken = 0;
  // Id of the "after-paint" connection, kept here because the callback has to disconnect itself
  // and receives nothing but this request.
  unsigned long handler = 0;
};

// Lays the page pictures over the web views that sit inside `within`. Call it right after `within`
// itself was drawn, so that a browser's page lands on its own sheet and below the layers that
// follow.
void appendPagesWithin(GtkSnapshot* snapshot, const PictureRequest& request, GtkWidget* within) {
  for (const auto& page : request.pages) {
    graphene_rect_t bounds;
    if (page.texture && gtk_widget_is_ancestor(page.view.get(), within) &&
        gtk_widget_get_mapped(page.view.get()) &&
        gtk_widget_compute_bounds(page.view.get(), request.content.get(), &bounds)) {
      gtk_snapshot_append_texture(snapshot, page.texture.get(), &bounds);
    }
  }
}

/// The host content as drawn, the page's picture in the web view's place, and what lies over
/// the page (splash screen, floating header bar, browser with its page's picture, dialogs) drawn
/// again on top.
bool drawPicture(const PictureRequest& request) {
  GtkWidget* widget = request.content.get();
  GtkWidget* webView = request.pages.front().view.get();
  GskRenderer* renderer = gtk_native_get_renderer(gtk_widget_get_native(widget));
  const GObjectPtr<GdkPaintable> paintable(gtk_widget_paintable_new(widget));
  GtkSnapshot* snapshot = gtk_snapshot_new();
  gdk_paintable_snapshot(paintable.get(), snapshot, gtk_widget_get_width(widget),
                         gtk_widget_get_height(widget));
  // The page's picture covers the whole area of the web view, including whatever the first pass
  // drew over it. That is why the layers above the page are drawn a second time below.
  graphene_rect_t bounds;
  if (const auto& page = request.pages.front().texture;
      page && gtk_widget_compute_bounds(webView, widget, &bounds)) {
    gtk_snapshot_append_texture(snapshot, page.get(), &bounds);
  }
  // From back to front: first the overlay right around the web view, which holds the splash, then
  // the host content, which holds the sheets and a floating header bar. The other order would put
  // the splash over an open dialog.
  for (GtkWidget* layer : {gtk_widget_get_parent(webView), widget}) {
    for (GtkWidget* child = gtk_widget_get_first_child(layer); child;
         child = gtk_widget_get_next_sibling(child)) {
      // Each overlay's main child is already in the picture. Drawing the column again would paint
      // over the page's picture just added.
      if (child != webView && child != gtk_overlay_get_child(GTK_OVERLAY(layer))) {
        appendWidget(snapshot, child, widget);
        appendPagesWithin(snapshot, request, child);
      }
    }
  }
  // This call uses up the snapshot whatever it returns, so the snapshot needs no release of its
  // own. The node is null when nothing was drawn.
  GskRenderNode* node = gtk_snapshot_free_to_node(snapshot);
  if (!renderer || !node) {
    log("mavrel: the window has nothing drawn to take a picture of.");
    return false;
  }
  const GObjectPtr<GdkTexture> texture(gsk_renderer_render_texture(renderer, node, nullptr));
  gsk_render_node_unref(node);
  if (!texture || !gdk_texture_save_to_png(texture.get(), request.file.c_str())) {
    logf("mavrel: cannot write {}", request.file.string());
    return false;
  }
  return true;
}

// Waits for one painted frame, then draws and reports. Without a frame clock no frame will come,
// so failure is reported at once, though still on a later turn as in the normal case.
void drawAfterNextFrame(std::unique_ptr<PictureRequest> request) {
  GdkFrameClock* clock = gtk_widget_get_frame_clock(request->content.get());
  if (!clock) {
    RunLoop::main().post([done = std::move(request->done)] { done(false); });
    return;
  }
  // From here the signal handler owns the request; it takes it back into a `unique_ptr` on its
  // first run.
  PictureRequest* pending = request.release();
  pending->handler = g_signal_connect(
      clock, "after-paint", G_CALLBACK(+[](GdkFrameClock* frameClock, PictureRequest* data) {
        const std::unique_ptr<PictureRequest> taken(data);
        // The clock signals after each frame, while the request is freed at the end of this call.
        // Staying connected would hand the next frame a dangling pointer.
        g_signal_handler_disconnect(frameClock, taken->handler);
        const bool saved = drawPicture(*taken);
        RunLoop::main().post([done = std::move(taken->done), saved] { done(saved); });
      }),
      pending);
  // An idle window paints nothing, so a frame is asked for; otherwise "after-paint" might not come
  // for a long time.
  gtk_widget_queue_draw(pending->content.get());
}

// WebKit draws each page in a process of its own: their pictures come from WebKit.
void takePagePictures(std::unique_ptr<PictureRequest> request) {
  // End of the chain. Each WebKit answer calls this function again with `taken` one higher, so
  // with one app page and two browsers it is entered four times, and the fourth goes on to the
  // drawing.
  if (request->taken == request->pages.size()) {
    drawAfterNextFrame(std::move(request));
    return;
  }
  GtkWidget* view = request->pages[request->taken].view.get();
  // Ownership travels through the callback's data pointer: released here, taken back there. The
  // request holds a reference to the view, so the view lives until the answer arrives.
  webkit_web_view_get_snapshot(
      WEBKIT_WEB_VIEW(view), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<PictureRequest> taken(static_cast<PictureRequest*>(data));
        // The index moves on even when WebKit gives no picture, so one failing page cannot stall
        // the chain.
        taken->pages[taken->taken++].texture = GObjectPtr<GdkTexture>(
            webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr));
        takePagePictures(std::move(taken));
      },
      request.release());
}

void setClasses(GtkWidget* widget, std::initializer_list<const char*> classes) {
  for (const char* name : classes) {
    gtk_widget_add_css_class(widget, name);
  }
}

// Wrapping at about 40 characters keeps a long message from stretching the dialog across the
// window.
GtkWidget* label(const std::string& text, std::initializer_list<const char*> classes = {}) {
  GtkWidget* widget = gtk_label_new(text.c_str());
  gtk_label_set_wrap(GTK_LABEL(widget), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(widget), 40);
  setClasses(widget, classes);
  return widget;
}

/// A dialog over the host's window. Only its buttons close it; the answer reaches the
/// owner on a later turn, so the owner may destroy the dialog from there.
class GtkDialogScreen final : public ShownScreen {
 public:
  // Builds the dialog, shows it as a sheet and, when the devices file has answers, arranges for it
  // to be answered. Both ways of answering end in `finish`.
  GtkDialogScreen(GtkWidget* host, const DialogRequest& request, Screens::DialogCompletion onClosed)
      : _request(request),
        _onClosed(std::move(onClosed)),
        _alive(std::make_shared<GtkDialogScreen*>(this)) {
    // The backdrop takes every click meant for the page while the dialog is up.
    _backdrop = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    setClasses(_backdrop, {"mavrel-dialog-backdrop"});
    gtk_widget_set_hexpand(_backdrop, TRUE);
    gtk_widget_set_vexpand(_backdrop, TRUE);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
    for (const auto side : {&gtk_widget_set_margin_top, &gtk_widget_set_margin_bottom,
                            &gtk_widget_set_margin_start, &gtk_widget_set_margin_end}) {
      side(box, 18);
    }
    gtk_box_append(GTK_BOX(box), label(request.title, {"title-2", "heading"}));
    gtk_box_append(GTK_BOX(box), label(request.message));
    if (request.hasTextField()) {
      _entry = gtk_entry_new();
      gtk_editable_set_text(GTK_EDITABLE(_entry), request.defaultText.c_str());
      gtk_box_append(GTK_BOX(box), _entry);
    }
    GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    gtk_box_set_homogeneous(GTK_BOX(buttons), TRUE);
    gtk_widget_set_halign(buttons, GTK_ALIGN_END);
    // Buttons are numbered from 1, and the number travels with the widget: the first button
    // carries 1, the second 2. `answer` receives that number unchanged, while `_buttons` is
    // indexed from 0.
    for (std::size_t i = 0; i < request.buttons.size(); ++i) {
      GtkWidget* button = gtk_button_new_with_label(request.buttons[i].c_str());
      g_object_set_data(G_OBJECT(button), "mavrel-button", GINT_TO_POINTER(i + 1));
      g_signal_connect(button, "clicked", G_CALLBACK(+[](GtkWidget* clicked, gpointer self) {
                         static_cast<GtkDialogScreen*>(self)->answer(GPOINTER_TO_INT(
                             g_object_get_data(G_OBJECT(clicked), "mavrel-button")));
                       }),
                       this);
      gtk_box_append(GTK_BOX(buttons), button);
      _buttons.push_back(button);
    }
    gtk_box_append(GTK_BOX(box), buttons);
    setClasses(box, {"mavrel-dialog"});
    gtk_widget_set_halign(box, GTK_ALIGN_CENTER);
    gtk_widget_set_valign(box, GTK_ALIGN_CENTER);
    gtk_widget_set_vexpand(box, TRUE);
    gtk_box_append(GTK_BOX(_backdrop), box);
    _sheet = std::make_unique<Sheet>(host, _backdrop, true);
    // The text field gets the focus if there is one, else the first button. A request without a
    // text field therefore needs at least one button, as `front()` on an empty vector is
    // undefined.
    gtk_widget_grab_focus(_entry ? _entry : _buttons.front());
    if (currentPlatform().devices().hasAnswers()) {
      logDevice("dialog shown: " + describeDialog(request));
      // The dialog may be gone by the time its turn to answer comes; the weak pointer then turns
      // the callback into nothing.
      currentPlatform().devices().whenAnswering([alive = std::weak_ptr(_alive)] {
        if (const auto self = alive.lock()) {
          (*self)->answerFromDevices();
        }
      });
    }
  }

  ~GtkDialogScreen() override {
    // Expiring the cell first makes posted answers find no dialog. The buttons are then
    // disconnected while they still exist, before the sheet goes, so that a widget someone else
    // still holds cannot call into a destroyed object.
    _alive.reset();
    for (GtkWidget* button : _buttons) {
      g_signal_handlers_disconnect_matched(button, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr,
                                           this);
    }
    _sheet.reset();
  }

 private:
  // Takes the first click and ignores later ones, since the owner hears of the answer a turn later
  // and a second click could come in between. With a text field, its text goes along whichever
  // button was pressed.
  void answer(int button) {
    if (_answered) {
      return;
    }
    _answered = true;
    DialogAnswer chosen{button, std::nullopt};
    if (_entry) {
      chosen.text = gtk_editable_get_text(GTK_EDITABLE(_entry));
    }
    finish(chosen);
  }

  // Hides the sheet at once and reports on a later turn. If the owner destroys the dialog before
  // that turn, `_onClosed` is not called.
  void finish(std::optional<DialogAnswer> answer) {
    _sheet->hide();
    RunLoop::main().post([alive = std::weak_ptr(_alive), answer = std::move(answer)] {
      if (const auto self = alive.lock()) {
        (*self)->_onClosed(answer);
      }
    });
  }

  // Answers from the devices file. With no entry, or one that gives no answer for this request,
  // the dialog closes with `nullopt`, and `_answered` is set so that a click can no longer add a
  // second answer.
  void answerFromDevices() {
    const auto entry = currentPlatform().devices().answer("dialog");
    const auto chosen = entry ? scriptedDialogAnswer(_request, *entry) : std::nullopt;
    if (!chosen) {
      logDevice("dialog closed without an answer");
      _answered = true;
      finish(std::nullopt);
      return;
    }
    logDevice(fmt::format("dialog answered: button {}", chosen->button));
    // The text goes into the field before the click, because `answer` reads it back from there.
    if (_entry && chosen->text) {
      gtk_editable_set_text(GTK_EDITABLE(_entry), chosen->text->c_str());
    }
    // The scripted answer takes the same path as a person's click. Button 2 is `_buttons[1]`,
    // whose stored number is 2, so `answer(2)` runs.
    g_signal_emit_by_name(_buttons[chosen->button - 1], "clicked");
  }

  DialogRequest _request;
  Screens::DialogCompletion _onClosed;
  GtkWidget* _backdrop = nullptr;
  std::unique_ptr<Sheet> _sheet;
  // Null when the request has no text field.
  GtkWidget* _entry = nullptr;
  std::vector<GtkWidget*> _buttons;
  bool _answered = false;
  // A shared cell that points to this object. Posted tasks hold it weakly, so resetting it in the
  // destructor disarms them all.
  std::shared_ptr<GtkDialogScreen*> _alive;
};

}  // namespace

/// Plays one sound a number of times, one after another.
class Beeper {
 public:
  // Starts playing at once. On any early return `_watch` stays 0, which is how `playing()` tells
  // the caller that there will be no `onDone`.
  Beeper(const std::optional<std::filesystem::path>& sound, int count) : _remaining(count) {
    g_autoptr(GError) error = nullptr;
    if (!gst_is_initialized() && !gst_init_check(nullptr, nullptr, &error)) {
      logf("Beep: GStreamer is not available: {}", error ? error->message : "");
      return;
    }
    if (sound) {
      _pipeline = gst_element_factory_make("playbin", nullptr);
      if (_pipeline) {
        // The path has to be absolute: `g_filename_to_uri` gives null for a relative one.
        g_autofree char* uri = g_filename_to_uri(sound->c_str(), nullptr, nullptr);
        g_object_set(_pipeline, "uri", uri, nullptr);
      }
    } else {
      // The limit on buffers makes the tone end by itself with an end-of-stream message, just as a
      // file does, so `onMessage` can count both alike.
      _pipeline = gst_parse_launch(
          "audiotestsrc wave=sine freq=880 num-buffers=12 ! audioconvert ! autoaudiosink", &error);
    }
    if (!_pipeline) {
      logf("Beep: cannot make the player: {}", error ? error->message : "");
      return;
    }
    // New elements start with a floating reference. Sinking it makes this object an owner, which
    // the unref in the destructor matches.
    gst_object_ref_sink(_pipeline);
    g_autoptr(GstBus) bus = gst_element_get_bus(_pipeline);
    // The watch is set before playing starts, so that an early error is still seen. It delivers
    // messages through the GLib main loop, not on the streaming threads.
    _watch = gst_bus_add_watch(bus, &Beeper::onMessage, this);
    gst_element_set_state(_pipeline, GST_STATE_PLAYING);
  }

  ~Beeper() {
    // The watch goes first, as its callback holds a raw pointer to this object. GStreamer also
    // wants an element in the NULL state before its last reference is dropped.
    if (_watch) {
      g_source_remove(_watch);
    }
    if (_pipeline) {
      gst_element_set_state(_pipeline, GST_STATE_NULL);
      gst_object_unref(_pipeline);
    }
  }
  Beeper(const Beeper&) = delete;
  Beeper& operator=(const Beeper&) = delete;

  bool playing() const { return _watch != 0; }

  /// Runs on a later turn once the last beep ended or playing failed.
  std::function<void()> onDone;

 private:
  // Counts the ends of the stream and plays again while some remain. With a count of 3, the ends
  // leave 2, 1 and 0: two replays, then done. The first play starts in the constructor, so a count
  // of 0 also sounds once. An error ends the series early.
  static gboolean onMessage(GstBus*, GstMessage* message, gpointer data) {
    auto* self = static_cast<Beeper*>(data);
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS && --self->_remaining > 0) {
      // Going down to READY drops the position in the stream, so PLAYING starts again from the
      // beginning.
      gst_element_set_state(self->_pipeline, GST_STATE_READY);
      gst_element_set_state(self->_pipeline, GST_STATE_PLAYING);
      return TRUE;
    }
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
      g_autoptr(GError) error = nullptr;
      gst_message_parse_error(message, &error, nullptr);
      logf("Beep: cannot play: {}", error ? error->message : "");
    } else if (GST_MESSAGE_TYPE(message) != GST_MESSAGE_EOS) {
      return TRUE;
    }
    // Returning FALSE removes the watch, so its id is cleared here; otherwise the destructor would
    // remove a source that no longer exists.
    self->_watch = 0;
    if (self->onDone) {
      // Posted, because `onDone` destroys this object, which must not happen inside its own bus
      // callback.
      RunLoop::main().post(self->onDone);
    }
    return FALSE;
  }

  GstElement* _pipeline = nullptr;
  int _remaining = 1;
  // Id of the bus watch, and at the same time the flag for `playing()`: 0 means not started or
  // finished.
  unsigned _watch = 0;
};

/// The in-app browser's sheet over the host's window: toolbar, web view, address label.
class GtkBrowserScreen final : public BrowserScreen {
 public:
  // Stacks the web view, the address label and the toolbar, in that order from the top. The extra
  // reference to the web view lets it be taken out of the box again without being destroyed.
  GtkBrowserScreen(GtkWidget* host, GtkWidget* webView)
      : _webView(GObjectPtr<GtkWidget>::retain(webView)) {
    _box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    setClasses(_box, {"mavrel-browser"});
    // A page sheet: the host's page stays in sight above it.
    gtk_widget_set_margin_top(_box, host ? 96 : 0);
    gtk_widget_set_vexpand(webView, TRUE);
    gtk_widget_set_hexpand(webView, TRUE);
    gtk_box_append(GTK_BOX(_box), webView);
    _address = gtk_label_new("Loading...");
    gtk_label_set_xalign(GTK_LABEL(_address), 0);
    gtk_label_set_ellipsize(GTK_LABEL(_address), PANGO_ELLIPSIZE_END);
    gtk_widget_set_margin_start(_address, 5);
    setClasses(_address, {"mavrel-browser-address"});
    gtk_box_append(GTK_BOX(_box), _address);
    buildToolbar();
    gtk_box_append(GTK_BOX(_box), _toolbar);
    _sheet = std::make_unique<Sheet>(host, _box, false);
  }

  ~GtkBrowserScreen() override {
    // Runs before anything is torn down, so that `GtkScreens` drops its raw pointer while this
    // screen is still whole.
    if (onGone) {
      onGone();
    }
    for (GtkWidget* button : {_close, _back, _forward}) {
      g_signal_handlers_disconnect_matched(button, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr,
                                           this);
    }
    // The web view belongs to its owner: it leaves the sheet before the sheet goes.
    gtk_box_remove(GTK_BOX(_box), _webView.get());
    _sheet.reset();
  }

  void setLocationBarVisible(bool visible) override { gtk_widget_set_visible(_address, visible); }

  // Moves the toolbar within the box: after no sibling means to the very top, after the address
  // label means to the bottom. The label keeps its place in the order even when hidden, so it
  // works as an anchor.
  void setToolbar(bool visible, bool top) override {
    gtk_widget_set_visible(_toolbar, visible);
    if (top) {
      gtk_box_reorder_child_after(GTK_BOX(_box), _toolbar, nullptr);
    } else {
      gtk_box_reorder_child_after(GTK_BOX(_box), _toolbar, _address);
    }
  }

  void setCloseButtonTitle(std::optional<std::string> title) override {
    gtk_button_set_label(GTK_BUTTON(_close), title ? title->c_str() : "Done");
    if (title) {
      gtk_widget_add_css_class(_close, "mavrel-browser-caption");
    }
  }

  void setAddress(std::string_view text) override {
    gtk_label_set_text(GTK_LABEL(_address), std::string(text).c_str());
  }
  void setSpinning(bool spinning) override {
    gtk_spinner_set_spinning(GTK_SPINNER(_spinner), spinning);
    gtk_widget_set_visible(_spinner, spinning);
    // The spinner stops when a load has finished or failed.
    _showsPage = !spinning;
  }
  void setHistoryButtons(bool canGoBack, bool canGoForward) override {
    gtk_widget_set_sensitive(_back, canGoBack);
    gtk_widget_set_sensitive(_forward, canGoForward);
  }
  void present() override {
    _sheet->present();
    if (currentPlatform().devices().file()) {
      logDevice("browser shown");
    }
  }

  GtkWidget* sheetWidget() const { return _box; }
  GtkWidget* webView() const { return _webView.get(); }
  /// Whether the browser shows a page: a load has ended, and no other is under way.
  bool showsPage() const { return _showsPage; }

  /// Runs as the screen goes.
  std::function<void()> onGone;

 private:
  void buildToolbar() {
    _toolbar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    setClasses(_toolbar, {"toolbar", "mavrel-browser-toolbar"});
    _close = gtk_button_new_with_label("Done");
    _back = gtk_button_new_with_label("◄");
    _forward = gtk_button_new_with_label("►");
    _spinner = gtk_spinner_new();
    gtk_widget_set_visible(_spinner, FALSE);
    GtkWidget* space = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_widget_set_hexpand(space, TRUE);
    GtkWidget* fixed = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_widget_set_size_request(fixed, 20, -1);
    // The expanding space pushes everything after it to the right edge, and the fixed one keeps 20
    // pixels between the two history buttons.
    for (GtkWidget* item : {_close, space, _back, fixed, _forward, _spinner}) {
      gtk_box_append(GTK_BOX(_toolbar), item);
    }
    // Stores the address of the handler member, not its present value, because the toolbar is
    // built before the owner can set `onClose`, `onBack` and `onForward`. The address is valid as
    // long as this screen, and the destructor disconnects the buttons.
    const auto connect = [this](GtkWidget* button, std::function<void()> BrowserScreen::*handler) {
      g_object_set_data(G_OBJECT(button), "mavrel-handler", &(this->*handler));
      g_signal_connect(button, "clicked",
                       G_CALLBACK(+[](GtkWidget* clicked, GtkBrowserScreen* self) {
                         auto* handler = static_cast<std::function<void()>*>(
                             g_object_get_data(G_OBJECT(clicked), "mavrel-handler"));
                         self->fire(*handler);
                       }),
                       this);
    };
    connect(_close, &BrowserScreen::onClose);
    connect(_back, &BrowserScreen::onBack);
    connect(_forward, &BrowserScreen::onForward);
  }

  // A handler that was not set makes its button do nothing.
  void fire(const std::function<void()>& handler) {
    if (handler) {
      // The handler may destroy this screen: it runs on a later turn.
      RunLoop::main().post(handler);
    }
  }

  GObjectPtr<GtkWidget> _webView;
  GtkWidget* _box = nullptr;
  GtkWidget* _toolbar = nullptr;
  GtkWidget* _address = nullptr;
  GtkWidget* _close = nullptr;
  GtkWidget* _back = nullptr;
  GtkWidget* _forward = nullptr;
  GtkWidget* _spinner = nullptr;
  // False until the first `setSpinning(false)`, so a browser that has just been opened counts as
  // loading and a picture waits for it.
  bool _showsPage = false;
  std::unique_ptr<Sheet> _sheet;
};

GtkScreens::GtkScreens() : _alive(std::make_shared<GtkScreens*>(this)) {}

GtkScreens::~GtkScreens() {
  // The cell expires first, which disarms posted tasks and browsers that outlive this object. The
  // fade timer holds a plain `this`, so it has to be cancelled.
  _alive.reset();
  _fadeTick.cancel();
  // The display keeps its own reference to a style provider, so the styles would stay in force
  // unless they are removed from it.
  for (const auto* style : {&_statusBarStyle, &_style}) {
    if (*style) {
      gtk_style_context_remove_provider_for_display(gdk_display_get_default(),
                                                    GTK_STYLE_PROVIDER(style->get()));
    }
  }
  if (_content) {
    g_object_unref(_content);
  }
}

// Builds the tree once: an overlay holds a column, the column holds a second overlay, and that one
// holds the web view. Later calls return the same widget and ignore their argument.
GtkWidget* GtkScreens::hostContent(GtkWidget* webView) {
  if (_content) {
    return _content;
  }
  _style = GObjectPtr<GtkCssProvider>(gtk_css_provider_new());
  const std::string_view css =
      ".mavrel-splash { background-color: #ffffff; }"
      ".mavrel-spinner-white { color: #ffffff; } .mavrel-spinner-gray { color: #808080; }"
      ".mavrel-browser { background-color: #808080; box-shadow: 0 -2px 12px rgba(0,0,0,0.4); }"
      ".mavrel-dialog-backdrop { background-color: rgba(0, 0, 0, 0.35); }"
      ".mavrel-dialog { background-color: #ffffff; color: #1b1b1b; border-radius: 12px;"
      " padding: 6px; box-shadow: 0 4px 16px rgba(0,0,0,0.4); }"
      ".mavrel-browser-toolbar { background-color: #000000; color: #ffffff; padding: 4px; }"
      ".mavrel-browser-address { color: #ffffff; }"
      ".mavrel-browser-caption { color: rgb(60, 136, 230); }"
      ".mavrel-capture { background-color: #000000; color: #ffffff; }"
      ".mavrel-capture-toolbar { padding: 12px; }";
  gtk_css_provider_load_from_data(_style.get(), css.data(), static_cast<gssize>(css.size()));
  gtk_style_context_add_provider_for_display(gdk_display_get_default(),
                                             GTK_STYLE_PROVIDER(_style.get()),
                                             GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // Sinking the floating reference makes this object an owner beside the window; the destructor
  // gives that reference back.
  _content = GTK_WIDGET(g_object_ref_sink(gtk_overlay_new()));
  setClasses(_content, {"mavrel-host"});
  _column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  _webOverlay = gtk_overlay_new();
  gtk_widget_set_vexpand(_webOverlay, TRUE);
  gtk_overlay_set_child(GTK_OVERLAY(_webOverlay), webView);
  _webView = webView;
  gtk_box_append(GTK_BOX(_column), _webOverlay);
  gtk_overlay_set_child(GTK_OVERLAY(_content), _column);
  // The header bar is the window's title bar too: it shows as a strip until the page's status
  // bar says otherwise.
  if (!_statusBar) {
    _statusBar = StatusBarAppearance{};
    _statusBar->overlaysWebView = false;
  }
  applyStatusBar();
  // Replays the splash asked for too early. It has to come after `_content` and `_webOverlay` are
  // set, or `showSplash` would put the request aside again.
  if (const auto pending = std::exchange(_pendingSplash, std::nullopt)) {
    showSplash(*pending);
  }
  return _content;
}

GtkWidget* GtkScreens::windowTitlebar() {
  // A title bar that is never shown: the header bar in the host content stands for it.
  GtkWidget* placeholder = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_widget_set_visible(placeholder, FALSE);
  return placeholder;
}

bool GtkScreens::savePicture(const std::filesystem::path& file,
                             std::function<void(bool saved)> done) {
  if (!_content || !_webView || !gtk_widget_get_mapped(_content)) {
    return false;
  }
  // When no shown browser is loading, the wait ends within this very call and the first WebKit
  // picture is asked for at once. If this object goes during the wait, `done` still hears false.
  waitForBrowserPages(std::chrono::steady_clock::now() + kBrowserPageWait,
                      [alive = std::weak_ptr(_alive), file, done = std::move(done)] {
                        const auto self = alive.lock();
                        if (!self || !(*self)->_content) {
                          done(false);
                          return;
                        }
                        (*self)->takePicture(file, done);
                      });
  return true;
}

// Leaves out browsers that are hidden and those whose sheet is not inside the host content, since
// neither can appear in its picture.
std::vector<GtkBrowserScreen*> GtkScreens::shownBrowsers() const {
  std::vector<GtkBrowserScreen*> shown;
  for (auto* browser : _browsers) {
    if (gtk_widget_get_visible(browser->sheetWidget()) &&
        gtk_widget_is_ancestor(browser->sheetWidget(), _content)) {
      shown.push_back(browser);
    }
  }
  return shown;
}

// Polls until each shown browser has a page or the time is up, then runs `then` once. `until` is a
// fixed point in time handed from poll to poll, so repeated calls do not lengthen the wait. The
// browsers are looked up afresh each time, as some may have closed or opened.
void GtkScreens::waitForBrowserPages(std::chrono::steady_clock::time_point until,
                                     std::function<void()> then) {
  const auto shown = shownBrowsers();
  const bool loading = std::ranges::any_of(
      shown, [](const GtkBrowserScreen* browser) { return !browser->showsPage(); });
  if (!loading || std::chrono::steady_clock::now() >= until) {
    then();
    return;
  }
  RunLoop::main().postDelayed(
      kBrowserPagePoll, [alive = std::weak_ptr(_alive), until, then = std::move(then)]() mutable {
        if (const auto self = alive.lock()) {
          (*self)->waitForBrowserPages(until, std::move(then));
          return;
        }
        // With the screens gone there is nothing to wait for, but `then` still has to run, because
        // it is what tells the caller of the failure.
        then();
      });
}

void GtkScreens::takePicture(const std::filesystem::path& file,
                             std::function<void(bool saved)> done) {
  auto request = std::make_unique<PictureRequest>();
  request->content = GObjectPtr<GtkWidget>::retain(_content);
  request->file = file;
  request->done = std::move(done);
  // The app's page must come first: `drawPicture` takes `pages.front()` as the host's web view.
  // The references keep the widgets alive through the steps that follow, even if a browser closes
  // meanwhile.
  request->pages.push_back({GObjectPtr<GtkWidget>::retain(_webView), {}});
  for (const auto* browser : shownBrowsers()) {
    request->pages.push_back({GObjectPtr<GtkWidget>::retain(browser->webView()), {}});
  }
  takePagePictures(std::move(request));
}

std::unique_ptr<ShownScreen> GtkScreens::showDialog(const DialogRequest& request,
                                                    DialogCompletion onClosed) {
  return std::make_unique<GtkDialogScreen>(_content, request, std::move(onClosed));
}

void GtkScreens::beep(const std::optional<std::filesystem::path>& sound, int count) {
  if (currentPlatform().devices().file()) {
    logDevice(fmt::format("beep {}", count));
  }
  auto beeper = std::make_unique<Beeper>(sound, count);
  // A beeper that could not start sends no `onDone`, so it is dropped here and not put in the
  // list, where it would stay.
  if (!beeper->playing()) {
    return;
  }
  // The plain pointer serves only to find the entry in the list. Removing that entry destroys the
  // beeper, on a turn after its bus callback has returned.
  beeper->onDone = [alive = std::weak_ptr(_alive), done = beeper.get()] {
    if (const auto self = alive.lock()) {
      (*self)->_beepers.remove_if([done](const auto& beeper) { return beeper.get() == done; });
    }
  };
  _beepers.push_back(std::move(beeper));
}

void GtkScreens::vibrate(std::chrono::milliseconds duration) {
  if (_vibrator) {
    _vibrator->vibrate(duration);
    return;
  }
  logDevice(fmt::format("vibration {} ms", duration.count()));
}

// Replaces the vibrator in use; null goes back to the logged lines.
void GtkScreens::useVibrator(std::unique_ptr<FeedbackVibrator> vibrator) {
  _vibrator = std::move(vibrator);
}

// Before the host content exists the request is put aside, and a later one replaces it. While a
// splash is up, a further request is ignored.
void GtkScreens::showSplash(const SplashRequest& request) {
  if (!_content) {
    _pendingSplash = request;
    return;
  }
  if (_splash) {
    return;
  }
  // A splash still fading would lie over the page beside the new one until its fade ends: it
  // finishes now.
  removeFading();
  _splash = gtk_overlay_new();
  setClasses(_splash, {"mavrel-splash"});
  GtkWidget* picture =
      request.image ? gtk_picture_new_for_filename(request.image->c_str()) : gtk_picture_new();
  // Scaled to fill the window, as a launch screen is.
  gtk_picture_set_content_fit(GTK_PICTURE(picture), GTK_CONTENT_FIT_COVER);
  gtk_overlay_set_child(GTK_OVERLAY(_splash), picture);
  if (request.spinner) {
    GtkWidget* spinner = gtk_spinner_new();
    // "whiteLarge" gives a spinner of 37 pixels, other styles one of 20. Any style but "gray" is
    // drawn white.
    const bool large = request.spinnerStyle == "whiteLarge";
    gtk_widget_set_size_request(spinner, large ? 37 : 20, large ? 37 : 20);
    gtk_widget_set_halign(spinner, GTK_ALIGN_CENTER);
    gtk_widget_set_valign(spinner, GTK_ALIGN_CENTER);
    setClasses(spinner,
               {request.spinnerStyle == "gray" ? "mavrel-spinner-gray" : "mavrel-spinner-white"});
    gtk_spinner_start(GTK_SPINNER(spinner));
    gtk_overlay_add_overlay(GTK_OVERLAY(_splash), spinner);
  }
  // Laid over the web view's overlay and not over the whole content, so a header bar shown as a
  // strip stays visible above the splash.
  gtk_overlay_add_overlay(GTK_OVERLAY(_webOverlay), _splash);
  if (currentPlatform().devices().file()) {
    logDevice("splash screen shown");
  }
}

void GtkScreens::hideSplash(std::chrono::milliseconds fade) {
  if (!_splash) {
    // Hiding before the content exists cancels the splash put aside, so it will not come up later.
    _pendingSplash.reset();
    return;
  }
  removeFading();
  // `_splash` is cleared before the fade, so `splashVisible()` is false from now on and a new
  // splash can be shown while the old one fades.
  _fading = std::exchange(_splash, nullptr);
  if (currentPlatform().devices().file()) {
    logDevice(fmt::format("splash screen hidden (fade {} ms)", fade.count()));
  }
  if (fade.count() <= 0) {
    removeFading();
    return;
  }
  // The page is usable at once; the picture only fades.
  gtk_widget_set_can_target(_fading, FALSE);
  _fadeStart = std::chrono::steady_clock::now();
  _fadeLength = fade;
  _fadeTick = RunLoop::main().startTimer(
      kFadeStep, [this] { fadeStep(); }, true);
}

void GtkScreens::fadeStep() {
  const auto elapsed = std::chrono::steady_clock::now() - _fadeStart;
  // The share of the fade that has passed, from the real time and not from a count of ticks, so
  // late ticks do not stretch it. For a fade of 400 ms, 100 ms in gives 0.25 and an opacity of
  // 0.75. `hideSplash` starts the timer only for a length above zero.
  const double done = std::chrono::duration<double>(elapsed) / _fadeLength;
  if (done >= 1) {
    removeFading();
    return;
  }
  gtk_widget_set_opacity(_fading, 1 - done);
}

// Ends a fade at once, whether it is done or cut short, and does nothing when none is under way.
// Both the timer and the pointer are cleared, so it can be called again freely.
void GtkScreens::removeFading() {
  _fadeTick.cancel();
  if (_fading) {
    gtk_overlay_remove_overlay(GTK_OVERLAY(_webOverlay), std::exchange(_fading, nullptr));
  }
}

void GtkScreens::setStatusBar(const StatusBarAppearance& appearance) {
  _statusBar = appearance;
  if (currentPlatform().devices().file()) {
    logDevice("status bar: " + describeStatusBar(appearance));
  }
  // Without the content there is no place for the bar yet; `hostContent` applies the stored
  // appearance later.
  if (_content) {
    applyStatusBar();
  }
}

// Brings the header bar in line with `_statusBar`, which must hold a value. The bar is made on the
// first call, then moved and restyled on later ones.
void GtkScreens::applyStatusBar() {
  const StatusBarAppearance& appearance = *_statusBar;
  if (!_headerBar) {
    _headerBar = gtk_header_bar_new();
    setClasses(_headerBar, {"mavrel-status-bar"});
    gtk_widget_set_valign(_headerBar, GTK_ALIGN_START);
    GtkGesture* click = gtk_gesture_click_new();
    g_signal_connect(click, "released",
                     G_CALLBACK(+[](GtkGestureClick*, int, double, double, GtkScreens* self) {
                       if (self->onStatusBarTap) {
                         RunLoop::main().post(self->onStatusBarTap);
                       }
                     }),
                     this);
    gtk_widget_add_controller(_headerBar, GTK_EVENT_CONTROLLER(click));
  }
  GtkWidget* parent = gtk_widget_get_parent(_headerBar);
  // Taking the bar out of its parent drops the parent's reference, which may be the last one. This
  // extra reference keeps the bar alive until its new parent holds it.
  g_object_ref(_headerBar);
  // The parent is null on the first call, else the overlay or the column. So a parent that is not
  // the wanted one must be the other, and the bar is taken out in that container's way. If it is
  // already in place, neither branch runs.
  if (appearance.overlaysWebView && parent != _content) {
    if (parent) {
      gtk_box_remove(GTK_BOX(_column), _headerBar);
    }
    gtk_overlay_add_overlay(GTK_OVERLAY(_content), _headerBar);
  } else if (!appearance.overlaysWebView && parent != _column) {
    if (parent) {
      gtk_overlay_remove_overlay(GTK_OVERLAY(_content), _headerBar);
    }
    gtk_box_prepend(GTK_BOX(_column), _headerBar);
  }
  g_object_unref(_headerBar);
  gtk_widget_set_visible(_headerBar, appearance.visible);

  const auto color = appearance.backgroundColor.value_or(StatusBarColor{0xf6f5f4});
  const std::uint32_t rgb = color.rgb;
  // Alpha runs from 0 to 255. A full 255 gives 0.8 over the page and 1.0 as a strip; 128 over the
  // page gives about 0.4.
  const double opacity = color.alpha / 255.0 * (appearance.overlaysWebView ? 0.8 : 1.0);
  // The colour is split into bytes from the top: the default 0xf6f5f4 becomes 246, 245, 244.
  // Doubled braces are how fmt writes a literal brace.
  const std::string css =
      fmt::format("headerbar.mavrel-status-bar {{ background: rgba({},{},{},{}); {} }}",
                  (rgb >> 16) & 0xff, (rgb >> 8) & 0xff, rgb & 0xff, opacity,
                  appearance.lightContent ? "color: #ffffff;" : "color: #1b1b1b;");
  // One provider is registered once and loaded anew on each change. Loading replaces its earlier
  // rules, so old colours do not pile up.
  if (!_statusBarStyle) {
    _statusBarStyle = GObjectPtr<GtkCssProvider>(gtk_css_provider_new());
    gtk_style_context_add_provider_for_display(gdk_display_get_default(),
                                               GTK_STYLE_PROVIDER(_statusBarStyle.get()),
                                               GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  gtk_css_provider_load_from_data(_statusBarStyle.get(), css.c_str(),
                                  static_cast<gssize>(css.size()));
}

std::unique_ptr<BrowserScreen> GtkScreens::createBrowserScreen(WebView& webView) {
  // The sheet needs the GTK widget behind the web view, so another kind of `WebView` gets no
  // screen and the caller receives null.
  auto* view = dynamic_cast<GtkWebView*>(&webView);
  if (!view) {
    return nullptr;
  }
  auto screen = std::make_unique<GtkBrowserScreen>(_content, view->widget());
  // The list holds plain pointers, as the caller owns the screen. `onGone` takes the entry out
  // from the screen's destructor, and its weak pointer covers a screen that outlives this object.
  _browsers.push_back(screen.get());
  screen->onGone = [alive = std::weak_ptr(_alive), gone = screen.get()] {
    if (const auto self = alive.lock()) {
      std::erase((*self)->_browsers, gone);
    }
  };
  return screen;
}

std::unique_ptr<ScannerScreen> GtkScreens::showScanner() {
  return makeGtkScannerScreen(_content);
}

}  // namespace mavrel
