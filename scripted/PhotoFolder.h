#pragma once

#include <filesystem>
#include <memory>

#include "ports/PhotoLibrary.h"

namespace mavrel {

class Devices;

/// The library of a folder, where the user has answered `authorization`. An item's id is its path
/// below the folder, bytes in upper-case hex, so a URL names its file without any index and the
/// same file keeps its URL from run to run.
std::unique_ptr<PhotoLibrary> folderPhotoLibrary(std::filesystem::path folder,
                                                 MediaAuthorization authorization);
/// A machine without a photo library: no items, nothing can be saved.
std::unique_ptr<PhotoLibrary> unavailablePhotoLibrary();
/// The user's pictures folder: XDG_PICTURES_DIR, else ~/Pictures.
std::filesystem::path userPicturesFolder();
/// The devices file's "photos" section, which the run must script: its folder and its answers.
std::unique_ptr<PhotoLibrary> scriptedPhotoLibrary(Devices& devices);

}  // namespace mavrel
