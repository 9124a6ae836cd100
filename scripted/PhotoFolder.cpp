/*
 * Turns a folder on disk into a photo library whose items are named by URLs. A URL carries the
 * item's relative path as hex, so a lookup decodes the URL, checks that its parts agree and opens
 * the file below the folder. Finding, reading and saving all go through one private open step,
 * which decides what counts as an item. Permission is fixed at construction or, while
 * undetermined, taken from the scripted devices, and saving needs it granted. The library only
 * points to the devices, so they must outlive it and its pending requests.
 */
#include "scripted/PhotoFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <glib.h>

#include "base/FileDescriptor.h"
#include "base/Files.h"
#include "base/RunLoop.h"
#include "scripted/Devices.h"

namespace mavrel {
namespace {

constexpr std::string_view kAssetPrefix = "assets-library://asset/";

// The pictures and videos a library holds, by extension.
std::optional<std::string> itemMimeType(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"jpg", "image/jpeg"},       {"jpeg", "image/jpeg"},     {"png", "image/png"},
      {"gif", "image/gif"},        {"webp", "image/webp"},     {"avif", "image/avif"},
      {"heic", "image/heic"},      {"heif", "image/heif"},     {"tif", "image/tiff"},
      {"tiff", "image/tiff"},      {"bmp", "image/bmp"},       {"mp4", "video/mp4"},
      {"m4v", "video/mp4"},        {"mov", "video/quicktime"}, {"webm", "video/webm"},
      {"mkv", "video/x-matroska"}, {"ogv", "video/ogg"},       {"3gp", "video/3gpp"},
  };
  const auto dot = name.rfind('.');
  // A leading dot marks a hidden name such as ".jpg", not an extension.
  if (dot == std::string_view::npos || dot == 0) {
    return std::nullopt;
  }
  // Lower-casing makes "IMG.JPG" match "jpg". The GLib call changes ASCII letters only, so the
  // user's locale cannot alter the result.
  g_autofree char* extension =
      g_ascii_strdown(name.data() + dot + 1, static_cast<gssize>(name.size() - dot - 1));
  for (const auto& [known, type] : kTypes) {
    if (known == extension) {
      return std::string(type);
    }
  }
  return std::nullopt;
}

// Writes two digits for each byte, so "a.jpg" becomes 612E6A7067.
std::string hexOf(std::string_view bytes) {
  std::string hex;
  hex.reserve(bytes.size() * 2);
  // Unsigned, because a plain char may be negative for bytes above 0x7F and would then be
  // formatted with a minus sign.
  for (const unsigned char byte : bytes) {
    hex += fmt::format("{:02X}", byte);
  }
  return hex;
}

// Reverses hexOf and takes lower-case digits as well. Empty text, an odd number of digits or any
// other character gives none, so a damaged id never yields part of a path.
std::optional<std::string> bytesOfHex(std::string_view hex) {
  if (hex.empty() || hex.size() % 2 != 0) {
    return std::nullopt;
  }
  std::string bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = g_ascii_xdigit_value(hex[i]);
    const int low = g_ascii_xdigit_value(hex[i + 1]);
    if (high < 0 || low < 0) {
      return std::nullopt;
    }
    // For "2E" this is 2 * 16 + 14 = 46, the byte of a dot.
    bytes += static_cast<char>(high * 16 + low);
  }
  return bytes;
}

// A path below the library: plain segments only, so it can name nothing outside it even before
// the kernel checks.
bool isPlainRelativePath(std::string_view path) {
  // A NUL byte would end the path early once it is handed to the system as a C string, so the path
  // checked and the path opened would differ.
  if (path.empty() || path.find('\0') != std::string_view::npos) {
    return false;
  }
  while (true) {
    const auto slash = path.find('/');
    const auto segment = path.substr(0, slash);
    // An empty segment means a leading, doubled or trailing slash: "/a", "a//b" and "a/" fail
    // here, as does "../a", while "trip/a.jpg" passes.
    if (segment.empty() || segment == "." || segment == "..") {
      return false;
    }
    if (slash == std::string_view::npos) {
      return true;
    }
    path.remove_prefix(slash + 1);
  }
}

std::string lastSegment(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string extensionOf(std::string_view name) {
  const auto dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string() : std::string(name.substr(dot + 1));
}

// None for a malformed escape, an escaped NUL or an escaped character listed in `illegal`; a null
// `illegal` adds no further characters. A plus sign stays a plus sign, since this is not form
// decoding.
std::optional<std::string> unescaped(std::string_view text, const char* illegal) {
  g_autofree char* plain = g_uri_unescape_segment(text.data(), text.data() + text.size(), illegal);
  return plain ? std::optional<std::string>(plain) : std::nullopt;
}

// The value of a member of a query ("a=1&b=2"), unescaped.
std::optional<std::string> queryValue(std::string_view query, std::string_view key) {
  // Takes members off the front until one has the key, so the first of several duplicates wins.
  // Keys are compared as written, and only the value is unescaped.
  while (!query.empty()) {
    const auto amp = query.find('&');
    const auto member = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const auto equals = member.find('=');
    if (equals != std::string_view::npos && member.substr(0, equals) == key) {
      return unescaped(member.substr(equals + 1), nullptr);
    }
  }
  return std::nullopt;
}

// Builds what relativePathOf takes apart: "trip/a.jpg" gives the name a.jpg, the id
// 747269702F612E6A7067 and the ext JPG. Only the id holds the subfolder, so files of the same name
// in different subfolders still get different URLs.
std::string assetURLOf(const std::string& relative) {
  const auto name = lastSegment(relative);
  g_autofree char* escapedName =
      g_uri_escape_string(name.c_str(), G_URI_RESERVED_CHARS_ALLOWED_IN_PATH_ELEMENT, FALSE);
  g_autofree char* upperExtension = g_ascii_strup(extensionOf(name).c_str(), -1);
  return fmt::format("{}{}?id={}&ext={}", kAssetPrefix, escapedName, hexOf(relative),
                     upperExtension);
}

// The path below the library an asset URL names, once its parts agree with each other.
std::optional<std::string> relativePathOf(std::string_view assetURL) {
  if (!assetURL.starts_with(kAssetPrefix)) {
    return std::nullopt;
  }
  assetURL.remove_prefix(kAssetPrefix.size());
  assetURL = assetURL.substr(0, assetURL.find('#'));
  const auto question = assetURL.find('?');
  if (question == std::string_view::npos) {
    return std::nullopt;
  }
  // The name stands for a single segment, so a slash hidden in it as %2F is refused.
  const auto name = unescaped(assetURL.substr(0, question), "/");
  const auto query = assetURL.substr(question + 1);
  const auto id = queryValue(query, "id");
  const auto relative = id ? bytesOfHex(*id) : std::nullopt;
  // The id alone locates the file. The name must repeat the last segment of the decoded path, so a
  // URL whose name and id disagree leads nowhere.
  if (!name || !relative || !isPlainRelativePath(*relative) || lastSegment(*relative) != *name) {
    return std::nullopt;
  }
  // A URL without ext is accepted. Letter case is ignored because assetURLOf writes the extension
  // in upper case whatever the file's own spelling.
  if (const auto ext = queryValue(query, "ext");
      ext && g_ascii_strcasecmp(ext->c_str(), extensionOf(*name).c_str()) != 0) {
    return std::nullopt;
  }
  return relative;
}

// An undetermined library of a devices file takes the answer the run's user gave.
MediaAuthorization currentAuthorization(MediaAuthorization configured, const Devices* devices) {
  // Any configured answer but Undetermined is final, and without devices there is nobody to ask.
  if (configured != MediaAuthorization::Undetermined || !devices) {
    return configured;
  }
  const auto allowed = devices->permission("photos");
  if (!allowed) {
    return MediaAuthorization::Undetermined;
  }
  return *allowed ? MediaAuthorization::Granted : MediaAuthorization::Denied;
}

// Without a folder the library has no items and refuses to save. An answer given during the run is
// kept in the devices, not here, so the members stay as constructed.
class FolderPhotoLibrary final : public PhotoLibrary {
 public:
  FolderPhotoLibrary(std::optional<std::filesystem::path> folder, MediaAuthorization authorization,
                     Devices* devices)
      : _folder(std::move(folder)), _authorization(authorization), _devices(devices) {}

  MediaAuthorization authorization() const override {
    return currentAuthorization(_authorization, _devices);
  }

  void requestAuthorization(std::function<void(MediaAuthorization)> done) override {
    // The user answers later, as a real prompt would.
    auto answered = [configured = _authorization, devices = _devices, done = std::move(done)] {
      // Checked again because an earlier request may have been settled while this one waited; its
      // answer is then reused and no second one is consumed. The lambda holds copies and the
      // devices pointer instead of `this`, so it does not need the library to exist still.
      if (devices &&
          currentAuthorization(configured, devices) == MediaAuthorization::Undetermined) {
        const auto answer = devices->answer("permission");
        // No answer, or one that is not an object or lacks "allow", counts as a refusal.
        const bool allowed = answer && answer->is_object() && answer->value("allow", false);
        devices->rememberPermission("photos", allowed);
      }
      done(currentAuthorization(configured, devices));
    };
    if (_devices &&
        currentAuthorization(_authorization, _devices) == MediaAuthorization::Undetermined) {
      _devices->whenAnswering(std::move(answered));
    } else {
      // The answer is already known, but it is posted all the same so that `done` does not run
      // inside this call.
      RunLoop::main().post(std::move(answered));
    }
  }

  std::optional<PhotoAsset> find(std::string_view assetURL) const override {
    const auto relative = relativePathOf(assetURL);
    if (!relative) {
      return std::nullopt;
    }
    return open(*relative).second;
  }

  std::optional<std::vector<std::uint8_t>> read(
      std::string_view assetURL, std::uint64_t start,
      std::optional<std::uint64_t> length) const override {
    const auto relative = relativePathOf(assetURL);
    if (!relative) {
      return std::nullopt;
    }
    // Read from what was opened: the path may change meanwhile, the open file does not move.
    const auto [file, asset] = open(*relative);
    if (!asset) {
      return std::nullopt;
    }
    // Clamps the range to the file without unsigned wrap-around: for a file of 100 bytes, start 90
    // and length 50 give 10. A start at or past the end gives 0, hence an empty result rather than
    // none.
    const std::uint64_t available = start < asset->size ? asset->size - start : 0;
    std::vector<std::uint8_t> bytes(length ? std::min(*length, available) : available);
    std::size_t done = 0;
    while (done < bytes.size()) {
      // pread may return fewer bytes than asked for, so the loop goes on from where it stopped; a
      // call interrupted by a signal is repeated.
      const ssize_t got = ::pread(file.get(), bytes.data() + done, bytes.size() - done,
                                  static_cast<off_t>(start + done));
      if (got < 0 && errno == EINTR) {
        continue;
      }
      if (got < 0) {
        return std::nullopt;
      }
      // The file has become shorter since its size was taken. What was read so far is returned,
      // cut to its true length below.
      if (got == 0) {
        break;
      }
      done += static_cast<std::size_t>(got);
    }
    bytes.resize(done);
    return bytes;
  }

  std::optional<PhotoAsset> assetForFile(const std::filesystem::path& file) const override {
    if (!_folder) {
      return std::nullopt;
    }
    std::error_code error;
    // Both paths are resolved first, so a folder reached through a symbolic link still matches
    // files named by their real location.
    const auto root = std::filesystem::weakly_canonical(*_folder, error);
    const auto path = std::filesystem::weakly_canonical(file, error);
    const auto relative = path.lexically_relative(root);
    // A file outside the folder gives a path that begins with "..", and the folder itself gives
    // "."; the plain-path test turns both away.
    if (error || !isPlainRelativePath(relative.generic_string())) {
      return std::nullopt;
    }
    return open(relative.generic_string()).second;
  }

  std::optional<std::filesystem::path> folder() const override { return _folder; }

  std::optional<PhotoAsset> save(std::span<const std::uint8_t> bytes, std::string_view extension,
                                 std::string& error) override;

 private:
  // The opened item of a path below the folder; none for what is not a picture or video file
  // there.
  std::pair<FileDescriptor, std::optional<PhotoAsset>> open(const std::string& relative) const {
    const auto mimeType = itemMimeType(relative);
    if (!_folder || !mimeType) {
      return {};
    }
    // Without O_NONBLOCK, opening a named pipe called x.jpg would wait for a writer. The S_ISREG
    // test then rejects it.
    FileDescriptor file = openBeneath(*_folder, relative, O_RDONLY | O_NONBLOCK);
    struct stat info {};
    // fstat asks about the open descriptor, not the path, so size and time belong to the very file
    // that is returned.
    if (!file || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
      return {};
    }
    PhotoAsset asset{assetURLOf(relative), *_folder / relative, *mimeType,
                     static_cast<std::uint64_t>(info.st_size),
                     std::chrono::system_clock::time_point(
                         std::chrono::seconds(info.st_mtim.tv_sec) +
                         std::chrono::duration_cast<std::chrono::system_clock::duration>(
                             std::chrono::nanoseconds(info.st_mtim.tv_nsec)))};
    return {std::move(file), std::move(asset)};
  }

  std::optional<std::filesystem::path> _folder;
  MediaAuthorization _authorization;
  Devices* _devices;
};

// Local time to the second. "IMG_", eight date digits, an underscore and six time digits make 19
// characters, which fit the buffer of 32. Saves within one second share this name, so save adds a
// counter.
std::string timestampName() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::array<char, 32> text{};
  std::strftime(text.data(), text.size(), "IMG_%Y%m%d_%H%M%S", &local);
  return text.data();
}

std::optional<PhotoAsset> FolderPhotoLibrary::save(std::span<const std::uint8_t> bytes,
                                                   std::string_view extension, std::string& error) {
  // The match is exact, without a dot or upper case. The bytes are not inspected, so the caller
  // must pass data of the format it names.
  if (extension != "jpg" && extension != "png") {
    error = fmt::format("pictures are saved as jpg or png, not \"{}\"", extension);
    return std::nullopt;
  }
  if (!_folder) {
    error = "this machine has no photo library";
    return std::nullopt;
  }
  if (authorization() != MediaAuthorization::Granted) {
    error = "has no access to the photo library";
    return std::nullopt;
  }
  // A failure here is not reported by itself; it shows when the file cannot be created below.
  std::error_code made;
  std::filesystem::create_directories(*_folder, made);
  const auto base = timestampName();
  // Tries the plain name, then the suffixes _1 to _999. Only a name already taken leads to another
  // attempt; other failures end the save.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const auto name = attempt == 0 ? fmt::format("{}.{}", base, extension)
                                   : fmt::format("{}_{}.{}", base, attempt, extension);
    // O_EXCL: an existing picture of the name is never overwritten, whoever made it meanwhile.
    const FileDescriptor file = openBeneath(*_folder, name, O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (!file && errno == EEXIST) {
      continue;
    }
    if (!file) {
      error = fmt::format("cannot write into {}: {}", _folder->string(), std::strerror(errno));
      return std::nullopt;
    }
    // The system may hold back write errors until the data is flushed, so success is claimed only
    // after fsync.
    if (writeAll(file.get(), std::as_bytes(bytes)) != 0 || ::fsync(file.get()) != 0) {
      // The message is built before the clean-up, whose own calls may overwrite errno.
      error = fmt::format("cannot write {}: {}", name, std::strerror(errno));
      // Removes the incomplete file so that it does not turn up as an item. O_PATH is enough for a
      // descriptor that only serves as the base of unlinkat.
      const FileDescriptor folder(::open(_folder->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      ::unlinkat(folder.get(), name.c_str(), 0);
      return std::nullopt;
    }
    // Opened anew for reading, so the asset is described just as a later find would describe it.
    return open(name).second;
  }
  error = "too many pictures saved this second";
  return std::nullopt;
}

MediaAuthorization authorizationNamed(const Json& section) {
  const auto found = section.find("authorization");
  return mediaAuthorizationNamed(
      found != section.end() && found->is_string() ? found->get<std::string>() : std::string());
}

}  // namespace

// With null devices the given authorization holds for the library's whole life, and a request
// merely reports it.
std::unique_ptr<PhotoLibrary> folderPhotoLibrary(std::filesystem::path folder,
                                                 MediaAuthorization authorization) {
  return std::make_unique<FolderPhotoLibrary>(std::move(folder), authorization, nullptr);
}

std::unique_ptr<PhotoLibrary> unavailablePhotoLibrary() {
  // Restricted: no user can let the app into a library that does not exist.
  return std::make_unique<FolderPhotoLibrary>(std::nullopt, MediaAuthorization::Restricted,
                                              nullptr);
}

std::filesystem::path userPicturesFolder() {
  // GLib returns null when no pictures folder is configured.
  if (const char* pictures = g_get_user_special_dir(G_USER_DIRECTORY_PICTURES)) {
    return pictures;
  }
  return std::filesystem::path(g_get_home_dir()) / "Pictures";
}

// The "photos" section must exist before this is called. Without a string "folder" the library has
// no items but still reports the section's authorization.
std::unique_ptr<PhotoLibrary> scriptedPhotoLibrary(Devices& devices) {
  const Json* section = devices.section("photos");
  std::optional<std::filesystem::path> folder;
  if (const auto found = section->find("folder"); found != section->end() && found->is_string()) {
    folder = devices.resolve(found->get<std::string>());
  }
  return std::make_unique<FolderPhotoLibrary>(std::move(folder), authorizationNamed(*section),
                                              &devices);
}

}  // namespace mavrel
