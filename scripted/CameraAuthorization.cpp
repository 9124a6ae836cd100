/*
 * Settles an undetermined camera permission from a scripted answer and passes the result to `done`
 * on a later turn, unless the object has gone by then.
 */
#include "scripted/CameraAuthorization.h"

#include <utility>

#include "base/RunLoop.h"
#include "scripted/Devices.h"

namespace mavrel {

void CameraAuthorization::request(std::function<void(MediaAuthorization)> done) {
  // The user answers later, as a real prompt would.
  auto answered = [this, alive = std::weak_ptr<int>(_alive), done = std::move(done)] {
    if (alive.expired()) {
      return;
    }
    // Checked again because an earlier request may have settled the value while this one waited;
    // it then takes no second answer.
    if (_value == MediaAuthorization::Undetermined) {
      const auto answer = _devices ? _devices->answer("permission") : std::nullopt;
      const bool allowed = answer && answer->is_object() && answer->value("allow", false) == true;
      _value = allowed ? MediaAuthorization::Granted : MediaAuthorization::Denied;
    }
    done(_value);
  };
  if (_value == MediaAuthorization::Undetermined && _devices) {
    _devices->whenAnswering(std::move(answered));
  } else {
    RunLoop::main().post(std::move(answered));
  }
}

}  // namespace mavrel
