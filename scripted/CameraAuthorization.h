#pragma once

#include <functional>
#include <memory>

#include "ports/Camera.h"

namespace mavrel {

class Devices;

/// The camera permission of a run: fixed for the machine's own cameras, or the devices file's,
/// where an undetermined one is answered by the file's next "permission" answer.
class CameraAuthorization {
 public:
  explicit CameraAuthorization(MediaAuthorization initial, Devices* devices = nullptr)
      : _value(initial), _devices(devices) {}

  MediaAuthorization value() const { return _value; }
  /// `done` runs once, on a later turn, with the answer.
  void request(std::function<void(MediaAuthorization)> done);

 private:
  MediaAuthorization _value;
  Devices* _devices;
  std::shared_ptr<int> _alive = std::make_shared<int>();
};

}  // namespace mavrel
