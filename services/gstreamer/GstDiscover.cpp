/*
 * Reads a local media file's duration, audio bitrate and video size with GStreamer's discoverer.
 * The call blocks until the file is analysed or the time limit passes, and any failure gives no
 * facts at all rather than partial ones.
 */
#include <filesystem>
#include <optional>

#include <gst/gst.h>
#include <gst/pbutils/pbutils.h>

#include "services/gstreamer/GstMedia.h"

namespace mavrel {
namespace {

// Reading the headers of a local file takes milliseconds; a damaged one is given up on.
constexpr GstClockTime kDiscoverTimeout = 5 * GST_SECOND;

// Takes the first stream of each kind and ignores the rest. A file without video leaves
// `videoSize` as it was.
void readStreams(GstDiscovererInfo* info, MediaFacts& facts) {
  GList* audio = gst_discoverer_info_get_audio_streams(info);
  if (audio) {
    facts.hasAudio = true;
    auto* stream = GST_DISCOVERER_AUDIO_INFO(audio->data);
    facts.bitrate = gst_discoverer_audio_info_get_bitrate(stream);
  }
  gst_discoverer_stream_info_list_free(audio);
  GList* video = gst_discoverer_info_get_video_streams(info);
  if (video) {
    auto* stream = GST_DISCOVERER_VIDEO_INFO(video->data);
    facts.videoSize = std::pair(static_cast<int>(gst_discoverer_video_info_get_width(stream)),
                                static_cast<int>(gst_discoverer_video_info_get_height(stream)));
  }
  gst_discoverer_stream_info_list_free(video);
}

}  // namespace

std::optional<MediaFacts> gstDiscoverMedia(const std::filesystem::path& file) {
  // `gst_init_check` reports a failed start, where `gst_init` would end the process.
  if (!gst_is_initialized() && !gst_init_check(nullptr, nullptr, nullptr)) {
    return std::nullopt;
  }
  g_autoptr(GstDiscoverer) discoverer = gst_discoverer_new(kDiscoverTimeout, nullptr);
  if (!discoverer) {
    return std::nullopt;
  }
  g_autofree gchar* uri = gst_filename_to_uri(file.c_str(), nullptr);
  g_autoptr(GstDiscovererInfo) info =
      uri ? gst_discoverer_discover_uri(discoverer, uri, nullptr) : nullptr;
  if (!info || gst_discoverer_info_get_result(info) != GST_DISCOVERER_OK) {
    return std::nullopt;
  }
  MediaFacts facts;
  // GStreamer counts in nanoseconds, so 1,500,000,000 becomes 1.5 seconds.
  facts.duration = static_cast<double>(gst_discoverer_info_get_duration(info)) / GST_SECOND;
  readStreams(info, facts);
  return facts;
}

}  // namespace mavrel
