#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ports/Camera.h"

namespace mavrel {

/// An item of the photo library: a picture or video file of its folder.
struct PhotoAsset {
  /// Its "assets-library://asset/NAME?id=ID&ext=EXT" URL, stable while the file stays.
  std::string url;
  std::filesystem::path file;
  std::string mimeType;
  std::uint64_t size = 0;
  std::chrono::system_clock::time_point modified;
};

/// The user's photo library: the XDG Pictures folder, or the devices file's `photos.folder`.
/// Items are never reached outside that folder, whatever URL names them. Main thread only, but
/// for `find`, `read`, `assetForFile` and `authorization`, which request serving and file reads
/// call from their own threads.
class PhotoLibrary {
 public:
  virtual ~PhotoLibrary() = default;

  virtual MediaAuthorization authorization() const = 0;
  /// Asks the user when undetermined; `done` runs once, on a later turn, with the answer.
  virtual void requestAuthorization(std::function<void(MediaAuthorization)> done) = 0;

  /// The item an asset URL names; none when there is no such item, or the URL would name a file
  /// outside the library.
  virtual std::optional<PhotoAsset> find(std::string_view assetURL) const = 0;
  /// Bytes of an item from `start`, `length` of them or up to its end; none when `find` finds
  /// no item.
  virtual std::optional<std::vector<std::uint8_t>> read(
      std::string_view assetURL, std::uint64_t start,
      std::optional<std::uint64_t> length = std::nullopt) const = 0;
  /// The item of a file in the library's folder (a file the picker chose); none for a file
  /// elsewhere or not a picture or video.
  virtual std::optional<PhotoAsset> assetForFile(const std::filesystem::path& file) const = 0;
  /// The library's folder; none on a machine without a library.
  virtual std::optional<std::filesystem::path> folder() const = 0;
  /// Adds a picture (`extension` "jpg" or "png") to the library and answers its item, or none
  /// with the reason in `error`.
  virtual std::optional<PhotoAsset> save(std::span<const std::uint8_t> bytes,
                                         std::string_view extension, std::string& error) = 0;
};

/// The photo library of the run in progress: the devices file's when it scripts "photos", else
/// the backend's own. Any thread.
std::unique_ptr<PhotoLibrary> photoLibrary();

}  // namespace mavrel
