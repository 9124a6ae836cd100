/*
 * Builds a Debian package of an application folder and prints the path of the finished file.
 * runPackageCommand checks the arguments and calls buildPackage, which reads the facts from
 * Info.plist, lays out the package tree in a scratch folder inside the output folder, has dpkg-deb
 * build it and moves the result into place. Helpers report failure by return value, some with a
 * text in problem, and these two functions turn that into exit codes: 2 for bad arguments, 1 for a
 * failed build. The identifier names files and folders in the tree, so readFacts must accept it
 * before paths are made.
 */
#include "app/PackageCommand.h"

#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <glib.h>

#include "platform/AppDirectories.h"
#include "platform/Package.h"

namespace mavrel {
namespace {

namespace fs = std::filesystem;

// Shown when the application brings no icon.
constexpr std::string_view kDefaultIcon =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64" viewBox="0 0 64 64">
<rect x="4" y="4" width="56" height="56" rx="12" fill="#3465a4"/>
<path d="M16 46V18l16 16 16-16v28" fill="none" stroke="#fff" stroke-width="6"/>
</svg>
)";

struct PackageOptions {
  fs::path appDir;
  fs::path out = ".";
};

// readFacts leaves no field empty: name falls back to the identifier and version to 1.0.0. The
// functions that write files rely on this and check neither identifier nor version again.
struct AppFacts {
  std::string identifier;
  std::string name;
  std::string version;
};

int usageError(const std::string& message) {
  std::fprintf(stderr, "mavrel package: %s\nTry 'mavrel --help'.\n", message.c_str());
  return 2;
}

int failure(const std::string& message) {
  std::fprintf(stderr, "mavrel package: %s\n", message.c_str());
  return 1;
}

// None means the file could not be opened; an empty file gives an empty string.
std::optional<std::string> readFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces what the file held and sets its mode outright, so the mode does not depend on the
// umask. The inner block closes the file before that.
bool writeFile(const fs::path& file, std::string_view content, fs::perms permissions) {
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << content;
    // Flushing brings a full disk to light while it can still be reported; the destructor would
    // drop the error. A file that could not be opened fails here too.
    if (!out.flush()) {
      return false;
    }
  }
  std::error_code error;
  fs::permissions(file, permissions, error);
  return !error;
}

// Keeps the version fit for both the control file and the package's file name: "1.2~beta3" passes,
// "v1.2" fails on its first character, "1.2-3" and "1.2/3" on the separator. Line breaks are out
// as well, so controlFile can insert it unescaped.
bool isDebianVersion(std::string_view version) {
  return !version.empty() && version.front() >= '0' && version.front() <= '9' &&
         version.find_first_not_of(
             "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
             ".+~") == std::string_view::npos;
}

// A value of another type counts as missing, so a version stored as a number ends up as the
// default in readFacts.
std::string stringOf(const Json& info, const char* key) {
  const auto found = info.find(key);
  return found != info.end() && found->is_string() ? found->get<std::string>() : std::string();
}

/// Identifier, name and version from Info.plist; none, with `problem` set, when unusable.
std::optional<AppFacts> readFacts(const fs::path& appDir, std::string& problem) {
  const auto plist = readFile(appDir / "Info.plist");
  const auto info = plist ? parsePropertyList(*plist) : std::nullopt;
  if (!info || !info->is_object()) {
    problem = "no readable Info.plist in " + appDir.string();
    return std::nullopt;
  }
  AppFacts facts{stringOf(*info, "CFBundleIdentifier"), stringOf(*info, "CFBundleDisplayName"),
                 stringOf(*info, "CFBundleShortVersionString")};
  // The identifier names the package, its folder and its files: only the plainest text will do.
  if (!isReverseDomainName(facts.identifier) || facts.identifier.find('.') == std::string::npos) {
    // A name without a dot, such as "app", ends here whatever isReverseDomainName says of it.
    problem = fmt::format(
        "CFBundleIdentifier \"{}\" of Info.plist is not a reverse-domain name such as "
        "org.example.app",
        facts.identifier);
    return std::nullopt;
  }
  if (facts.version.empty()) {
    facts.version = "1.0.0";
  } else if (!isDebianVersion(facts.version)) {
    problem = fmt::format(
        "CFBundleShortVersionString \"{}\" is not a package version (digits first, then letters, "
        "digits, '.', '+' or '~')",
        facts.version);
    return std::nullopt;
  }
  if (facts.name.empty()) {
    facts.name = facts.identifier;
  }
  return facts;
}

// Changes ASCII letters only, whatever the locale. Debian package names must be lowercase, so
// "org.example.App" becomes "org.example.app" there, while the files in the tree keep the
// identifier's own case.
std::string lowercase(std::string text) {
  for (char& c : text) {
    c = static_cast<char>(g_ascii_tolower(c));
  }
  return text;
}

/// One line for the control file's description; control characters become spaces.
std::string controlLine(std::string_view text) {
  std::string line;
  for (const char c : text) {
    // A line break in the name would otherwise start a new field of the control file. The cast
    // keeps UTF-8 bytes from 0x80 up from being negative, and so below 0x20, where char is signed.
    line += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? ' ' : c;
  }
  return g_utf8_validate(line.data(), static_cast<gssize>(line.size()), nullptr) ? line
                                                                                 : std::string();
}

std::string controlFile(const AppFacts& facts, std::string_view packageName) {
  std::string summary = controlLine(facts.name);
  // Catches a name of spaces only and the empty string controlLine returns for invalid UTF-8.
  if (summary.find_first_not_of(' ') == std::string::npos) {
    summary = facts.identifier;
  }
  // The space that starts the last line marks it as a continuation of Description; without it dpkg
  // would read a new field.
  return fmt::format(
      "Package: {}\nVersion: {}\nArchitecture: all\nMaintainer: {} <{}@localhost>\n"
      "Depends: mavrel\nSection: misc\nPriority: optional\nDescription: {}\n"
      " Hybrid web application {}, run by the Mavrel host.\n",
      packageName, facts.version, facts.identifier, packageName, summary, facts.identifier);
}

// Only the name is free text and needs escaping. Icon has no folder or extension, so it matches
// the id.png or id.svg that buildPackage installs.
std::string desktopEntry(const AppFacts& facts) {
  return fmt::format(
      "[Desktop Entry]\nType=Application\nName={}\nExec=/usr/bin/{}\nIcon={}\n"
      "Terminal=false\nCategories=Utility;\n",
      desktopEntryValue(facts.name), facts.identifier, facts.identifier);
}

// The doubled braces are fmt's escape for the single ones of the shell. The user's words come
// before the folder, so they reach "run" as options.
std::string launcher(const AppFacts& facts) {
  // Found beside the launcher, so an unpacked package runs where it lies; MAVREL_HOST names
  // another host.
  return fmt::format(
      "#!/bin/sh\nhere=$(dirname \"$(readlink -f \"$0\")\")\n"
      "exec \"${{MAVREL_HOST:-$here/mavrel}}\" run \"$@\" \"$here/../share/{}\"\n",
      facts.identifier);
}

/// Copies the application's files, never a link that could point outside it.
bool copyApplication(const fs::path& from, const fs::path& to, std::string& problem) {
  std::error_code error;
  fs::create_directories(to, error);
  // Visits a folder before its contents, so the target folder exists when its files are copied. A
  // failed step sets error, which ends the loop and is reported below it.
  for (auto it = fs::recursive_directory_iterator(from, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    const auto relative = it->path().lexically_relative(from);
    // Must come before the two tests below, which follow links and would take a link for its
    // target.
    if (it->is_symlink(error)) {
      problem = fmt::format("{} is a link; package only real files", it->path().string());
      return false;
    }
    if (it->is_directory(error)) {
      fs::create_directories(to / relative, error);
      fs::permissions(to / relative, fs::perms(0755), error);
    } else if (it->is_regular_file(error)) {
      fs::copy_file(it->path(), to / relative, error);
      fs::permissions(to / relative, fs::perms(0644), error);
    }
    if (error) {
      break;
    }
  }
  if (error) {
    problem = fmt::format("cannot copy {}: {}", from.string(), error.message());
    return false;
  }
  return true;
}

// Creates each level separately to give each mode 0755: "usr/share/applications" makes usr,
// usr/share and usr/share/applications. A level that exists already is no error, so the folders
// may share parents.
bool makeFolders(const fs::path& root, std::initializer_list<const char*> folders) {
  std::error_code error;
  fs::create_directory(root, error);
  fs::permissions(root, fs::perms(0755), error);
  for (const char* folder : folders) {
    fs::path path = root;
    for (const auto& part : fs::path(folder)) {
      path /= part;
      fs::create_directory(path, error);
      fs::permissions(path, fs::perms(0755), error);
      if (error) {
        return false;
      }
    }
  }
  return true;
}

/// The application's icon: icon.png or icon.svg in the folder or in www/.
std::optional<fs::path> findIcon(const fs::path& appDir) {
  for (const char* candidate : {"icon.png", "icon.svg", "www/icon.png", "www/icon.svg"}) {
    std::error_code error;
    // symlink_status does not follow links, so a linked icon is passed over and the next candidate
    // is tried.
    if (fs::is_regular_file(fs::symlink_status(appDir / candidate, error))) {
      return appDir / candidate;
    }
  }
  return std::nullopt;
}

/// Runs a program with arguments, no shell; its error output becomes `problem`.
bool runProgram(const std::vector<std::string>& arguments, std::string& problem) {
  std::vector<char*> argv;
  // argv points into these copies, so owned must outlive the call and must not grow once the
  // pointers are taken.
  std::vector<std::string> owned = arguments;
  for (auto& argument : owned) {
    argv.push_back(argument.data());
  }
  argv.push_back(nullptr);
  g_autofree char* output = nullptr;
  g_autofree char* errors = nullptr;
  int status = -1;
  GError* spawnError = nullptr;
  if (!g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &output,
                    &errors, &status, &spawnError)) {
    problem = fmt::format("cannot run {}: {}", arguments[0], spawnError->message);
    g_error_free(spawnError);
    return false;
  }
  // False for a non-zero exit code and for an end by a signal. Both captured streams go into the
  // message, as a tool may report on either.
  if (!g_spawn_check_wait_status(status, nullptr)) {
    problem =
        fmt::format("{} failed: {}{}", arguments[0], output ? output : "", errors ? errors : "");
    return false;
  }
  return true;
}

/// Removes the scratch folder whatever happens.
struct ScratchFolder {
  fs::path path;
  ~ScratchFolder() {
    std::error_code ignored;
    if (!path.empty()) {
      fs::remove_all(path, ignored);
    }
  }
};

// Each step needs the one before it, and the first failure returns. Nothing appears under the
// final name until dpkg-deb has succeeded.
int buildPackage(const PackageOptions& options) {
  std::string problem;
  const auto facts = readFacts(options.appDir, problem);
  if (!facts) {
    return failure(problem);
  }
  std::error_code error;
  fs::create_directories(options.out, error);
  if (!fs::is_directory(options.out, error)) {
    return failure("cannot make the output folder " + options.out.string());
  }
  // The scratch folder lies inside the output folder so that the final rename stays on one file
  // system; a rename across two would fail. g_mkdtemp fills in the X's in place, hence the
  // writable, null-terminated copy.
  const auto pattern = (options.out / ".mavrel-package-XXXXXX").string();
  std::vector<char> made(pattern.begin(), pattern.end());
  made.push_back('\0');
  if (!g_mkdtemp(made.data())) {
    return failure("cannot make a scratch folder in " + options.out.string());
  }
  // From here on, each return removes the scratch folder.
  const ScratchFolder scratch{made.data()};
  const auto root = scratch.path / "root";
  const auto& id = facts->identifier;
  const auto packageName = lowercase(id);
  const auto icon = findIcon(options.appDir);
  // A PNG goes to pixmaps; an SVG, or the default icon when none is found, goes to the scalable
  // theme folder. iconFile below must choose its extension to match.
  const auto iconFolder = icon && icon->extension() == ".png"
                              ? "usr/share/pixmaps"
                              : "usr/share/icons/hicolor/scalable/apps";
  if (!makeFolders(root, {"DEBIAN", "usr/bin", "usr/share/applications", iconFolder})) {
    return failure("cannot make the package folders");
  }
  const auto iconFile = root / iconFolder / (id + (icon ? icon->extension().string() : ".svg"));
  const auto desktopFile = root / "usr/share/applications" / (id + ".desktop");
  if (!copyApplication(options.appDir, root / "usr/share" / id, problem)) {
    return failure(problem);
  }
  const bool written =
      writeFile(root / "DEBIAN/control", controlFile(*facts, packageName), fs::perms(0644)) &&
      writeFile(root / "usr/bin" / id, launcher(*facts), fs::perms(0755)) &&
      writeFile(desktopFile, desktopEntry(*facts), fs::perms(0644)) &&
      (icon ? fs::copy_file(*icon, iconFile, error) &&
                  (fs::permissions(iconFile, fs::perms(0644), error), !error)
            : writeFile(iconFile, kDefaultIcon, fs::perms(0644)));
  if (!written) {
    return failure("cannot write the package files");
  }
  // The check is optional: without the validator on the PATH it is skipped, but a complaint from
  // it stops the build.
  if (g_autofree char* validator = g_find_program_in_path("desktop-file-validate")) {
    if (!runProgram({validator, desktopFile.string()}, problem)) {
      return failure(problem);
    }
  }
  const auto built = scratch.path / "package.deb";
  // --root-owner-group records root as the owner of the files, so the build needs no root rights.
  if (!runProgram({"dpkg-deb", "--root-owner-group", "--build", root.string(), built.string()},
                  problem)) {
    return failure(problem);
  }
  // For example org.example.app_1.2.0_all.deb; "all" repeats the Architecture field of
  // controlFile. The rename replaces an earlier package of the same name.
  const auto target = options.out / fmt::format("{}_{}_all.deb", packageName, facts->version);
  fs::rename(built, target, error);
  if (error) {
    return failure(
        fmt::format("cannot move the package to {}: {}", target.string(), error.message()));
  }
  std::printf("%s\n", target.c_str());
  return 0;
}

}  // namespace

// Escapes text for one value of a desktop entry, so a line break in it becomes a backslash and an
// n and cannot start another key. Control characters without an escape become spaces.
std::string desktopEntryValue(std::string_view text) {
  std::string value;
  for (const char c : text) {
    switch (c) {
      case '\\':
        value += "\\\\";
        break;
      case '\n':
        value += "\\n";
        break;
      case '\t':
        value += "\\t";
        break;
      case '\r':
        value += "\\r";
        break;
      default:
        value += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? ' ' : c;
    }
  }
  // Unlike controlLine, this repairs invalid UTF-8 with replacement characters and keeps the rest
  // of the name.
  if (!g_utf8_validate(value.data(), static_cast<gssize>(value.size()), nullptr)) {
    g_autofree char* valid = g_utf8_make_valid(value.data(), static_cast<gssize>(value.size()));
    value = valid;
  }
  // Runs last, so it also catches a space that replaced a control character.
  if (!value.empty() && value.front() == ' ') {
    value.replace(0, 1, "\\s");  // A leading space is dropped unless escaped.
  }
  return value;
}

// Stops at the first bad argument. The folder and --deb are both required, in any order.
int runPackageCommand(const std::vector<std::string>& arguments) {
  PackageOptions options;
  std::optional<fs::path> appDir;
  bool deb = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const auto& argument = arguments[i];
    if (argument == "--deb") {
      deb = true;
    } else if (argument == "--out") {
      if (i + 1 >= arguments.size()) {
        return usageError("--out needs a folder");
      }
      options.out = arguments[++i];
    } else if (argument.starts_with("-")) {
      return usageError("unknown option " + argument);
    } else if (!appDir) {
      appDir = argument;
    } else {
      return usageError("only one application folder can be packaged");
    }
  }
  if (!appDir) {
    return usageError("needs the application folder");
  }
  if (!deb) {
    return usageError("needs the kind of package: --deb");
  }
  std::error_code error;
  // A missing folder is bad usage, exit code 2, while an unusable Info.plist inside it gives 1
  // from buildPackage.
  if (!fs::is_directory(*appDir, error)) {
    return usageError("no application folder at " + appDir->string());
  }
  options.appDir = *appDir;
  return buildPackage(options);
}

}  // namespace mavrel
