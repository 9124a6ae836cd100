/*
 * Plays a list of picture files as a camera, with preview frames and taken pictures drawn from one
 * shared position in the list. Starting and taking both ask for permission and go on when the
 * answer arrives; a start that a stop or restart has overtaken is dropped. A file is read,
 * decoded, turned upright and converted to RGBA on first use, then kept in memory. The scripted
 * functions read the devices file's "camera" section, which must exist when they are called.
 */
#include "scripted/ScriptedCamera.h"

#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <utility>

#include "base/RunLoop.h"
#include "images/CropScaleOrientation.h"
#include "images/PictureCodec.h"
#include "scripted/Devices.h"

namespace mavrel {
namespace {

constexpr auto kPreviewInterval = std::chrono::milliseconds(66);
// Larger files cannot hold a picture the decoder would accept anyway.
constexpr std::uintmax_t kMaxPictureFileBytes = 512u << 20;

// The size is checked before anything is loaded, so an oversized file costs no memory. On failure
// `error` holds only the reason, and the caller adds the file's name.
std::optional<Bytes> readFile(const std::filesystem::path& file, std::string& error) {
  std::error_code failure;
  const auto size = std::filesystem::file_size(file, failure);
  if (failure || size > kMaxPictureFileBytes) {
    error = failure ? failure.message() : "the file is too large";
    return std::nullopt;
  }
  std::ifstream in(file, std::ios::binary);
  Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file that could not be opened yields no bytes and leaves the stream failed without
  // end-of-file, which tells it from a file that is really empty.
  if (!in && !in.eof()) {
    error = "the file cannot be read";
    return std::nullopt;
  }
  return bytes;
}

// Straight RGBA from the picture's premultiplied native-endian ARGB.
CameraFrame frameOfPicture(const Picture& picture) {
  // The sizes are widened to size_t before multiplying, so a large picture does not overflow int.
  // Pixels are read as one unbroken run of width * height, with no padding between rows.
  const auto size = picture.rasterSize();
  auto rgba =
      std::make_shared<std::vector<std::uint8_t>>(std::size_t(size.width) * size.height * 4);
  std::uint8_t* out = rgba->data();
  const std::uint32_t* in = picture.pixels();
  const std::size_t count = std::size_t(size.width) * size.height;
  for (std::size_t i = 0; i < count; ++i, out += 4) {
    const std::uint32_t pixel = in[i];
    // Shifting the whole 32-bit value gives the same channels on little-endian and big-endian
    // machines.
    const unsigned alpha = pixel >> 24;
    unsigned channels[3] = {(pixel >> 16) & 0xff, (pixel >> 8) & 0xff, pixel & 0xff};
    // Opaque pixels need no change, and alpha 0 would divide by zero. Adding alpha / 2 rounds to
    // nearest: channel 64 at alpha 128 gives (16320 + 64) / 128 = 128. The cap catches a channel
    // larger than its alpha.
    if (alpha != 0xff && alpha != 0) {
      for (auto& channel : channels) {
        channel = std::min(255u, (channel * 255 + alpha / 2) / alpha);
      }
    }
    out[0] = std::uint8_t(channels[0]);
    out[1] = std::uint8_t(channels[1]);
    out[2] = std::uint8_t(channels[2]);
    out[3] = std::uint8_t(alpha);
  }
  return CameraFrame{size.width, size.height, std::move(rgba)};
}

// `_generation` goes up at each stop, so a waiting start can tell that it is out of date. `_alive`
// expires with the camera and guards callbacks that arrive after it is gone.
class PicturesCamera final : public CameraPort {
 public:
  PicturesCamera(std::vector<std::filesystem::path> files, CameraAuthorization authorization)
      : _files(std::move(files)), _authorization(std::move(authorization)) {}

  bool hasCamera(CameraFacing) const override { return !_files.empty(); }
  MediaAuthorization authorization() const override { return _authorization.value(); }
  void requestAuthorization(std::function<void(MediaAuthorization)> done) override {
    _authorization.request(std::move(done));
  }

  void start(CameraFacing) override {
    stop();
    // Set before permission is known, so running() is already true while the answer is awaited.
    _running = true;
    const auto generation = _generation;
    whenAllowed([this, generation](std::optional<std::pair<CameraFailure, std::string>> refused) {
      // A stop or another start came in between, and this answer must not revive the old run.
      if (generation != _generation) {
        return;
      }
      if (refused) {
        fail(refused->first, refused->second);
        return;
      }
      deliverNext();
      _timer = RunLoop::main().startTimer(
          kPreviewInterval, [this] { deliverNext(); }, true);
    });
  }
  void stop() override {
    ++_generation;
    _running = false;
    _timer.cancel();
  }
  bool running() const override { return _running; }

  void takePicture(
      std::function<void(std::optional<CameraFrame>, const std::string&)> done) override {
    // Needs no running preview. The picture comes from the same position as the previews, so
    // taking one moves the preview on as well.
    whenAllowed([this, done = std::move(done)](auto refused) {
      if (refused) {
        done(std::nullopt, refused->second);
        return;
      }
      std::string error;
      auto frame = next(error);
      done(std::move(frame), error);
    });
  }

 private:
  using Refusal = std::optional<std::pair<CameraFailure, std::string>>;

  // Runs `then` on a later turn, with the reason the camera may not be used, if there is one.
  void whenAllowed(std::function<void(Refusal)> then) {
    auto decide = [this, then = std::move(then)](MediaAuthorization answer) {
      // An empty list is reported as a missing camera even if access is denied. This test also
      // protects next(), where size() - 1 would wrap around for an empty list.
      if (_files.empty()) {
        then(std::pair{CameraFailure::NoCamera, std::string("no camera")});
      } else if (answer != MediaAuthorization::Granted) {
        then(std::pair{CameraFailure::Denied, std::string("access to the camera is not allowed")});
      } else {
        then(std::nullopt);
      }
    };
    _authorization.request([alive = std::weak_ptr<int>(_alive),
                            decide = std::move(decide)](MediaAuthorization answer) {
      // `decide` uses `this`, so it may run only while the camera exists.
      if (!alive.expired()) {
        decide(answer);
      }
    });
  }

  void deliverNext() {
    std::string error;
    auto frame = next(error);
    if (!frame) {
      fail(CameraFailure::Lost, error);
      return;
    }
    if (onFrame) {
      onFrame(*frame);
    }
  }

  void fail(CameraFailure kind, const std::string& text) {
    // Stopped before the handler is called, so the handler sees running() as false and may start
    // the camera again.
    stop();
    if (onFailure) {
      onFailure(kind, text);
    }
  }

  // The next picture of the list; each file is decoded once.
  std::optional<CameraFrame> next(std::string& error) {
    // With three files the positions are 0, 1, 2, 2, 2 and so on. The position moves on even if
    // decoding fails, so a bad file is not retried until the list ends on it.
    const std::size_t at = std::min(_next, _files.size() - 1);
    _next = at + 1;
    if (const auto found = _decoded.find(at); found != _decoded.end()) {
      return found->second;
    }
    auto frame = cameraFrameOfFile(_files[at], error);
    // Only successes are kept, and they stay until the camera is destroyed. At four bytes a pixel,
    // a 4000 by 3000 picture takes 48 million bytes.
    if (frame) {
      _decoded.emplace(at, *frame);
    }
    return frame;
  }

  std::vector<std::filesystem::path> _files;
  CameraAuthorization _authorization;
  std::size_t _next = 0;
  std::map<std::size_t, CameraFrame> _decoded;
  bool _running = false;
  unsigned _generation = 0;
  RunLoop::Timer _timer;
  std::shared_ptr<int> _alive = std::make_shared<int>();
};

std::string text(const Json& section, const char* key) {
  const auto found = section.find(key);
  return found != section.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

std::optional<CameraFrame> cameraFrameOfFile(const std::filesystem::path& file,
                                             std::string& error) {
  std::string reason;
  auto bytes = readFile(file, reason);
  if (!bytes) {
    error = "cannot read picture " + file.string() + ": " + reason;
    return std::nullopt;
  }
  auto picture = decodePicture(*bytes);
  if (!picture) {
    error = "cannot read picture " + file.string() + ": " + picture.error();
    return std::nullopt;
  }
  // The frame is built from pixels alone, so a stored rotation has to be applied to them first.
  if (picture->orientation() != Orientation::Up) {
    auto upright = imageCorrectedForCaptureOrientation(*picture);
    if (!upright) {
      error = "cannot turn picture " + file.string() + " upright";
      return std::nullopt;
    }
    return frameOfPicture(*upright);
  }
  return frameOfPicture(*picture);
}

std::unique_ptr<CameraPort> picturesCameraPort(std::vector<std::filesystem::path> files,
                                               CameraAuthorization authorization) {
  return std::make_unique<PicturesCamera>(std::move(files), std::move(authorization));
}

CameraAuthorization scriptedCameraAuthorization(Devices& devices) {
  return CameraAuthorization(
      mediaAuthorizationNamed(text(*devices.section("camera"), "authorization")), &devices);
}

std::string scriptedCameraPipeline(const Devices& devices) {
  return text(*devices.section("camera"), "pipeline");
}

std::unique_ptr<CameraPort> scriptedCameraPort(Devices& devices) {
  const Json& section = *devices.section("camera");
  auto authorization = scriptedCameraAuthorization(devices);
  std::vector<std::filesystem::path> files;
  if (const auto frames = section.find("frames"); frames != section.end() && frames->is_array()) {
    for (const auto& frame : *frames) {
      // Entries that are not strings are skipped. If none remain, the camera reports that it does
      // not exist.
      if (frame.is_string()) {
        files.push_back(devices.resolve(frame.get<std::string>()));
      }
    }
  }
  return picturesCameraPort(std::move(files), std::move(authorization));
}

}  // namespace mavrel
