#include "plugins/media/MVLCapture.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include <fmt/format.h>

#include "images/PictureCodec.h"
#include "platform/Log.h"
#include "platform/RunLoop.h"
#include "platform/audio/Audio.h"
#include "plugins/file/MVLFile.h"
#include "plugins/media/MVLAudioRecorderViewController.h"
#include "plugins/media/MediaPaths.h"

namespace mavrel {
namespace fs = std::filesystem;
namespace {

constexpr int kCaptureInternalError = 0;
constexpr int kCaptureApplicationBusy = 1;
constexpr int kCaptureInvalidArgument = 2;
constexpr int kCaptureNotSupported = 20;

MVLPluginResult errorResult(int code, MVLCommandStatus status = MVLCommandStatus::Error) {
  return MVLPluginResult::resultWithStatusMessageToErrorObject(status, code);
}

std::optional<double> durationOption(const MVLInvokedUrlCommand& command) {
  const Json options = command.argumentAtIndex(0, Json::object(), ArgumentType::Dictionary);
  const auto found = options.find("duration");
  if (found == options.end() || !found->is_number() || found->get<double>() <= 0) {
    return std::nullopt;
  }
  return found->get<double>();
}

std::optional<std::vector<std::uint8_t>> readBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

MVLCapture::MVLCapture(WebView* webView) : MVLPlugin(webView) {
  addAction("captureImage", &MVLCapture::captureImage);
  addAction("captureVideo", &MVLCapture::captureVideo);
  addAction("captureAudio", &MVLCapture::captureAudio);
  addAction("getMediaModes", &MVLCapture::getMediaModes);
  addAction("getFormatData", &MVLCapture::getFormatData);
}

MVLCapture::~MVLCapture() {
  _alive.reset();
  _recorderScreen.reset();
}

MVLFile* MVLCapture::filePlugin() const {
  const auto delegate = commandDelegate();
  return delegate ? dynamic_cast<MVLFile*>(delegate->getCommandInstance("File")) : nullptr;
}

bool MVLCapture::hasCamera() const {
  // Pictures and videos are not captured here yet: every machine reads as one without a camera,
  // so the page is told so rather than left waiting.
  return false;
}

Json MVLCapture::getMediaDictionaryFromPath(const fs::path& path,
                                            std::optional<std::string> type) const {
  Json description = Json::object();
  description["name"] = path.filename().string();
  description["fullPath"] = path.string();
  std::error_code error;
  const auto canonical = fs::canonical(path, error);
  if (const MVLFile* file = filePlugin(); file && !error) {
    if (const auto url = file->fileSystemURLforLocalPath(canonical.string())) {
      description["localURL"] = url->absoluteURL();
    }
  }
  if (!type) {
    type = MVLFile::getMimeTypeFromPath(path.string());
  }
  description["type"] = type ? Json(*type) : Json(nullptr);
  description["size"] = static_cast<std::uint64_t>(fs::file_size(path, error));
  struct stat facts {};
  description["lastModifiedDate"] =
      ::stat(path.c_str(), &facts) == 0
          ? static_cast<double>(facts.st_mtim.tv_sec) * 1000 + facts.st_mtim.tv_nsec / 1e6
          : 0.0;
  return description;
}

void MVLCapture::captureImage(const MVLInvokedUrlCommand& command) {
  log("Capture.imageCapture: camera not available.");
  sendPluginResult(errorResult(kCaptureNotSupported), command.callbackIdText());
}

void MVLCapture::captureVideo(const MVLInvokedUrlCommand& command) {
  log("Capture.captureVideo: video mode not available.");
  sendPluginResult(errorResult(kCaptureNotSupported), command.callbackIdText());
}

void MVLCapture::captureAudio(const MVLInvokedUrlCommand& command) {
  const auto duration = durationOption(command);
  if (_inUse) {
    sendPluginResult(errorResult(kCaptureApplicationBusy), command.callbackIdText());
    return;
  }
  _inUse = true;
  _recorderScreen =
      std::make_unique<MVLAudioRecorderViewController>(*this, duration, command.callbackIdText());
  _recorderScreen->present();
}

void MVLCapture::recorderScreenClosed(const MVLPluginResult& result,
                                      const std::string& callbackId) {
  _inUse = false;
  sendPluginResult(result, callbackId);
  // The screen goes on a later turn: it is still in the call that closed it.
  RunLoop::main().post([this, alive = std::weak_ptr<int>(_alive)] {
    if (!alive.expired() && !_inUse) {
      _recorderScreen.reset();
    }
  });
}

void MVLCapture::getMediaModes(const MVLInvokedUrlCommand&) {
  Json modes = {{"image", nullptr}, {"video", nullptr}, {"audio", nullptr}};
  if (hasCamera()) {
    modes["image"] = Json::array({{{"height", 0}, {"width", 0}, {"type", "image/jpeg"}},
                                  {{"height", 0}, {"width", 0}, {"type", "image/png"}}});
    modes["video"] = Json::array({{{"height", 0}, {"width", 0}, {"type", "video/webm"}}});
  }
  if (const auto delegate = commandDelegate()) {
    delegate->evalJs(fmt::format("navigator.device.capture.setSupportedModes({});", modes.dump()));
  }
}

void MVLCapture::getFormatData(const MVLInvokedUrlCommand& command) {
  const Json* fullPath = command.argumentPointer(0, ArgumentType::String);
  const fs::path path = fullPath ? fs::path(fullPath->get<std::string>()) : fs::path();
  std::optional<std::string> mimeType;
  if (const Json* given = command.argumentPointer(1, ArgumentType::String)) {
    mimeType = given->get<std::string>();
  } else {
    if (!filePlugin()) {
      sendPluginResult(errorResult(kCaptureInternalError), command.callbackIdText());
      return;
    }
    mimeType = MVLFile::getMimeTypeFromPath(path.string());
    if (!mimeType) {
      sendPluginResult(errorResult(kCaptureInvalidArgument), command.callbackIdText());
      return;
    }
  }
  // Only files of the application are read for the page.
  const auto delegate = commandDelegate();
  if (!isApplicationPath(path, delegate.get(), filePlugin())) {
    logf("Capture.getFormatData: {} is outside the application's folders", path.string());
    sendPluginResult(errorResult(kCaptureInternalError), command.callbackIdText());
    return;
  }
  Json formatData = {
      {"codecs", nullptr}, {"bitrate", 0}, {"height", 0}, {"width", 0}, {"duration", 0}};
  if (mimeType->find("image/") != std::string::npos) {
    if (const auto bytes = readBytes(path)) {
      if (const auto info = inspectPicture(*bytes)) {
        formatData["width"] = info->storedSize.width;
        formatData["height"] = info->storedSize.height;
      }
    }
  } else if (mimeType->find("video/") != std::string::npos) {
    if (const auto facts = discoverMedia(path)) {
      formatData["duration"] = static_cast<float>(facts->duration);
      if (facts->videoSize) {
        formatData["width"] = static_cast<float>(facts->videoSize->first);
        formatData["height"] = static_cast<float>(facts->videoSize->second);
      } else {
        logf("No video tracks found for {}", path.string());
      }
    }
  } else if (mimeType->find("audio/") != std::string::npos) {
    if (const auto facts = discoverMedia(path)) {
      formatData["duration"] = facts->duration;
      if (facts->bitrate > 0) {
        formatData["bitrate"] = facts->bitrate;
      }
    }
  }
  sendPluginResult(
      MVLPluginResult::resultWithStatusMessageAsDictionary(MVLCommandStatus::OK, formatData),
      command.callbackIdText());
}

}  // namespace mavrel
