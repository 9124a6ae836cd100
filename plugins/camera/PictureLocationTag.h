#pragma once

#include <cstdint>
#include <span>

#include "base/Json.h"
#include "images/Outcome.h"
#include "ports/DevicePorts.h"

namespace mavrel {

/// The JPEG with an EXIF segment whose GPS directory records the position: latitude and
/// longitude with their hemispheres, the altitude above or below sea level, and the fix's UTC
/// time and date. The segment goes right after the start of the picture (after a JFIF segment,
/// which must stay first). Fails on data that is not JPEG.
Outcome<Bytes> jpegWithPosition(std::span<const std::uint8_t> jpeg, const Position& position);

}  // namespace mavrel
