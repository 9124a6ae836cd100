/*
 * Provides the camera of a machine that has none: authorization is granted without asking, while
 * starting and taking a picture both fail with "no camera". Answers are posted to the main loop,
 * keeping CameraPort's promise that callbacks come on a later turn.
 */
#include "ports/Camera.h"

#include "base/RunLoop.h"

namespace mavrel {
namespace {

class UnavailableCameraPort final : public CameraPort {
 public:
  bool hasCamera(CameraFacing) const override { return false; }
  MediaAuthorization authorization() const override { return MediaAuthorization::Granted; }
  void requestAuthorization(std::function<void(MediaAuthorization)> done) override {
    RunLoop::main().post([done = std::move(done)] { done(MediaAuthorization::Granted); });
  }
  void start(CameraFacing) override {
    // The port may be destroyed before this runs; _alive dies with it and the weak pointer
    // expires, so `this` is left alone.
    RunLoop::main().post([this, alive = std::weak_ptr<int>(_alive)] {
      if (!alive.expired() && onFailure) {
        onFailure(CameraFailure::NoCamera, "no camera");
      }
    });
  }
  void stop() override {}
  bool running() const override { return false; }
  void takePicture(
      std::function<void(std::optional<CameraFrame>, const std::string&)> done) override {
    RunLoop::main().post([done = std::move(done)] { done(std::nullopt, "no camera"); });
  }

 private:
  std::shared_ptr<int> _alive = std::make_shared<int>();
};

}  // namespace

std::unique_ptr<CameraPort> unavailableCameraPort() {
  return std::make_unique<UnavailableCameraPort>();
}

MediaAuthorization mediaAuthorizationNamed(std::string_view name) {
  if (name == "denied") {
    return MediaAuthorization::Denied;
  }
  if (name == "restricted") {
    return MediaAuthorization::Restricted;
  }
  if (name == "undetermined") {
    return MediaAuthorization::Undetermined;
  }
  // Names are matched exactly, so an empty, unknown or capitalised one such as "Denied" also ends
  // here.
  return MediaAuthorization::Granted;
}

}  // namespace mavrel
