/*
 * Answers the page's requests to take pictures, videos and sounds, and to describe media files.
 * Pictures and videos go through one picker held in _pickerController, sounds through a recorder
 * screen guarded by _inUse, and each finished capture is described by
 * getMediaDictionaryFromPath(). Slow work runs off the main thread: picture encoding in the
 * delegate's background, media inspection on _worker. Its results return to the main thread, where
 * _alive and the page number taken at the start decide whether they may still be delivered.
 */
#include "plugins/media/MVLCapture.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include <fmt/format.h>

#include "base/Json.h"
#include "base/Log.h"
#include "base/RunLoop.h"
#include "core/FileWorker.h"
#include "core/MVLFileSystems.h"
#include "images/FramePicture.h"
#include "images/PictureCodec.h"
#include "plugins/media/MVLAudioRecorderViewController.h"
#include "plugins/media/MediaPaths.h"
#include "ports/Audio.h"
#include "ports/Camera.h"
#include "ports/PhotoLibrary.h"
#include "ports/VideoRecorder.h"

namespace mavrel {
namespace fs = std::filesystem;
namespace {

constexpr int kCaptureInternalError = 0;
constexpr int kCaptureApplicationBusy = 1;
constexpr int kCaptureInvalidArgument = 2;
constexpr int kCaptureNoMediaFiles = 3;
constexpr int kCaptureJpegQuality = 50;
// What the photo album keeps of a captured picture, beside the page's smaller copy.
constexpr int kAlbumJpegQuality = 90;
constexpr int kCaptureNotSupported = 20;

MVLPluginResult errorResult(int code, MVLCommandStatus status = MVLCommandStatus::Error) {
  return MVLPluginResult::resultWithStatusMessageToErrorObject(status, code);
}

// Yields a limit for a positive number alone: {"duration": 10} gives 10.0, while 0, -5, "10" or a
// missing entry give nullopt, which means no limit.
std::optional<double> durationOption(const MVLInvokedUrlCommand& command) {
  const Json options = command.argumentAtIndex(0, Json::object(), ArgumentType::Dictionary);
  const auto found = options.find("duration");
  if (found == options.end() || !found->is_number() || found->get<double>() <= 0) {
    return std::nullopt;
  }
  return found->get<double>();
}

// nullopt means the file could not be opened; an empty file gives an empty vector.
std::optional<std::vector<std::uint8_t>> readBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Starts from a full set of zero values and fills in what can be read, so an unreadable file or an
// unknown type yields zeros and not an error. "codecs" stays null for every type. Called from the
// work given to answerInOrder(), hence on the worker, as it reads the file.
Json formatDataOf(const fs::path& path, const std::string& mimeType) {
  Json formatData = {
      {"codecs", nullptr}, {"bitrate", 0}, {"height", 0}, {"width", 0}, {"duration", 0}};
  if (mimeType.find("image/") != std::string::npos) {
    if (const auto bytes = readBytes(path)) {
      if (const auto info = inspectPicture(*bytes)) {
        formatData["width"] = info->storedSize.width;
        formatData["height"] = info->storedSize.height;
      }
    }
  } else if (mimeType.find("video/") != std::string::npos) {
    if (const auto facts = discoverMedia(path)) {
      formatData["duration"] = static_cast<float>(facts->duration);
      if (facts->videoSize) {
        formatData["width"] = static_cast<float>(facts->videoSize->first);
        formatData["height"] = static_cast<float>(facts->videoSize->second);
      } else {
        logf("No video tracks found for {}", path.string());
      }
    }
  } else if (mimeType.find("audio/") != std::string::npos) {
    if (const auto facts = discoverMedia(path)) {
      formatData["duration"] = facts->duration;
      if (facts->bitrate > 0) {
        formatData["bitrate"] = facts->bitrate;
      }
    }
  }
  return formatData;
}

}  // namespace

MVLCapture::MVLCapture(WebView* webView)
    : MVLPlugin(webView), _worker(std::make_unique<FileWorker>()) {
  addAction("captureImage", &MVLCapture::captureImage);
  addAction("captureVideo", &MVLCapture::captureVideo);
  addAction("captureAudio", &MVLCapture::captureAudio);
  addAction("getMediaModes", &MVLCapture::getMediaModes);
  addAction("getFormatData", &MVLCapture::getFormatData);
}

// The token goes first, so that closures already posted to the main thread do nothing. The worker
// is stopped next, before the screens and the remaining members are destroyed.
MVLCapture::~MVLCapture() {
  _alive.reset();
  _worker->stop();
  _recorderScreen.reset();
  _pickerController.reset();
}

// Raising the page number makes background work started for the old page drop its answer. The
// picker is destroyed directly and not through imagePickerControllerDidCancel(), which would send
// one.
void MVLCapture::onReset() {
  ++_page;
  _pickerController.reset();
  if (_recorderScreen) {
    _recorderScreen.reset();
    // A destroyed recorder screen does not call recorderScreenClosed(), so the flag has to be
    // cleared here, or later audio captures would be refused as busy.
    _inUse = false;
  }
}

const MVLFileSystems* MVLCapture::fileSystems() const {
  const auto delegate = commandDelegate();
  return delegate ? delegate->fileSystems() : nullptr;
}

// Created on first use and kept for the availability and permission checks. Each picker gets a
// port of its own in presentPicker().
CameraPort& MVLCapture::camera() {
  if (!_camera) {
    _camera = cameraPort();
  }
  return *_camera;
}

bool MVLCapture::hasCamera() {
  return camera().hasCamera(CameraFacing::Rear) || camera().hasCamera(CameraFacing::Front);
}

Json MVLCapture::getMediaDictionaryFromPath(const fs::path& path,
                                            std::optional<std::string> type) const {
  Json description = Json::object();
  description["name"] = path.filename().string();
  description["fullPath"] = path.string();
  std::error_code error;
  // Resolves links and needs an existing file. If it fails, or no file system covers the path, the
  // description goes out without "localURL".
  const auto canonical = fs::canonical(path, error);
  const MVLFileSystems* files = fileSystems();
  if (files && !error) {
    if (const auto url = files->urlForLocalPath(canonical.string())) {
      description["localURL"] = *url;
    }
  }
  // A type given by the caller wins over one derived from the path. If neither is known, "type" is
  // sent as null.
  if (!type && files) {
    type = files->mimeTypeOfPath(path.string());
  }
  description["type"] = type ? Json(*type) : Json(nullptr);
  description["size"] = static_cast<std::uint64_t>(fs::file_size(path, error));
  // Milliseconds since the epoch, with the fraction of the second kept: 1700000000 s and 250000000
  // ns give 1700000000250. A file that cannot be examined gets 0.
  struct stat facts {};
  description["lastModifiedDate"] =
      ::stat(path.c_str(), &facts) == 0
          ? static_cast<double>(facts.st_mtim.tv_sec) * 1000 + facts.st_mtim.tv_nsec / 1e6
          : 0.0;
  return description;
}

void MVLCapture::captureImage(const MVLInvokedUrlCommand& command) {
  if (!hasCamera()) {
    log("Capture.imageCapture: camera not available.");
    sendPluginResult(errorResult(kCaptureNotSupported), command.callbackIdText());
    return;
  }
  presentPicker(MVLImagePicker::MediaType::Image, command.callbackIdText(), std::nullopt);
}

void MVLCapture::captureVideo(const MVLInvokedUrlCommand& command) {
  const auto duration = durationOption(command);
  // A camera alone is not enough for video: recording must be available too. Either one missing is
  // answered with code 20 before a picker is created.
  if (!hasCamera() || !videoRecordingAvailable()) {
    log("Capture.captureVideo: video mode not available.");
    sendPluginResult(errorResult(kCaptureNotSupported), command.callbackIdText());
    return;
  }
  presentPicker(MVLImagePicker::MediaType::Movie, command.callbackIdText(), duration);
}

// Sets up the picker and stores it before permission is settled, so that a cancel, a new call or a
// page load during the question can already find it and take it away.
void MVLCapture::presentPicker(MVLImagePicker::MediaType mediaType, std::string callbackId,
                               std::optional<double> duration) {
  if (_pickerController) {
    // A new call replaces the screen in progress; its caller still hears once.
    imagePickerControllerDidCancel();
  }
  const auto delegate = commandDelegate();
  if (!delegate) {
    return;
  }
  auto picker =
      std::make_unique<MVLImagePicker>(cameraPort(), mediaType, std::move(callbackId),
                                       delegate->screens(), delegate->directories().temporary);
  picker->videoMaximumDuration = duration;
  picker->didFinishPickingMedia = [this](MVLImagePicker::Info info) {
    imagePickerControllerDidFinishPickingMediaWithInfo(std::move(info));
  };
  picker->didCancel = [this] { imagePickerControllerDidCancel(); };
  _pickerController = std::move(picker);
  // The permission answer may come after this picker was cancelled or replaced. The captured
  // pointer is therefore compared with the current one before it is used, and a late answer for an
  // old picker has no effect.
  const auto show = [this, alive = std::weak_ptr<int>(_alive),
                     picker = _pickerController.get()](MediaAuthorization answer) {
    if (alive.expired() || _pickerController.get() != picker) {
      return;
    }
    if (answer == MediaAuthorization::Granted) {
      picker->present();
      return;
    }
    log("Capture: access to the camera is not allowed.");
    // Taking the picker out before answering means that no later callback can answer the same call
    // again.
    const auto taken = takePicker();
    sendPluginResult(errorResult(kCaptureInternalError), taken->callbackId());
  };
  // Asks only while the question is open; otherwise the known answer is handled at once, within
  // this call.
  if (camera().authorization() == MediaAuthorization::Undetermined) {
    camera().requestAuthorization(show);
  } else {
    show(camera().authorization());
  }
}

// Moves ownership out, so _pickerController is null afterwards and a second finish or cancel gets
// nothing to answer. The empty closure holds a reference until its turn on the main thread, which
// keeps the picker alive while its own callback is still on the stack.
std::shared_ptr<MVLImagePicker> MVLCapture::takePicker() {
  std::shared_ptr<MVLImagePicker> picker = std::move(_pickerController);
  if (picker) {
    runOnMainThread([picker] {});
  }
  return picker;
}

void MVLCapture::imagePickerControllerDidFinishPickingMediaWithInfo(MVLImagePicker::Info info) {
  const auto picker = takePicker();
  if (!picker) {
    return;
  }
  if (info.mediaType == MVLImagePicker::MediaType::Image && info.originalImage) {
    processImage(*info.originalImage, picker->mimeType, picker->callbackId());
    return;
  }
  if (info.mediaType == MVLImagePicker::MediaType::Movie && info.mediaURL) {
    processVideo(*info.mediaURL, picker->callbackId());
    return;
  }
  // The picker finished without the data its media type calls for, such as a movie without a file.
  // The page gets code 0 so that its call does not stay open.
  sendPluginResult(errorResult(kCaptureInternalError), picker->callbackId());
}

void MVLCapture::imagePickerControllerDidCancel() {
  if (const auto picker = takePicker()) {
    sendPluginResult(errorResult(kCaptureNoMediaFiles), picker->callbackId());
  }
}

// Encodes the frame in the background, up to twice: at JPEG quality 90 for the photo album if
// access is granted, and for the page as PNG when the type is exactly "image/png", else as JPEG at
// quality 50. Saving to the album and answering the page follow on the main thread.
void MVLCapture::processImage(const CameraFrame& image, std::optional<std::string> type,
                              const std::string& callbackId) {
  const auto delegate = commandDelegate();
  if (!delegate) {
    return;
  }
  if (!_photoLibrary) {
    _photoLibrary = photoLibrary();
  }
  // Permission is read here but not requested. Without it the album copy is skipped and the page
  // still gets its picture.
  const bool toAlbum = _photoLibrary->authorization() == MediaAuthorization::Granted;
  // Carries the outcome from the background job to the main thread. A missing file means that the
  // page's copy failed, with the reason in error; album is independent of both. No lock is needed,
  // because the job finishes writing before it posts the closure that reads.
  struct Written {
    std::optional<fs::path> file;
    std::string error;
    std::optional<Bytes> album;
  };
  auto written = std::make_shared<Written>();
  const bool png = type == "image/png";
  // The page number and the folder are copied now, on the calling thread, so the job works from
  // its own copies and the later comparison is with the page that asked.
  delegate->runInBackground([this, image, png, toAlbum, written, type, callbackId, page = _page,
                             folder = delegate->directories().temporary.lexically_normal(),
                             alive = std::weak_ptr<int>(_alive),
                             host = std::weak_ptr<MVLCommandDelegate>(delegate)] {
    const auto picture = pictureOfFrame(image);
    if (picture) {
      if (toAlbum) {
        if (auto album = encodeJpeg(*picture, kAlbumJpegQuality)) {
          written->album = std::move(*album);
        }
      }
      // The name keeps "jpg" whatever the encoding: pages look for that name.
      auto encoded = png ? encodePng(*picture) : encodeJpeg(*picture, kCaptureJpegQuality);
      if (encoded) {
        written->file = writeUnderFreeName(folder, "photo_", "jpg", *encoded, written->error);
      } else {
        written->error = encoded.error();
      }
    } else {
      written->error = "the picture is too large";
    }
    runOnMainThread(host, [this, written, type, callbackId, page, alive] {
      if (alive.expired()) {
        return;
      }
      // Done ahead of the page check, so a picture still reaches the album when the user has moved
      // to another page. A failed save is logged and does not affect the page's answer.
      if (written->album) {
        std::string failure;
        if (!_photoLibrary->save(*written->album, "jpg", failure)) {
          logf("Capture: the picture was not saved to the photo album: {}", failure);
        }
      }
      // A page loaded meanwhile never hears of the old page's picture; the file stays for the
      // temporary folder's clean-up.
      if (page != _page) {
        return;
      }
      if (!written->file) {
        logf("Error saving image: {}", written->error);
        sendPluginResult(errorResult(kCaptureInternalError, MVLCommandStatus::IOError), callbackId);
        return;
      }
      sendPluginResult(MVLPluginResult::resultWithStatusMessageAsArray(
                           MVLCommandStatus::OK,
                           Json::array({getMediaDictionaryFromPath(*written->file, type)})),
                       callbackId);
    });
  });
}

// The movie is already a file, so it is described where it lies. No type is passed, which leaves
// it to be derived from the path.
void MVLCapture::processVideo(const fs::path& moviePath, const std::string& callbackId) {
  sendPluginResult(
      MVLPluginResult::resultWithStatusMessageAsArray(
          MVLCommandStatus::OK, Json::array({getMediaDictionaryFromPath(moviePath, std::nullopt)})),
      callbackId);
}

void MVLCapture::captureAudio(const MVLInvokedUrlCommand& command) {
  const auto duration = durationOption(command);
  if (_inUse) {
    sendPluginResult(errorResult(kCaptureApplicationBusy), command.callbackIdText());
    return;
  }
  const auto delegate = commandDelegate();
  if (!delegate) {
    return;
  }
  // Stays set until recorderScreenClosed() or onReset() clears it; until then further calls are
  // answered with code 1.
  _inUse = true;
  _recorderScreen = std::make_unique<MVLAudioRecorderViewController>(
      *this, duration, command.callbackIdText(), delegate->screens(),
      delegate->directories().temporary);
  _recorderScreen->present();
}

void MVLCapture::recorderScreenClosed(const MVLPluginResult& result,
                                      const std::string& callbackId) {
  // Cleared before the answer goes out, so a page that asks for another recording straight away is
  // not told that the application is busy.
  _inUse = false;
  sendPluginResult(result, callbackId);
  // The screen goes on a later turn: it is still in the call that closed it.
  runOnMainThread([this, alive = std::weak_ptr<int>(_alive)] {
    // A new recording may have begun before this turn. Then _inUse is true again and
    // _recorderScreen already holds the new screen, which must not be destroyed here.
    if (!alive.expired() && !_inUse) {
      _recorderScreen.reset();
    }
  });
}

// Replies by running a script that sets the page's supported modes, not through the command's
// callback. The camera is checked while the closure is built, on the calling thread; the encoder
// is checked later, on the worker.
void MVLCapture::getMediaModes(const MVLInvokedUrlCommand&) {
  // Asking GStreamer for the video encoder loads its registry: the first time, far too long for
  // the main thread.
  _worker->post([this, camera = hasCamera(), page = _page, alive = std::weak_ptr<int>(_alive),
                 host = std::weak_ptr<MVLCommandDelegate>(commandDelegate())] {
    Json modes = {{"image", nullptr}, {"video", nullptr}, {"audio", nullptr}};
    // Without a camera all three modes stay null; "audio" stays null in either case.
    if (camera) {
      modes["image"] = Json::array({{{"height", 0}, {"width", 0}, {"type", "image/jpeg"}},
                                    {{"height", 0}, {"width", 0}, {"type", "image/png"}}});
      if (videoRecordingAvailable()) {
        modes["video"] = Json::array({{{"height", 0}, {"width", 0}, {"type", "video/webm"}}});
      }
    }
    runOnMainThread(host, [this, modes = std::move(modes), page, alive] {
      if (alive.expired() || page != _page) {
        return;
      }
      if (const auto delegate = commandDelegate()) {
        delegate->evalJs(
            fmt::format("navigator.device.capture.setSupportedModes({});", jsonText(modes)));
      }
    });
  });
}

// Takes the path and, optionally, its type, which is used as given. Without one, the type is
// derived from the path, and an unknown type is answered with code 2. Even errors known at once go
// through answerInOrder(), so they cannot overtake the answers to earlier calls that are still
// reading files.
void MVLCapture::getFormatData(const MVLInvokedUrlCommand& command) {
  const Json* fullPath = command.argumentPointer(0, ArgumentType::String);
  const fs::path path = fullPath ? fs::path(fullPath->get<std::string>()) : fs::path();
  std::optional<std::string> mimeType;
  if (const Json* given = command.argumentPointer(1, ArgumentType::String)) {
    mimeType = given->get<std::string>();
  } else {
    const MVLFileSystems* files = fileSystems();
    if (!files) {
      answerInOrder([] { return errorResult(kCaptureInternalError); }, command.callbackIdText());
      return;
    }
    mimeType = files->mimeTypeOfPath(path.string());
    if (!mimeType) {
      answerInOrder([] { return errorResult(kCaptureInvalidArgument); }, command.callbackIdText());
      return;
    }
  }
  // Only files of the application are read for the page.
  const auto delegate = commandDelegate();
  if (!isApplicationPath(path, delegate.get())) {
    logf("Capture.getFormatData: {} is outside the application's folders", path.string());
    answerInOrder([] { return errorResult(kCaptureInternalError); }, command.callbackIdText());
    return;
  }
  // Path and type are copied into the closure, because it runs after this method has returned.
  answerInOrder(
      [path, type = *mimeType] {
        return MVLPluginResult::resultWithStatusMessageAsDictionary(MVLCommandStatus::OK,
                                                                    formatDataOf(path, type));
      },
      command.callbackIdText());
}

// The page number is taken when the work is posted and compared when the result arrives, so a page
// load in between discards the answer.
void MVLCapture::answerInOrder(std::function<MVLPluginResult()> work, std::string callbackId) {
  _worker->post([this, work = std::move(work), callbackId = std::move(callbackId), page = _page,
                 alive = std::weak_ptr<int>(_alive),
                 host = std::weak_ptr<MVLCommandDelegate>(commandDelegate())] {
    // work() is called while the captures of this closure are being built, which happens on the
    // worker. The main thread receives the finished result and just sends it.
    runOnMainThread(host, [this, result = work(), callbackId, page, alive] {
      if (!alive.expired() && page == _page) {
        sendPluginResult(result, callbackId);
      }
    });
  });
}

}  // namespace mavrel
