/*
 * Writes the starting files of a new application folder and tells the developer what to run next.
 * The arguments are parsed and checked in full before the first write, so a usage mistake leaves
 * the disk untouched. Then the www folder, config.xml, Info.plist and devices.json are made, and
 * after them the page, either as plain HTML with a copied mavrel.js or as a Vite project. The
 * texts are format strings filled from one CreateOptions value, with the name and the identifier
 * escaped on the way in. The page writers answer an error text, or nothing when they succeed.
 */
#include "app/commands/CreateCommand.h"

#include <cstdio>
#include <fstream>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "app/commands/ViteTemplate.h"
#include "base/Files.h"
#include "host/AppDirectories.h"

namespace mavrel {
namespace {

namespace fs = std::filesystem;

struct CreateOptions {
  fs::path dir;
  std::string identifier;
  std::string name;
  bool vite = false;
};

int usageError(const std::string& message) {
  std::fprintf(stderr, "mavrel create: %s\nTry 'mavrel --help'.\n", message.c_str());
  return 2;
}

/// "org.example." and the folder's name reduced to letters, digits and hyphens.
std::string identifierFor(const fs::path& dir) {
  // Capitals become lowercase, and a run of other characters becomes a single hyphen, dropped at
  // both ends. "My App (2)" gives "my-app-" up to the bracket, which adds no second hyphen, then
  // "2" and a last hyphen that is trimmed: org.example.my-app-2. A name with no letter or digit in
  // it ends up empty and falls back to "app".
  std::string part;
  for (const char c : dir.filename().string()) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (plain || (c >= 'A' && c <= 'Z')) {
      // The letter's distance from 'A' is added to 'a', so 'M', 12 places on, becomes 'm'. This
      // keeps the result independent of the locale.
      part += static_cast<char>(plain ? c : c - 'A' + 'a');
    } else if (!part.empty() && part.back() != '-') {
      part += '-';
    }
  }
  while (!part.empty() && part.back() == '-') {
    part.pop_back();
  }
  return "org.example." + (part.empty() ? std::string("app") : part);
}

// The placeholders are filled in order, identifier first. The identifier stands inside an
// attribute and the name between tags; escapeXml covers both places.
std::string configXml(const CreateOptions& options) {
  return fmt::format(R"(<?xml version="1.0" encoding="UTF-8"?>
<widget id="{}" version="1.0.0">
  <name>{}</name>
  <content src="index.html" />
  <feature name="Console">
    <param name="ios-package" value="MVLLogger" />
  </feature>
</widget>
)",
                     escapeXml(options.identifier), escapeXml(options.name));
}

// The arguments are numbered because the name is used twice, as the display name and in the
// location sentence.
std::string infoPlist(const CreateOptions& options) {
  return fmt::format(R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>CFBundleIdentifier</key>
  <string>{0}</string>
  <key>CFBundleDisplayName</key>
  <string>{1}</string>
  <key>CFBundleShortVersionString</key>
  <string>1.0.0</string>
  <key>NSLocationWhenInUseUsageDescription</key>
  <string>{1} shows where you are.</string>
</dict>
</plist>
)",
                     escapeXml(options.identifier), escapeXml(options.name));
}

// A headless run ends when the page closes its window, so the page does that there once ready.
std::string indexHtml(const CreateOptions& options) {
  // Braces that belong to the script are doubled, since fmt reads a single one as a placeholder. A
  // brace added to this text must be doubled too.
  return fmt::format(R"(<!DOCTYPE html>
<html>
<head>
  <meta charset="utf-8">
  <meta name="viewport" content="width=device-width, initial-scale=1">
  <title>{}</title>
</head>
<body>
  <h1>{}</h1>
  <p id="status">Waiting for deviceready…</p>
  <script src="mavrel.js"></script>
  <script>
    document.addEventListener('deviceready', function () {{
      document.getElementById('status').textContent = 'deviceready';
      console.log('deviceready');
      if (/Headless/.test(navigator.userAgent)) {{
        window.close();
      }}
    }});
  </script>
</body>
</html>
)",
                     escapeXml(options.name), escapeXml(options.name));
}

// Scripted devices for runs without hardware (`--devices devices.json`): a starting point the
// developer edits, every section as the host reads it.
constexpr std::string_view kDevicesJson = R"({
  "position": {
    "authorization": "granted",
    "timeline": [
      {"at": 0, "latitude": 48.8584, "longitude": 2.2945, "altitude": 35, "accuracy": 5},
      {"at": 1000, "latitude": 48.8590, "longitude": 2.2950, "accuracy": 5}
    ]
  },
  "heading": {"timeline": [{"at": 0, "magneticHeading": 271.5, "trueHeading": 272.1, "headingAccuracy": 2}]},
  "acceleration": {"timeline": [{"at": 0, "x": 0.0, "y": 0.0, "z": -1.0}]},
  "battery": {"timeline": [{"at": 0, "level": 0.8, "state": "unplugged"}]},
  "network": {"timeline": [{"at": 0, "type": "wifi"}]},
  "answers": []
}
)";

// `mavrel test` runs this page. Its one test reads a file of the app, as pages may.
constexpr std::string_view kTestHtml = R"(<!DOCTYPE html>
<html>
<head>
  <meta charset="utf-8">
  <title>Tests</title>
</head>
<body>
  <script src="mavrel.js"></script>
  <script>
    var t = mavrel.require('mavrel/test');

    t.test('the start page is part of the app', function () {
      return fetch('index.html').then(function (response) {
        t.assert(response.ok, 'index.html answered ' + response.status);
        return response.text();
      }).then(function (text) {
        t.assert(text.indexOf('deviceready') >= 0, 'index.html waits for deviceready');
      });
    });
  </script>
</body>
</html>
)";

/// The page as create writes it without a template: it runs as it is.
std::optional<std::string> writePlainPage(const CreateOptions& options,
                                          const fs::path& pageLibraryDir) {
  // Set by the copy alone. When one of the two writes fails, the chain stops before the copy and
  // this stays clear.
  std::error_code error;
  const bool written =
      writeWholeFile(options.dir / "www/index.html", indexHtml(options)) &&
      writeWholeFile(options.dir / "www/test.html", kTestHtml) &&
      fs::copy_file(pageLibraryDir / "mavrel.js", options.dir / "www/mavrel.js", error);
  if (written) {
    return std::nullopt;
  }
  // The colon and the system's reason are added just when there is one, so a failed write gives
  // the plain sentence and a failed copy names its cause.
  return fmt::format("cannot write the application in {}{}{}", options.dir.string(),
                     error ? ": " : "", error ? error.message() : "");
}

std::optional<std::string> writeVitePage(const CreateOptions& options,
                                         const fs::path& pageLibraryDir) {
  std::error_code error;
  // The link leads to the executable that is running now, so the project gets that program's path
  // and not whichever one the shell would find. If the link cannot be read, the bare command name
  // stands in.
  auto program = fs::read_symlink("/proc/self/exe", error);
  if (error) {
    program = "mavrel";
  }
  return writeViteProject(options.dir, {options.name, options.identifier, pageLibraryDir, program});
}

void printNextSteps(const CreateOptions& options) {
  const auto* dir = options.dir.c_str();
  std::printf("Made %s (%s) in %s.\n", options.name.c_str(), options.identifier.c_str(), dir);
  if (options.vite) {
    std::printf(
        "Install its packages with: cd %s && npm install\nDevelop with: npm run dev\nBuild "
        "and test with: npm run build && mavrel test --devices devices.json .\n",
        dir);
    return;
  }
  std::printf(
      "Run it with: mavrel run %s\nTest it with: mavrel test --devices %s/devices.json %s\n", dir,
      dir, dir);
}

// The path itself is examined, not what a symbolic link leads to. A link therefore counts as
// existing and as no folder, even when it points to an empty one, and is refused.
bool isEmptyOrMissing(const fs::path& dir) {
  std::error_code error;
  const auto status = fs::symlink_status(dir, error);
  if (!fs::exists(status)) {
    return true;
  }
  // is_empty sets the error code before it is tested at the end, so a folder that cannot be listed
  // does not pass as empty.
  return fs::is_directory(status) && fs::is_empty(dir, error) && !error;
}

}  // namespace

// Each character is looked at once and the output is never read again, so the ampersands added
// here are not escaped a second time: "A & B" becomes "A &amp; B". Calling this on text that is
// already escaped would double the escaping.
std::string escapeXml(std::string_view text) {
  std::string escaped;
  for (const char c : text) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      case '\'':
        escaped += "&apos;";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

int runCreateCommand(const std::vector<std::string>& arguments, const fs::path& pageLibraryDir) {
  // These stay empty until given, which lets a second folder be refused and lets the defaults
  // below apply just to what was left out.
  std::optional<fs::path> dir;
  std::optional<std::string> identifier;
  std::optional<std::string> name;
  bool vite = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument == "--id" || argument == "--name") {
      // A value must follow, whatever it looks like. The conditional below selects the variable to
      // assign, and the index moves past the value so that it is not taken for the folder.
      if (i + 1 >= arguments.size()) {
        return usageError(argument + " needs a value");
      }
      (argument == "--id" ? identifier : name) = arguments[++i];
    } else if (argument == "--template") {
      if (i + 1 >= arguments.size() || arguments[i + 1] != "vite") {
        return usageError("--template takes vite (the page as a Vite project)");
      }
      vite = true;
      ++i;
    } else if (argument.starts_with("-")) {
      return usageError("unknown option " + argument);
    } else if (!dir) {
      dir = argument;
    } else {
      return usageError("only one application folder can be made");
    }
  }
  if (!dir) {
    return usageError("needs the folder to make");
  }
  // Defaults come from the last part of the absolute path. For "apps/Demo" without options, the
  // identifier is org.example.demo and the name is Demo.
  CreateOptions options{*dir, identifier.value_or(identifierFor(fs::absolute(*dir))),
                        name.value_or(fs::absolute(*dir).filename().string()), vite};
  // Both a given and a derived identifier are checked.
  if (!isReverseDomainName(options.identifier)) {
    return usageError(
        fmt::format("the identifier \"{}\" is not a reverse-domain name (such as org.example.app: "
                    "dot-separated letters, digits and hyphens)",
                    options.identifier));
  }
  // Line breaks are refused here because escapeXml would pass them through unchanged.
  if (options.name.empty() || options.name.find_first_of("\n\r") != std::string::npos) {
    return usageError("the name must be one line of text");
  }
  if (!isEmptyOrMissing(options.dir)) {
    return usageError(
        fmt::format("{} exists and is not an empty folder; nothing was written", dir->string()));
  }
  std::error_code error;
  // Making www also makes the application folder and its missing parents, which the writes below
  // rely on.
  fs::create_directories(options.dir / "www", error);
  // The chain stops at the first failure. Files already written stay in the folder, and a later
  // run on it is then refused as not empty.
  const bool written = !error && writeWholeFile(options.dir / "config.xml", configXml(options)) &&
                       writeWholeFile(options.dir / "Info.plist", infoPlist(options)) &&
                       writeWholeFile(options.dir / "devices.json", kDevicesJson);
  // The page is written just when the common files are there. In all three cases an empty result
  // means success.
  auto failure = written ? (vite ? writeVitePage(options, pageLibraryDir)
                                 : writePlainPage(options, pageLibraryDir))
                         : fmt::format("cannot write the application in {}{}{}", dir->string(),
                                       error ? ": " : "", error ? error.message() : "");
  if (failure) {
    std::fprintf(stderr, "mavrel create: %s\n", failure->c_str());
    return 1;
  }
  printNextSteps(options);
  return 0;
}

}  // namespace mavrel
