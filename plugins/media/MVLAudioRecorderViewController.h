#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/RunLoop.h"
#include "core/MVLPluginResult.h"
#include "ports/Audio.h"
#include "ports/Screens.h"

namespace mavrel {

class MVLCapture;

/// Capture's sound recorder screen: records the microphone into "audio_NNN.wav" of the temporary
/// folder, with the duration as a time limit, and answers the last recording once Done is
/// pressed.
class MVLAudioRecorderViewController {
 public:
  /// Records into `temporaryFolder`.
  MVLAudioRecorderViewController(MVLCapture& captureCommand, std::optional<double> duration,
                                 std::string callbackId, Screens& screens,
                                 std::filesystem::path temporaryFolder);
  ~MVLAudioRecorderViewController();
  MVLAudioRecorderViewController(const MVLAudioRecorderViewController&) = delete;
  MVLAudioRecorderViewController& operator=(const MVLAudioRecorderViewController&) = delete;

  /// Shows the screen and prepares the recorder; a failure closes it with code 0.
  void present();

  /// "%d:%02d" from a minute on, "0:%02d" below.
  static std::string formatTime(int seconds);

 private:
  void processButton();
  void startRecording();
  void updateTime();
  void audioRecorderDidFinishRecording(bool successfully);
  void stopRecordingCleanup();
  void dismissAudioView();
  void fail();

  unsigned _errorCode = 3;
  std::string _callbackId;
  std::optional<double> _duration;
  MVLCapture& _captureCommand;
  Screens& _screens;
  std::filesystem::path _temporaryFolder;
  std::unique_ptr<AudioDevices> _devices;
  std::unique_ptr<AudioRecorderScreen> _screen;
  std::unique_ptr<AudioRecorder> _avRecorder;
  std::filesystem::path _file;
  std::optional<MVLPluginResult> _pluginResult;
  RunLoop::Timer _timer;
  RunLoop::Timer _announcement;
  bool _isTimed = false;
  bool _closed = false;
  std::shared_ptr<int> _alive = std::make_shared<int>();
};

}  // namespace mavrel
