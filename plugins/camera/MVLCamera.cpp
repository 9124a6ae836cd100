/*
 * Gets a picture from the camera or a picker, reworks it to the page's options and answers with
 * base64 data, a file URL or a library URL. Each call becomes one `_operation`, made in `begin`
 * and owned by the main thread; a capture or a picked picture is decoded, scaled and encoded in
 * the background and comes back to `finishPicture`. Callbacks carry the operation's id and a weak
 * `_alive`, so results for a replaced or abandoned call are dropped. `answer` ends an operation
 * with a result, `abandon` without one.
 */
#include "plugins/camera/MVLCamera.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <gio/gio.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/Files.h"
#include "base/Log.h"
#include "base/RunLoop.h"
#include "core/JsonHelpers.h"
#include "core/Settings.h"
#include "images/CropScaleOrientation.h"
#include "images/FramePicture.h"
#include "images/PictureCodec.h"
#include "images/PictureScaling.h"
#include "plugins/camera/PictureLocationTag.h"
#include "ports/PhotoLibrary.h"
#include "ports/Screens.h"

namespace mavrel {

namespace {

// `cleanup` finds the files to delete by this prefix, so every picture written to the temporary
// folder has to carry it.
constexpr std::string_view kTempPrefix = "mvl_photo_";
// Pictures bigger than this cannot hold a raster the decoder accepts.
constexpr std::uintmax_t kMaxPictureFileBytes = 512u << 20;
// A position that never comes must not keep the picture from the page.
constexpr auto kPositionWait = std::chrono::seconds(15);

// The message is copied into a string, so a view of a temporary text may be passed.
MVLPluginResult errorResult(std::string_view message) {
  return MVLPluginResult::resultWithStatusMessageAsString(MVLCommandStatus::Error,
                                                          std::string(message));
}

// The frame's part as a picture. When the picture will be fitted into a much smaller size, the
// raster is reduced by a power of two on the way (averaging blocks), as the JPEG decoder does:
// it keeps at least the needed sides and stands for the full part.
std::optional<Picture> pictureOfCapture(const CameraFrame& frame, std::optional<PictureRect> crop,
                                        const MVLPictureOptions& options) {
  // A crop that is empty or reaches outside the frame is ignored, and the whole frame is used.
  PictureRect part{0, 0, frame.width, frame.height};
  if (crop && crop->width > 0 && crop->height > 0 && crop->x >= 0 && crop->y >= 0 &&
      crop->x + crop->width <= frame.width && crop->y + crop->height <= frame.height) {
    part = *crop;
  }
  int factor = 1;
  // Cropping fills the target instead of fitting inside it, so a raster reduced to the fitted size
  // could be too small on one side; it keeps its full size here.
  if (options.hasTargetSize() && !options.cropToSize) {
    if (const auto needed = fittedSizeForSize({part.width, part.height}, options.targetSize)) {
      // For a part of 4000x3000 that needs 640x480, factor 2 leaves 2000x1500 and factor 4 leaves
      // 1000x750, but 8 would leave 500x375, so the loop stops at 4. It never goes beyond 8.
      while (factor < 8 && part.width / (factor * 2) >= needed->width &&
             part.height / (factor * 2) >= needed->height) {
        factor *= 2;
      }
    }
  }
  return pictureOfFramePart(frame, {part.x, part.y, part.width, part.height}, factor);
}

std::optional<Bytes> readFile(const std::filesystem::path& file, std::string& error) {
  std::error_code failure;
  const auto size = std::filesystem::file_size(file, failure);
  if (failure) {
    error = failure.message();
    return std::nullopt;
  }
  // Checked before the read, because the whole file is then held in memory.
  if (size > kMaxPictureFileBytes) {
    error = "the picture is too large";
    return std::nullopt;
  }
  std::ifstream in(file, std::ios::binary);
  Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    error = "the file cannot be read";
    return std::nullopt;
  }
  return bytes;
}

bool isVideoFile(const std::filesystem::path& file) {
  gboolean uncertain = FALSE;
  // No data is passed, so the type is guessed from the file's name alone. A name that gives no
  // type counts as not being a video.
  g_autofree char* type = g_content_type_guess(file.c_str(), nullptr, 0, &uncertain);
  g_autofree char* mime = type ? g_content_type_get_mime_type(type) : nullptr;
  return mime && std::string_view(mime).starts_with("video/");
}

// Decodes a picture file, no larger than the target size needs when there is one.
Outcome<Picture> decodeFile(const std::filesystem::path& file, const MVLPictureOptions& options) {
  std::string error;
  const auto bytes = readFile(file, error);
  if (!bytes) {
    return Failure{error};
  }
  // The stored size is read and checked before the raster is decoded, so an oversized picture is
  // refused without the cost of decoding it.
  const auto info = inspectPicture(*bytes);
  if (!info) {
    return Failure{info.error()};
  }
  if (!isPossiblePictureSize(info->storedSize)) {
    return Failure{fmt::format("the picture is too large ({}x{})", info->storedSize.width,
                               info->storedSize.height)};
  }
  PixelSize needed;
  if (options.hasTargetSize()) {
    // The target is meant for the picture as shown. One stored as 4000x3000 with a quarter turn is
    // shown as 3000x4000, so the sides are swapped before fitting.
    const bool turned = isPerpendicular(info->orientation);
    const PixelSize shown =
        turned ? PixelSize{info->storedSize.height, info->storedSize.width} : info->storedSize;
    needed = fittedSizeForSize(shown, options.targetSize).value_or(PixelSize{});
  }
  return decodePicture(*bytes, needed);
}

// Writes the data under a name no other picture has, whole or not at all.
bool writeNewFile(const std::filesystem::path& folder, const EncodedPicture& picture,
                  std::filesystem::path& written, std::string& error) {
  const char* extension = picture.encoding == PictureEncoding::Png ? "png" : "jpg";
  // The name is claimed first, so that pictures written at once never share one.
  const auto path = claimFreeName(folder.lexically_normal(), kTempPrefix, extension, error);
  if (!path) {
    return false;
  }
  if (const auto failure = writeFileAtomically(*path, std::as_bytes(std::span(picture.data)))) {
    error = failure->step == FileWriteFailure::Step::Write ? "The file could not be written."
                                                           : failure->error.message();
    // The claimed name is given up again, so a failed write leaves no file behind under it.
    std::error_code ignored;
    std::filesystem::remove(*path, ignored);
    return false;
  }
  written = *path;
  return true;
}

}  // namespace

// The state of one `takePicture` call from `begin` to its answer. Destroying it also takes down
// its screen, its position port and its timer.
struct MVLCamera::Operation {
  MVLPictureOptions options;
  std::string callbackId;
  // Compared by late callbacks with the id they captured, to tell whether their call is still the
  // current one.
  unsigned id = 0;
  std::unique_ptr<ShownScreen> screen;
  std::unique_ptr<PositionPort> position;
  RunLoop::Timer positionWait;
  // Holds the encoded picture only while a position is awaited; an empty value means that the wait
  // is over.
  std::optional<EncodedPicture> pending;
  // `finishPicture` runs twice for a picture that waits for a position; this keeps the second run
  // from storing another album copy.
  bool savedToAlbum = false;
};

MVLCamera::MVLCamera(WebView* webView) : MVLPlugin(webView) {
  addAction("takePicture", &MVLCamera::takePicture);
  addAction("cleanup", &MVLCamera::cleanup);
  addAction("repositionPopover", &MVLCamera::repositionPopover);
}

MVLCamera::~MVLCamera() {
  // Expired first, so that callbacks still queued or set off by the teardown do nothing. The
  // operations go next, while `_camera` still exists, as a capture screen works on that port.
  _alive.reset();
  _operation.reset();
  _retired.clear();
}

void MVLCamera::onReset() {
  abandon();
}

CameraPort& MVLCamera::camera() {
  if (!_camera) {
    _camera = cameraPort();
  }
  return *_camera;
}

// Runs `work` off the main thread and hands its result to `then` on the main thread, but only if
// the same operation is still current. `work` must capture copies, never `_operation`, which may
// be replaced meanwhile. Callers name `Result` themselves, since it cannot be deduced from a
// lambda. Without a delegate or an operation neither function runs.
template <typename Result>
void MVLCamera::inBackground(std::function<Result()> work, std::function<void(Result)> then) {
  const auto delegate = commandDelegate();
  if (!delegate || !_operation) {
    return;
  }
  const unsigned id = _operation->id;
  delegate->runInBackground([this, id, alive = std::weak_ptr<int>(_alive), work = std::move(work),
                             then = std::move(then),
                             host = std::weak_ptr<MVLCommandDelegate>(delegate)]() mutable {
    auto result = std::make_shared<Result>(work());
    runOnMainThread(host, [this, id, alive, result, then = std::move(then)] {
      if (!alive.expired() && _operation && _operation->id == id) {
        then(std::move(*result));
      }
    });
  });
}

void MVLCamera::takePicture(const MVLInvokedUrlCommand& command) {
  // Stays set until a screen is up or the call is answered.
  setHasPendingOperation(true);
  const auto delegate = commandDelegate();
  if (!delegate) {
    return;
  }
  // Read on the calling thread and carried by value, so the worker does not need the plugin for
  // it.
  const bool usesGeolocation = settingIsTrue(delegate->settings(), "CameraUsesGeolocation", false);
  // The worker holds the delegate weakly and touches no member of the plugin; `begin` runs back on
  // the main thread, after the `_alive` check.
  delegate->runInBackground([this, command, usesGeolocation, alive = std::weak_ptr<int>(_alive),
                             host = std::weak_ptr<MVLCommandDelegate>(delegate)] {
    auto options = MVLPictureOptions::createFromTakePictureArguments(command);
    options.usesGeolocation = usesGeolocation;
    runOnMainThread(host, [this, alive, options = std::move(options),
                           callbackId = command.callbackIdText()]() mutable {
      if (!alive.expired()) {
        begin(std::move(options), std::move(callbackId));
      }
    });
  });
}

void MVLCamera::begin(MVLPictureOptions options, std::string callbackId) {
  // Shared by all instances and raised only here, on the main thread. The first id is 1, so a new
  // operation never has the default 0.
  static unsigned operations = 0;
  if (_operation) {
    // A new call replaces the screen in progress; its caller still hears once.
    answerCancel();
  }
  // Made before the options are checked, because `answer` takes the callback id from it and does
  // nothing without one.
  _operation = std::make_unique<Operation>();
  _operation->options = std::move(options);
  _operation->callbackId = std::move(callbackId);
  _operation->id = ++operations;
  const auto& chosen = _operation->options;
  // Types 0 to 2 pass. A 3 is answered with "destination type 3 not supported", and no screen
  // opens.
  if (chosen.destinationType > 2) {
    answer(errorResult(fmt::format("destination type {} not supported", chosen.destinationType)));
    return;
  }
  if (chosen.encodingType > 1) {
    answer(errorResult(fmt::format("encoding type {} not supported", chosen.encodingType)));
    return;
  }
  const bool cameraSource = chosen.source() == PictureSource::Camera;
  // One camera on either side is enough, as `showCapture` falls back to the other. A source that
  // is neither the camera, the library nor the saved album counts as not available.
  const bool available = cameraSource ? camera().hasCamera(CameraFacing::Rear) ||
                                            camera().hasCamera(CameraFacing::Front)
                                      : chosen.source() == PictureSource::PhotoLibrary ||
                                            chosen.source() == PictureSource::SavedPhotoAlbum;
  if (!available) {
    logf("Camera.getPicture: source type {} not available.", std::uint64_t(chosen.sourceType));
    answer(errorResult("No camera available"));
    return;
  }
  if (!cameraSource) {
    showPicker();
    return;
  }
  switch (camera().authorization()) {
    case MediaAuthorization::Granted:
      showCapture();
      return;
    case MediaAuthorization::Undetermined:
      askForCameraAccess();
      return;
    default:
      showAccessAlert();
      return;
  }
}

void MVLCamera::askForCameraAccess() {
  const unsigned id = _operation->id;
  camera().requestAuthorization(
      [this, id, alive = std::weak_ptr<int>(_alive)](MediaAuthorization answer) {
        // The user may take long to answer; by then a newer call can have replaced this one, and
        // its screen must not be disturbed.
        if (alive.expired() || !_operation || _operation->id != id) {
          return;
        }
        if (answer == MediaAuthorization::Granted) {
          showCapture();
        } else {
          showAccessAlert();
        }
      });
}

// Tells the user that access is off. The page gets its error only when the dialog closes, and gets
// the same one whichever way it closes.
void MVLCamera::showAccessAlert() {
  const auto delegate = commandDelegate();
  if (!delegate) {
    return;
  }
  DialogRequest alert;
  alert.kind = "alert";
  const Json name = delegate->infoDictionaryValue("CFBundleDisplayName");
  alert.title = name.is_string() ? name.get<std::string>() : std::string();
  alert.message =
      "Access to the camera has been prohibited; please enable it in the Settings app to "
      "continue.";
  alert.buttons = {"OK", "Settings"};
  const unsigned id = _operation->id;
  _operation->screen = delegate->screens().showDialog(
      alert, [this, id, alive = std::weak_ptr<int>(_alive)](std::optional<DialogAnswer> chosen) {
        if (alive.expired() || !_operation || _operation->id != id) {
          return;
        }
        // Buttons count from 1 in the order given above, so 2 is "Settings". A dialog closed
        // without a choice has no value and skips this.
        if (chosen && chosen->button == 2) {
          // The desktop's own privacy settings hold the camera switch, where there is one.
          const auto settings = Url::parse("settings:privacy");
          const auto host = commandDelegate();
          if (!settings || !host || !host->openExternally(*settings)) {
            log("Camera: this system has no settings page to open");
          }
        }
        answer(errorResult("has no access to camera"));
      });
  setHasPendingOperation(false);
}

void MVLCamera::showCapture() {
  const auto delegate = commandDelegate();
  if (!delegate) {
    return;
  }
  auto& port = camera();
  CaptureRequest request;
  request.facing =
      _operation->options.cameraDirection == 1 ? CameraFacing::Front : CameraFacing::Rear;
  // The direction asked for is a preference: if that camera is missing, the other one is used
  // rather than failing the call.
  if (!port.hasCamera(request.facing)) {
    request.facing =
        request.facing == CameraFacing::Rear ? CameraFacing::Front : CameraFacing::Rear;
  }
  request.allowsEditing = _operation->options.allowsEditing;
  const unsigned id = _operation->id;
  _operation->screen = delegate->screens().showCaptureScreen(
      port, request,
      [this, id, alive = std::weak_ptr<int>(_alive)](std::optional<CapturedPicture> picture,
                                                     const std::string& failure) {
        if (!alive.expired() && _operation && _operation->id == id) {
          captured(std::move(picture), failure);
        }
      });
  setHasPendingOperation(false);
}

void MVLCamera::showPicker() {
  const auto delegate = commandDelegate();
  if (!delegate) {
    return;
  }
  // A value that is neither video nor all opens the picker for pictures.
  const auto media = PictureMedia(_operation->options.mediaType);
  const unsigned id = _operation->id;
  _operation->screen = delegate->screens().showMediaPicker(
      media == PictureMedia::Video ? PickerMedia::Videos
      : media == PictureMedia::All ? PickerMedia::All
                                   : PickerMedia::Pictures,
      [this, id, alive = std::weak_ptr<int>(_alive)](std::optional<std::filesystem::path> file) {
        if (!alive.expired() && _operation && _operation->id == id) {
          picked(std::move(file));
        }
      });
  setHasPendingOperation(false);
}

void MVLCamera::captured(std::optional<CapturedPicture> picture, const std::string& failure) {
  if (!picture) {
    // No picture and no failure text means the user closed the screen. With a text the camera
    // failed: the details go to the log, and the page gets a fixed message.
    if (failure.empty()) {
      answerCancel();
      return;
    }
    logf("Camera: the camera failed: {}", failure);
    answer(errorResult("No camera available"));
    return;
  }
  // Copied, because the worker must not read `_operation`: the main thread may replace or drop it
  // while the work runs.
  const auto options = _operation->options;
  inBackground<std::pair<std::optional<EncodedPicture>, std::string>>(
      [picture = std::move(*picture),
       options]() -> std::pair<std::optional<EncodedPicture>, std::string> {
        // The crop counts only when editing was allowed; otherwise the whole frame is used.
        auto raster = pictureOfCapture(
            picture.frame, options.allowsEditing ? picture.crop : std::nullopt, options);
        if (!raster) {
          return {std::nullopt, "the picture is too large"};
        }
        auto encoded = processImage(std::move(*raster), options);
        // An optional that was moved from still says that it holds a value, so this test still
        // tells whether the encoding worked.
        return {std::move(encoded), encoded ? "" : "the picture could not be encoded"};
      },
      [this](auto result) { finishPicture(std::move(result.first), std::move(result.second)); });
}

void MVLCamera::picked(std::optional<std::filesystem::path> file) {
  if (!file) {
    answerCancel();
    return;
  }
  const auto options = _operation->options;
  // A video is answered with its file URL whatever destination was asked for, before any picture
  // decoding.
  if (isVideoFile(*file)) {
    answer(MVLPluginResult::resultWithStatusMessageAsString(
        MVLCommandStatus::OK,
        Url::fileURL(std::filesystem::absolute(*file).string()).absoluteString()));
    return;
  }
  // The page gets a URL of the file as it is, so size, quality and encoding options have no effect
  // here.
  if (options.destination() == PictureDestination::NativeUri) {
    // The library's own URL for its items; a file picked elsewhere has only its file URL.
    if (const auto asset = photoLibrary()->assetForFile(*file)) {
      answer(MVLPluginResult::resultWithStatusMessageAsString(MVLCommandStatus::OK, asset->url));
      return;
    }
    auto url = Url::fileURL(std::filesystem::absolute(*file).string());
    if (const auto delegate = commandDelegate(); delegate && delegate->urlTransformer()) {
      url = delegate->urlTransformer()(url);
    }
    answer(MVLPluginResult::resultWithStatusMessageAsString(MVLCommandStatus::OK,
                                                            url.absoluteString()));
    return;
  }
  inBackground<std::pair<std::optional<EncodedPicture>, std::string>>(
      [file = *file, options]() -> std::pair<std::optional<EncodedPicture>, std::string> {
        // The decoder may already return a smaller raster; `processImage` then brings it to the
        // final size.
        auto decoded = decodeFile(file, options);
        if (!decoded) {
          return {std::nullopt, "cannot read picture: " + decoded.error()};
        }
        auto encoded = processImage(std::move(*decoded), options);
        return {std::move(encoded), encoded ? "" : "the picture could not be encoded"};
      },
      [this](auto result) { finishPicture(std::move(result.first), std::move(result.second)); });
}

// Turns, then scales, then encodes. A turn or a scaling that gives nothing leaves the picture as
// it was; only a failed encoding makes the result empty.
std::optional<EncodedPicture> MVLCamera::processImage(Picture picture,
                                                      const MVLPictureOptions& options) {
  // Done before scaling, so that the target's width and height apply to the picture as it is seen.
  // It does not depend on `correctOrientation`.
  if (picture.orientation() != Orientation::Up) {
    if (auto upright = imageCorrectedForCaptureOrientation(picture)) {
      picture = std::move(*upright);
    }
  }
  if (options.hasTargetSize()) {
    auto scaled = options.cropToSize
                      ? imageByScalingAndCroppingForSize(picture, options.targetSize)
                      : imageByScalingNotCroppingForSize(picture, options.targetSize);
    if (scaled) {
      picture = std::move(*scaled);
    }
  }
  if (PictureEncoding(options.encodingType) == PictureEncoding::Png) {
    auto png = encodePng(picture);
    return png ? std::optional(EncodedPicture{std::move(*png), PictureEncoding::Png})
               : std::nullopt;
  }
  // With no editing, no target size and no orientation correction, the quality asked for is
  // ignored: a request for 50 is encoded at 100. Adding a target size makes the same request come
  // out at 50.
  const bool untouched =
      !options.allowsEditing && !options.hasTargetSize() && !options.correctOrientation;
  // The quality is a fraction in single precision; the encoder counts whole percent.
  const int quality = untouched ? 100 : int(std::lround(float(options.quality) / 100.0f * 100));
  // A quality of 0 is raised to 1.
  auto jpeg = encodeJpeg(picture, std::max(1, quality));
  return jpeg ? std::optional(EncodedPicture{std::move(*jpeg), PictureEncoding::Jpeg})
              : std::nullopt;
}

// Delivers an encoded picture, or answers with the error when there is none. With a position to
// add it runs twice: the first run ends in `addPosition`, the second goes on to the destination.
void MVLCamera::finishPicture(std::optional<EncodedPicture> picture, std::string error) {
  if (!picture) {
    answer(errorResult(error));
    return;
  }
  const auto& options = _operation->options;
  const auto extension = picture->encoding == PictureEncoding::Png ? "png" : "jpg";
  // Returns before the album step below, so a picture saved here for its URL is not stored a
  // second time.
  if (options.destination() == PictureDestination::NativeUri) {
    // A picture just taken has no library URL until it is in the library.
    std::string failure;
    const auto asset = photoLibrary()->save(picture->data, extension, failure);
    answer(
        asset
            ? MVLPluginResult::resultWithStatusMessageAsString(MVLCommandStatus::OK, asset->url)
            : MVLPluginResult::resultWithStatusMessageAsString(MVLCommandStatus::IOError, failure));
    return;
  }
  // Marked before the attempt, so a failed save is not tried again in the second run; it is only
  // logged, and the page still gets its picture. The album's copy is stored before the position is
  // added and does not carry it.
  if (options.saveToPhotoAlbum && !std::exchange(_operation->savedToAlbum, true)) {
    std::string failure;
    if (!photoLibrary()->save(picture->data, extension, failure)) {
      logf("Camera: the picture was not saved to the photo album: {}", failure);
    }
  }
  const bool untouched =
      !options.allowsEditing && !options.hasTargetSize() && !options.correctOrientation;
  // Only a camera picture encoded as JPEG, with at least one of editing, target size or
  // orientation correction asked for, gets a position. `addPosition` clears `usesGeolocation`, so
  // the second run passes this test by.
  if (options.usesGeolocation && options.source() == PictureSource::Camera &&
      picture->encoding == PictureEncoding::Jpeg && !untouched) {
    addPosition(std::move(*picture));
    return;
  }
  const auto destination = options.destination();
  if (destination == PictureDestination::DataUrl) {
    answer(MVLPluginResult::resultWithStatusMessageAsString(
        MVLCommandStatus::OK, mvl_base64EncodedString(picture->data)));
    return;
  }
  const auto delegate = commandDelegate();
  if (!delegate) {
    return;
  }
  const auto folder = delegate->directories().temporary;
  inBackground<std::pair<std::filesystem::path, std::string>>(
      [folder, picture = std::move(*picture)]() -> std::pair<std::filesystem::path, std::string> {
        std::filesystem::path written;
        std::string failure;
        // The returned flag is not needed: the failure text stays empty on success, and the
        // main-thread step decides by that.
        writeNewFile(folder, picture, written, failure);
        return {written, failure};
      },
      [this](auto result) {
        if (!result.second.empty()) {
          answer(MVLPluginResult::resultWithStatusMessageAsString(MVLCommandStatus::IOError,
                                                                  result.second));
          return;
        }
        auto url = Url::fileURL(result.first.string());
        // The delegate is fetched anew, as this runs on a later turn than the code that started
        // the write.
        if (const auto delegate = commandDelegate(); delegate && delegate->urlTransformer()) {
          url = delegate->urlTransformer()(url);
        }
        answer(MVLPluginResult::resultWithStatusMessageAsString(MVLCommandStatus::OK,
                                                                url.absoluteString()));
      });
}

// Holds the picture back until a position, a failure, a refusal or the timer ends the wait, then
// sends it through `finishPicture` again. A missing position never fails the call.
void MVLCamera::addPosition(EncodedPicture picture) {
  auto& operation = *_operation;
  operation.pending = std::move(picture);
  operation.position = positionPort();
  auto& port = *operation.position;
  const unsigned id = operation.id;
  // Ends the wait once: with the position, or without one.
  auto finish = [this, id, alive = std::weak_ptr<int>(_alive)](const Position* position) {
    // The first caller takes `pending`; all later ones find it empty. If the position comes after
    // 3 seconds, a failure reported after it changes nothing.
    if (alive.expired() || !_operation || _operation->id != id || !_operation->pending) {
      return;
    }
    auto pending = std::move(*_operation->pending);
    // Needed although the picture was moved out: the optional would still count as filled, and a
    // second ending would pass the test above.
    _operation->pending.reset();
    _operation->positionWait.cancel();
    // Stopped but not destroyed, because this closure may be running as one of the port's own
    // handlers and would be destroyed with it.
    _operation->position->stop();
    if (position) {
      // When the tag cannot be written, the picture goes on without it.
      if (auto tagged = jpegWithPosition(pending.data, *position)) {
        pending.data = std::move(*tagged);
      }
    }
    // Left to a later turn, so that the answer is not sent from inside the port's callback.
    runOnMainThread([this, id, alive, pending = std::move(pending)]() mutable {
      if (!alive.expired() && _operation && _operation->id == id) {
        // Without this the second run of `finishPicture` would come back here and wait for a
        // position again.
        _operation->options.usesGeolocation = false;
        finishPicture(std::move(pending), {});
      }
    });
  };
  const auto authorization = port.authorization();
  // No position can be expected, so the wait ends before the port is started or the timer set.
  if (!port.enabled() || authorization == LocationAuthorization::Denied ||
      authorization == LocationAuthorization::Restricted) {
    finish(nullptr);
    return;
  }
  port.onPosition = [finish](const Position& position) { finish(&position); };
  port.onFailure = [finish](LocationFailure, const std::string&) { finish(nullptr); };
  // A grant needs no step here, because the port is started below without waiting for the user's
  // answer.
  port.onAuthorization = [finish](LocationAuthorization answer) {
    if (answer != LocationAuthorization::Granted) {
      finish(nullptr);
    }
  };
  // The time the user takes over the permission question counts too, as the timer starts before it
  // is asked.
  operation.positionWait = RunLoop::main().startTimer(
      std::chrono::duration_cast<std::chrono::milliseconds>(kPositionWait),
      [finish] { finish(nullptr); });
  if (authorization == LocationAuthorization::Undetermined) {
    // Asked on a later turn, after `start` below has run, and only if the operation still stands.
    runOnMainThread([this, id, alive = std::weak_ptr<int>(_alive)] {
      if (!alive.expired() && _operation && _operation->id == id && _operation->position) {
        _operation->position->requestAuthorization();
      }
    });
  }
  port.start(LocationAccuracy::Normal);
}

// Ends the current operation with its one result. With none current it does nothing, so a second
// answer to the same call is not sent.
void MVLCamera::answer(const MVLPluginResult& result) {
  if (!_operation) {
    return;
  }
  // Copied before the operation is moved away on the next step.
  const auto callbackId = _operation->callbackId;
  // The screen may be the caller: it goes on a later turn, and always before the camera it uses.
  _retired.push_back(std::exchange(_operation, nullptr));
  runOnMainThread([this, alive = std::weak_ptr<int>(_alive)] {
    if (!alive.expired()) {
      _retired.clear();
    }
  });
  // Sent when `_operation` is already empty, so late callbacks of the finished call are turned
  // away from here on.
  sendPluginResult(result, callbackId);
  setHasPendingOperation(false);
}

void MVLCamera::answerCancel() {
  // The text depends on access to the photo library, also when it was the capture screen that the
  // user closed.
  answer(errorResult(photoLibrary()->authorization() == MediaAuthorization::Granted
                         ? "no image selected"
                         : "has no access to assets"));
}

// Drops the operation without telling the page. Background work already running finishes, but its
// result finds no matching operation and is discarded.
void MVLCamera::abandon() {
  _operation.reset();
  setHasPendingOperation(false);
}

std::filesystem::path MVLCamera::tempFilePath(const std::filesystem::path& folder,
                                              std::string_view extension) {
  // Uses the same prefix as the written pictures, so `cleanup` also matches a file made under this
  // name in the temporary folder.
  return firstFreeName(folder.lexically_normal(), kTempPrefix, extension);
}

void MVLCamera::cleanup(const MVLInvokedUrlCommand& command) {
  const auto delegate = commandDelegate();
  if (!delegate) {
    return;
  }
  const auto folder = delegate->directories().temporary;
  // Captures no `this`, so the work can outlast the plugin; the strong delegate keeps the way to
  // answer open.
  delegate->runInBackground([folder, delegate, callbackId = command.callbackIdText()] {
    // Collected first and deleted afterwards, so the walk does not go through folders that are
    // being changed.
    std::vector<std::filesystem::path> found;
    std::error_code failure;
    for (auto walk = std::filesystem::recursive_directory_iterator(folder, failure);
         !failure && walk != std::filesystem::recursive_directory_iterator();
         walk.increment(failure)) {
      // The path relative to the folder must begin with the prefix: "mvl_photo_1.jpg" matches,
      // while "sub/mvl_photo_1.jpg" does not.
      if (walk->path().lexically_relative(folder).string().starts_with(kTempPrefix)) {
        found.push_back(walk->path());
        // A matching folder is removed with all it holds, so its contents need no entries of their
        // own.
        walk.disable_recursion_pending();
      }
    }
    bool failed = false;
    for (const auto& path : found) {
      std::error_code removal;
      std::filesystem::remove_all(path, removal);
      // One failed removal does not stop the others, but it turns the final answer into an error.
      if (removal) {
        logf("Failed to delete: {} (error: {})", path.string(), removal.message());
        failed = true;
      }
    }
    delegate->sendPluginResult(
        failed ? MVLPluginResult::resultWithStatusMessageAsString(
                     MVLCommandStatus::IOError, "One or more files failed to be deleted.")
               : MVLPluginResult::resultWithStatus(MVLCommandStatus::OK),
        callbackId);
  });
}

void MVLCamera::repositionPopover(const MVLInvokedUrlCommand&) {
  // Nothing floats over the page to move: the picker is a dialog of the window.
}

}  // namespace mavrel
