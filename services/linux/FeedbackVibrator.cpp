/*
 * Asks the feedback service over the session bus to vibrate, and logs the vibration instead when
 * the service is absent or refuses. A request waits until the proxy has settled, then triggers the
 * event, and the id in the answer is used to end it on time. Callbacks hold a weak pointer to
 * `_alive`, so those that arrive after the vibrator is gone do nothing.
 */
#include "services/linux/FeedbackVibrator.h"

#include <fmt/format.h>

#include "base/Log.h"
#include "services/linux/ServiceProxy.h"

namespace mavrel {
namespace {

constexpr const char* kEvent = "phone-incoming-call";

void logVibration(std::chrono::milliseconds duration) {
  logDevice(fmt::format("vibration {} ms", duration.count()));
}

}  // namespace

FeedbackVibrator::FeedbackVibrator(std::string appId)
    : FeedbackVibrator(nullptr, std::move(appId)) {}

FeedbackVibrator::FeedbackVibrator(std::shared_ptr<ServiceProxy> feedback, std::string appId)
    : _feedback(std::move(feedback)),
      _appId(std::move(appId)),
      _alive(std::make_shared<FeedbackVibrator*>(this)) {}

FeedbackVibrator::~FeedbackVibrator() = default;

void FeedbackVibrator::vibrate(std::chrono::milliseconds duration) {
  if (!_feedback) {
    _feedback = std::make_shared<ServiceProxy>(G_BUS_TYPE_SESSION, "org.sigxcpu.Feedback",
                                               "/org/sigxcpu/Feedback", "org.sigxcpu.Feedback");
  }
  _feedback->whenSettled([alive = std::weak_ptr(_alive), duration] {
    if (const auto self = alive.lock()) {
      (*self)->trigger(duration);
    }
  });
}

void FeedbackVibrator::trigger(std::chrono::milliseconds duration) {
  // Any settled state other than `Ready` means there is no service to ask.
  if (_feedback->state() != ServiceProxy::State::Ready) {
    logVibration(duration);
    return;
  }
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "profile", g_variant_new_string("quiet"));
  // The service's own limit, in whole seconds, ends the rumble should the host be gone by then.
  const auto seconds = static_cast<gint32>((duration.count() + 999) / 1000);
  _feedback->callForAnswer(
      "TriggerFeedback", g_variant_new("(ssa{sv}i)", _appId.c_str(), kEvent, &hints, seconds),
      [alive = std::weak_ptr(_alive), duration](GVariant* answer, std::string error) {
        const auto self = alive.lock();
        if (!self) {
          return;
        }
        if (!answer || !g_variant_is_of_type(answer, G_VARIANT_TYPE("(u)"))) {
          logf("mavrel: feedbackd did not vibrate: {}", answer ? "unexpected answer" : error);
          logVibration(duration);
          return;
        }
        guint32 feedback = 0;
        g_variant_get(answer, "(u)", &feedback);
        (*self)->endLater(feedback, duration);
      });
}

void FeedbackVibrator::endLater(std::uint32_t feedback, std::chrono::milliseconds duration) {
  // Each vibration has its own timer, so they may overlap. List iterators stay valid as other
  // entries come and go, which lets a timer erase its own entry.
  auto ending = _endings.emplace(_endings.end());
  *ending = RunLoop::main().startTimer(duration, [this, feedback, ending] {
    _feedback->call("EndFeedback", g_variant_new("(u)", feedback));
    _endings.erase(ending);
  });
}

}  // namespace mavrel
