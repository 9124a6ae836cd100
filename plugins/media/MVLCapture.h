#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/MVLPlugin.h"
#include "plugins/media/MVLImagePicker.h"

namespace mavrel {

class CameraPort;
class FileWorker;
class MVLAudioRecorderViewController;
class MVLFileSystems;
class PhotoLibrary;
struct CameraFrame;

/// Captures pictures, videos and sounds for the page, served as "Capture", and answers with
/// descriptions of the captured files; also the supported modes and the format data of a file.
class MVLCapture final : public MVLPlugin {
 public:
  explicit MVLCapture(WebView* webView);
  ~MVLCapture() override;
  std::string_view className() const override { return "MVLCapture"; }

  /// The description of a captured file: name, full path, file system URL, type, size, time.
  Json getMediaDictionaryFromPath(const std::filesystem::path& path,
                                  std::optional<std::string> type) const;

  /// The recorder screen has closed with its result.
  void recorderScreenClosed(const MVLPluginResult& result, const std::string& callbackId);

  /// Whether the sound recorder screen is open.
  bool inUse() const { return _inUse; }

  /// A new page closes the open screens; the old page's calls get no answer.
  void onReset() override;

 private:
  void captureImage(const MVLInvokedUrlCommand& command);
  void captureVideo(const MVLInvokedUrlCommand& command);
  void captureAudio(const MVLInvokedUrlCommand& command);
  void getMediaModes(const MVLInvokedUrlCommand& command);
  void getFormatData(const MVLInvokedUrlCommand& command);

  void presentPicker(MVLImagePicker::MediaType mediaType, std::string callbackId,
                     std::optional<double> duration);
  void imagePickerControllerDidFinishPickingMediaWithInfo(MVLImagePicker::Info info);
  void imagePickerControllerDidCancel();
  void processImage(const CameraFrame& image, std::optional<std::string> type,
                    const std::string& callbackId);
  void processVideo(const std::filesystem::path& moviePath, const std::string& callbackId);
  /// Takes the picker out; it goes on a later turn, as it may still be in the call that finished
  /// it.
  std::shared_ptr<MVLImagePicker> takePicker();

  /// Sends the result of `work`, run on the worker after the work posted before it; nothing when a
  /// new page has loaded meanwhile.
  void answerInOrder(std::function<MVLPluginResult()> work, std::string callbackId);

  const MVLFileSystems* fileSystems() const;
  CameraPort& camera();
  bool hasCamera();

  bool _inUse = false;
  /// Counts page loads, so that work of an earlier page answers nothing into a new one.
  unsigned _page = 0;
  std::unique_ptr<MVLAudioRecorderViewController> _recorderScreen;
  std::unique_ptr<CameraPort> _camera;
  std::unique_ptr<MVLImagePicker> _pickerController;
  std::unique_ptr<PhotoLibrary> _photoLibrary;
  /// Reads media files and asks GStreamer off the main thread, one call after the other.
  std::unique_ptr<FileWorker> _worker;
  std::shared_ptr<int> _alive = std::make_shared<int>();
};

}  // namespace mavrel
