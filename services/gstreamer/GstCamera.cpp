/*
 * Runs one GStreamer pipeline at a time to give a camera port its preview frames and single
 * pictures. A maker supplies the source element, from a pipeline description or from a listed
 * device, and the pipeline converts its video to RGBA. Streaming threads leave the newest frame
 * and the first error in a mutex-guarded shared state and post to the main loop, where the port
 * hands them on. The port's own state has no lock and belongs to the main thread. A generation
 * counter tells answers for the current opening from those of an earlier one.
 */
#include "services/gstreamer/GstCamera.h"

#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include "base/GObjectPtr.h"
#include "base/RunLoop.h"

namespace mavrel {
namespace {

// Counts the pipelines that are built and not yet torn down. It goes up in `build` and down in the
// destructor, so one that failed to start counts until its `FrameSource` is destroyed.
std::atomic<int> pipelines{0};

// Frames larger than a picture may be are dropped rather than copied.
constexpr int kMaxFrameSide = 32767;
// The area needs its own limit: 12000 x 9000 passes the side check, but its 108,000,000 pixels
// exceed this one and the frame is dropped.
constexpr std::int64_t kMaxFramePixels = 100'000'000;

// Both factory functions call this, and `call_once` lets the first call do the work while later
// ones return at once.
void initializeGstreamer() {
  static std::once_flag once;
  std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

// Copies a sample's pixels into tightly packed RGBA of width * 4 bytes a row. The result owns its
// pixels, so the caller may release the sample straight afterwards. A sample without a buffer or
// usable caps, or of a refused size, gives none.
std::optional<CameraFrame> frameOfSample(GstSample* sample) {
  GstVideoInfo info;
  GstBuffer* const buffer = gst_sample_get_buffer(sample);
  if (!buffer || !gst_video_info_from_caps(&info, gst_sample_get_caps(sample))) {
    return std::nullopt;
  }
  const int width = GST_VIDEO_INFO_WIDTH(&info);
  const int height = GST_VIDEO_INFO_HEIGHT(&info);
  // The product is taken in 64 bits, because two sides of up to 32767 with four bytes a pixel
  // would not fit an int once multiplied out.
  if (width <= 0 || height <= 0 || width > kMaxFrameSide || height > kMaxFrameSide ||
      std::int64_t(width) * height > kMaxFramePixels) {
    return std::nullopt;
  }
  GstVideoFrame mapped;
  if (!gst_video_frame_map(&mapped, &info, buffer, GST_MAP_READ)) {
    return std::nullopt;
  }
  const auto* source = static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&mapped, 0));
  const int stride = GST_VIDEO_FRAME_PLANE_STRIDE(&mapped, 0);
  const std::size_t row = std::size_t(width) * 4;
  auto pixels = std::make_shared<std::vector<std::uint8_t>>(row * height);
  // Rows are copied one by one because the mapped frame's stride may be longer than the visible
  // row. At width 10 a row is 40 bytes; with a stride of 64, row 2 is read from offset 128 and
  // written at 80.
  for (int y = 0; y < height; ++y) {
    std::memcpy(pixels->data() + row * y, source + std::ptrdiff_t(stride) * y, row);
  }
  gst_video_frame_unmap(&mapped);
  return CameraFrame{width, height, std::move(pixels)};
}

// One running pipeline: source ! videoconvert ! RGBA appsink. Its streaming threads keep only the
// newest frame and post one delivery at a time, so a slow main loop sees fewer frames, never a
// queue of old ones.
class FrameSource {
 public:
  using FrameHandler = std::function<void(const CameraFrame&)>;
  using FailureHandler = std::function<void(const std::string&)>;

  // Takes `source` (a floating reference). None, with the reason, when it cannot be started.
  static std::unique_ptr<FrameSource> start(GstElement* source, FrameHandler onFrame,
                                            FailureHandler onFailure, std::string& error);
  FrameSource() : _shared(std::make_shared<Shared>()) {}
  ~FrameSource();
  FrameSource(const FrameSource&) = delete;
  FrameSource& operator=(const FrameSource&) = delete;

 private:
  // What the streaming threads and the main thread have in common. Posted tasks hold it by
  // `shared_ptr`, so it can outlive the `FrameSource`; they then find `closed` set and do nothing.
  struct Shared : std::enable_shared_from_this<Shared> {
    FrameHandler onFrame;
    FailureHandler onFailure;
    // Main thread only: set when the owner goes, so that deliveries still posted do nothing.
    bool closed = false;
    // Guards the fields below. The handlers above are set before the pipeline is built and are not
    // changed afterwards.
    std::mutex mutex;
    std::optional<CameraFrame> latest;
    bool deliveryPosted = false;
    bool failed = false;
    std::string firstError;
  };

  bool build(GstElement* source, std::string& error);
  static GstFlowReturn onSample(GstAppSink* sink, gpointer shared);
  static GstBusSyncReply onBusMessage(GstBus*, GstMessage* message, gpointer shared);
  static void deliverLatest(const std::shared_ptr<Shared>& shared);
  static void fail(Shared& shared, std::string text);

  GObjectPtr<GstElement> _pipeline;
  std::shared_ptr<Shared> _shared;
};

std::unique_ptr<FrameSource> FrameSource::start(GstElement* source, FrameHandler onFrame,
                                                FailureHandler onFailure, std::string& error) {
  auto made = std::make_unique<FrameSource>();
  // The handlers go in before the pipeline plays, since a streaming thread may post a frame or an
  // error before `start` returns.
  made->_shared->onFrame = std::move(onFrame);
  made->_shared->onFailure = std::move(onFailure);
  if (!made->build(source, error)) {
    return nullptr;
  }
  if (gst_element_set_state(made->_pipeline.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    // An error reported while starting has already reached `firstError` through the bus handler,
    // possibly on another thread, hence the lock. Returning destroys `made`, which sets `closed`,
    // so the failure task posted for the same error stays silent and the caller learns of it
    // through `error` alone.
    const std::lock_guard lock(made->_shared->mutex);
    error = made->_shared->firstError.empty() ? "the camera could not start"
                                              : made->_shared->firstError;
    return nullptr;
  }
  return made;
}

bool FrameSource::build(GstElement* source, std::string& error) {
  // A maker that gave no source has put its reason in `error`, so that is left as it is.
  // `_pipeline` is still empty here, and the destructor then leaves the count alone.
  if (!source) {
    return false;
  }
  GstElement* const pipeline = gst_pipeline_new(nullptr);
  // Sinking the floating reference makes `_pipeline` the owner. The count rises only after this,
  // to match the destructor, which lowers it only when `_pipeline` is set.
  _pipeline = GObjectPtr<GstElement>(GST_ELEMENT(gst_object_ref_sink(pipeline)));
  ++pipelines;
  GstElement* const convert = gst_element_factory_make("videoconvert", nullptr);
  GstElement* const sink = gst_element_factory_make("appsink", nullptr);
  // The bin takes over the floating source before anything else can fail, so the error returns
  // below release it along with the pipeline.
  gst_bin_add(GST_BIN(pipeline), source);
  if (!convert || !sink) {
    error = "GStreamer lacks videoconvert or appsink";
    return false;
  }
  gst_bin_add_many(GST_BIN(pipeline), convert, sink, nullptr);
  GstCaps* const rgba =
      gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "RGBA", nullptr);
  // One buffer with dropping makes the sink discard an old frame instead of holding up the source.
  // `sync` paces frames by the pipeline's clock, so a test source does not run as fast as it can.
  g_object_set(sink, "caps", rgba, "max-buffers", 1u, "drop", TRUE, "sync", TRUE,
               "enable-last-sample", FALSE, nullptr);
  gst_caps_unref(rgba);
  if (!gst_element_link_many(source, convert, sink, nullptr)) {
    error = "the camera's pipeline gives no video";
    return false;
  }
  GstAppSinkCallbacks callbacks{};
  callbacks.new_sample = &FrameSource::onSample;
  // The pipeline is stopped before `_shared` goes, so no callback outlives it.
  gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, _shared.get(), nullptr);
  GstBus* const bus = gst_element_get_bus(pipeline);
  // A sync handler runs in the thread that posts the message, so errors are noted without a main
  // loop watch.
  gst_bus_set_sync_handler(bus, &FrameSource::onBusMessage, _shared.get(), nullptr);
  gst_object_unref(bus);
  return true;
}

FrameSource::~FrameSource() {
  // Set first, so that deliveries and failures already posted to the main loop skip the handlers
  // when they run.
  _shared->closed = true;
  if (!_pipeline) {
    return;
  }
  // Joins the streaming threads: nothing touches `_shared` from them afterwards.
  gst_element_set_state(_pipeline.get(), GST_STATE_NULL);
  GstBus* const bus = gst_element_get_bus(_pipeline.get());
  gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
  gst_object_unref(bus);
  _pipeline.reset();
  --pipelines;
}

// Runs on a streaming thread for each new sample. An unusable frame is skipped with `GST_FLOW_OK`,
// because another result would stop the stream.
GstFlowReturn FrameSource::onSample(GstAppSink* sink, gpointer data) {
  auto& shared = *static_cast<Shared*>(data);
  GstSample* const sample = gst_app_sink_pull_sample(sink);
  if (!sample) {
    return GST_FLOW_EOS;
  }
  auto frame = frameOfSample(sample);
  gst_sample_unref(sample);
  if (!frame) {
    return GST_FLOW_OK;
  }
  const std::lock_guard lock(shared.mutex);
  shared.latest = std::move(frame);
  // If three frames arrive before the main loop gets to run, the first posts a delivery and the
  // other two just replace `latest`, so the handler sees the third.
  if (!shared.deliveryPosted) {
    shared.deliveryPosted = true;
    RunLoop::main().post([owner = shared.shared_from_this()] { deliverLatest(owner); });
  }
  return GST_FLOW_OK;
}

void FrameSource::deliverLatest(const std::shared_ptr<Shared>& shared) {
  std::optional<CameraFrame> frame;
  {
    const std::lock_guard lock(shared->mutex);
    // Taking the frame and clearing the flag under one lock means that a frame arriving later
    // posts a new delivery rather than waiting for one that has already run. The handler is called
    // after the lock is released, so it does not hold up the streaming thread.
    frame = std::exchange(shared->latest, std::nullopt);
    shared->deliveryPosted = false;
  }
  if (frame && !shared->closed && shared->onFrame) {
    // The handler may end this source; its copy lives until it returns.
    const auto handler = shared->onFrame;
    handler(*frame);
  }
}

// Records the first failure and tells the owner on the main loop. Later ones are ignored, as one
// fault often makes several elements report errors.
void FrameSource::fail(Shared& shared, std::string text) {
  {
    const std::lock_guard lock(shared.mutex);
    if (shared.failed) {
      return;
    }
    shared.failed = true;
    shared.firstError = text;
  }
  RunLoop::main().post([owner = shared.shared_from_this(), text = std::move(text)] {
    if (!owner->closed && owner->onFailure) {
      const auto handler = owner->onFailure;
      handler(text);
    }
  });
}

GstBusSyncReply FrameSource::onBusMessage(GstBus*, GstMessage* message, gpointer data) {
  auto& shared = *static_cast<Shared*>(data);
  switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_ERROR: {
      GError* error = nullptr;
      gst_message_parse_error(message, &error, nullptr);
      fail(shared, error && error->message ? error->message : "the camera failed");
      g_clear_error(&error);
      break;
    }
    case GST_MESSAGE_EOS:
      fail(shared, "the camera stopped sending pictures");
      break;
    default:
      break;
  }
  // Nobody watches the bus: messages are handled here, never queued.
  return GST_BUS_DROP;
}

using SourceMaker = std::function<GstElement*(CameraFacing, std::string& error)>;

// Serves the preview and single pictures from the same source. `_previewing` says whether the
// preview wants frames, and `_pictures` holds the requests waiting for the next one. With neither
// left, the source is closed.
class GstCamera final : public CameraPort {
 public:
  GstCamera(SourceMaker makeSource, std::array<bool, 2> facings, CameraAuthorization authorization)
      : _makeSource(std::move(makeSource)),
        _facings(facings),
        _authorization(std::move(authorization)) {}
  // Ends the source while the other members still exist, since its handlers point to this object.
  ~GstCamera() override { _source.reset(); }

  bool hasCamera(CameraFacing facing) const override { return _facings[index(facing)]; }
  MediaAuthorization authorization() const override { return _authorization.value(); }
  void requestAuthorization(std::function<void(MediaAuthorization)> done) override {
    _authorization.request(std::move(done));
  }

  void start(CameraFacing facing) override {
    _facing = facing;
    _previewing = true;
    open();
  }
  void stop() override {
    _previewing = false;
    close("the camera stopped");
  }
  bool running() const override { return _previewing; }

  void takePicture(
      std::function<void(std::optional<CameraFrame>, const std::string&)> done) override {
    _pictures.push_back(std::move(done));
    // A running source serves the request with its next frame. Without one, only the first waiting
    // request opens the camera; a second one made while permission is being asked joins the queue
    // and does not ask again.
    if (!_source && _pictures.size() == 1) {
      open();
    }
  }

 private:
  using PictureDone = std::function<void(std::optional<CameraFrame>, const std::string&)>;

  static std::size_t index(CameraFacing facing) { return facing == CameraFacing::Rear ? 0 : 1; }

  // Starts the pipeline of the current facing, after the permission allows it.
  void open() {
    // The old source is released before a new one is made, so that the same device is not held
    // twice. The new generation also silences failures still on their way from the old source.
    _source.reset();
    const auto generation = ++_generation;
    if (!hasCamera(_facing)) {
      failLater(generation, CameraFailure::NoCamera, "no camera looks that way");
      return;
    }
    switch (_authorization.value()) {
      case MediaAuthorization::Granted:
        break;
      case MediaAuthorization::Undetermined:
        _authorization.request([this, generation, alive = std::weak_ptr<int>(_alive)](auto) {
          // The answer may come after the port is gone or after another start or stop, and is
          // dropped then. Otherwise `open` runs again from the top and reads the permission anew,
          // so a refusal ends in the `Denied` branch.
          if (!alive.expired() && generation == _generation) {
            open();
          }
        });
        return;
      default:
        failLater(generation, CameraFailure::Denied, "access to the camera is not allowed");
        return;
    }
    std::string error;
    _source = FrameSource::start(
        _makeSource(_facing, error), [this](const CameraFrame& frame) { deliver(frame); },
        [this, generation](const std::string& text) {
          fail(generation, CameraFailure::Lost, text);
        },
        error);
    if (!_source) {
      failLater(generation, CameraFailure::NoCamera,
                error.empty() ? "the camera could not start" : error);
    }
  }

  // Ends the source and answers waiting pictures with no frame and the reason. The list is emptied
  // before the callbacks run, so a request made from inside one joins a fresh list.
  void close(const std::string& reason) {
    ++_generation;
    _source.reset();
    for (auto& done : std::exchange(_pictures, {})) {
      done(std::nullopt, reason);
    }
  }

  void deliver(const CameraFrame& frame) {
    auto pictures = std::exchange(_pictures, {});
    // Without a preview the source was opened just for these pictures, so it closes before they
    // are answered. A callback that asks for another picture then finds no source and opens a new
    // one.
    if (!pictures.empty() && !_previewing) {
      ++_generation;
      _source.reset();
    }
    for (auto& done : pictures) {
      done(frame, {});
    }
    if (_previewing && onFrame) {
      onFrame(frame);
    }
  }

  // Reports a failure from the main loop rather than from inside `start` or `takePicture`, so the
  // caller is not called back before its own call returns. The weak pointer covers a port
  // destroyed in between, the generation a port restarted in between.
  void failLater(unsigned generation, CameraFailure kind, std::string text) {
    RunLoop::main().post(
        [this, alive = std::weak_ptr<int>(_alive), generation, kind, text = std::move(text)] {
          if (!alive.expired()) {
            fail(generation, kind, text);
          }
        });
  }

  void fail(unsigned generation, CameraFailure kind, const std::string& text) {
    if (generation != _generation) {
      return;
    }
    // The preview flag is cleared before any callback, so `running` is already false when they
    // hear of the failure. `onFailure` is called only if a preview was on; a failed picture alone
    // is answered through its own callback.
    const bool previewing = std::exchange(_previewing, false);
    close(text);
    if (previewing && onFailure) {
      onFailure(kind, text);
    }
  }

  SourceMaker _makeSource;
  std::array<bool, 2> _facings;
  CameraAuthorization _authorization;
  CameraFacing _facing = CameraFacing::Rear;
  bool _previewing = false;
  // Each start, stop and failure begins a new generation; answers of an older one are dropped.
  unsigned _generation = 0;
  std::vector<PictureDone> _pictures;
  std::unique_ptr<FrameSource> _source;
  // Expires with the port; tasks that hold a weak pointer to it test that before they use `this`.
  std::shared_ptr<int> _alive = std::make_shared<int>();
};

}  // namespace

std::unique_ptr<CameraPort> pipelineCameraPort(std::string description,
                                               CameraAuthorization authorization) {
  initializeGstreamer();
  auto make = [description = std::move(description)](CameraFacing,
                                                     std::string& error) -> GstElement* {
    GError* failure = nullptr;
    // Caps at the end of a description only link when an element follows them.
    const auto linked = description + " ! identity";
    // TRUE gives the bin a pad for the loose end of the description, which `build` needs to link
    // it to the converter.
    GstElement* const bin = gst_parse_bin_from_description(linked.c_str(), TRUE, &failure);
    if (failure) {
      error = std::string("the camera pipeline does not parse: ") + failure->message;
      g_clear_error(&failure);
      // The parser can report an error and still return a partly built bin. Sinking its floating
      // reference and then releasing it frees the bin.
      if (bin) {
        gst_object_unref(gst_object_ref_sink(bin));
      }
      return nullptr;
    }
    return bin;
  };
  // Both facings count as present, as the maker ignores the facing and runs the same description
  // for either.
  return std::make_unique<GstCamera>(std::move(make), std::array{true, true},
                                     std::move(authorization));
}

std::unique_ptr<CameraPort> deviceCameraPort() {
  initializeGstreamer();
  GObjectPtr<GstDeviceMonitor> monitor(gst_device_monitor_new());
  gst_device_monitor_add_filter(monitor.get(), "Video/Source", nullptr);
  auto devices = std::make_shared<std::vector<GObjectPtr<GstDevice>>>();
  GList* const listed = gst_device_monitor_get_devices(monitor.get());
  for (GList* item = listed; item && devices->size() < 2; item = item->next) {
    // Each kept device gets a reference of its own, because freeing the list below releases the
    // list's references.
    devices->push_back(GObjectPtr<GstDevice>::retain(GST_DEVICE(item->data)));
  }
  g_list_free_full(listed, gst_object_unref);
  const std::array facings{!devices->empty(), devices->size() > 1};
  // Shared with the maker, which the port keeps for its life.
  auto make = [devices](CameraFacing facing, std::string& error) -> GstElement* {
    const std::size_t at = facing == CameraFacing::Rear ? 0 : 1;
    // The index stays in range because `open` checks `hasCamera` before it calls the maker: with
    // one device listed the front facing is false, and `at` is never 1.
    GstElement* const source = gst_device_create_element((*devices)[at].get(), nullptr);
    if (!source) {
      error = "the camera cannot be opened";
    }
    return source;
  };
  return std::make_unique<GstCamera>(std::move(make), facings,
                                     CameraAuthorization(MediaAuthorization::Granted));
}

int runningCameraPipelines() {
  return pipelines;
}

}  // namespace mavrel
