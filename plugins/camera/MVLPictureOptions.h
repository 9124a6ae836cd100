#pragma once

#include <cstdint>
#include <optional>

#include "base/Json.h"
#include "core/MVLInvokedUrlCommand.h"
#include "images/Picture.h"

namespace mavrel {

enum class PictureDestination : std::uint64_t { DataUrl = 0, FileUri = 1, NativeUri = 2 };
enum class PictureSource : std::int64_t { PhotoLibrary = 0, Camera = 1, SavedPhotoAlbum = 2 };
enum class PictureEncoding : std::uint64_t { Jpeg = 0, Png = 1 };
enum class PictureMedia : std::uint64_t { Picture = 0, Video = 1, All = 2 };

/// The options of one takePicture call, read from its twelve arguments. A value of the wrong
/// type takes the default; a quality outside 0 to 100 takes 50, and a camera direction other
/// than 1 the rear camera. Destination, source and encoding keep what the page gave, so that the
/// plugin can answer values it does not serve.
struct MVLPictureOptions {
  double quality = 50;
  std::uint64_t destinationType = 1;
  std::int64_t sourceType = 1;
  Size targetSize;
  std::uint64_t encodingType = 0;
  std::uint64_t mediaType = 0;
  bool allowsEditing = false;
  bool correctOrientation = false;
  bool saveToPhotoAlbum = false;
  std::optional<Json> popoverOptions;
  std::int64_t cameraDirection = 0;
  bool popoverSupported = false;
  bool usesGeolocation = false;
  bool cropToSize = false;

  static MVLPictureOptions createFromTakePictureArguments(const MVLInvokedUrlCommand& command);

  bool hasTargetSize() const { return targetSize.width > 0 && targetSize.height > 0; }
  PictureDestination destination() const { return PictureDestination(destinationType); }
  PictureSource source() const { return PictureSource(sourceType); }
};

/// A value's truth as the page's options mean it: true, a non-zero number, or a text that
/// begins like "true", "yes" or a non-zero number.
bool truthValue(const Json& value);

}  // namespace mavrel
