/*
 * Carries out file operations on a folder of the disk that acts as the root of a file system. A
 * URL's full path is first turned into a disk path, then checked so that links do not lead out of
 * the root, and then used; an errno met on the way is translated to a FileError for the page. New
 * content and copies are built under a hidden name beside their target and renamed into place,
 * while appends and truncations work on the file itself. The operations share no changing state
 * beyond the disk: the root and access mode are set at construction.
 */
#include "plugins/file/MVLLocalFilesystem.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <system_error>

#include <fcntl.h>
#include <gio/gio.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "base/FileDescriptor.h"
#include "base/Files.h"
#include "base/Log.h"
#include "base/Text.h"

namespace mavrel {
namespace {

namespace fs = std::filesystem;

// On Linux the "user." prefix is the attribute namespace that ordinary processes may write, so
// marking an item needs no privilege beyond write access to it.
constexpr std::string_view kBackupAttribute = "user.mavrel.exclude-from-backup";

// Whether `disk` names something below `root`; the part after the root, or none.
std::optional<std::string_view> belowRoot(std::string_view root, std::string_view disk) {
  // The root itself becomes ".", a relative name that can still be opened beneath the root; an
  // empty one could not. With root "/data", "/data/a/b" gives "a/b", while "/data/" gives none.
  if (disk == root) {
    return std::string_view(".");
  }
  // For root "/" the prefix is empty, so the slash test below looks at the first character and
  // "/etc" gives "etc". For "/data" it looks at index 5, which rejects "/database".
  const std::string_view prefix = root == "/" ? std::string_view() : root;
  if (!disk.starts_with(prefix) || disk.size() <= prefix.size() + 1 || disk[prefix.size()] != '/') {
    return std::nullopt;
  }
  return disk.substr(prefix.size() + 1);
}

// Opens a path below a root, following links only while they stay below it. The kernel does the
// resolution in one step (openat2 with RESOLVE_BENEATH), so nothing can swap a folder for a link
// between a check and the open; links that name a place below the root by its absolute path are
// followed by resolving them first.
FileDescriptor openBelow(const std::string& root, const std::string& disk, int flags,
                         mode_t mode = 0) {
  const auto relative = belowRoot(root, disk);
  if (!relative) {
    // Callers tell failures apart by errno, so a path outside the root reports the same EXDEV the
    // kernel gives for a link that leaves it.
    errno = EXDEV;
    return FileDescriptor();
  }
  // Nothing can lie outside "/", so a plain open is enough here.
  if (root == "/") {
    return FileDescriptor(::open(disk.c_str(), flags, mode));
  }
  FileDescriptor file = openBeneath(root, std::string(*relative), flags, mode);
  // Other errors, such as ENOENT or EACCES, are final answers about the item and go straight to
  // the caller.
  if (file || (errno != EXDEV && errno != ENOSYS)) {
    return file;
  }
  // An absolute link, or a kernel without openat2: resolve, check, and open what was checked
  // without following a link again.
  std::error_code error;
  const auto resolved = fs::weakly_canonical(disk, error);
  // The root is resolved as well, because it may itself be reached through a link. Comparing a
  // resolved item with an unresolved root would then reject items that do lie inside.
  const auto resolvedRoot = fs::weakly_canonical(root, error);
  if (error || !belowRoot(resolvedRoot.string(), resolved.string())) {
    errno = EXDEV;
    return FileDescriptor();
  }
  return FileDescriptor(::open(resolved.c_str(), flags | O_NOFOLLOW, mode));
}

// Whether a path, with every link in it followed, stays below the root; a path whose last part
// does not exist counts by its folder. A dangling link counts as outside.
bool resolvesBelow(const std::string& root, const std::string& disk) {
  if (root == "/" || disk == root) {
    return true;
  }
  // O_PATH locates the item without opening its content, so it needs no read permission on the
  // item and does not wait on a FIFO.
  const FileDescriptor item = openBelow(root, disk, O_PATH | O_CLOEXEC);
  if (item) {
    return true;
  }
  // ENOENT and ENOTDIR mean that part of the path is absent, which is normal for an item about to
  // be made. Anything else, EXDEV above all, counts as not below the root.
  if (errno != ENOENT && errno != ENOTDIR) {
    return false;
  }
  struct stat info {};
  // lstat sees the link itself. A link that exists although its target could not be opened is
  // dangling, and creating a file through it could put the file elsewhere.
  if (::lstat(disk.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
    return false;
  }
  // Climbs until a folder exists: for "/r/new/x" with no "new", it tries "/r/new" and then "/r",
  // which is the root and succeeds. The size test ends the recursion where parent_path stops
  // getting shorter, as it does at "/".
  const auto parent = fs::path(disk).parent_path().string();
  return parent.size() < disk.size() && resolvesBelow(root, parent);
}

std::string errorText(int error) {
  return std::generic_category().message(error);
}

// The reasons a copy or move failed: the shared ones, and reads that the disk could not do.
FileError copyErrorFor(int error) {
  switch (error) {
    case EIO:
    case EFBIG:
    case EOVERFLOW:
      return FileError::NotReadable;
    default:
      // A full disk still becomes QuotaExceeded and a refused access NoModificationAllowed. The
      // rest, including the ECANCELED of a stopped copy, becomes InvalidModification.
      return MVLLocalFilesystem::fileErrorForErrno(error, FileError::InvalidModification);
  }
}

// A failed write: status `Error`, the code by the reason.
MVLPluginResult writeFailure(int error) {
  return fileErrorResult(
      MVLLocalFilesystem::fileErrorForErrno(error, FileError::InvalidModification),
      MVLCommandStatus::Error);
}

// Follows links, so a dangling link counts as absent here and in the two helpers built on it.
std::optional<struct stat> statOf(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    return std::nullopt;
  }
  return info;
}

bool existsOnDisk(const std::string& path) {
  return statOf(path).has_value();
}

bool isDirectoryOnDisk(const std::string& path) {
  const auto info = statOf(path);
  return info && S_ISDIR(info->st_mode);
}

bool holdsItems(const std::string& path) {
  std::error_code error;
  // is_empty returns false on failure too, so the error has to be tested after it. A folder that
  // cannot be listed therefore counts as holding nothing, and a later removal or rename reports
  // the real reason.
  return isDirectoryOnDisk(path) && !fs::is_empty(path, error) && !error;
}

// A name for a new item: one path component that stays where it is put.
bool isSingleComponent(std::string_view name) {
  // The length 2 is given explicitly because the set contains a NUL, at which a plain C string
  // would end.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

// Adds a slash only where one is lacking, so root "/" and "a" give "/a" and not "//a".
std::string joinPath(std::string_view directory, std::string_view name) {
  std::string joined(directory);
  if (!joined.ends_with('/')) {
    joined += '/';
  }
  return joined + std::string(name);
}

// Ignores trailing slashes: "/a/b//" gives "b". A path of slashes alone gives "/", and a path
// without a slash is returned whole.
std::string lastComponent(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) {
    path.remove_suffix(1);
  }
  if (path == "/") {
    return "/";
  }
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Copies bytes [start, length) of one file to the same place of another; 0 or an errno.
int copyRange(int from, int to, std::int64_t start, std::int64_t length) {
  off_t in = static_cast<off_t>(start);
  off_t out = static_cast<off_t>(start);
  while (in < length) {
    // The kernel advances `in` and `out` itself by the number of bytes copied, which may be fewer
    // than asked, hence the loop.
    const auto count =
        ::copy_file_range(from, &in, to, &out, static_cast<std::size_t>(length - in), 0);
    if (count < 0 && errno == EINTR) {
      continue;
    }
    // These errors mean the kernel cannot copy between this pair of files. The offsets still mark
    // what was done, so the buffered loop below goes on from there instead of starting again.
    if (count < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL)) {
      break;
    }
    if (count <= 0) {
      // A count of zero means the source ended before the expected length, as when it was
      // shortened during the copy. Reporting EIO keeps a short copy from passing as complete.
      return count < 0 ? errno : EIO;
    }
  }
  Bytes buffer(1 << 20);
  while (in < length) {
    const auto wanted =
        static_cast<std::size_t>(std::min<std::int64_t>(length - in, buffer.size()));
    const auto count = ::pread(from, buffer.data(), wanted, in);
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count <= 0) {
      return count < 0 ? errno : EIO;
    }
    // Cut to the bytes actually read, so that no stale rest of the buffer is written. It grows
    // back to 1 MiB before the next read.
    buffer.resize(static_cast<std::size_t>(count));
    if (const int error = writeAllAt(to, std::as_bytes(std::span(buffer)), out)) {
      return error;
    }
    buffer.resize(1 << 20);
    in += count;
    out += count;
  }
  return 0;
}

// A fresh hidden file beside `path`, removed again unless `keep` is called.
class TemporarySibling {
 public:
  explicit TemporarySibling(const std::string& path) {
    const fs::path target(path);
    // In the target's own folder, because rename works only within one mounted file system. For
    // "/d/a.txt" the template is "/d/.a.txt.mvl-XXXXXX", and mkostemp replaces the six X in place.
    _path = (target.parent_path() / ("." + target.filename().string() + ".mvl-XXXXXX")).string();
    _fd = FileDescriptor(::mkostemp(_path.data(), O_CLOEXEC));
    if (!_fd) {
      _error = errno;
      // An empty path means there is nothing to remove. Clearing it here stops the destructor from
      // unlinking a name that was never created.
      _path.clear();
    }
  }
  ~TemporarySibling() {
    if (!_path.empty()) {
      ::unlink(_path.c_str());
    }
  }
  TemporarySibling(const TemporarySibling&) = delete;
  TemporarySibling& operator=(const TemporarySibling&) = delete;

  int fd() const { return _fd.get(); }
  int error() const { return _error; }
  const std::string& path() const { return _path; }
  /// Renames the file over `target`; 0 or an errno.
  int renameOver(const std::string& target) {
    if (::rename(_path.c_str(), target.c_str()) != 0) {
      return errno;
    }
    // The hidden name no longer exists after the rename. Forgetting it is what makes the file
    // stay; when the rename fails, the path is kept and the destructor removes the file.
    _path.clear();
    return 0;
  }

 private:
  std::string _path;
  FileDescriptor _fd;
  int _error = 0;
};

// A null pointer means the copy cannot be stopped. Relaxed order is enough, since the flag is read
// alone and guards no other data.
bool stopped(const std::atomic<bool>* stop) {
  return stop && stop->load(std::memory_order_relaxed);
}

// Copies one regular file's bytes and mode; 0, an errno, or ECANCELED.
int copyFile(const fs::path& from, const fs::path& to, const std::atomic<bool>* stop) {
  // O_NOFOLLOW makes the open fail if the item has become a link since copyTree looked at its
  // type.
  const FileDescriptor in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat info {};
  if (!in || ::fstat(in.get(), &info) != 0) {
    return errno;
  }
  // O_EXCL refuses to write over an item that is already there. The mode stays 0600 while the
  // bytes arrive, and the source's mode is set at the end, so a half-written copy is not open to
  // other users.
  const FileDescriptor out(
      ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) {
    return errno;
  }
  // In slices, so that a copy asked to stop does so soon.
  constexpr std::int64_t kSlice = std::int64_t{8} << 20;
  // The flag is read before each 8 MiB slice: a 20 MiB file is copied as 0 to 8, 8 to 16 and 16 to
  // 20, with three chances to stop. An empty file skips the loop and gets just its mode.
  for (std::int64_t done = 0; done < info.st_size; done += kSlice) {
    if (stopped(stop)) {
      return ECANCELED;
    }
    if (const int error = copyRange(in.get(), out.get(), done,
                                    std::min<std::int64_t>(info.st_size, done + kSlice))) {
      return error;
    }
  }
  return ::fchmod(out.get(), info.st_mode & 07777) == 0 ? 0 : errno;
}

// Copies a file, link or folder tree item by item; 0, an errno, or ECANCELED.
int copyTree(const fs::path& from, const fs::path& to, const std::atomic<bool>* stop) {
  if (stopped(stop)) {
    return ECANCELED;
  }
  std::error_code error;
  // Looks at the link and not its target. Links are thus copied as links, and the walk cannot loop
  // through one or pull in a tree from elsewhere.
  const auto status = fs::symlink_status(from, error);
  if (error) {
    return error.value();
  }
  if (fs::is_symlink(status)) {
    fs::copy_symlink(from, to, error);
    return error.value();
  }
  if (!fs::is_directory(status)) {
    return copyFile(from, to, stop);
  }
  // create_directory returns false without an error when the folder is already there. That becomes
  // EEXIST, so two trees are not merged.
  if (!fs::create_directory(to, error)) {
    return error ? error.value() : EEXIST;
  }
  for (fs::directory_iterator item(from, error), end; !error && item != end;
       item.increment(error)) {
    if (const int failure = copyTree(item->path(), to / item->path().filename(), stop)) {
      return failure;
    }
  }
  if (error) {
    return error.value();
  }
  // Set after the contents are in place, because a folder without write permission would refuse
  // the items copied into it.
  fs::permissions(to, fs::status(from, error).permissions(), error);
  return 0;
}

// A directory-or-file copy built under a hidden name in the destination directory and moved into
// place only when complete, so a failure, or a stop, never leaves half an item behind.
int copyIntoPlace(const std::string& sourcePath, const std::string& newPath, bool replace,
                  const std::atomic<bool>* stop) {
  const fs::path target(newPath);
  // The staging folder is placed beside the target so that the final rename stays within one file
  // system and is a single step.
  std::string staging =
      (target.parent_path() / ("." + target.filename().string() + ".mvl-copy-XXXXXX")).string();
  if (!::mkdtemp(staging.data())) {
    return errno;
  }
  // The copy goes to a name inside the staging folder, because copyTree and copyFile insist on
  // creating their target and would fail on the folder mkdtemp has just made.
  const std::string item = staging + "/item";
  std::error_code error;
  int result = copyTree(sourcePath, item, stop);
  if (!result) {
    // Without `replace`, the kernel itself refuses an existing target. An item that appears after
    // the caller's own check therefore gives EEXIST and is not overwritten.
    const unsigned flags = replace ? 0 : RENAME_NOREPLACE;
    if (::renameat2(AT_FDCWD, item.c_str(), AT_FDCWD, newPath.c_str(), flags) != 0) {
      result = errno == EEXIST ? EEXIST : errno;
    }
  }
  // Runs on success as well, when it removes the now empty staging folder; after a failure it also
  // removes whatever was copied. Its own errors do not change the result.
  fs::remove_all(staging, error);
  return result;
}

Json numberResult(std::int64_t value) {
  return Json(value);
}

// Read, not set and reset: umask() would change file modes of other threads meanwhile.
mode_t processUmask() {
  // Read once and kept, so a later change of the process's umask is not noticed. The line's value
  // is octal: "0022" parses to 022, which is also the fallback when the line cannot be found.
  static const mode_t mask = [] {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("Umask:")) {
        return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
      }
    }
    return static_cast<mode_t>(022);
  }();
  return mask;
}

}  // namespace

MVLLocalFilesystem::MVLLocalFilesystem(std::string name, std::string root, FilesystemAccess access)
    : MVLFileSystem(std::move(name)), _fsRoot(std::move(root)), _access(access) {
  // Later code appends "/" to the root and compares lengths with it, so "/data//" must become
  // "/data". A lone "/" is kept, as it is the root's whole name.
  while (_fsRoot.size() > 1 && _fsRoot.ends_with('/')) {
    _fsRoot.pop_back();
  }
}

std::string MVLLocalFilesystem::stripQueryParametersFromPath(std::string_view path) {
  return std::string(path.substr(0, path.find('?')));
}

// Works on the text alone, without looking at the disk. "/a/../../b" becomes "/b": the first ".."
// removes "a" and the second finds nothing left and is dropped. Empty components and a trailing
// slash vanish; "." is kept.
std::string MVLLocalFilesystem::normalizePath(std::string_view path) {
  const bool absolute = path.starts_with('/');
  if (absolute) {
    path.remove_prefix(1);
  }
  std::vector<std::string_view> kept;
  std::size_t start = 0;
  while (start <= path.size() && !path.empty()) {
    const auto end = std::min(path.find('/', start), path.size());
    const auto component = path.substr(start, end - start);
    if (component == "..") {
      if (!kept.empty()) {
        kept.pop_back();
      }
    } else if (!component.empty()) {
      kept.push_back(component);
    }
    start = end + 1;
  }
  std::string joined = absolute ? "/" : "";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    joined += (i ? "/" : "") + std::string(kept[i]);
  }
  return joined;
}

// Turns a page path into a disk path by text alone: "/a/?x=1" below "/data" gives "/data/a". An
// empty path, or one of slashes alone, means the root. Links are not examined here, so callers
// that touch the disk check with resolvesBelow.
std::optional<std::string> MVLLocalFilesystem::filesystemPathForFullPath(
    std::string_view fullPath) const {
  const auto path = stripQueryParametersFromPath(fullPath);
  // The system calls take C strings and would stop at a NUL, acting on a shorter path than the one
  // checked.
  if (path.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto end = std::min(path.find('/', start), path.size());
    // Whole components are compared, so a name such as "..a" passes. Any ".." is refused, even
    // where it would stay inside the root.
    if (std::string_view(path).substr(start, end - start) == "..") {
      return std::nullopt;
    }
    start = end + 1;
  }
  const auto relative = path.substr(std::min(path.find_first_not_of('/'), path.size()));
  if (relative.empty()) {
    return _fsRoot;
  }
  std::string disk = joinPath(_fsRoot, relative);
  if (disk.size() > 1 && disk.ends_with('/')) {
    disk.pop_back();
  }
  return disk;
}

std::optional<std::string> MVLLocalFilesystem::filesystemPathForURL(
    const MVLFilesystemURL& url) const {
  if (!url.fullPath()) {
    return std::nullopt;
  }
  auto disk = filesystemPathForFullPath(*url.fullPath());
  // A link never leads the page out of its file system.
  if (!disk || !resolvesBelow(_fsRoot, *disk)) {
    return std::nullopt;
  }
  return disk;
}

// The inverse of the mapping above: with root "/data", "/data/a" gives "/a" and the root gives an
// empty path. With root "/" the result has no leading slash, so "/a" gives "a", and URLforFullPath
// adds the separator.
std::optional<std::string> MVLLocalFilesystem::fullPathForFileSystemPath(
    std::string_view path) const {
  if (path == _fsRoot) {
    return std::string();
  }
  if (_fsRoot == "/") {
    return path.starts_with('/') ? std::optional(std::string(path.substr(1))) : std::nullopt;
  }
  // A sibling whose name merely begins with the root's name is not inside it.
  if (!path.starts_with(_fsRoot) || path[_fsRoot.size()] != '/') {
    return std::nullopt;
  }
  return std::string(path.substr(_fsRoot.size()));
}

MVLFilesystemURL MVLLocalFilesystem::URLforFullPath(std::string_view fullPath) const {
  // The characters RFC 2396 allows unescaped, except "#": a name holding one stays reachable.
  const auto encoded = percentEscape(fullPath, "/?:@&=+$,;!*'()");
  const std::string separator = fullPath.starts_with('/') ? "" : "/";
  return MVLFilesystemURL::fileSystemURLWithString("mvlfile://localhost/" + name() + separator +
                                                   encoded);
}

std::optional<MVLFilesystemURL> MVLLocalFilesystem::URLforFilesystemPath(
    std::string_view path) const {
  const auto fullPath = fullPathForFileSystemPath(path);
  if (!fullPath) {
    return std::nullopt;
  }
  return URLforFullPath(*fullPath);
}

// Builds the entry without requiring that the item exists. The caller's `isDirectory` decides the
// flags and the slash on `fullPath`, while the slash on `nativeURL` follows what the disk holds.
// "/a/b/" gets the name "b", and an empty path an empty name.
Json MVLLocalFilesystem::makeEntryForPath(std::string_view fullPath, bool isDirectory) const {
  const auto withoutQuery = stripQueryParametersFromPath(fullPath);
  const std::string entryName = withoutQuery.empty() ? std::string() : lastComponent(withoutQuery);
  std::string entryPath(fullPath);
  if (isDirectory && !entryPath.ends_with('/')) {
    entryPath += '/';
  }
  const std::string disk = filesystemPathForFullPath(entryPath).value_or(_fsRoot);
  std::string nativeURL = Url::fileURL(disk).absoluteString();
  if (isDirectoryOnDisk(disk) && !nativeURL.ends_with('/')) {
    nativeURL += '/';
  }
  if (const auto parsed = Url::parse(nativeURL)) {
    nativeURL = transformed(*parsed).absoluteString();
  }
  return Json{{"isFile", !isDirectory}, {"isDirectory", isDirectory}, {"name", entryName},
              {"fullPath", entryPath},  {"filesystemName", name()},   {"nativeURL", nativeURL}};
}

std::optional<Json> MVLLocalFilesystem::makeEntryForLocalURL(const MVLFilesystemURL& url) const {
  const auto disk = filesystemPathForURL(url);
  if (!disk || !existsOnDisk(*disk)) {
    return std::nullopt;
  }
  // The full path can be dereferenced here: filesystemPathForURL returns none for a URL without
  // one.
  return makeEntryForPath(*url.fullPath(), isDirectoryOnDisk(*disk));
}

MVLPluginResult MVLLocalFilesystem::entryForLocalURI(const MVLFilesystemURL& url) const {
  if (auto entry = makeEntryForLocalURL(url)) {
    return MVLPluginResult::resultWithStatusMessageAsDictionary(MVLCommandStatus::OK,
                                                                std::move(*entry));
  }
  return fileErrorResult(FileError::NotFound);
}

// Looks up a file or folder relative to `url`, and creates it when `create` is set. The checks run
// from the path's form, through its place below the root, to the state of the disk, so the first
// failing one decides the error code.
MVLPluginResult MVLLocalFilesystem::getFileForURL(const MVLFilesystemURL& url,
                                                  std::string_view requestedPath,
                                                  const Json& options) const {
  if (requestedPath.find(':') != std::string_view::npos ||
      requestedPath.find('\0') != std::string_view::npos) {
    return fileErrorResult(FileError::Encoding);
  }
  // A missing option or one of another type, such as a string or null, counts as false. A number
  // counts as true unless it is zero.
  const auto flag = [&options](const char* key) {
    if (!options.is_object() || !options.contains(key)) {
      return false;
    }
    const auto& value = options[key];
    return value.is_boolean() ? value.get<bool>() : value.is_number() && value.get<double>() != 0;
  };
  const bool create = flag("create");
  const bool exclusive = flag("exclusive");
  const bool getDir = flag("getDir");

  const std::string base = url.fullPath().value_or("");
  // A leading slash does not restart at the root: base "/docs" with "/a.txt" gives "/docs/a.txt".
  while (requestedPath.starts_with('/')) {
    requestedPath.remove_prefix(1);
  }
  const std::string joined =
      base.empty() ? std::string(requestedPath) : joinPath(base, requestedPath);
  // Parent steps are resolved before the mapping, which refuses them: base "/docs" with "../b"
  // gives "/b". One hidden before a query, as in "..?x", survives this step, turns into ".." once
  // the query is cut, and ends in the Encoding error below.
  const std::string fullPath = normalizePath(joined.starts_with('/') ? joined : "/" + joined);
  const auto disk = filesystemPathForFullPath(fullPath);
  if (!disk) {
    return fileErrorResult(FileError::Encoding);
  }
  if (!resolvesBelow(_fsRoot, *disk)) {
    return fileErrorResult(FileError::NotFound);
  }
  const bool exists = existsOnDisk(*disk);
  if (exists && !create && isDirectoryOnDisk(*disk) != getDir) {
    return fileErrorResult(FileError::TypeMismatch);
  }
  if (!exists && !create) {
    return fileErrorResult(FileError::NotFound);
  }
  if (exists && create && exclusive) {
    return fileErrorResult(FileError::PathExists);
  }
  if (!exists) {
    // Tested only once something has to be created, so existing items of a read-only file system
    // can still be looked up, even with `create` set.
    if (_access == FilesystemAccess::ReadOnly) {
      return fileErrorResult(FileError::NoModificationAllowed);
    }
    if (getDir) {
      // Makes the last folder alone. A missing parent gives ENOENT, which the mapping below turns
      // into Abort.
      if (::mkdir(disk->c_str(), 0777) != 0) {
        // Saved first, because logging may change errno.
        const int error = errno;
        logf("error creating directory: {}", errorText(error));
        return fileErrorResult(fileErrorForErrno(error, FileError::Abort));
      }
    } else {
      // Opened without O_EXCL, so a file that another process makes after the check above is
      // accepted and its content left as it is.
      const FileDescriptor file = openBelow(_fsRoot, *disk, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
      if (!file) {
        return fileErrorResult(fileErrorForErrno(errno, FileError::Abort));
      }
    }
  }
  return MVLPluginResult::resultWithStatusMessageAsDictionary(MVLCommandStatus::OK,
                                                              makeEntryForPath(fullPath, getDir));
}

// Works on the text of the path: "/a/b/" gives "/a", and "/a" gives an empty path, which is the
// root. The root is its own parent.
MVLPluginResult MVLLocalFilesystem::getParentForURL(const MVLFilesystemURL& url) const {
  std::string path = stripQueryParametersFromPath(url.fullPath().value_or(""));
  while (!path.empty() && path.ends_with('/')) {
    path.pop_back();
  }
  const auto slash = path.rfind('/');
  const std::string parent = slash == std::string::npos ? std::string() : path.substr(0, slash);
  const auto disk = filesystemPathForFullPath(parent);
  if (!disk || !resolvesBelow(_fsRoot, *disk) || !existsOnDisk(*disk)) {
    return fileErrorResult(FileError::NotFound);
  }
  return MVLPluginResult::resultWithStatusMessageAsDictionary(
      MVLCommandStatus::OK, makeEntryForPath(parent, isDirectoryOnDisk(*disk)));
}

MVLPluginResult MVLLocalFilesystem::setMetadataForURL(const MVLFilesystemURL& url,
                                                      const Json& metadata) const {
  const auto failed = MVLPluginResult::resultWithStatus(MVLCommandStatus::Error);
  if (_access == FilesystemAccess::ReadOnly) {
    return fileErrorResult(FileError::NoModificationAllowed, MVLCommandStatus::Error);
  }
  const auto disk = filesystemPathForURL(url);
  if (!disk || !existsOnDisk(*disk) || !metadata.is_object()) {
    return failed;
  }
  const auto found = metadata.find("com.apple.MobileBackup");
  if (found == metadata.end() || !(found->is_number() || found->is_boolean())) {
    return failed;
  }
  // True or a non-zero number sets the mark, and false or 0 removes it. Other types were refused
  // above.
  const bool exclude = found->is_boolean() ? found->get<bool>() : found->get<double>() != 0;
  if (!setExcludedFromBackup(*disk, exclude)) {
    return failed;
  }
  return MVLPluginResult::resultWithStatus(MVLCommandStatus::OK);
}

// Expects a disk path that the caller has already checked against the root.
MVLPluginResult MVLLocalFilesystem::removeItem(const std::string& path, bool recursive) const {
  std::error_code error;
  struct stat info {};
  // lstat is needed because fs::remove and fs::remove_all do not report a missing item as an
  // error. It also comes before the access check, so a missing item of a read-only file system
  // gives NotFound.
  if (::lstat(path.c_str(), &info) != 0) {
    error = std::error_code(errno, std::generic_category());
  } else if (_access == FilesystemAccess::ReadOnly) {
    error = std::make_error_code(std::errc::read_only_file_system);
  } else if (recursive) {
    fs::remove_all(path, error);
  } else {
    fs::remove(path, error);
  }
  if (!error) {
    return MVLPluginResult::resultWithStatus(MVLCommandStatus::OK);
  }
  logf("error removing filesystem entry at {}: {}", path, error.message());
  switch (error.value()) {
    case ENOENT:
      return fileErrorResult(FileError::NotFound);
    case EACCES:
    case EPERM:
    case EROFS:
      return fileErrorResult(FileError::NoModificationAllowed);
    default:
      return fileErrorResult(FileError::Abort);
  }
}

MVLPluginResult MVLLocalFilesystem::removeFileAtURL(const MVLFilesystemURL& url) const {
  const auto disk = filesystemPathForURL(url);
  if (!disk || !existsOnDisk(*disk)) {
    return fileErrorResult(FileError::NotFound);
  }
  if (isRootPath(*disk)) {
    return fileErrorResult(FileError::NoModificationAllowed);
  }
  // Refused here to give the page InvalidModification; the failed removal of a filled folder would
  // end as Abort in removeItem.
  if (holdsItems(*disk)) {
    return fileErrorResult(FileError::InvalidModification);
  }
  return removeItem(*disk, false);
}

MVLPluginResult MVLLocalFilesystem::recursiveRemoveFileAtURL(const MVLFilesystemURL& url) const {
  const auto disk = filesystemPathForURL(url);
  if (!disk) {
    return fileErrorResult(FileError::NotFound);
  }
  // However the URL spells it, the root itself is never removed.
  if (isRootPath(*disk)) {
    return fileErrorResult(FileError::NoModificationAllowed);
  }
  // Existence is not checked beforehand, since removeItem reports a missing item itself.
  return removeItem(*disk, true);
}

MVLPluginResult MVLLocalFilesystem::readEntriesAtURL(const MVLFilesystemURL& url) const {
  const auto disk = filesystemPathForURL(url);
  std::error_code error;
  fs::directory_iterator listing;
  if (disk) {
    listing = fs::directory_iterator(*disk, error);
  }
  if (!disk || error) {
    return fileErrorResult(FileError::NotFound);
  }
  Json entries = Json::array();
  for (; listing != fs::directory_iterator(); listing.increment(error)) {
    // Joined to the mapped folder and translated back, so each entry's path starts at the file
    // system's root. A link to a folder is listed as a folder, because isDirectoryOnDisk follows
    // links.
    const std::string itemPath = joinPath(*disk, listing->path().filename().string());
    if (const auto fullPath = fullPathForFileSystemPath(itemPath)) {
      entries.push_back(makeEntryForPath(*fullPath, isDirectoryOnDisk(itemPath)));
    }
  }
  return MVLPluginResult::resultWithStatusMessageAsArray(MVLCommandStatus::OK, std::move(entries));
}

// Cuts or lengthens a file to `position` bytes and answers with the new length. A missing item, or
// one that is no regular file, is answered with OK and a length of 0.
MVLPluginResult MVLLocalFilesystem::truncateFileAtURL(const MVLFilesystemURL& url,
                                                      std::uint64_t position) const {
  if (_access == FilesystemAccess::ReadOnly) {
    return fileErrorResult(FileError::NoModificationAllowed);
  }
  const auto disk = filesystemPathForURL(url);
  const FileDescriptor file =
      disk ? openBelow(_fsRoot, *disk, O_WRONLY | O_CLOEXEC) : FileDescriptor();
  // A file that is there but may not be written (a read-only disk) is no missing file.
  if (!file && disk && (errno == EROFS || errno == EACCES || errno == EPERM)) {
    return fileErrorResult(FileError::NoModificationAllowed);
  }
  struct stat info {};
  if (!file || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return MVLPluginResult(MVLCommandStatus::OK, numberResult(0));
  }
  const auto size = static_cast<std::uint64_t>(info.st_size);
  if (position > size) {
    const auto free = freeDiskSpace(*disk);
    // The first test keeps the later cast to off_t in range. After it, only the growth has to fit:
    // going from 100 to 250 bytes needs 150 free. The unsigned subtraction cannot wrap, since
    // position exceeds size here.
    if (position > static_cast<std::uint64_t>(INT64_MAX) || !free || position - size > *free) {
      return fileErrorResult(FileError::QuotaExceeded);
    }
  }
  if (::ftruncate(file.get(), static_cast<off_t>(position)) != 0) {
    return fileErrorResult(copyErrorFor(errno));
  }
  return MVLPluginResult(MVLCommandStatus::OK, numberResult(static_cast<std::int64_t>(position)));
}

// Replaces the whole file through writeNewContent, or with `append` adds to its end in place.
// Empty data answers 0 without opening, creating or emptying anything.
MVLPluginResult MVLLocalFilesystem::writeToFileAtURL(const MVLFilesystemURL& url, const Bytes& data,
                                                     bool append) const {
  if (_access == FilesystemAccess::ReadOnly) {
    return fileErrorResult(FileError::NoModificationAllowed);
  }
  const auto disk = filesystemPathForURL(url);
  if (!disk) {
    return fileErrorResult(FileError::NotFound, MVLCommandStatus::Error);
  }
  if (data.empty()) {
    return MVLPluginResult::resultWithStatusMessageAsDouble(MVLCommandStatus::OK, 0);
  }
  if (!append) {
    return writeNewContent(*disk, data, 0);
  }
  // A file made by this write goes again when the write fails (a full disk still has room for
  // an empty file), so a failed write leaves no trace.
  bool created = true;
  // O_EXCL succeeds only if this call made the file, which is how `created` is known. EEXIST leads
  // to a second open of what is there; that one keeps O_CREAT in case the file disappears between
  // the two.
  FileDescriptor file = openBelow(_fsRoot, *disk, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (!file && errno == EEXIST) {
    created = false;
    file = openBelow(_fsRoot, *disk, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  }
  if (!file) {
    return writeFailure(errno);
  }
  struct stat info {};
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return fileErrorResult(FileError::InvalidModification, MVLCommandStatus::Error);
  }
  // Written at the size just read, so the old bytes stay untouched and cutting back to that size
  // undoes a partial write.
  if (const int error = writeAllAt(file.get(), std::as_bytes(std::span(data)), info.st_size)) {
    // Take back a partly written tail.
    (void)::ftruncate(file.get(), info.st_size);
    if (created) {
      (void)::unlink(disk->c_str());
    }
    return writeFailure(error);
  }
  return MVLPluginResult(MVLCommandStatus::OK,
                         numberResult(static_cast<std::int64_t>(data.size())));
}

// Builds the complete new file under a hidden name and renames it over the old one, so a reader
// sees either the old content or the new. The first `keep` bytes are carried over: a 10-byte file
// with keep 4 and 3 bytes of data ends up 7 bytes long, and the answer is 3.
MVLPluginResult MVLLocalFilesystem::writeNewContent(const std::string& path, const Bytes& data,
                                                    std::int64_t keep) const {
  std::error_code error;
  const auto status = fs::symlink_status(path, error);
  // A new file is not there yet: that is no failure.
  if (status.type() == fs::file_type::not_found) {
    error.clear();
  }
  // A rename onto a link would replace the link. Resolving it first keeps the link and replaces
  // the file it names; a dangling link cannot be resolved and ends in the error below.
  const std::string target =
      !error && fs::is_symlink(status) ? fs::canonical(path, error).string() : path;
  if (error) {
    return fileErrorResult(FileError::InvalidModification, MVLCommandStatus::Error);
  }
  // The resolved target may be somewhere else than `path`, so it is checked again.
  if (!resolvesBelow(_fsRoot, target)) {
    return fileErrorResult(FileError::NoModificationAllowed, MVLCommandStatus::Error);
  }
  TemporarySibling temporary(target);
  if (temporary.error()) {
    return writeFailure(temporary.error());
  }
  int failure = 0;
  // A file that keeps some of its content also keeps its mode. One written from scratch gets the
  // mode an ordinary creation would have: 0666 with umask 022 gives 0644, in place of the 0600 set
  // by mkostemp.
  if (keep > 0) {
    const FileDescriptor original(::open(target.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat info {};
    failure = !original || ::fstat(original.get(), &info) != 0
                  ? errno
                  : copyRange(original.get(), temporary.fd(), 0, keep);
    if (!failure) {
      (void)::fchmod(temporary.fd(), info.st_mode & 07777);
    }
  } else {
    (void)::fchmod(temporary.fd(), 0666 & ~processUmask());
  }
  if (!failure) {
    failure = writeAllAt(temporary.fd(), std::as_bytes(std::span(data)), static_cast<off_t>(keep));
  }
  if (!failure) {
    failure = temporary.renameOver(target);
  }
  if (failure) {
    return writeFailure(failure);
  }
  return MVLPluginResult(MVLCommandStatus::OK,
                         numberResult(static_cast<std::int64_t>(data.size())));
}

// Writes at `position` and lets the file end after the new data. Overwriting existing bytes goes
// through writeNewContent; appending, leaving a gap or merely truncating is done in place.
MVLPluginResult MVLLocalFilesystem::writeAtPosition(const MVLFilesystemURL& url, const Bytes& data,
                                                    std::int64_t position) const {
  if (_access == FilesystemAccess::ReadOnly) {
    return fileErrorResult(FileError::NoModificationAllowed);
  }
  const auto disk = filesystemPathForURL(url);
  if (!disk) {
    return fileErrorResult(FileError::NotFound, MVLCommandStatus::Error);
  }
  if (position < 0) {
    return fileErrorResult(FileError::InvalidModification, MVLCommandStatus::Error);
  }
  const auto info = statOf(*disk);
  if (!info) {
    // Nothing to truncate: the write creates the file with the data alone.
    return writeToFileAtURL(url, data, true);
  }
  if (!S_ISREG(info->st_mode)) {
    return fileErrorResult(FileError::InvalidModification, MVLCommandStatus::Error);
  }
  // Cutting first and writing afterwards could lose the old tail if the write failed, so this case
  // builds a new file instead.
  if (position < info->st_size && !data.empty()) {
    return writeNewContent(*disk, data, position);
  }
  // Only bytes at or after the end change, or only a truncation is asked: both are undone or
  // atomic in place.
  const auto truncated = truncateFileAtURL(url, static_cast<std::uint64_t>(position));
  if (truncated.status() != MVLCommandStatus::OK) {
    return truncated;
  }
  // The file now ends at `position`, so appending puts the data there. With 10 bytes, position 15
  // and 3 bytes of data, the file becomes 18 bytes long and bytes 10 to 14 read as zeros.
  const auto result = writeToFileAtURL(url, data, true);
  // Takes back the gap made by the truncation, which the append's own cleanup leaves, as it only
  // cuts back to `position`.
  if (result.status() != MVLCommandStatus::OK && position > info->st_size) {
    (void)::truncate(disk->c_str(), info->st_size);
  }
  return result;
}

// Reads the bytes from `start` up to but not including `end`, where a negative `end` means the end
// of the file. The completion runs exactly once, before this returns.
void MVLLocalFilesystem::readFileAtURL(const MVLFilesystemURL& url, std::int64_t start,
                                       std::int64_t end, const ReadCallback& completion) const {
  const auto disk = filesystemPathForURL(url);
  FileReadResult result;
  result.mimeType = getMimeTypeFromPath(disk.value_or("")).value_or("*/*");
  // The answer until a read succeeds, so the early returns that set no other error report
  // NotFound.
  result.error = FileError::NotFound;
  // Non-blocking, so that a FIFO never holds the reader.
  const FileDescriptor file =
      disk ? openBelow(_fsRoot, *disk, O_RDONLY | O_NONBLOCK | O_CLOEXEC) : FileDescriptor();
  struct stat info {};
  if (!file || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    completion(std::move(result));
    return;
  }
  const std::int64_t size = info.st_size;
  // Out-of-range values are clamped, not refused. For 100 bytes, 90 to 200 reads the last 10, and
  // 50 to 20 reads none, because `to` cannot fall below `from`.
  const std::int64_t from = std::clamp<std::int64_t>(start, 0, size);
  const std::int64_t to = end < 0 ? size : std::clamp<std::int64_t>(end, from, size);
  if (to - from > kMaxReadLength) {
    result.error = FileError::NotReadable;
    completion(std::move(result));
    return;
  }
  Bytes bytes;
  // A length within the limit may still exceed the free memory; the page then gets an error
  // instead of the exception ending the read.
  try {
    bytes.resize(static_cast<std::size_t>(to - from));
  } catch (const std::bad_alloc&) {
    result.error = FileError::NotReadable;
    completion(std::move(result));
    return;
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    const auto count = ::pread(file.get(), bytes.data() + done, bytes.size() - done,
                               static_cast<off_t>(from + static_cast<std::int64_t>(done)));
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count < 0) {
      completion(std::move(result));
      return;
    }
    // The file became shorter after its size was read. What was read so far is returned as a
    // success.
    if (count == 0) {
      break;
    }
    done += static_cast<std::size_t>(count);
  }
  bytes.resize(done);
  result.data = std::move(bytes);
  result.error = FileError::None;
  completion(std::move(result));
}

void MVLLocalFilesystem::getFileMetadataForURL(const MVLFilesystemURL& url,
                                               const ResultCallback& completion) const {
  const auto disk = filesystemPathForURL(url);
  struct stat info {};
  if (!disk || ::stat(disk->c_str(), &info) != 0) {
    const int error = disk ? errno : ENOENT;
    logf("error getting metadata: {}", errorText(error));
    completion(fileErrorResult(
        error == ENOENT || error == ENOTDIR ? FileError::NotFound : FileError::Abort,
        MVLCommandStatus::Error));
    return;
  }
  // Milliseconds since the epoch, with the nanoseconds cut to whole milliseconds: 2 s and
  // 345678901 ns give 2345.
  const double modified = static_cast<double>(info.st_mtim.tv_sec) * 1000.0 +
                          static_cast<double>(info.st_mtim.tv_nsec / 1000000);
  completion(MVLPluginResult::resultWithStatusMessageAsDictionary(
      MVLCommandStatus::OK,
      Json{{"fullPath", *url.fullPath()},
           {"type", ""},
           {"name", lastComponent(*disk)},
           {"size", S_ISREG(info.st_mode) ? static_cast<std::uint64_t>(info.st_size) : 0},
           {"lastModifiedDate", modified}}));
}

// Checks the destination and the new name first, then takes one of two ways: an item of a
// non-local source is read into memory and written out, while a local one goes to copyOrMoveLocal.
void MVLLocalFilesystem::copyFileToURL(const MVLFilesystemURL& destination,
                                       std::string_view newName,
                                       const MVLFileSystem& sourceFileSystem,
                                       const MVLFilesystemURL& source, bool copy,
                                       const ResultCallback& completion,
                                       const std::atomic<bool>* stop) const {
  const auto directory = filesystemPathForURL(destination);
  if (!directory || !isDirectoryOnDisk(*directory)) {
    completion(fileErrorResult(FileError::NotFound));
    return;
  }
  if (!isSingleComponent(newName) || newName.find(':') != std::string_view::npos) {
    completion(fileErrorResult(FileError::Encoding));
    return;
  }
  if (_access == FilesystemAccess::ReadOnly) {
    completion(fileErrorResult(FileError::NoModificationAllowed));
    return;
  }
  const std::string newPath = joinPath(*directory, newName);
  const std::string newFullPath = fullPathForFileSystemPath(newPath).value_or("");
  if (!sourceFileSystem.isLocal()) {
    FileReadResult read;
    sourceFileSystem.readFileAtURL(source, 0, -1,
                                   [&read](FileReadResult answer) { read = std::move(answer); });
    if (!read.data) {
      completion(fileErrorResult(read.error));
      return;
    }
    if (existsOnDisk(newPath) && isDirectoryOnDisk(newPath)) {
      completion(fileErrorResult(FileError::Abort));
      return;
    }
    // Goes through the hidden file, so an existing file of that name is replaced in one step and
    // survives a failed write.
    const auto written = writeNewContent(newPath, *read.data, 0);
    if (written.status() != MVLCommandStatus::OK) {
      // The code a failed write carries, or ABORT_ERR for reasons without one of their own.
      const auto& message = written.message();
      const int code = message && message->is_number_integer() ? message->get<int>() : 0;
      completion(fileErrorResult(code == static_cast<int>(FileError::InvalidModification) || !code
                                     ? FileError::Abort
                                     : static_cast<FileError>(code)));
      return;
    }
    completion(MVLPluginResult::resultWithStatusMessageAsDictionary(
        MVLCommandStatus::OK, makeEntryForPath(newFullPath, false)));
    return;
  }
  const auto sourcePath = sourceFileSystem.filesystemPathForURL(source);
  if (!sourcePath || !existsOnDisk(*sourcePath)) {
    completion(fileErrorResult(FileError::NotFound));
    return;
  }
  completion(
      copyOrMoveLocal(*sourcePath, newPath, newFullPath, copy, sourceFileSystem, source, stop));
}

// Expects both paths to be checked already and the source to exist. A copy refuses an existing
// target, while a move may replace a file with a file or an empty folder with a folder.
MVLPluginResult MVLLocalFilesystem::copyOrMoveLocal(const std::string& sourcePath,
                                                    const std::string& newPath,
                                                    const std::string& newFullPath, bool copy,
                                                    const MVLFileSystem& sourceFileSystem,
                                                    const MVLFilesystemURL& source,
                                                    const std::atomic<bool>* stop) const {
  const bool sourceIsDirectory = isDirectoryOnDisk(sourcePath);
  const bool newExists = existsOnDisk(newPath);
  const bool newIsDirectory = newExists && isDirectoryOnDisk(newPath);
  if (sourcePath == newPath || (sourceIsDirectory && newExists && !newIsDirectory)) {
    return fileErrorResult(FileError::InvalidModification);
  }
  // Disallow copying or moving a folder into itself or one of its own descendants.
  const bool intoItself = sourceIsDirectory && newPath.starts_with(sourcePath + "/");
  int failure = 0;
  if (copy) {
    if (intoItself) {
      return fileErrorResult(FileError::InvalidModification);
    }
    if (newExists) {
      return fileErrorResult(FileError::PathExists);
    }
    failure = copyIntoPlace(sourcePath, newPath, false, stop);
    // The target appeared after `newExists` was read; the page gets the same code as for one that
    // was there from the start.
    if (failure == EEXIST) {
      return fileErrorResult(FileError::PathExists);
    }
  } else {
    // The root of a file system stays where it is, as does anything of a read-only one.
    const auto* localSource = dynamic_cast<const MVLLocalFilesystem*>(&sourceFileSystem);
    const bool sourceIsRoot = localSource && localSource->isRootPath(sourcePath);
    if (sourceIsRoot || (localSource && localSource->_access == FilesystemAccess::ReadOnly)) {
      return fileErrorResult(sourceIsRoot ? FileError::InvalidModification
                                          : FileError::NoModificationAllowed);
    }
    if ((!sourceIsDirectory && newIsDirectory) || intoItself || holdsItems(newPath)) {
      return fileErrorResult(FileError::InvalidModification);
    }
    // rename() replaces an existing file or empty folder in one step, so nothing is lost when
    // the move fails.
    if (::rename(sourcePath.c_str(), newPath.c_str()) != 0) {
      failure = errno;
      // rename cannot cross mounted file systems, so the item is copied into place and the source
      // removed afterwards. The source is touched only once the copy is complete; if its removal
      // fails, that is logged, the move still counts as done and both items remain.
      if (failure == EXDEV) {
        failure = copyIntoPlace(sourcePath, newPath, true, stop);
        std::error_code ignored;
        if (!failure && !fs::remove_all(sourcePath, ignored)) {
          logf("error removing filesystem entry at {}: {}", sourcePath, ignored.message());
        }
      }
    }
  }
  (void)source;
  if (failure) {
    return fileErrorResult(copyErrorFor(failure));
  }
  return MVLPluginResult::resultWithStatusMessageAsDictionary(
      MVLCommandStatus::OK, makeEntryForPath(newFullPath, sourceIsDirectory));
}

// Judges by the last extension alone and never opens the file: "a.tar.gz" is looked up as "gz". A
// name without a dot, or ending in one, has no type.
std::optional<std::string> MVLLocalFilesystem::getMimeTypeFromPath(std::string_view path) {
  if (path.empty()) {
    return std::nullopt;
  }
  const std::string name = lastComponent(path);
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot + 1 == name.size()) {
    return std::nullopt;
  }
  const std::string extension = asciiLowercase(name.substr(dot + 1));
  gboolean uncertain = FALSE;
  // Only a made-up name with the lowercased extension is passed, without data, so the rest of the
  // real name cannot sway the guess. An uncertain guess is dropped in favour of the fixed types
  // below.
  g_autofree char* type = g_content_type_guess(("x." + extension).c_str(), nullptr, 0, &uncertain);
  g_autofree char* mime = type && !uncertain ? g_content_type_get_mime_type(type) : nullptr;
  if (mime) {
    return std::string(mime);
  }
  if (extension == "m4a") {
    return std::string("audio/mp4");
  }
  if (extension.find("wav") != std::string::npos) {
    return std::string("audio/wav");
  }
  if (extension.find("css") != std::string::npos) {
    return std::string("text/css");
  }
  return std::nullopt;
}

// Handles the reasons that mean the same for each operation; `otherwise` is the caller's own code
// for the rest.
FileError MVLLocalFilesystem::fileErrorForErrno(int error, FileError otherwise) {
  switch (error) {
    case ENOSPC:
    case EDQUOT:
      return FileError::QuotaExceeded;
    case EACCES:
    case EPERM:
    case EROFS:
      return FileError::NoModificationAllowed;
    default:
      return otherwise;
  }
}

bool MVLLocalFilesystem::setExcludedFromBackup(const std::string& path, bool excluded) {
  const std::string attribute(kBackupAttribute);
  // With flags 0 the attribute is created or overwritten, so marking an item twice succeeds.
  // Unmarking an item that has no mark fails with ENODATA, which counts as done below.
  const int status = excluded ? ::setxattr(path.c_str(), attribute.c_str(), "1", 1, 0)
                              : ::removexattr(path.c_str(), attribute.c_str());
  // Volumes without extended attributes have no backups to keep an item out of.
  return status == 0 || errno == ENOTSUP || errno == ENODATA;
}

// Counts the blocks available to unprivileged users, in units of f_frsize: 1000 blocks of 4096
// bytes give 4096000. The cast comes first so that the product is computed in 64 bits.
std::optional<std::uint64_t> MVLLocalFilesystem::freeDiskSpace(const std::string& path) {
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

}  // namespace mavrel
