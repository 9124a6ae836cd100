/*
 * Plays sound files and records microphone sound to WAV files through GStreamer pipelines. The
 * devices object creates players and recorders and decides, from the scripted "microphone" section
 * or the machine's own devices, where sound goes and comes from. Each player or recorder owns one
 * Pipeline, whose bus messages arrive on the main loop and drive its state: a landed seek, the end
 * of the stream, an error, a level. A player must be prepared before it can play; a recorder
 * builds a new pipeline for each recording. Callbacks to the owner about finishing are posted to
 * the main loop, guarded by a weak pointer that expires with the object.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <gst/gst.h>

#include "base/RunLoop.h"
#include "ports/Audio.h"
#include "scripted/Devices.h"
#include "services/gstreamer/GstAudio.h"

namespace mavrel {
namespace {

using std::chrono::steady_clock;

// Long enough for a slow disk, short enough that a stuck source never freezes the page.
constexpr GstClockTime kStateTimeout = 5 * GST_SECOND;
// playbin's "audio" flag alone: no video window, no subtitles.
constexpr guint kPlayAudioOnly = 0x2;

// Atomic because pipelines may be built on a worker thread while the main thread builds, drops or
// counts others.
std::atomic<int> pipelineCount{0};

// Called at the start of both prepare() and record(), so GStreamer is initialised on first use,
// and once only even if two threads arrive together.
void ensureGstreamer() {
  static std::once_flag once;
  std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

std::string errorText(GstMessage* message) {
  g_autoptr(GError) error = nullptr;
  g_autofree gchar* debug = nullptr;
  // Both strings are allocated by the call and freed by the auto pointers; the debug text is
  // fetched but not shown to the user.
  gst_message_parse_error(message, &error, &debug);
  return error ? error->message : "unknown GStreamer error";
}

/// A pipeline whose bus is heard on the main loop; stopped and freed with its holder.
class Pipeline {
 public:
  explicit Pipeline(GstElement* element) : _element(element) {
    // A new element carries a floating reference; sinking it makes this object the owner, to be
    // matched by the one unref in the destructor.
    gst_object_ref_sink(_element);
    ++pipelineCount;
  }
  ~Pipeline() {
    // The watch holds a raw pointer to this object, so it has to go before the object does.
    // Removing a watch that was never added would draw a GStreamer warning, hence the flag.
    if (_watching) {
      g_autoptr(GstBus) bus = gst_element_get_bus(_element);
      gst_bus_remove_watch(bus);
    }
    // GStreamer requires an element to be in the NULL state before its last reference goes; this
    // also stops its streaming threads and closes its files and devices.
    gst_element_set_state(_element, GST_STATE_NULL);
    gst_object_unref(_element);
    --pipelineCount;
  }
  // A copy would release the element and lower the count a second time, and the bus watch points
  // at this very object.
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  GstElement* get() const { return _element; }

  /// Moves to `state` and waits for it; the pipeline's error text when it cannot get there.
  std::optional<std::string> change(GstState state) const {
    // Setting a state usually returns at once with the change still under way on another thread,
    // so the second call waits for the outcome, up to kStateTimeout.
    if (gst_element_set_state(_element, state) == GST_STATE_CHANGE_FAILURE ||
        gst_element_get_state(_element, nullptr, nullptr, kStateTimeout) ==
            GST_STATE_CHANGE_FAILURE) {
      // Has to be read while the pipeline still exists: the callers drop it as soon as they have
      // the text.
      return firstError().value_or("the stream cannot start");
    }
    return std::nullopt;
  }

  std::optional<std::string> firstError() const {
    g_autoptr(GstBus) bus = gst_element_get_bus(_element);
    // Popping with a filter discards the messages queued ahead of the error, so this suits a start
    // that has failed, not a running pipeline.
    GstMessage* message = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
    if (!message) {
      return std::nullopt;
    }
    auto text = errorText(message);
    gst_message_unref(message);
    return text;
  }

  /// `onMessage` hears each message of the bus on the main loop until the pipeline goes.
  void watch(std::function<void(GstMessage*)> onMessage) {
    _onMessage = std::move(onMessage);
    g_autoptr(GstBus) bus = gst_element_get_bus(_element);
    // The watch attaches to the main context of the calling thread, which is why players and
    // recorders call this on the main thread only.
    gst_bus_add_watch(bus, &Pipeline::dispatch, this);
    _watching = true;
  }

 private:
  static gboolean dispatch(GstBus*, GstMessage* message, gpointer data) {
    static_cast<Pipeline*>(data)->_onMessage(message);
    // Keeps the watch installed; returning G_SOURCE_REMOVE would silence the pipeline after its
    // first message.
    return G_SOURCE_CONTINUE;
  }

  GstElement* _element;
  std::function<void(GstMessage*)> _onMessage;
  bool _watching = false;
};

double seconds(gint64 nanoseconds) {
  // The cast comes before the division so that fractions survive: 1500000000 ns gives 1.5, not 1.
  return static_cast<double>(nanoseconds) / GST_SECOND;
}

// Plays one file. Until prepare() has succeeded there is no pipeline, and play(), seeking and
// volume do nothing. Position and end are tracked in fields beside the pipeline, because its own
// answers lag behind a seek.
class GstAudioPlayer final : public AudioPlayer {
 public:
  GstAudioPlayer(std::filesystem::path file, bool toSpeakers)
      : _file(std::move(file)), _toSpeakers(toSpeakers) {}

  bool prepare(std::string& error) override {
    ensureGstreamer();
    GstElement* playbin = gst_element_factory_make("playbin", nullptr);
    GstElement* sink =
        gst_element_factory_make(_toSpeakers ? "autoaudiosink" : "fakesink", nullptr);
    if (!playbin || !sink) {
      error = "GStreamer's playbin is missing";
      if (playbin) {
        // Nobody has taken the floating reference yet, so it is sunk first and then released,
        // which frees the element.
        gst_object_unref(gst_object_ref_sink(playbin));
      }
      return false;
    }
    if (!_toSpeakers) {
      // Plays nothing, but at the pace a listener would hear it.
      g_object_set(sink, "sync", TRUE, nullptr);
    }
    g_autofree gchar* uri = gst_filename_to_uri(_file.c_str(), nullptr);
    // The playbin takes over the sink here, so the sink is freed along with the pipeline.
    g_object_set(playbin, "uri", uri, "audio-sink", sink, "flags", kPlayAudioOnly, nullptr);
    _pipeline = std::make_unique<Pipeline>(playbin);
    // Pausing loads the file far enough to find errors and learn its length without a sound being
    // heard.
    if (auto failure = _pipeline->change(GST_STATE_PAUSED)) {
      error = *failure;
      _pipeline.reset();
      return false;
    }
    gint64 length = 0;
    // A positive length is required because it is the upper bound for every later seek and
    // position.
    if (!gst_element_query_duration(playbin, GST_FORMAT_TIME, &length) || length <= 0) {
      error = "the sound has no length";
      _pipeline.reset();
      return false;
    }
    _duration = seconds(length);
    // The bus is heard on the main loop; a player prepared on a worker is heard once the main
    // thread has it, so that its fields change hands under the loop's own lock.
    if (RunLoop::main().isMainThread()) {
      watch();
    } else {
      RunLoop::main().post([this, alive = std::weak_ptr<int>(_alive)] {
        if (!alive.expired()) {
          watch();
        }
      });
    }
    return true;
  }

  void play() override {
    if (!_pipeline) {
      return;
    }
    // After the end the pipeline stands at the end of the stream, so playing again needs a seek to
    // the start first; that seek also clears _ended.
    if (_ended) {
      setCurrentTime(0);
    }
    gst_element_set_state(_pipeline->get(), GST_STATE_PLAYING);
    _playing = true;
  }
  void pause() override {
    if (_pipeline) {
      gst_element_set_state(_pipeline->get(), GST_STATE_PAUSED);
    }
    _playing = false;
  }
  void stop() override {
    pause();
    setCurrentTime(0);
  }
  bool playing() const override { return _playing; }
  double duration() const override { return _duration; }

  double currentTime() const override {
    // The order matters: a pending seek wins over everything, then a finished sound reports its
    // full length, and only then is the pipeline asked.
    if (_seekTarget) {
      return *_seekTarget;
    }
    if (_ended) {
      return _duration;
    }
    gint64 position = 0;
    if (!_pipeline || !gst_element_query_position(_pipeline->get(), GST_FORMAT_TIME, &position)) {
      return 0;
    }
    return std::clamp(seconds(position), 0.0, _duration);
  }

  void setCurrentTime(double time) override {
    if (!_pipeline) {
      return;
    }
    // Out of range times go to the nearest end: in a sound of 3 seconds, -1 becomes 0 and 10
    // becomes 3.
    const double target = std::clamp(time, 0.0, _duration);
    _ended = false;
    // Flushing drops what is already queued so that the jump is heard at once, and also clears an
    // end of stream; the accurate flag lands on the exact time rather than a nearby key unit. The
    // target is rounded to whole nanoseconds: 1.5 becomes 1500000000.
    if (gst_element_seek_simple(
            _pipeline->get(), GST_FORMAT_TIME,
            static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE),
            static_cast<gint64>(std::llround(target * GST_SECOND)))) {
      // Until the seek has landed, the pipeline still answers the old position.
      _seekTarget = target;
    }
  }

  void setVolume(double volume) override {
    if (_pipeline) {
      g_object_set(_pipeline->get(), "volume", std::clamp(volume, 0.0, 1.0), nullptr);
    }
  }
  void setNumberOfLoops(int loops) override { _loopsLeft = loops; }

 private:
  void watch() {
    _pipeline->watch([this, alive = std::weak_ptr<int>(_alive)](GstMessage* message) {
      if (!alive.expired()) {
        heard(message);
      }
    });
  }

  void heard(GstMessage* message) {
    switch (GST_MESSAGE_TYPE(message)) {
      // Sent once a flushing seek has settled, so from here on the pipeline's own position can be
      // believed again.
      case GST_MESSAGE_ASYNC_DONE:
        _seekTarget.reset();
        break;
      case GST_MESSAGE_EOS:
        // The count is of repeats after the first pass: with 2 the sound is heard three times, as
        // two ends of stream rewind and the third finishes. A negative count never runs down and
        // repeats until stopped. While looping, _playing stays true and the owner hears nothing.
        if (_loopsLeft != 0) {
          if (_loopsLeft > 0) {
            --_loopsLeft;
          }
          setCurrentTime(0);
          return;
        }
        _playing = false;
        _ended = true;
        finish(true);
        break;
      case GST_MESSAGE_ERROR:
        _playing = false;
        finish(false);
        break;
      default:
        break;
    }
  }

  // On a later turn: the owner may drop the player from its callback.
  void finish(bool successfully) {
    RunLoop::main().post([this, alive = std::weak_ptr<int>(_alive), successfully] {
      if (!alive.expired() && onFinished) {
        onFinished(successfully);
      }
    });
  }

  std::filesystem::path _file;
  bool _toSpeakers;
  // Null before prepare() and after a failed one.
  std::unique_ptr<Pipeline> _pipeline;
  double _duration = 0;
  bool _playing = false;
  bool _ended = false;
  int _loopsLeft = 0;
  // Set from a successful seek until the pipeline reports that it has settled.
  std::optional<double> _seekTarget;
  // Holds no data of interest: posted tasks and bus handlers keep a weak pointer to it, and touch
  // the player only while it has not expired.
  std::shared_ptr<int> _alive = std::make_shared<int>();
};

/// Where a recording's sound comes from: a GStreamer source description.
struct MicrophoneSource {
  std::string description;
  /// A file or a test source runs as fast as it can; a scripted microphone keeps real time.
  bool paced = false;
  /// The file a scripted microphone hears, set on the element named "input".
  std::optional<std::filesystem::path> input;
};

// The loudest channel's peak as a linear value from 0 to 1, or -1 when the message is not a level
// report. Peaks come in decibels, so 0 dB gives 1, -20 dB gives 0.1 and -6 dB about 0.5.
double levelOf(GstMessage* message) {
  const GstStructure* structure = gst_message_get_structure(message);
  if (!structure || !gst_structure_has_name(structure, "level")) {
    return -1;
  }
  const GValue* peaks = gst_structure_get_value(structure, "peak");
  // The level element still reports its channels as a GValueArray.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  if (!peaks || !G_VALUE_HOLDS(peaks, g_value_array_get_type())) {
    return -1;
  }
  const auto* array = static_cast<const GValueArray*>(g_value_get_boxed(peaks));
  // A floor so low that it comes out as practically 0, also used when there are no channels.
  double loudest = -200;
  for (guint i = 0; array && i < array->n_values; ++i) {
    loudest = std::max(
        loudest, g_value_get_double(g_value_array_get_nth(const_cast<GValueArray*>(array), i)));
  }
  G_GNUC_END_IGNORE_DEPRECATIONS
  return std::clamp(std::pow(10.0, loudest / 20), 0.0, 1.0);
}

// Records mono 16-bit WAV at 44100 Hz. Stopping is asynchronous: stop() only sends the end of the
// stream, and the recording is over when that comes back on the bus and end() runs.
class GstAudioRecorder final : public AudioRecorder {
 public:
  GstAudioRecorder(std::filesystem::path file, MicrophoneSource source)
      : _file(std::move(file)), _source(std::move(source)) {}

  bool record(std::optional<double> limit, std::string& error) override {
    ensureGstreamer();
    // An earlier pipeline must let go of the output file before the new one opens it, and its time
    // limit must not stop the new recording.
    _pipeline.reset();
    _limit.cancel();
    // The source is converted to one fixed format, then measured, then encoded. The level interval
    // is in nanoseconds, so 100000000 gives ten reports a second.
    const std::string description =
        _source.description + " ! audioconvert ! audioresample ! " +
        "audio/x-raw,format=S16LE,channels=1,rate=44100 ! " +
        (_source.paced ? "identity sync=true ! " : "") +
        "level interval=100000000 post-messages=true ! wavenc ! filesink name=output";
    g_autoptr(GError) parseError = nullptr;
    GstElement* element = gst_parse_launch(description.c_str(), &parseError);
    if (!element || parseError) {
      error = parseError ? parseError->message : "the microphone's pipeline does not parse";
      if (element) {
        gst_object_unref(gst_object_ref_sink(element));
      }
      return false;
    }
    _pipeline = std::make_unique<Pipeline>(element);
    // Paths are set as properties instead of being written into the description, where spaces or
    // quotes would be parsed. It must happen before the state change, which opens the files.
    setLocation("output", _file);
    if (_source.input) {
      setLocation("input", *_source.input);
    }
    const bool onMainThread = RunLoop::main().isMainThread();
    if (onMainThread) {
      watch();
    }
    if (auto failure = _pipeline->change(GST_STATE_PLAYING)) {
      error = *failure;
      _pipeline.reset();
      return false;
    }
    _started = steady_clock::now();
    _recorded = 0;
    _recording = true;
    if (limit) {
      // Rounded to whole milliseconds, with negative limits taken as 0: 2.5 seconds becomes 2500
      // ms.
      const auto ms = std::chrono::milliseconds(std::llround(std::max(0.0, *limit) * 1000));
      _limit = RunLoop::main().startTimer(ms, [this] { stop(); });
    }
    // As a player's, a recorder started on a worker is heard once the main thread has it; its
    // messages wait on the bus until then.
    if (!onMainThread) {
      RunLoop::main().post([this, alive = std::weak_ptr<int>(_alive)] {
        if (!alive.expired()) {
          watch();
        }
      });
    }
    return true;
  }

  void stop() override {
    _limit.cancel();
    // A second stop(), for instance by the owner just before the limit runs out, must not send
    // another end of stream.
    if (!_recording || _stopping) {
      return;
    }
    // The file's header is written once the end of the stream reaches the encoder.
    _stopping = true;
    // recording() stays true after this until the end of the stream has passed through the file
    // sink.
    gst_element_send_event(_pipeline->get(), gst_event_new_eos());
  }

  bool recording() const override { return _recording; }

  double currentTime() const override {
    if (!_recording) {
      return _recorded;
    }
    return std::chrono::duration<double>(steady_clock::now() - _started).count();
  }

 private:
  void watch() {
    _pipeline->watch([this, alive = std::weak_ptr<int>(_alive)](GstMessage* message) {
      if (!alive.expired()) {
        heard(message);
      }
    });
  }

  void setLocation(const char* name, const std::filesystem::path& path) const {
    g_autoptr(GstElement) element = gst_bin_get_by_name(GST_BIN(_pipeline->get()), name);
    if (element) {
      g_object_set(element, "location", path.c_str(), nullptr);
    }
  }

  void heard(GstMessage* message) {
    switch (GST_MESSAGE_TYPE(message)) {
      case GST_MESSAGE_ELEMENT:
        // Other elements post element messages too; those give -1 and are passed over.
        if (const double level = levelOf(message); level >= 0 && onLevel) {
          onLevel(level);
        }
        break;
      case GST_MESSAGE_EOS:
        end(true);
        break;
      case GST_MESSAGE_ERROR:
        end(false);
        break;
      default:
        break;
    }
  }

  void end(bool successfully) {
    // Only the first end of stream or error counts, so onFinished is called at most once per
    // recording.
    if (!_recording) {
      return;
    }
    // Must come before _recording is cleared, since currentTime() then returns _recorded instead
    // of the running clock.
    _recorded = currentTime();
    _recording = false;
    _stopping = false;
    _limit.cancel();
    // Closes the file before anyone reads it.
    gst_element_set_state(_pipeline->get(), GST_STATE_NULL);
    RunLoop::main().post([this, alive = std::weak_ptr<int>(_alive), successfully] {
      if (!alive.expired() && onFinished) {
        onFinished(successfully);
      }
    });
  }

  std::filesystem::path _file;
  MicrophoneSource _source;
  std::unique_ptr<Pipeline> _pipeline;
  RunLoop::Timer _limit;
  steady_clock::time_point _started;
  double _recorded = 0;
  bool _recording = false;
  bool _stopping = false;
  std::shared_ptr<int> _alive = std::make_shared<int>();
};

// Empty for a null section, one that is not an object, a key that is absent or a value that is not
// a string, so callers test only for emptiness.
std::string textOf(const Json* section, const char* key) {
  if (!section || !section->is_object()) {
    return {};
  }
  const auto found = section->find(key);
  return found != section->end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Chooses between scripted and real devices. A "microphone" section always wins for recording,
// even with machineDevices set, while playback depends on machineDevices alone: speakers, or a
// silent sink that keeps time.
class GstAudioDevices final : public AudioDevices {
 public:
  GstAudioDevices(Devices& devices, bool machineDevices)
      : _devices(devices), _machineDevices(machineDevices) {
    const Json* section = devices.section("microphone");
    _scripted = section != nullptr;
    // Without a script there is no prompt to simulate, so access counts as granted.
    _authorization = _scripted ? mediaAuthorizationNamed(textOf(section, "authorization"))
                               : MediaAuthorization::Granted;
  }

  std::unique_ptr<AudioPlayer> createPlayer(const std::filesystem::path& file) override {
    return std::make_unique<GstAudioPlayer>(file, _machineDevices);
  }

  bool hasMicrophone() const override { return _scripted || _machineDevices; }
  MediaAuthorization microphoneAuthorization() const override { return _authorization; }

  void requestMicrophone(std::function<void(bool granted)> done) override {
    // The user answers later, as a real prompt would.
    auto answered = [this, alive = std::weak_ptr<int>(_alive), done = std::move(done)] {
      if (alive.expired()) {
        return;
      }
      // Checked again because several requests may have been waiting together: the first to run
      // settles the matter, and the later ones reuse its result without consuming another scripted
      // answer.
      if (_authorization == MediaAuthorization::Undetermined) {
        const auto answer = _devices.answer("permission");
        // No answer, or one that is not an object or has no "allow", counts as a refusal.
        const bool allowed = answer && answer->is_object() && answer->value("allow", false) == true;
        _authorization = allowed ? MediaAuthorization::Granted : MediaAuthorization::Denied;
      }
      done(_authorization == MediaAuthorization::Granted);
    };
    if (_authorization == MediaAuthorization::Undetermined) {
      _devices.whenAnswering(std::move(answered));
    } else {
      // Even a known result is delivered on a later turn, so callers never hear back from inside
      // their own call.
      RunLoop::main().post(std::move(answered));
    }
  }

  std::unique_ptr<AudioRecorder> createRecorder(const std::filesystem::path& file) override {
    return std::make_unique<GstAudioRecorder>(file, source());
  }

 private:
  MicrophoneSource source() const {
    if (!_scripted) {
      return {"autoaudiosrc", false, std::nullopt};
    }
    const Json* section = _devices.section("microphone");
    // A full pipeline description takes precedence over an input file, and silence is the last
    // resort. All three are paced, since none is a live source by its nature.
    if (const auto pipeline = textOf(section, "pipeline"); !pipeline.empty()) {
      return {pipeline, true, std::nullopt};
    }
    if (const auto input = textOf(section, "input"); !input.empty()) {
      return {"filesrc name=input ! decodebin", true, _devices.resolve(input)};
    }
    // A scripted microphone that hears nothing.
    return {"audiotestsrc wave=silence", true, std::nullopt};
  }

  // Held by reference, so it must outlive this object.
  Devices& _devices;
  bool _machineDevices;
  bool _scripted = false;
  MediaAuthorization _authorization;
  std::shared_ptr<int> _alive = std::make_shared<int>();
};

}  // namespace

std::unique_ptr<AudioDevices> gstAudioDevices(Devices& devices, bool machineDevices) {
  return std::make_unique<GstAudioDevices>(devices, machineDevices);
}

// Counts Pipeline objects now alive, across players and recorders; it falls only when the owner
// goes, drops its pipeline or replaces it, not when a sound or recording ends.
int livePipelines() {
  return pipelineCount;
}

}  // namespace mavrel
