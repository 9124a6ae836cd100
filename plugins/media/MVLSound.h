#pragma once

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/Url.h"
#include "core/MVLPlugin.h"
#include "plugins/media/MediaPaths.h"
#include "ports/Audio.h"

namespace mavrel {

class MVLFileSystems;

/// The sound of one media id of the page.
struct MVLAudioFile {
  /// The source as the page gave it.
  std::string resourcePath;
  /// The source resolved, once a play or a recording has used it.
  std::optional<Url> resourceURL;
  std::unique_ptr<AudioPlayer> player;
  std::optional<double> volume;
  std::unique_ptr<AudioRecorder> recorder;
  /// The recorder's file, which takes the source's name once the recording is complete.
  std::shared_ptr<PendingFile> recording;
};

/// The page's media objects, served as "Media": plays and records the sound of each media id
/// and tells the page every change through status calls.
class MVLSound final : public MVLPlugin {
 public:
  explicit MVLSound(WebView* webView);
  ~MVLSound() override;
  std::string_view className() const override { return "MVLSound"; }

  void onReset() override;
  void onMemoryWarning() override;

  /// The page function every status call goes to.
  static constexpr std::string_view kStatusFunction =
      "mavrel.require('mavrel-plugin-media.Media').onStatus";

  /// The records of the sound cache, for tests.
  std::size_t cachedSounds() const { return _soundCache ? _soundCache->size() : 0; }

 private:
  using Method = void (MVLSound::*)(const MVLInvokedUrlCommand&);
  /// A player made on a worker, or the reason there is none.
  struct PreparedPlayer {
    std::unique_ptr<AudioPlayer> player;
    std::string error;
    bool downloadFailed = false;
  };
  /// A recorder started on a worker, or the reason it did not start.
  struct StartingRecorder {
    std::unique_ptr<AudioRecorder> recorder;
    std::shared_ptr<PendingFile> file;
    bool started = false;
    std::string error;
  };

  void addAction(std::string name, Method method);
  /// Runs the calls that came while a player was being made, until one makes another.
  void runWaiting();

  void create(const MVLInvokedUrlCommand& command);
  void startPlayingAudio(const MVLInvokedUrlCommand& command);
  void pausePlayingAudio(const MVLInvokedUrlCommand& command);
  void stopPlayingAudio(const MVLInvokedUrlCommand& command);
  void seekToAudio(const MVLInvokedUrlCommand& command);
  void getCurrentPositionAudio(const MVLInvokedUrlCommand& command);
  void setVolume(const MVLInvokedUrlCommand& command);
  void startRecordingAudio(const MVLInvokedUrlCommand& command);
  void stopRecordingAudio(const MVLInvokedUrlCommand& command);
  void release(const MVLInvokedUrlCommand& command);

  MVLAudioFile* audioFileForResource(const Json& resourcePath, const std::string& mediaId,
                                     bool doValidation, bool forRecording);
  std::optional<Url> urlForPlaying(const std::string& resourcePath);
  std::optional<Url> urlForRecording(const std::string& resourcePath);
  /// Downloads the source when it is remote and makes its player on a worker, then plays it;
  /// later calls wait until then.
  void prepareToPlay(const MVLAudioFile& audioFile, const std::string& mediaId, Json options);
  void playerPrepared(std::unique_ptr<AudioPlayer> player, const std::string& error,
                      const std::string& mediaId, const Json& options);
  void play(MVLAudioFile& audioFile, const std::string& mediaId, const Json& options);
  /// Starts the recorder on a worker; later calls wait until it runs.
  void record(const std::string& mediaId);
  void recordingStarted(std::unique_ptr<AudioRecorder> recorder, std::shared_ptr<PendingFile> file,
                        bool started, const std::string& error, const std::string& mediaId);
  static std::string createMediaErrorWithCode(int code, std::string_view message);

  void audioPlayerDidFinishPlaying(const std::string& mediaId, bool successfully);
  void audioRecorderDidFinishRecording(const std::string& mediaId, bool successfully);

  MVLAudioFile* cached(const std::string& mediaId);
  /// Lets a recording still running finish its file, which then takes its name, before the
  /// recorder goes.
  void retire(std::unique_ptr<AudioRecorder> recorder, std::shared_ptr<PendingFile> file);
  AudioDevices& audioDevices();
  const MVLFileSystems* fileSystems() const;
  /// A path the page may play: inside the application's folders or a file system of its own.
  bool isPlayablePath(const std::filesystem::path& path) const;
  void sendStatus(const std::string& mediaId, int kind, std::string_view value);
  void sendError(const std::string& mediaId, int code, std::string_view message);
  void evalJs(const std::string& script);

  std::unique_ptr<std::map<std::string, MVLAudioFile, std::less<>>> _soundCache;
  std::unique_ptr<AudioDevices> _audioDevices;
  std::vector<std::unique_ptr<AudioRecorder>> _finishingRecorders;
  /// A player is being made on a worker.
  bool _preparing = false;
  std::deque<std::pair<Method, MVLInvokedUrlCommand>> _waiting;
  /// Counts the times the cache was emptied, so that a player made for a forgotten record goes.
  unsigned _resets = 0;
  std::shared_ptr<int> _alive = std::make_shared<int>();
};

}  // namespace mavrel
