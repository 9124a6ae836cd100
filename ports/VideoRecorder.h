#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ports/Camera.h"

namespace mavrel {

/// Records camera frames into a WebM file (VP8 video), which every Linux desktop player opens and
/// which GStreamer's own plugins encode without patent-encumbered codecs. Main thread only.
class VideoRecorder {
 public:
  virtual ~VideoRecorder() = default;

  /// Adds a frame shown `at` after the first one (by default: as much later as it came). Frames of
  /// another size than the first are left out.
  virtual void addFrame(const CameraFrame& frame,
                        std::optional<std::chrono::nanoseconds> at = std::nullopt) = 0;
  /// Ends the file; `done` runs on a later turn of the main loop, true once the file is whole.
  virtual void finish(std::function<void(bool complete)> done) = 0;
};

/// Whether GStreamer has what a recorder needs (the VP8 encoder and the WebM muxer). The first
/// call loads GStreamer and may take long; later ones answer at once. Any thread.
bool videoRecordingAvailable();

/// A recorder writing to `file`; none, with the reason, when GStreamer lacks the encoder.
std::unique_ptr<VideoRecorder> createVideoRecorder(const std::filesystem::path& file,
                                                   std::string& error);

}  // namespace mavrel
