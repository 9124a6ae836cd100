#pragma once

#include <chrono>
#include <list>
#include <memory>
#include <string>

#include "base/RunLoop.h"

namespace mavrel {

class ServiceProxy;

/// Vibrations through feedbackd, the haptic feedback service of Linux phones: its
/// "phone-incoming-call" event in the quiet profile (a rumble without sound), ended once the
/// asked duration has passed. Where feedbackd does not run, as on desktops, a vibration is a
/// "[device] " line. The service is looked for at the first vibration, never started.
class FeedbackVibrator {
 public:
  explicit FeedbackVibrator(std::string appId);
  /// For tests: the service's proxy.
  FeedbackVibrator(std::shared_ptr<ServiceProxy> feedback, std::string appId);
  ~FeedbackVibrator();
  FeedbackVibrator(const FeedbackVibrator&) = delete;
  FeedbackVibrator& operator=(const FeedbackVibrator&) = delete;

  void vibrate(std::chrono::milliseconds duration);

 private:
  void trigger(std::chrono::milliseconds duration);
  void endLater(std::uint32_t feedback, std::chrono::milliseconds duration);

  std::shared_ptr<ServiceProxy> _feedback;
  std::string _appId;
  std::list<RunLoop::Timer> _endings;
  std::shared_ptr<FeedbackVibrator*> _alive;
};

}  // namespace mavrel
