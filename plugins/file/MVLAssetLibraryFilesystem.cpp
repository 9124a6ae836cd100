#include "plugins/file/MVLAssetLibraryFilesystem.h"

namespace mavrel {
namespace {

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

void MVLAssetLibraryFilesystem::copyFileToURL(const MVLFilesystemURL&, std::string_view,
                                              const MVLFileSystem&, const MVLFilesystemURL&, bool,
                                              const ResultCallback& completion,
                                              const std::atomic<bool>*) const {
  completion(fileErrorResult(FileError::InvalidModification));
}

void MVLAssetLibraryFilesystem::readFileAtURL(const MVLFilesystemURL&, std::int64_t, std::int64_t,
                                              const ReadCallback& completion) const {
  completion(FileReadResult{std::nullopt, {}, FileError::NotFound});
}

void MVLAssetLibraryFilesystem::getFileMetadataForURL(const MVLFilesystemURL&,
                                                      const ResultCallback& completion) const {
  completion(fileErrorResult(FileError::NotFound));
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
