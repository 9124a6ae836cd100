#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "ports/Camera.h"

namespace mavrel {

/// Plays one sound file. Main thread only, except `prepare`, which may run on a worker before the
/// player is handed to the main thread; `onFinished` runs on the main loop, never inside a call.
class AudioPlayer {
 public:
  virtual ~AudioPlayer() = default;

  /// Opens the file and reads its duration, waiting for the stream; false with the reason when it
  /// holds no sound.
  virtual bool prepare(std::string& error) = 0;
  virtual void play() = 0;
  virtual void pause() = 0;
  /// Pauses and rewinds to the start.
  virtual void stop() = 0;
  virtual bool playing() const = 0;
  /// Seconds; 0 before `prepare`.
  virtual double duration() const = 0;
  virtual double currentTime() const = 0;
  virtual void setCurrentTime(double seconds) = 0;
  /// From 0 to 1; values outside are brought inside.
  virtual void setVolume(double volume) = 0;
  /// Plays the sound this many more times after the first; negative repeats it endlessly.
  virtual void setNumberOfLoops(int loops) = 0;

  /// The sound ended (true) or broke off with an error (false).
  std::function<void(bool successfully)> onFinished;
};

/// Records the microphone into a WAV file. Main thread only, except `record` without a limit,
/// which may run on a worker before the recorder is handed to the main thread; callbacks run on
/// the main loop.
class AudioRecorder {
 public:
  virtual ~AudioRecorder() = default;

  /// Starts recording, for `seconds` at most when given; false with the reason when the
  /// microphone or the file cannot be used. Recording again overwrites the file.
  virtual bool record(std::optional<double> seconds, std::string& error) = 0;
  /// Ends the recording; `onFinished` follows once the file is complete.
  virtual void stop() = 0;
  virtual bool recording() const = 0;
  /// Seconds recorded so far (of the last recording once it ended).
  virtual double currentTime() const = 0;

  /// The file is complete (true), or the recording failed (false).
  std::function<void(bool successfully)> onFinished;
  /// The loudest sample of the last tenth of a second, from 0 to 1, while recording.
  std::function<void(double level)> onLevel;
};

/// The machine's sound output and microphone.
class AudioDevices {
 public:
  virtual ~AudioDevices() = default;

  virtual std::unique_ptr<AudioPlayer> createPlayer(const std::filesystem::path& file) = 0;

  virtual bool hasMicrophone() const = 0;
  virtual MediaAuthorization microphoneAuthorization() const = 0;
  /// Asks the user when undetermined; `done` runs once on the main loop with the answer.
  virtual void requestMicrophone(std::function<void(bool granted)> done) = 0;
  virtual std::unique_ptr<AudioRecorder> createRecorder(const std::filesystem::path& file) = 0;
};

/// The sound devices of the run in progress: the microphone is the devices file's when it
/// scripts "microphone" (its `input` file or its `pipeline`), else the machine's own in a
/// window and none in a headless run; sound goes to the speakers in a window and, in a headless
/// run, to a sink that plays nothing but keeps time.
std::unique_ptr<AudioDevices> audioDevices();

/// What GStreamer's discoverer reads from a media file.
struct MediaFacts {
  /// Seconds.
  double duration = 0;
  /// Bits per second of the first audio stream, 0 when unknown.
  std::uint64_t bitrate = 0;
  /// The first video stream's size; none without video.
  std::optional<std::pair<int, int>> videoSize;
  bool hasAudio = false;
};

/// None when the file cannot be read as media.
std::optional<MediaFacts> discoverMedia(const std::filesystem::path& file);

}  // namespace mavrel
