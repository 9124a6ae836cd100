#include "core/AppPlugins.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <fstream>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/FatalError.h"
#include "base/FileDescriptor.h"
#include "base/Log.h"
#include "core/MVLConfigParser.h"
#include "core/MVLPluginEntry.h"
#include "core/MVLPluginRegistry.h"

namespace mavrel {
namespace {

/// A library opened through the descriptor of the file that was checked, so the file loaded is
/// the one found beneath the root, whatever is renamed meanwhile.
struct OpenedLibrary {
  void* handle = nullptr;
  const MavrelPluginEntry* entry = nullptr;
  /// The file's identity: two features may name one library.
  std::pair<dev_t, ino_t> identity;
};

using Opening = std::variant<OpenedLibrary, std::string>;

FileDescriptor openLibraryFile(const std::filesystem::path& appDir, const std::string& library) {
  auto file = openBeneath(appDir, library, O_RDONLY | O_CLOEXEC);
  if (!file && errno == ENOENT) {
    if (const auto system = systemPluginFolder()) {
      file = openBeneath(*system, library, O_RDONLY | O_CLOEXEC);
      if (!file && errno != ENOENT) {
        errno = ENOENT;
      }
    }
  }
  return file;
}

std::string openFailure(int error) {
  switch (error) {
    case EXDEV:
      return "it is outside the app folder";
    case ENOENT:
      return "there is no such file";
    default:
      return std::strerror(error);
  }
}

bool readAt(int fd, void* into, std::size_t size, std::uint64_t offset) {
  return pread(fd, into, size, static_cast<off_t>(offset)) == static_cast<ssize_t>(size);
}

bool within(std::uint64_t offset, std::uint64_t size, std::uint64_t fileSize) {
  return offset <= fileSize && size <= fileSize - offset;
}

/// Why a file is no shared library this process could load, checked before the loader maps it:
/// the loader trusts the headers, and a segment past the end of a truncated file faults on first
/// touch instead of failing.
std::optional<std::string> elfProblem(int fd, std::uint64_t fileSize) {
  ElfW(Ehdr) header{};
  if (!readAt(fd, &header, sizeof header, 0) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) {
    return "it is not a shared library";
  }
  if (header.e_ident[EI_CLASS] != (sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32) ||
      header.e_type != ET_DYN || header.e_phentsize != sizeof(ElfW(Phdr))) {
    return "it is not a shared library of this machine";
  }
  const std::uint64_t tableSize = std::uint64_t{header.e_phnum} * sizeof(ElfW(Phdr));
  if (!within(header.e_phoff, tableSize, fileSize) ||
      !within(header.e_shoff, std::uint64_t{header.e_shnum} * header.e_shentsize, fileSize)) {
    return "it is truncated";
  }
  for (std::uint16_t index = 0; index < header.e_phnum; ++index) {
    ElfW(Phdr) segment{};
    if (!readAt(fd, &segment, sizeof segment, header.e_phoff + index * sizeof segment)) {
      return "it is truncated";
    }
    if (segment.p_type != PT_NULL && !within(segment.p_offset, segment.p_filesz, fileSize)) {
      return "it is truncated";
    }
  }
  return std::nullopt;
}

/// dlerror's text without the descriptor path it names, which means nothing to the reader.
std::string loaderFailure(std::string_view loadedPath) {
  const char* failure = dlerror();
  std::string text = failure ? failure : "unknown failure";
  const std::string prefix = std::string(loadedPath) + ": ";
  if (text.starts_with(prefix)) {
    text.erase(0, prefix.size());
  }
  return text;
}

/// The loader knows a library by the name it was opened by and hands out the one it has for a
/// name it knows, also after dlclose where it keeps a library mapped. The descriptor behind the
/// name therefore stays open for the life of the process, so that no later library gets its
/// number, and with it this library.
void keepName(FileDescriptor file) {
  static std::vector<FileDescriptor> kept;
  kept.push_back(std::move(file));
}

const MavrelPluginEntry* callEntry(MavrelPluginEntryFunction function, std::string& failure) {
  try {
    if (const auto* entry = function()) {
      return entry;
    }
    failure = "its entry point gave no entry";
  } catch (const std::exception& error) {
    failure = fmt::format("its entry point failed: {}", error.what());
  } catch (...) {
    failure = "its entry point failed";
  }
  return nullptr;
}

Opening openLibrary(const std::filesystem::path& appDir, std::string_view library) {
  if (library.empty()) {
    return std::string("the feature names an empty library");
  }
  auto file = openLibraryFile(appDir, std::string(library));
  if (!file) {
    return openFailure(errno);
  }
  struct stat status {};
  if (fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
    return std::string("it is not a file");
  }
  if (auto problem = elfProblem(file.get(), static_cast<std::uint64_t>(status.st_size))) {
    return std::move(*problem);
  }
  const auto loadedPath = fmt::format("/proc/self/fd/{}", file.get());
  void* handle = dlopen(loadedPath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    return fmt::format("it cannot be loaded: {}", loaderFailure(loadedPath));
  }
  keepName(std::move(file));
  const auto function =
      reinterpret_cast<MavrelPluginEntryFunction>(dlsym(handle, MAVREL_PLUGIN_ENTRY_SYMBOL));
  if (!function) {
    dlclose(handle);
    return std::string("it has no entry point " MAVREL_PLUGIN_ENTRY_SYMBOL
                       ", so it is not a plugin library");
  }
  std::string failure;
  const auto* entry = callEntry(function, failure);
  if (!entry) {
    dlclose(handle);
    return failure;
  }
  return OpenedLibrary{handle, entry, {status.st_dev, status.st_ino}};
}

std::string otherKitVersion(std::uint32_t version) {
  return fmt::format("it is built for plugin kit version {}, and this host loads version {}",
                     version, hostKitVersion());
}

/// Collects a library's classes first, so that the host decides on each before any is known.
class CollectingRegistrar final : public MVLPluginRegistrar {
 public:
  void registerClass(std::string className, Constructor constructor) override {
    classes.emplace_back(std::move(className), std::move(constructor));
  }
  std::vector<std::pair<std::string, Constructor>> classes;
};

std::optional<std::string> collectClasses(const MavrelPluginEntry& entry,
                                          CollectingRegistrar& registrar) {
  if (!entry.registerClasses) {
    return "its entry point registers no classes";
  }
  try {
    entry.registerClasses(&registrar);
    return std::nullopt;
  } catch (const std::exception& error) {
    return fmt::format("registering its classes failed: {}", error.what());
  } catch (...) {
    return "registering its classes failed";
  }
}

/// Registers the classes of a library the host keeps; a name already known (a class of the host
/// or of another library) stays with its first owner.
void registerLibraryClasses(std::string_view library, CollectingRegistrar& registrar) {
  auto& registry = MVLPluginRegistry::shared();
  for (auto& [className, constructor] : registrar.classes) {
    if (registry.hasClass(className)) {
      logf("mavrel: plugin class '{}' of {} is refused: the host already has a class of that name",
           className, library);
      continue;
    }
    registry.registerClass(className, std::move(constructor));
  }
}

/// Loads one library; false, logged, when it is refused.
bool loadLibrary(const std::filesystem::path& appDir, std::string_view feature,
                 std::string_view library, std::set<std::pair<dev_t, ino_t>>& loaded) {
  auto opening = openLibrary(appDir, library);
  if (const auto* failure = std::get_if<std::string>(&opening)) {
    logf("mavrel: plugin library {} of feature '{}' is not loaded: {}", library, feature, *failure);
    return false;
  }
  const auto& opened = std::get<OpenedLibrary>(opening);
  if (loaded.contains(opened.identity)) {
    dlclose(opened.handle);
    return true;
  }
  std::optional<std::string> failure;
  CollectingRegistrar registrar;
  if (opened.entry->kitVersion != hostKitVersion()) {
    failure = otherKitVersion(opened.entry->kitVersion);
  } else {
    failure = collectClasses(*opened.entry, registrar);
  }
  if (failure) {
    logf("mavrel: plugin library {} of feature '{}' is not loaded: {}", library, feature, *failure);
    dlclose(opened.handle);
    return false;
  }
  // The library stays loaded for the life of the process: its classes' code runs until exit.
  loaded.insert(opened.identity);
  registerLibraryClasses(library, registrar);
  return true;
}

std::optional<MVLConfigParser> readConfig(const std::filesystem::path& appDir) {
  std::ifstream in(appDir / "config.xml", std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  std::stringstream text;
  text << in.rdbuf();
  MVLConfigParser parser;
  try {
    if (!parser.parse(text.str())) {
      return std::nullopt;
    }
  } catch (const FatalError&) {
    // The run reports a config.xml it cannot read when it starts.
    return std::nullopt;
  }
  return parser;
}

}  // namespace

std::uint32_t hostKitVersion() {
  return MAVREL_KIT_VERSION;
}

std::optional<std::filesystem::path> systemPluginFolder() {
  std::error_code ignored;
  const auto program = std::filesystem::read_symlink("/proc/self/exe", ignored);
  if (program.empty()) {
    return std::nullopt;
  }
  const auto prefix = program.parent_path().parent_path();
  auto folder = prefix / "lib/mavrel/plugins";
  if (program.parent_path().filename() != "bin" ||
      !std::filesystem::is_directory(folder, ignored)) {
    return std::nullopt;
  }
  return folder;
}

std::variant<PluginLibraryFacts, std::string> inspectPluginLibrary(
    const std::filesystem::path& appDir, std::string_view library) {
  auto opening = openLibrary(appDir, library);
  if (auto* failure = std::get_if<std::string>(&opening)) {
    return std::move(*failure);
  }
  const auto& opened = std::get<OpenedLibrary>(opening);
  PluginLibraryFacts facts{opened.entry->kitVersion, "", {}};
  // Nothing of a library of another kit version is read past its version.
  if (facts.kitVersion == hostKitVersion()) {
    facts.pluginVersion = opened.entry->pluginVersion ? opened.entry->pluginVersion : "";
    CollectingRegistrar registrar;
    if (auto failure = collectClasses(*opened.entry, registrar)) {
      dlclose(opened.handle);
      return std::move(*failure);
    }
    for (const auto& entry : registrar.classes) {
      facts.classNames.push_back(entry.first);
    }
  }
  dlclose(opened.handle);
  return facts;
}

void loadAppPlugins(const std::filesystem::path& appDir) {
  const auto config = readConfig(appDir);
  if (!config) {
    return;
  }
  const auto& registry = MVLPluginRegistry::shared();
  std::set<std::pair<dev_t, ino_t>> loaded;
  std::set<std::string, std::less<>> hostClasses;
  for (const auto& [feature, className] : config->pluginsDict) {
    if (registry.hasClass(className)) {
      hostClasses.insert(className);
    }
  }
  for (const auto& [feature, library] : config->pluginLibraries) {
    const auto className = config->pluginsDict.find(feature);
    if (className == config->pluginsDict.end()) {
      logf("mavrel: feature '{}' names plugin library {} but no plugin class", feature, library);
      continue;
    }
    // Decided before the library is opened, so a library that would replace one of the host's
    // plugins never runs.
    if (hostClasses.contains(className->second)) {
      logf("mavrel: plugin library {} of feature '{}' is not loaded: '{}' is a plugin of the host",
           library, feature, className->second);
      continue;
    }
    if (loadLibrary(appDir, feature, library, loaded) && !registry.hasClass(className->second)) {
      logf("mavrel: plugin library {} of feature '{}' has no class '{}'", library, feature,
           className->second);
    }
  }
}

}  // namespace mavrel
