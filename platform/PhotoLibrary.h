#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/Camera.h"

namespace mavrel {

/// An item of the photo library: a picture or video file of its folder.
struct PhotoAsset {
  /// Its "assets-library://asset/NAME?id=ID&ext=EXT" URL, stable while the file stays.
  std::string url;
  std::filesystem::path file;
  std::string mimeType;
};

/// The user's photo library: the XDG Pictures folder, or the devices file's `photos.folder`.
/// Items are never reached outside that folder, whatever URL names them. Main thread only.
class PhotoLibrary {
 public:
  virtual ~PhotoLibrary() = default;

  virtual MediaAuthorization authorization() const = 0;
  /// Asks the user when undetermined; `done` runs once, on a later turn, with the answer.
  virtual void requestAuthorization(std::function<void(MediaAuthorization)> done) = 0;

  /// The item an asset URL names; none when there is no such item, or the URL would name a file
  /// outside the library.
  virtual std::optional<PhotoAsset> find(std::string_view assetURL) const = 0;
  /// Adds a picture (`extension` "jpg" or "png") to the library and answers its item, or none
  /// with the reason in `error`.
  virtual std::optional<PhotoAsset> save(std::span<const std::uint8_t> bytes,
                                         std::string_view extension, std::string& error) = 0;
};

/// The photo library of the run in progress.
std::unique_ptr<PhotoLibrary> photoLibrary();

}  // namespace mavrel
