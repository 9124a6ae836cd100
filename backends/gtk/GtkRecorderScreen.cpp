// Capture's sound recorder screen in the window: a microphone picture, the recording strip with
// the timer label and a level meter, a round record button that turns into a stop button, and a
// Done button in its header. It covers the page until it is taken away.
#include <memory>
#include <string>
#include <string_view>

#include <gtk/gtk.h>

#include "backends/gtk/GtkScreens.h"
#include "base/Log.h"
#include "host/Platform.h"
#include "scripted/Devices.h"
#include "scripted/ScriptedScreens.h"

namespace mavrel {
namespace {

// setRecording() swaps these two icons on one button, whose accessible label names the toggle and
// so fits both states.
constexpr const char* kRecordIcon = "media-record-symbolic";
constexpr const char* kStopIcon = "media-playback-stop-symbolic";

// Shows the state of a recording but does not record. Presses go out through the callbacks of
// AudioRecorderScreen, and the owner answers with setRecording(), setTimerText() and the like; a
// press alone changes nothing on the screen. Destroying the object takes the screen away.
class GtkRecorderScreen final : public AudioRecorderScreen {
 public:
  explicit GtkRecorderScreen(GtkWidget* host) : _host(host) {
    _root = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_widget_add_css_class(_root, "mavrel-recorder");
    // This GTK style class paints the window's background colour; without it the page under the
    // overlay would show through.
    gtk_widget_add_css_class(_root, "background");
    gtk_widget_set_hexpand(_root, TRUE);
    gtk_widget_set_vexpand(_root, TRUE);

    GtkWidget* header = gtk_center_box_new();
    gtk_widget_add_css_class(header, "toolbar");
    _done = gtk_button_new_with_label("Done");
    gtk_widget_add_css_class(_done, "suggested-action");
    gtk_center_box_set_center_widget(GTK_CENTER_BOX(header), gtk_label_new("Audio"));
    gtk_center_box_set_end_widget(GTK_CENTER_BOX(header), _done);
    gtk_box_append(GTK_BOX(_root), header);

    GtkWidget* microphone = gtk_image_new_from_icon_name("audio-input-microphone-symbolic");
    gtk_image_set_pixel_size(GTK_IMAGE(microphone), 128);
    gtk_widget_set_vexpand(microphone, TRUE);
    gtk_box_append(GTK_BOX(_root), microphone);

    _strip = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
    gtk_widget_add_css_class(_strip, "mavrel-recording");
    _timer = gtk_label_new("0:00");
    gtk_widget_add_css_class(_timer, "title-1");
    gtk_widget_add_css_class(_timer, "numeric");
    gtk_accessible_update_property(GTK_ACCESSIBLE(_timer), GTK_ACCESSIBLE_PROPERTY_DESCRIPTION,
                                   "recorded time in minutes and seconds", -1);
    // Levels run from 0 to 1. The bar stays hidden until setRecording(true).
    _level = gtk_level_bar_new_for_interval(0, 1);
    gtk_widget_set_margin_start(_level, 48);
    gtk_widget_set_margin_end(_level, 48);
    gtk_widget_set_visible(_level, FALSE);
    gtk_box_append(GTK_BOX(_strip), _timer);
    gtk_box_append(GTK_BOX(_strip), _level);
    gtk_box_append(GTK_BOX(_root), _strip);

    _record = gtk_button_new_from_icon_name(kRecordIcon);
    gtk_widget_add_css_class(_record, "circular");
    gtk_widget_add_css_class(_record, "destructive-action");
    gtk_widget_set_halign(_record, GTK_ALIGN_CENTER);
    gtk_widget_set_margin_top(_record, 18);
    gtk_widget_set_margin_bottom(_record, 24);
    gtk_widget_set_size_request(_record, 72, 72);
    gtk_accessible_update_property(GTK_ACCESSIBLE(_record), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                   "toggle audio recording", -1);
    gtk_box_append(GTK_BOX(_root), _record);

    // GTK gets a bare `this` as signal data and does not track its lifetime, which is why the
    // destructor disconnects both buttons.
    g_signal_connect(
        _record, "clicked", G_CALLBACK(+[](GtkButton*, gpointer self) {
          static_cast<GtkRecorderScreen*>(self)->pressed(&AudioRecorderScreen::onRecordButton);
        }),
        this);
    g_signal_connect(_done, "clicked", G_CALLBACK(+[](GtkButton*, gpointer self) {
                       static_cast<GtkRecorderScreen*>(self)->pressed(&AudioRecorderScreen::onDone);
                     }),
                     this);
    show();
    // The driver comes last because it is given this screen and may act on it: the widgets must
    // exist and be shown by then. Without scripted answers it stays null.
    if (currentPlatform().devices().hasAnswers()) {
      _driver = std::make_unique<ScriptedRecorderDriver>(currentPlatform().devices(), *this);
    }
  }

  // Undoes the constructor in reverse. The driver goes first, as it was given a reference to this
  // screen, then the signal handlers, so no click can reach a dying object, and the widgets last.
  ~GtkRecorderScreen() override {
    _driver.reset();
    for (GtkWidget* button : {_record, _done}) {
      g_signal_handlers_disconnect_matched(button, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr,
                                           this);
    }
    // `_window` is set only when show() found no host, so it tells which of the two places `_root`
    // has to be taken from. In the other case the host must still be alive here.
    if (_window) {
      gtk_window_destroy(GTK_WINDOW(_window));
    } else {
      gtk_overlay_remove_overlay(GTK_OVERLAY(_host), _root);
    }
  }

  // The one place where icon, level bar and strip colour change, which keeps them in step.
  void setRecording(bool recording) override {
    gtk_button_set_icon_name(GTK_BUTTON(_record), recording ? kStopIcon : kRecordIcon);
    gtk_widget_set_visible(_level, recording);
    if (recording) {
      gtk_widget_add_css_class(_strip, "accent");
    } else {
      gtk_widget_remove_css_class(_strip, "accent");
    }
    // Told after the widgets have changed, so a scripted step that follows finds the new state.
    if (_driver) {
      _driver->recordingChanged(recording);
    }
  }
  void setTimerText(std::string_view text) override {
    // A string_view need not end in a null byte, which GTK expects, hence the copy.
    gtk_label_set_text(GTK_LABEL(_timer), std::string(text).c_str());
  }
  void setLevel(double level) override { gtk_level_bar_set_value(GTK_LEVEL_BAR(_level), level); }
  void setButtonsEnabled(bool record, bool done) override {
    gtk_widget_set_sensitive(_record, record);
    gtk_widget_set_sensitive(_done, done);
  }
  // GTK 4.8 has no announcements for assistive technology; scripted runs log them.
  void announce(std::string_view text) override {
    if (currentPlatform().devices().hasAnswers()) {
      logDevice("audio recorder: " + std::string(text));
    }
  }

 private:
  // `_root` starts with a floating reference, which the overlay or the window takes over; from
  // then on its parent keeps it alive.
  void show() {
    if (_host) {
      gtk_overlay_add_overlay(GTK_OVERLAY(_host), _root);
      return;
    }
    // The close-request handler below returns TRUE, which stops GTK from destroying the window
    // itself, so `_window` stays valid until the destructor.
    _window = gtk_window_new();
    gtk_window_set_title(GTK_WINDOW(_window), "Audio");
    gtk_window_set_default_size(GTK_WINDOW(_window), 360, 560);
    gtk_window_set_child(GTK_WINDOW(_window), _root);
    // Only Done closes the screen.
    g_signal_connect(_window, "close-request", G_CALLBACK(+[](GtkWindow*) { return TRUE; }),
                     nullptr);
    gtk_window_present(GTK_WINDOW(_window));
  }

  // Serves both buttons by taking a pointer to the callback member. A callback that is not set is
  // skipped. After the call this object may be gone, so no member may be touched from there on.
  void pressed(std::function<void()> AudioRecorderScreen::*button) {
    // A copy: the owner may take the screen away from inside.
    if (auto call = this->*button) {
      call();
    }
  }

  // Borrowed, and null when the screen needs a window of its own.
  GtkWidget* _host;
  GtkWidget* _window = nullptr;
  GtkWidget* _root = nullptr;
  GtkWidget* _done = nullptr;
  GtkWidget* _strip = nullptr;
  GtkWidget* _timer = nullptr;
  GtkWidget* _level = nullptr;
  GtkWidget* _record = nullptr;
  std::unique_ptr<ScriptedRecorderDriver> _driver;
};

}  // namespace

std::unique_ptr<AudioRecorderScreen> GtkScreens::showAudioRecorder() {
  return std::make_unique<GtkRecorderScreen>(_content);
}

}  // namespace mavrel
