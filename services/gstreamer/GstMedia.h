#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "ports/Audio.h"
#include "ports/VideoRecorder.h"

namespace mavrel {

/// Media facts through GStreamer's discoverer; none when the file cannot be read as media.
std::optional<MediaFacts> gstDiscoverMedia(const std::filesystem::path& file);
/// Whether GStreamer has the VP8 encoder and the WebM muxer.
bool gstVideoRecordingAvailable();
/// A WebM recorder on GStreamer writing to `file`; none, with the reason, without the encoder.
std::unique_ptr<VideoRecorder> gstVideoRecorder(const std::filesystem::path& file,
                                                std::string& error);

}  // namespace mavrel
