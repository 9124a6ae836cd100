/*
 * Carries out the page's file commands by finding which registered file system a URL belongs to
 * and passing the work on to it. Each command is posted to a worker, whose thread runs the method;
 * the method resolves its first argument, calls the file system and sends the outcome back through
 * answer. pluginInitialize has to run first: it stores the folder paths and the delegate, and
 * fills the ordered list of file systems that every lookup searches. Other plugins use the same
 * lookups directly to get paths, entries, or files held for reading and writing. Destruction
 * withdraws the file systems from the URL protocol, then stops the worker.
 */
#include "plugins/file/MVLFile.h"

#include <cmath>
#include <filesystem>
#include <future>
#include <limits>

#include <glib.h>

#include "base/FatalError.h"
#include "base/Log.h"
#include "base/Text.h"
#include "core/BinaryText.h"
#include "core/JsonHelpers.h"
#include "core/Settings.h"
#include "plugins/file/MVLAssetLibraryFilesystem.h"
#include "plugins/file/MVLFilesystemURLProtocol.h"
#include "plugins/file/MVLLocalFilesystem.h"

namespace mavrel {
namespace {

namespace fs = std::filesystem;

// "root" is also known to registerStandardFilesystems but is absent here, so the whole disk is
// offered only when the settings ask for it.
constexpr std::string_view kDefaultExtraFilesystems =
    "library,library-nosync,documents,documents-nosync,cache,bundle";

std::vector<std::string> splitAtCommas(std::string_view text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // The bound includes the end of the text, so "a," gives "a" and an empty part, and empty text
  // gives one empty part. Spaces are kept, so "a, b" gives "a" and " b".
  while (start <= text.size()) {
    const auto end = std::min(text.find(',', start), text.size());
    parts.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// Works on the text alone without touching the disk: "/a/b/../c/" becomes "/a/c", and symbolic
// links stay as they are. A lone "/" is kept.
std::string normalised(const fs::path& path) {
  std::string text = path.lexically_normal().string();
  while (text.size() > 1 && text.ends_with('/')) {
    text.pop_back();
  }
  return text;
}

// A number, or numeric text, as a 64-bit integer; 0 when it is neither.
/// A file of one file system, held for another plugin.
class HeldFile final : public MVLFileSystemFile {
 public:
  HeldFile(MVLFilesystemURL url, std::shared_ptr<const MVLFileSystem> fileSystem)
      : _url(std::move(url)), _fileSystem(std::move(fileSystem)) {}

  bool isLocal() const override { return _fileSystem->isLocal(); }
  std::optional<std::string> localPath() const override {
    return _fileSystem->filesystemPathForURL(_url);
  }
  MVLFileContent readWhole() const override {
    // The file systems answer reads at once or from a thread of their own, never through the
    // main loop, so waiting here ends.
    std::promise<FileReadResult> answered;
    // The promise lives on this stack frame and the callback refers to it, so the function must
    // not return before the answer is in. The file system has to call back exactly once: a second
    // call would throw, and none would leave this waiting.
    auto answer = answered.get_future();
    // From 0 to -1 means the whole file.
    _fileSystem->readFileAtURL(
        _url, 0, -1, [&answered](FileReadResult read) { answered.set_value(std::move(read)); });
    auto read = answer.get();
    return {std::move(read.data), static_cast<std::int32_t>(read.error)};
  }
  std::optional<Json> entry() const override { return _fileSystem->makeEntryForLocalURL(_url); }

 private:
  MVLFilesystemURL _url;
  std::shared_ptr<const MVLFileSystem> _fileSystem;
};

// Fractions are cut towards zero, so 3.7 gives 3. A missing argument, or one that is neither
// number nor text, counts as 0, so callers cannot tell it from a real 0.
std::int64_t integerArgument(const MVLInvokedUrlCommand& command, std::size_t index) {
  const Json value = command.argumentAtIndex(index);
  if (value.is_number_integer()) {
    return value.get<std::int64_t>();
  }
  if (value.is_number()) {
    const double number = value.get<double>();
    // Tested first because clamping lets NaN through, and converting NaN to an integer is
    // undefined.
    if (std::isnan(number)) {
      return 0;
    }
    // Clamped so that out-of-range numbers from the page stay defined.
    return static_cast<std::int64_t>(std::clamp(number, -9.2e18, 9.2e18));
  }
  if (value.is_string()) {
    return settingInteger(value.get<std::string>());
  }
  return 0;
}

// A missing argument or one of another type gives empty text, which callers then treat like any
// other text.
std::string stringArgument(const MVLInvokedUrlCommand& command, std::size_t index) {
  return command.argumentAtIndex(index, "", ArgumentType::String).get<std::string>();
}

bool createDirectories(const std::string& path, std::string* failure = nullptr) {
  std::error_code error;
  fs::create_directories(path, error);
  if (error && failure) {
    *failure = error.message();
  }
  // An error still counts as success if the folder is there, for instance because something else
  // made it at the same moment.
  return !error || fs::is_directory(path);
}

std::string fileURLText(const std::string& path) {
  std::string text = Url::fileURL(path).absoluteString();
  std::error_code error;
  // The slash is added only for a folder that exists at this moment, so a page can append a file
  // name directly. Callers that need it must create the folder first.
  if (fs::is_directory(path, error) && !text.ends_with('/')) {
    text += '/';
  }
  return text;
}

// The answer for a URL that names no registered file system.
MVLPluginResult noFileSystemResult() {
  return fileErrorResult(FileError::Encoding);
}

void excludeFromBackup(const std::string& path) {
  (void)MVLLocalFilesystem::setExcludedFromBackup(path, true);
}

}  // namespace

// The worker exists before the first action is added, since each action posts to it. The names are
// those the page calls; the last one differs from its method by a leading underscore.
MVLFile::MVLFile(WebView* webView) : MVLPlugin(webView), _worker(std::make_unique<FileWorker>()) {
  addAction("requestFileSystem", &MVLFile::requestFileSystem);
  addAction("requestAllFileSystems", &MVLFile::requestAllFileSystems);
  addAction("requestAllPaths", &MVLFile::requestAllPaths);
  addAction("resolveLocalFileSystemURI", &MVLFile::resolveLocalFileSystemURI);
  addAction("getFile", &MVLFile::getFile);
  addAction("getDirectory", &MVLFile::getDirectory);
  addAction("getParent", &MVLFile::getParent);
  addAction("setMetadata", &MVLFile::setMetadata);
  addAction("remove", &MVLFile::remove);
  addAction("removeRecursively", &MVLFile::removeRecursively);
  addAction("copyTo", &MVLFile::copyTo);
  addAction("moveTo", &MVLFile::moveTo);
  addAction("getFileMetadata", &MVLFile::getFileMetadata);
  addAction("readEntries", &MVLFile::readEntries);
  addAction("readAsText", &MVLFile::readAsText);
  addAction("readAsDataURL", &MVLFile::readAsDataURL);
  addAction("readAsArrayBuffer", &MVLFile::readAsArrayBuffer);
  addAction("readAsBinaryString", &MVLFile::readAsBinaryString);
  addAction("write", &MVLFile::write);
  addAction("truncate", &MVLFile::truncate);
  addAction("testFileExists", &MVLFile::testFileExists);
  addAction("testDirectoryExists", &MVLFile::testDirectoryExists);
  addAction("getFreeDiskSpace", &MVLFile::getFreeDiskSpace);
  addAction("_getLocalFilesystemPath", &MVLFile::getLocalFilesystemPath);
}

// The protocol lets go of the file systems first, and the members are destroyed only after the
// worker has been stopped.
MVLFile::~MVLFile() {
  MVLFilesystemURLProtocol::clearFileSystems(this);
  // Queued writes still land; a folder copy under way stops and takes its staging folder away.
  // The worker stays reachable until its thread has ended: queued work still uses it.
  _worker->stop();
}

// Wraps the method so that calling the action only queues it. The command is copied into the
// queued work because the caller's reference may be gone when the worker reaches it, while `this`
// is held as a plain pointer, which is why the destructor stops the worker.
void MVLFile::addAction(std::string name, void (MVLFile::*method)(const MVLInvokedUrlCommand&)) {
  MVLPlugin::addAction(std::move(name), [this, method](const MVLInvokedUrlCommand& command) {
    _worker->post([this, method, command] { (this->*method)(command); });
  });
}

// Locks the delegate for the length of one send. If it is gone by then, the result is dropped, as
// nobody is left to receive it.
void MVLFile::answer(const MVLPluginResult& result, const MVLInvokedUrlCommand& command) const {
  if (const auto delegate = _delegate.lock()) {
    delegate->sendPluginResult(result, command.callbackIdText());
  }
}

// Without a delegate nothing is registered, and later commands find no file system. The order of
// registration matters: requestFileSystem takes a position in the list, and with both folders in
// place 0 is "temporary" and 1 is "persistent". The standard file systems therefore come after
// these.
void MVLFile::pluginInitialize() {
  const auto delegate = commandDelegate();
  if (!delegate) {
    return;
  }
  _delegate = delegate;
  const auto& directories = delegate->directories();
  _libraryPath = normalised(directories.library);
  _cachesPath = normalised(directories.caches);
  _appLibraryPath = normalised(directories.library / "files");
  _appTempPath = normalised(directories.temporary);
  _rootDocsPath = normalised(directories.documents);
  _appDocsPath = normalised(directories.documents / "files");
  _storagePath = normalised(directories.library.parent_path());
  // Without a package root the path stays empty; "bundle" is then skipped at registration, and
  // requestAllPaths names "/" instead.
  if (const auto root = delegate->packageRoot()) {
    _packagePath = normalised(*root);
  }
  const Settings& settings = delegate->settings();

  // The value is compared in lower case, so "Library" works as "library". An absent setting means
  // "compatibility", while any value besides these two stops the start with a FatalError.
  const auto location =
      asciiLowercase(settingValue(settings, "iospersistentfilelocation").value_or("compatibility"));
  std::string failure;
  // A folder that cannot be made costs only its own file system: the reason is logged and the
  // start goes on.
  if (createDirectories(_appTempPath, &failure)) {
    registerFilesystem(std::make_shared<MVLLocalFilesystem>("temporary", _appTempPath));
  } else {
    logf("Unable to create temporary directory: {}", failure);
  }
  if (location == "library") {
    if (createDirectories(_appLibraryPath, &failure)) {
      registerFilesystem(std::make_shared<MVLLocalFilesystem>("persistent", _appLibraryPath));
    } else {
      logf("Unable to create library directory: {}", failure);
    }
  } else if (location == "compatibility") {
    // Here the root is the documents folder itself, not a "files" folder within it as in the
    // library case.
    registerFilesystem(std::make_shared<MVLLocalFilesystem>("persistent", _rootDocsPath));
  } else {
    throw FatalError(
        "File plugin configuration error: Please set iosPersistentFileLocation in config.xml to "
        "one of \"library\" (for new applications) or \"compatibility\" (for compatibility with "
        "previous versions)");
  }
  registerFilesystem(std::make_shared<MVLAssetLibraryFilesystem>("assets-library"));
  registerStandardFilesystems(
      splitAtCommas(asciiLowercase(settingValue(settings, "iosextrafilesystems")
                                       .value_or(std::string(kDefaultExtraFilesystems)))));

  // The protocol gets its own list made from this one, so this comes last, after every
  // registration above. Both lists share the same file system objects.
  MVLFilesystemURLProtocol::setFileSystems(
      this, MVLFilesystemURLProtocol::FileSystems(_fileSystems.begin(), _fileSystems.end()));
}

// Registers the listed names in the order given. Unknown names, and known ones with an empty root,
// are logged and skipped, so one bad entry does not stop the rest.
void MVLFile::registerStandardFilesystems(const std::vector<std::string>& names) {
  const std::vector<std::pair<std::string, std::string>> available = {
      {"library", _libraryPath},
      {"library-nosync", _libraryPath + "/NoCloud"},
      {"documents", _rootDocsPath},
      {"documents-nosync", _rootDocsPath + "/NoCloud"},
      {"cache", _cachesPath},
      {"bundle", _packagePath},
      {"root", "/"},
  };
  const auto listed = [&names](std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  // Folders that must stay out of backups are made and marked before any registration, and only if
  // listed; the exclusion can be set only on a folder that could be made.
  for (const auto& [name, root] : available) {
    if (name.ends_with("-nosync") && listed(name) && createDirectories(root)) {
      excludeFromBackup(root);
    }
  }
  std::vector<std::string> registered;
  for (const auto& name : names) {
    // A repeated name is passed over in silence: "cache,cache" registers one file system, which
    // keeps positions in the list free of duplicates.
    if (std::find(registered.begin(), registered.end(), name) != registered.end()) {
      continue;
    }
    const auto found = std::find_if(available.begin(), available.end(),
                                    [&name](const auto& pair) { return pair.first == name; });
    if (found == available.end() || found->second.empty()) {
      logf("Unrecognized extra filesystem identifier: {}", name);
      continue;
    }
    // The application package is never changed from the page.
    const auto access = name == "bundle" ? FilesystemAccess::ReadOnly : FilesystemAccess::ReadWrite;
    registerFilesystem(std::make_shared<MVLLocalFilesystem>(name, found->second, access));
    registered.push_back(name);
  }
}

// The file system holds the delegate weakly, so it does not keep it alive. The transformer is
// fetched anew at each use, and a URL passes unchanged once the delegate or its transformer is
// gone.
void MVLFile::registerFilesystem(std::shared_ptr<MVLFileSystem> fileSystem) {
  if (const auto delegate = commandDelegate(); delegate && delegate->urlTransformer()) {
    std::weak_ptr<MVLCommandDelegate> weakDelegate = delegate;
    fileSystem->setUrlTransformer([weakDelegate](const Url& url) {
      const auto current = weakDelegate.lock();
      const auto transform = current ? current->urlTransformer() : nullptr;
      return transform ? transform(url) : url;
    });
  }
  _fileSystems.push_back(std::move(fileSystem));
}

// Names are compared exactly, with case, and the first match in registration order wins.
std::shared_ptr<const MVLFileSystem> MVLFile::fileSystemByName(std::string_view name) const {
  for (const auto& fileSystem : _fileSystems) {
    if (fileSystem->name() == name) {
      return fileSystem;
    }
  }
  return nullptr;
}

std::shared_ptr<const MVLFileSystem> MVLFile::filesystemForURL(const MVLFilesystemURL& url) const {
  return url.fileSystemName() ? fileSystemByName(*url.fileSystemName()) : nullptr;
}

std::optional<MVLFilesystemURL> MVLFile::fileSystemURLforArg(std::string_view text) const {
  if (!text.starts_with("file://")) {
    return MVLFilesystemURL::fileSystemURLWithString(text);
  }
  const auto url = Url::parse(text);
  if (!url || MVLFilesystemURL::hasParentSegment(text)) {
    return std::nullopt;
  }
  std::string path = url->filePath();
  std::error_code error;
  // Resolving symbolic links lets a path reached through a link match the root it really lies in.
  // It fails for a file that does not exist yet, and the path is then used as written.
  if (const auto resolved = fs::canonical(path, error); !error) {
    path = resolved.string();
  }
  if (auto found = fileSystemURLforLocalPath(normalised(path))) {
    return found;
  }
  return MVLFilesystemURL::fileSystemURLWithString("");
}

// File systems may lie within one another, so the one leaving the shortest path, the deepest root,
// is chosen. With the library at "/L", "/L/NoCloud/a.txt" is "/NoCloud/a.txt" (14 characters) in
// "library" but "/a.txt" (6) in "library-nosync", which wins. On a tie the one registered first
// stays: in compatibility mode that is "persistent" before "documents", as both have the same
// root.
std::optional<MVLFilesystemURL> MVLFile::fileSystemURLforLocalPath(std::string_view path) const {
  std::optional<MVLFilesystemURL> best;
  for (const auto& fileSystem : _fileSystems) {
    auto candidate = fileSystem->URLforFilesystemPath(path);
    if (!candidate || !candidate->fullPath()) {
      continue;
    }
    if (!best || candidate->fullPath()->size() < best->fullPath()->size()) {
      best = std::move(candidate);
    }
  }
  return best;
}

std::optional<std::string> MVLFile::filesystemPathForURL(const MVLFilesystemURL& url) const {
  for (const auto& fileSystem : _fileSystems) {
    if (url.fileSystemName() && fileSystem->name() == *url.fileSystemName()) {
      if (auto path = fileSystem->filesystemPathForURL(url)) {
        return path;
      }
    }
  }
  return std::nullopt;
}

// Checks from the general to the particular, so each failure gets its own error: no local file
// system, a read-only one, no path, then the root itself. Nothing here tests whether the file
// exists, so a file about to be created passes.
WriteTarget MVLFile::writableFileForArg(std::string_view text) const {
  auto url = fileSystemURLforArg(text);
  auto fileSystem = url ? filesystemForURL(*url) : nullptr;
  // The cast gives null for a null pointer too, so an unusable URL, an unregistered name and a
  // file system that is not on disk all end in NotFound.
  const auto* local = dynamic_cast<const MVLLocalFilesystem*>(fileSystem.get());
  if (!local) {
    return {std::nullopt, FileError::NotFound};
  }
  if (local->access() == FilesystemAccess::ReadOnly) {
    return {std::nullopt, FileError::NoModificationAllowed};
  }
  auto path = local->filesystemPathForURL(*url);
  if (!path) {
    return {std::nullopt, FileError::NotFound};
  }
  // The root is a folder and cannot be written as a file.
  if (*path == local->fsRoot()) {
    return {std::nullopt, FileError::TypeMismatch};
  }
  return {WritableFile{std::move(*url), std::move(fileSystem), std::move(*path)}, FileError::None};
}

std::optional<Json> MVLFile::makeEntryForPath(std::string_view fullPath,
                                              std::string_view fileSystemName,
                                              bool isDirectory) const {
  const auto fileSystem = fileSystemByName(fileSystemName);
  if (!fileSystem) {
    return std::nullopt;
  }
  return fileSystem->makeEntryForPath(fullPath, isDirectory);
}

std::optional<Json> MVLFile::makeEntryForLocalURL(const MVLFilesystemURL& url) const {
  const auto fileSystem = filesystemForURL(url);
  return fileSystem ? fileSystem->makeEntryForLocalURL(url) : std::nullopt;
}

std::optional<Json> MVLFile::makeEntryForURL(const Url& url) const {
  const auto fileSystemURL = fileSystemURLforArg(url.absoluteString());
  return fileSystemURL ? makeEntryForLocalURL(*fileSystemURL) : std::nullopt;
}

// Whether the path is a folder is the caller's word; the disk is not asked. The full path can be
// read without a test because the lookup drops candidates that have none.
std::optional<Json> MVLFile::getDirectoryEntry(std::string_view path, bool isDirectory) const {
  const auto url = fileSystemURLforLocalPath(path);
  if (!url || !url->fileSystemName()) {
    return std::nullopt;
  }
  return makeEntryForPath(*url->fullPath(), *url->fileSystemName(), isDirectory);
}

std::optional<std::string> MVLFile::getMimeTypeFromPath(std::string_view path) {
  return MVLLocalFilesystem::getMimeTypeFromPath(path);
}

// Only the URL and its file system are settled here. The file itself is not opened, so one that is
// missing shows up when it is read. The held file shares ownership of its file system and can
// outlive this call.
std::shared_ptr<const MVLFileSystemFile> MVLFile::fileForArg(std::string_view text) const {
  auto url = fileSystemURLforArg(text);
  auto fileSystem = url ? filesystemForURL(*url) : nullptr;
  if (!fileSystem) {
    return nullptr;
  }
  return std::make_shared<HeldFile>(std::move(*url), std::move(fileSystem));
}

// Uses the checks of writableFileForArg but drops the error code: the caller learns only that the
// file cannot be written.
std::optional<MVLWritableFile> MVLFile::fileToWrite(std::string_view text) const {
  auto target = writableFileForArg(text);
  if (!target.file) {
    return std::nullopt;
  }
  auto& file = *target.file;
  auto url = file.url.url();
  // Braces evaluate their parts from left to right, so the URL's text is taken before the URL is
  // moved into the held file.
  return MVLWritableFile{
      std::move(file.path), url ? std::optional(url->absoluteString()) : std::nullopt,
      std::make_shared<HeldFile>(std::move(file.url), std::move(file.fileSystem))};
}

std::optional<std::string> MVLFile::pathForURL(std::string_view url) const {
  return filesystemPathForURL(MVLFilesystemURL::fileSystemURLWithString(url));
}

std::optional<std::string> MVLFile::urlForLocalPath(std::string_view path) const {
  const auto url = fileSystemURLforLocalPath(path);
  return url ? std::optional(url->absoluteURL()) : std::nullopt;
}

std::optional<std::string> MVLFile::mimeTypeOfPath(std::string_view path) const {
  return getMimeTypeFromPath(path);
}

// The common first step of most commands: argument 0 becomes a URL paired with its file system. A
// text that gives no URL and a name that is not registered look the same to the caller, which
// picks the error: NotFound for reads and metadata, Encoding elsewhere.
std::optional<std::pair<MVLFilesystemURL, std::shared_ptr<const MVLFileSystem>>> MVLFile::target(
    const MVLInvokedUrlCommand& command) const {
  auto url = fileSystemURLforArg(stringArgument(command, 0));
  if (!url) {
    return std::nullopt;
  }
  auto fileSystem = filesystemForURL(*url);
  if (!fileSystem) {
    return std::nullopt;
  }
  return std::pair(std::move(*url), std::move(fileSystem));
}

void MVLFile::requestFileSystem(const MVLInvokedUrlCommand& command) {
  const auto type = integerArgument(command, 0);
  const auto size = integerArgument(command, 1);
  // The type is a position in the registration list, so both ends are checked before it is used as
  // an index.
  if (type < 0 || type >= static_cast<std::int64_t>(_fileSystems.size())) {
    log("No filesystem of type requested");
    answer(fileErrorResult(FileError::NotFound, MVLCommandStatus::Error), command);
    return;
  }
  const auto free = MVLLocalFilesystem::freeDiskSpace(_rootDocsPath);
  // A size of 2000 with 1000 bytes free is refused. The check is skipped if the free space is
  // unknown or no positive size is asked; testing the sign first also keeps a negative size from
  // turning into a huge unsigned one. The space measured is that of the documents folder,
  // whichever type is asked for.
  if (free && size > 0 && static_cast<std::uint64_t>(size) > *free) {
    answer(fileErrorResult(FileError::QuotaExceeded), command);
    return;
  }
  const auto& fileSystem = *_fileSystems[static_cast<std::size_t>(type)];
  answer(MVLPluginResult::resultWithStatusMessageAsDictionary(
             MVLCommandStatus::OK,
             Json{{"name", fileSystem.name()}, {"root", fileSystem.makeEntryForPath("/", true)}}),
         command);
}

// The roots are listed in registration order, so an element's position is the type that
// requestFileSystem takes.
void MVLFile::requestAllFileSystems(const MVLInvokedUrlCommand& command) {
  Json roots = Json::array();
  for (const auto& fileSystem : _fileSystems) {
    roots.push_back(fileSystem->makeEntryForPath("/", true));
  }
  answer(MVLPluginResult::resultWithStatusMessageAsArray(MVLCommandStatus::OK, roots), command);
}

void MVLFile::requestAllPaths(const MVLInvokedUrlCommand& command) {
  // Both folders are made before the URLs are written, because fileURLText ends a URL with a slash
  // only if the folder exists.
  createDirectories(_libraryPath + "/Cloud");
  if (createDirectories(_libraryPath + "/NoCloud")) {
    excludeFromBackup(_libraryPath + "/NoCloud");
  }
  const Json paths = {
      {"applicationDirectory", fileURLText(_packagePath.empty() ? "/" : _packagePath)},
      {"applicationStorageDirectory", fileURLText(_storagePath)},
      {"dataDirectory", fileURLText(_libraryPath + "/NoCloud")},
      {"syncedDataDirectory", fileURLText(_libraryPath + "/Cloud")},
      {"documentsDirectory", fileURLText(_rootDocsPath)},
      {"cacheDirectory", fileURLText(_cachesPath)},
      {"tempDirectory", fileURLText(_appTempPath)},
  };
  answer(MVLPluginResult::resultWithStatusMessageAsDictionary(MVLCommandStatus::OK, paths),
         command);
}

void MVLFile::resolveLocalFileSystemURI(const MVLInvokedUrlCommand& command) {
  const auto text = stringArgument(command, 0);
  const auto decoded = percentUnescape(text);
  const auto encodingError = fileErrorResult(FileError::Encoding, MVLCommandStatus::Error);
  // Escaped separators would become real ones below; such text names no file.
  const bool escapedSeparator =
      text.find("%2F") != std::string::npos || text.find("%2f") != std::string::npos;
  if (!decoded || escapedSeparator) {
    answer(encodingError, command);
    return;
  }
  // Decoding and then escaping again gives one form for both spellings: "a b.txt" and "a%20b.txt"
  // both end up as "a%20b.txt". The listed characters stay as they are, since they give the URL
  // its structure.
  const auto url = fileSystemURLforArg(percentEscape(*decoded, "/?:@&=+$,;!*'()#"));
  const auto fileSystem = url ? filesystemForURL(*url) : nullptr;
  if (!fileSystem) {
    answer(encodingError, command);
    return;
  }
  answer(fileSystem->entryForLocalURI(*url), command);
}

// Argument 0 is the URL to start from, 1 the requested path and 2 the options. Options that are
// missing or not a dictionary become an empty one.
void MVLFile::getFile(const MVLInvokedUrlCommand& command) {
  const auto found = target(command);
  if (!found) {
    answer(noFileSystemResult(), command);
    return;
  }
  const auto& [url, fileSystem] = *found;
  answer(fileSystem->getFileForURL(
             url, stringArgument(command, 1),
             command.argumentAtIndex(2, Json::object(), ArgumentType::Dictionary)),
         command);
}

// Runs as getFile with the option "getDir" set, keeping the caller's other options. The arguments
// are padded with nulls so that position 2 exists. The callback id is carried over, so the answer
// reaches the original caller, and the direct call stays in the same queued work.
void MVLFile::getDirectory(const MVLInvokedUrlCommand& command) {
  Json arguments = command.arguments();
  Json options = command.argumentAtIndex(2, Json::object(), ArgumentType::Dictionary);
  options["getDir"] = 1;
  while (arguments.size() < 3) {
    arguments.push_back(nullptr);
  }
  arguments[2] = std::move(options);
  getFile(MVLInvokedUrlCommand(std::move(arguments), command.callbackId(), command.className(),
                               command.methodName()));
}

void MVLFile::getParent(const MVLInvokedUrlCommand& command) {
  const auto found = target(command);
  answer(found ? found->second->getParentForURL(found->first) : noFileSystemResult(), command);
}

void MVLFile::setMetadata(const MVLInvokedUrlCommand& command) {
  const auto found = target(command);
  answer(found ? found->second->setMetadataForURL(found->first, command.argumentAtIndex(1))
               : noFileSystemResult(),
         command);
}

void MVLFile::remove(const MVLInvokedUrlCommand& command) {
  const auto found = target(command);
  if (!found) {
    answer(noFileSystemResult(), command);
    return;
  }
  // An empty full path names no item inside the file system, so it is refused here before the file
  // system is asked to delete anything. removeRecursively keeps the same rule.
  if (found->first.fullPath()->empty()) {
    answer(fileErrorResult(FileError::NoModificationAllowed), command);
    return;
  }
  answer(found->second->removeFileAtURL(found->first), command);
}

void MVLFile::removeRecursively(const MVLInvokedUrlCommand& command) {
  const auto found = target(command);
  if (!found) {
    answer(noFileSystemResult(), command);
    return;
  }
  if (found->first.fullPath()->empty()) {
    answer(fileErrorResult(FileError::NoModificationAllowed), command);
    return;
  }
  answer(found->second->recursiveRemoveFileAtURL(found->first), command);
}

void MVLFile::copyTo(const MVLInvokedUrlCommand& command) {
  doCopyMove(command, true);
}

void MVLFile::moveTo(const MVLInvokedUrlCommand& command) {
  doCopyMove(command, false);
}

// Copy and move differ only in the flag passed on. The new name is settled before the file systems
// are checked, so a bad name is reported as Encoding even if the source or destination is unknown
// too.
void MVLFile::doCopyMove(const MVLInvokedUrlCommand& command, bool isCopy) {
  const auto* sourceText = command.argumentPointer(0, ArgumentType::String);
  const auto* destinationText = command.argumentPointer(1, ArgumentType::String);
  if (!sourceText || !destinationText) {
    answer(fileErrorResult(FileError::NotFound), command);
    return;
  }
  const auto source = fileSystemURLforArg(sourceText->get<std::string>());
  const auto destination = fileSystemURLforArg(destinationText->get<std::string>());
  const auto sourceFileSystem = source ? filesystemForURL(*source) : nullptr;
  const auto destinationFileSystem = destination ? filesystemForURL(*destination) : nullptr;
  std::optional<std::string> newName;
  // A third argument, once present, must be text; null or a number leaves the name unset and fails
  // below, without falling back to the source's name.
  if (command.arguments().size() >= 3) {
    if (const auto* name = command.argumentPointer(2, ArgumentType::String)) {
      newName = name->get<std::string>();
    }
  } else if (source && source->fullPath()) {
    // Without a third argument the item keeps its name: "/docs/a.txt?x=1" gives "a.txt", and the
    // folder "/docs/pics/" gives "pics" because its closing slash is removed first.
    auto path = MVLLocalFilesystem::stripQueryParametersFromPath(*source->fullPath());
    while (!path.empty() && path.ends_with('/')) {
      path.pop_back();
    }
    newName = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  }
  if (!newName || newName->find(':') != std::string::npos) {
    answer(fileErrorResult(FileError::Encoding), command);
    return;
  }
  if (!sourceFileSystem || !destinationFileSystem) {
    answer(fileErrorResult(FileError::NotFound), command);
    return;
  }
  // The destination's file system does the work and gets the source's to read from. The worker's
  // stop flag goes along so that a long copy can end when the plugin is destroyed.
  destinationFileSystem->copyFileToURL(
      *destination, *newName, *sourceFileSystem, *source, isCopy,
      [&](MVLPluginResult result) { answer(result, command); }, &_worker->stopFlag());
}

void MVLFile::getFileMetadata(const MVLInvokedUrlCommand& command) {
  const auto found = target(command);
  if (!found) {
    answer(fileErrorResult(FileError::NotFound), command);
    return;
  }
  found->second->getFileMetadataForURL(found->first,
                                       [&](MVLPluginResult result) { answer(result, command); });
}

void MVLFile::readEntries(const MVLInvokedUrlCommand& command) {
  const auto found = target(command);
  answer(found ? found->second->readEntriesAtURL(found->first) : noFileSystemResult(), command);
}

void MVLFile::readAsText(const MVLInvokedUrlCommand& command) {
  readFile(command, ReadKind::Text);
}

void MVLFile::readAsDataURL(const MVLInvokedUrlCommand& command) {
  readFile(command, ReadKind::DataURL);
}

void MVLFile::readAsArrayBuffer(const MVLInvokedUrlCommand& command) {
  readFile(command, ReadKind::ArrayBuffer);
}

void MVLFile::readAsBinaryString(const MVLInvokedUrlCommand& command) {
  readFile(command, ReadKind::BinaryString);
}

void MVLFile::readFile(const MVLInvokedUrlCommand& command, ReadKind kind) {
  const auto found = target(command);
  if (!found) {
    answer(fileErrorResult(FileError::NotFound), command);
    return;
  }
  // Text reads carry the encoding first, the others start with the range.
  const std::size_t rangeIndex = kind == ReadKind::Text ? 2 : 1;
  // The comparison ignores case, so "utf-8" passes, but a missing encoding counts as empty text
  // and is refused. This happens before any file is read.
  if (kind == ReadKind::Text &&
      g_ascii_strcasecmp(stringArgument(command, 1).c_str(), "UTF-8") != 0) {
    log("Only UTF-8 encodings are currently supported by readAsText");
    answer(fileErrorResult(FileError::Encoding), command);
    return;
  }
  found->second->readFileAtURL(
      found->first, integerArgument(command, rangeIndex), integerArgument(command, rangeIndex + 1),
      [&](FileReadResult read) { answer(readResult(std::move(read), kind), command); });
}

// Turns the bytes of a read into the form asked for. Missing data, not the error code, decides
// that the read failed; an empty file has data and succeeds.
MVLPluginResult MVLFile::readResult(FileReadResult read, ReadKind kind) {
  if (!read.data) {
    return fileErrorResult(read.error);
  }
  auto& bytes = *read.data;
  switch (kind) {
    case ReadKind::Text: {
      const auto* text = reinterpret_cast<const char*>(bytes.data());
      // A range may cut a character in half: the two bytes of "é" split by the end of the range
      // are not valid UTF-8 and give Encoding. GLib's check also rejects text that contains a zero
      // byte.
      if (!g_utf8_validate_len(text, bytes.size(), nullptr)) {
        return fileErrorResult(FileError::Encoding);
      }
      return MVLPluginResult(MVLCommandStatus::OK, Json(std::string(text, bytes.size())));
    }
    case ReadKind::DataURL:
      // The bytes of "hi" with the type "text/plain" become "data:text/plain;base64,aGk=".
      return MVLPluginResult(MVLCommandStatus::OK, Json("data:" + read.mimeType + ";base64," +
                                                        mvl_base64EncodedString(bytes)));
    case ReadKind::ArrayBuffer:
      // Moved, not copied: a read may be tens of megabytes.
      return MVLPluginResult(MVLCommandStatus::OK, Json::binary(std::move(bytes)));
    case ReadKind::BinaryString:
      return MVLPluginResult(MVLCommandStatus::OK, binaryTextValue(std::move(bytes)));
  }
  // Reached only by a kind outside the four above, as each of those returns.
  return fileErrorResult(FileError::NotReadable);
}

void MVLFile::write(const MVLInvokedUrlCommand& command) {
  const auto found = target(command);
  if (!found) {
    answer(noFileSystemResult(), command);
    return;
  }
  const Json data = command.argumentAtIndex(1);
  Bytes bytes;
  // Text is written as the bytes the string holds and binary data as it came. Any other type is
  // refused before the file system is called, so the file stays as it was.
  if (data.is_string()) {
    const auto& text = data.get_ref<const std::string&>();
    bytes.assign(text.begin(), text.end());
  } else if (data.is_binary()) {
    const auto& binary = data.get_binary();
    bytes.assign(binary.begin(), binary.end());
  } else {
    answer(MVLPluginResult::resultWithStatusMessageAsString(MVLCommandStatus::Error,
                                                            "Invalid parameter type"),
           command);
    return;
  }
  // Argument 2 is the position; left out, it counts as 0, the start of the file.
  answer(found->second->writeAtPosition(found->first, bytes, integerArgument(command, 2)), command);
}

void MVLFile::truncate(const MVLInvokedUrlCommand& command) {
  const auto found = target(command);
  if (!found) {
    answer(noFileSystemResult(), command);
    return;
  }
  const auto size = integerArgument(command, 1);
  // Refused before the cast, as -1 would become the largest unsigned size, 18446744073709551615.
  if (size < 0) {
    answer(fileErrorResult(FileError::InvalidModification), command);
    return;
  }
  answer(found->second->truncateFileAtURL(found->first, static_cast<std::uint64_t>(size)), command);
}

// Takes a plain disk path, not a URL, and looks at the disk without going through a file system. A
// folder counts as existing too, and a path that cannot be examined counts as absent. The answer
// is 1 or 0.
void MVLFile::testFileExists(const MVLInvokedUrlCommand& command) {
  std::error_code error;
  const bool exists = fs::exists(stringArgument(command, 0), error);
  answer(MVLPluginResult::resultWithStatusMessageAsInt(MVLCommandStatus::OK, exists ? 1 : 0),
         command);
}

void MVLFile::testDirectoryExists(const MVLInvokedUrlCommand& command) {
  std::error_code error;
  // A file at this path gives 0, as does a path that cannot be examined; a link to a folder counts
  // as a folder.
  const bool exists = fs::is_directory(stringArgument(command, 0), error);
  answer(MVLPluginResult::resultWithStatusMessageAsInt(MVLCommandStatus::OK, exists ? 1 : 0),
         command);
}

void MVLFile::getFreeDiskSpace(const MVLInvokedUrlCommand& command) {
  // The "files" folder is made on first use; until then its volume is that of its parent.
  auto free = MVLLocalFilesystem::freeDiskSpace(_appDocsPath);
  if (!free) {
    free = MVLLocalFilesystem::freeDiskSpace(_rootDocsPath);
  }
  // Sent as decimal text, not as a number. If neither folder's space can be found, the answer is
  // "0" with status OK, so the page cannot tell this from a full disk.
  answer(MVLPluginResult::resultWithStatusMessageAsString(MVLCommandStatus::OK,
                                                          std::to_string(free.value_or(0))),
         command);
}

// A URL that cannot be read and one without a path get the same error text. The path is not
// checked for existence here.
void MVLFile::getLocalFilesystemPath(const MVLInvokedUrlCommand& command) {
  const auto url = fileSystemURLforArg(stringArgument(command, 0));
  const auto path = url ? filesystemPathForURL(*url) : std::nullopt;
  answer(path ? MVLPluginResult::resultWithStatusMessageAsString(MVLCommandStatus::OK, *path)
              : MVLPluginResult::resultWithStatusMessageAsString(MVLCommandStatus::Error,
                                                                 "Cannot resolve URL to a file"),
         command);
}

}  // namespace mavrel
