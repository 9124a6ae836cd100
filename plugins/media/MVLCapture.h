#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/MVLPlugin.h"

namespace mavrel {

class MVLAudioRecorderViewController;
class MVLFile;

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

 private:
  void captureImage(const MVLInvokedUrlCommand& command);
  void captureVideo(const MVLInvokedUrlCommand& command);
  void captureAudio(const MVLInvokedUrlCommand& command);
  void getMediaModes(const MVLInvokedUrlCommand& command);
  void getFormatData(const MVLInvokedUrlCommand& command);

  MVLFile* filePlugin() const;
  bool hasCamera() const;

  bool _inUse = false;
  std::unique_ptr<MVLAudioRecorderViewController> _recorderScreen;
  std::shared_ptr<int> _alive = std::make_shared<int>();
};

}  // namespace mavrel
