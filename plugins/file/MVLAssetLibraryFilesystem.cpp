/*
 * Presents the photo library's items as files that can be looked up and read but not changed. A
 * read or metadata request first asks the library whether the app may enter, then turns the
 * `mvlfile` URL into the library's own asset URL and looks the item up under it. Entries take
 * another path: they are built from the URL's text alone without asking the library, so having an
 * entry does not prove that the item exists. Requests to change, list or create items are answered
 * with a fixed error and touch nothing. No state is kept between calls.
 */
#include "plugins/file/MVLAssetLibraryFilesystem.h"

#include <chrono>

#include <glib.h>

#include "base/Log.h"
#include "plugins/file/MVLLocalFilesystem.h"
#include "ports/PhotoLibrary.h"

namespace mavrel {
namespace {

// Why the library refuses the app, or none when it lets it in.
std::optional<std::string> refusal(const PhotoLibrary& library) {
  switch (library.authorization()) {
    case MediaAuthorization::Granted:
      return std::nullopt;
    case MediaAuthorization::Undetermined:
      return "the user has not yet allowed access to the photo library";
    case MediaAuthorization::Restricted:
      return "access to the photo library is restricted";
    // Denied leaves the switch instead of returning, so a value outside the four cases also ends
    // in a refusal rather than in access.
    case MediaAuthorization::Denied:
      break;
  }
  return "the user denied access to the photo library";
}

// The type is looked up from the file name and is empty text when none is known, so the key is
// present in either case. The date is a double, which keeps fractions of a millisecond.
Json metadataOf(const PhotoAsset& asset, std::string_view fullPath) {
  const auto name = asset.file.filename().string();
  const auto milliseconds =
      std::chrono::duration<double, std::milli>(asset.modified.time_since_epoch()).count();
  return Json{{"size", asset.size},
              {"fullPath", fullPath},
              {"name", name},
              {"type", MVLLocalFilesystem::getMimeTypeFromPath(name).value_or("")},
              {"lastModifiedDate", milliseconds}};
}

MVLPluginResult malformed(std::string_view message) {
  return MVLPluginResult::resultWithStatusMessageAsString(MVLCommandStatus::MalformedUrl, message);
}

}  // namespace

MVLPluginResult MVLAssetLibraryFilesystem::entryForLocalURI(const MVLFilesystemURL& url) const {
  return MVLPluginResult::resultWithStatusMessageAsDictionary(
      MVLCommandStatus::OK, makeEntryForPath(url.fullPath().value_or(""), false));
}

MVLPluginResult MVLAssetLibraryFilesystem::getFileForURL(const MVLFilesystemURL&, std::string_view,
                                                         const Json&) const {
  return malformed("getFile not supported for assets-library URLs.");
}

MVLPluginResult MVLAssetLibraryFilesystem::getParentForURL(const MVLFilesystemURL&) const {
  return fileErrorResult(FileError::NotReadable);
}

MVLPluginResult MVLAssetLibraryFilesystem::setMetadataForURL(const MVLFilesystemURL&,
                                                             const Json&) const {
  return MVLPluginResult::resultWithStatus(MVLCommandStatus::Error);
}

MVLPluginResult MVLAssetLibraryFilesystem::removeFileAtURL(const MVLFilesystemURL&) const {
  return fileErrorResult(FileError::InvalidModification);
}

MVLPluginResult MVLAssetLibraryFilesystem::recursiveRemoveFileAtURL(const MVLFilesystemURL&) const {
  return malformed("removeRecursively not supported for assets-library URLs.");
}

MVLPluginResult MVLAssetLibraryFilesystem::readEntriesAtURL(const MVLFilesystemURL&) const {
  return malformed("readEntries not supported for assets-library URLs.");
}

MVLPluginResult MVLAssetLibraryFilesystem::truncateFileAtURL(const MVLFilesystemURL&,
                                                             std::uint64_t) const {
  return fileErrorResult(FileError::NoModificationAllowed);
}

MVLPluginResult MVLAssetLibraryFilesystem::writeToFileAtURL(const MVLFilesystemURL&, const Bytes&,
                                                            bool) const {
  return fileErrorResult(FileError::NoModificationAllowed);
}

MVLPluginResult MVLAssetLibraryFilesystem::writeAtPosition(const MVLFilesystemURL&, const Bytes&,
                                                           std::int64_t) const {
  return fileErrorResult(FileError::NoModificationAllowed);
}

// The completion runs before this returns, and neither the source nor its file system is looked
// at.
void MVLAssetLibraryFilesystem::copyFileToURL(const MVLFilesystemURL&, std::string_view,
                                              const MVLFileSystem&, const MVLFilesystemURL&, bool,
                                              const ResultCallback& completion,
                                              const std::atomic<bool>*) const {
  completion(fileErrorResult(FileError::InvalidModification));
}

// Permission is checked before the lookup, so a refused app gets Security and never learns whether
// the item exists. The reason goes to the log only, because the read result has room for just an
// error code.
void MVLAssetLibraryFilesystem::readFileAtURL(const MVLFilesystemURL& url, std::int64_t start,
                                              std::int64_t end,
                                              const ReadCallback& completion) const {
  const auto library = photoLibrary();
  if (const auto refused = refusal(*library)) {
    logf("Error: {}", *refused);
    completion(FileReadResult{std::nullopt, {}, FileError::Security});
    return;
  }
  const auto assetURL = assetLibraryURLForLocalURL(url);
  const auto asset = library->find(assetURL);
  // The start is raised to 0 before the cast, as a negative number would become a huge unsigned
  // offset. Start 10 and end 30 ask for 20 bytes from offset 10; an end of -1 sets no length.
  const auto from = static_cast<std::uint64_t>(std::max<std::int64_t>(start, 0));
  const auto length =
      end > start ? std::optional(static_cast<std::uint64_t>(end - start)) : std::nullopt;
  auto bytes = asset ? library->read(assetURL, from, length) : std::nullopt;
  // A missing item and a failed read both arrive here without bytes and share one answer. Past
  // this point the asset is known to exist, which the use of its type below relies on.
  if (!bytes) {
    completion(FileReadResult{std::nullopt, {}, FileError::NotFound});
    return;
  }
  completion(FileReadResult{std::move(*bytes), asset->mimeType, FileError::None});
}

// Unlike a read, a refusal here carries its reason to the caller as text, with the IOError status.
void MVLAssetLibraryFilesystem::getFileMetadataForURL(const MVLFilesystemURL& url,
                                                      const ResultCallback& completion) const {
  const auto library = photoLibrary();
  if (const auto refused = refusal(*library)) {
    completion(
        MVLPluginResult::resultWithStatusMessageAsString(MVLCommandStatus::IOError, *refused));
    return;
  }
  const auto asset = library->find(assetLibraryURLForLocalURL(url));
  if (!asset) {
    completion(fileErrorResult(FileError::NotFound));
    return;
  }
  completion(MVLPluginResult::resultWithStatusMessageAsDictionary(
      MVLCommandStatus::OK, metadataOf(*asset, url.fullPath().value_or(""))));
}

std::optional<std::string> MVLAssetLibraryFilesystem::filesystemPathForURL(
    const MVLFilesystemURL& url) const {
  std::string path;
  const auto text = url.url() ? url.url()->absoluteString() : std::string();
  if (text.starts_with("assets-library:")) {
    // A broken escape makes GLib return null, which becomes an empty path below. The decoded text
    // belongs to this function and is freed at the end of the block.
    g_autofree char* decoded = g_uri_unescape_string(url.url()->path().c_str(), nullptr);
    path = decoded ? decoded : "";
  } else {
    path = url.fullPath().value_or("");
  }
  // Trailing slashes go, but a lone "/" stays, so the root does not turn into an empty path.
  while (path.size() > 1 && path.ends_with('/')) {
    path.pop_back();
  }
  return path;
}

std::optional<Json> MVLAssetLibraryFilesystem::makeEntryForLocalURL(
    const MVLFilesystemURL& url) const {
  return makeEntryForPath(url.fullPath().value_or(""), false);
}

Json MVLAssetLibraryFilesystem::makeEntryForPath(std::string_view fullPath,
                                                 bool isDirectory) const {
  std::string path(fullPath);
  if (isDirectory && !path.ends_with('/')) {
    path += '/';
  }
  // The name is cut from the path as given, before the folder slash was added: "/a" as a folder
  // has the name "a" and the path "/a/". The root "/" has an empty name.
  const auto slash = fullPath.rfind('/');
  const std::string entryName(slash == std::string_view::npos ? fullPath
                                                              : fullPath.substr(slash + 1));
  std::string nativeURL = "assets-library:/" + path;
  if (const auto parsed = Url::parse(nativeURL)) {
    nativeURL = transformed(*parsed).absoluteString();
  }
  return Json{{"isFile", !isDirectory}, {"isDirectory", isDirectory}, {"name", entryName},
              {"fullPath", path},       {"filesystemName", name()},   {"nativeURL", nativeURL}};
}

std::string MVLAssetLibraryFilesystem::assetLibraryURLForLocalURL(const MVLFilesystemURL& url) {
  constexpr std::string_view prefix = "mvlfile://localhost/assets-library";
  const std::string text = url.url() ? url.url()->absoluteString() : std::string();
  if (text.starts_with(prefix)) {
    return "assets-library:/" + text.substr(prefix.size());
  }
  return text;
}

}  // namespace mavrel
