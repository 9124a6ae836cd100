/*
 * Encodes camera frames to a WebM file through a GStreamer pipeline fed by an `appsrc`. Frames are
 * pushed as they come, each with its own timestamp; `finish` sends an end of stream, and the bus
 * watch hears when it has passed through to the file. The pipeline is then shut down and the
 * result posted to the main loop. `start` has to come before the first frame, and frames added
 * after `finish` are ignored.
 */
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <gst/gst.h>

#include "base/RunLoop.h"
#include "services/gstreamer/GstMedia.h"

namespace mavrel {
namespace {

// Realtime settings: a phone-like recorder must keep up with the camera, not win on size.
constexpr const char* kPipeline =
    "appsrc name=frames format=time is-live=true ! videoconvert ! "
    "vp8enc deadline=1 cpu-used=8 ! webmmux ! filesink name=output";

// Owns one reference to the pipeline and one to its `appsrc`, both released in the destructor.
class GstVideoRecorder final : public VideoRecorder {
 public:
  GstVideoRecorder(GstElement* pipeline, GstElement* source)
      : _pipeline(pipeline), _source(source) {}

  ~GstVideoRecorder() override {
    // The watch carries a plain pointer to this object, so it is removed before anything else is
    // torn down.
    if (_watching) {
      g_autoptr(GstBus) bus = gst_element_get_bus(_pipeline);
      gst_bus_remove_watch(bus);
    }
    gst_element_set_state(_pipeline, GST_STATE_NULL);
    gst_object_unref(_source);
    gst_object_unref(_pipeline);
  }
  GstVideoRecorder(const GstVideoRecorder&) = delete;
  GstVideoRecorder& operator=(const GstVideoRecorder&) = delete;

  bool start(std::string& error) {
    g_autoptr(GstBus) bus = gst_element_get_bus(_pipeline);
    // The watch is added before the state change, so that errors from starting are heard too. It
    // needs a running GLib main loop to call `heard`.
    gst_bus_add_watch(bus, &GstVideoRecorder::heard, this);
    _watching = true;
    if (gst_element_set_state(_pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
      error = "the video file cannot be written";
      return false;
    }
    return true;
  }

  void addFrame(const CameraFrame& frame, std::optional<std::chrono::nanoseconds> at) override {
    // A buffer shorter than its stated size would be read past its end by the encoder: 640 x 480
    // needs 1,228,800 bytes.
    if (frame.empty() || _finishing ||
        frame.rgba->size() < static_cast<std::size_t>(frame.width) * frame.height * 4) {
      return;
    }
    const auto now = std::chrono::steady_clock::now();
    // The first accepted frame fixes the size and the zero point of the clock. A framerate of 0/1
    // means a variable rate in GStreamer, so the timestamps alone decide how long a frame shows.
    if (!_size) {
      _size = std::pair(frame.width, frame.height);
      _start = now;
      g_autoptr(GstCaps) caps = gst_caps_new_simple(
          "video/x-raw", "format", G_TYPE_STRING, "RGBA", "width", G_TYPE_INT, frame.width,
          "height", G_TYPE_INT, frame.height, "framerate", GST_TYPE_FRACTION, 0, 1, nullptr);
      g_object_set(_source, "caps", caps, nullptr);
    }
    // The caps were set once from the first frame, so a frame of another size, such as after a
    // turn of the camera, is left out.
    if (*_size != std::pair(frame.width, frame.height)) {
      return;
    }
    // A time given by the caller is used as it is. Otherwise the first frame gets 0 and one that
    // comes 40 ms later gets 40,000,000 ns.
    const auto time = at.value_or(now - _start);
    // The buffer holds the frame's pixels alive without copying them.
    auto* held = new std::shared_ptr<const std::vector<std::uint8_t>>(frame.rgba);
    // The buffer is marked read-only because the frame's other holders share these pixels. Its
    // release function deletes `held`, which gives up this share of them.
    GstBuffer* buffer = gst_buffer_new_wrapped_full(
        GST_MEMORY_FLAG_READONLY, const_cast<std::uint8_t*>((*held)->data()), (*held)->size(), 0,
        static_cast<gsize>(frame.width) * frame.height * 4, held, [](gpointer data) {
          delete static_cast<std::shared_ptr<const std::vector<std::uint8_t>>*>(data);
        });
    GST_BUFFER_PTS(buffer) = static_cast<GstClockTime>(time.count());
    GstFlowReturn flow = GST_FLOW_OK;
    g_signal_emit_by_name(_source, "push-buffer", buffer, &flow);
    // The "push-buffer" signal, unlike the function `gst_app_src_push_buffer`, does not take over
    // the caller's reference.
    gst_buffer_unref(buffer);
  }

  void finish(std::function<void(bool complete)> done) override {
    _done = std::move(done);
    _finishing = true;
    if (!_size) {
      // Nothing was recorded: there is no file to complete.
      end(false);
      return;
    }
    GstFlowReturn flow = GST_FLOW_OK;
    // The file is not complete yet: the encoder and the muxer still have to write out what they
    // hold. The end of stream message on the bus marks that point.
    g_signal_emit_by_name(_source, "end-of-stream", &flow);
  }

 private:
  static gboolean heard(GstBus*, GstMessage* message, gpointer data) {
    auto* self = static_cast<GstVideoRecorder*>(data);
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS) {
      self->end(true);
    } else if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
      self->end(false);
    }
    return G_SOURCE_CONTINUE;
  }

  // Answers `finish` at most once, as `_done` is emptied when the answer is posted. The posted
  // task holds no pointer to the recorder, so the recorder may be gone by the time it runs.
  void end(bool complete) {
    if (!_done) {
      return;
    }
    // Closes the file before anyone reads it.
    gst_element_set_state(_pipeline, GST_STATE_NULL);
    RunLoop::main().post([done = std::exchange(_done, nullptr), complete] { done(complete); });
  }

  GstElement* _pipeline;
  GstElement* _source;
  bool _watching = false;
  bool _finishing = false;
  std::optional<std::pair<int, int>> _size;
  std::chrono::steady_clock::time_point _start;
  std::function<void(bool)> _done;
};

}  // namespace

bool gstVideoRecordingAvailable() {
  // The plugins a process can load do not change while it runs; the first look loads GStreamer's
  // registry, which takes long.
  static const bool available = [] {
    if (!gst_is_initialized() && !gst_init_check(nullptr, nullptr, nullptr)) {
      return false;
    }
    for (const char* element : {"appsrc", "videoconvert", "vp8enc", "webmmux", "filesink"}) {
      g_autoptr(GstElementFactory) factory = gst_element_factory_find(element);
      if (!factory) {
        return false;
      }
    }
    return true;
  }();
  return available;
}

std::unique_ptr<VideoRecorder> gstVideoRecorder(const std::filesystem::path& file,
                                                std::string& error) {
  if (!gst_is_initialized() && !gst_init_check(nullptr, nullptr, nullptr)) {
    error = "GStreamer is not available";
    return nullptr;
  }
  g_autoptr(GError) parseError = nullptr;
  GstElement* pipeline = gst_parse_launch(kPipeline, &parseError);
  // The parser can return a partial pipeline along with an error; that counts as a failure and is
  // freed.
  if (!pipeline || parseError) {
    error = parseError ? parseError->message : "the video encoder is missing";
    if (pipeline) {
      gst_object_unref(gst_object_ref_sink(pipeline));
    }
    return nullptr;
  }
  // The recorder gets this reference and the one `gst_bin_get_by_name` returns for "frames". If
  // `start` fails, its destructor releases both.
  gst_object_ref_sink(pipeline);
  GstElement* output = gst_bin_get_by_name(GST_BIN(pipeline), "output");
  g_object_set(output, "location", file.c_str(), nullptr);
  gst_object_unref(output);
  GstElement* source = gst_bin_get_by_name(GST_BIN(pipeline), "frames");
  auto recorder = std::make_unique<GstVideoRecorder>(pipeline, source);
  if (!recorder->start(error)) {
    return nullptr;
  }
  return recorder;
}

}  // namespace mavrel
