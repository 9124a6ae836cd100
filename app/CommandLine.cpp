#include "app/CommandLine.h"

#include <charconv>
#include <limits>

namespace mavrel {

std::string usageText() {
  return R"(Usage: mavrel <command> [options]

Mavrel runs a hybrid web application: a folder with config.xml, Info.plist and www/.

Commands:
  run [APP_DIR]      Run an application (default: the demo app). Page console lines and host
                     log lines go to standard output, one per line. The run ends with exit code 0
                     when the page calls window.close().
  create DIR [--id ID] [--name NAME]
                     Make a new application in DIR (missing or empty) that runs as it is: its
                     page waits for "deviceready", shows it, and closes itself when headless.
                     ID is a reverse-domain name (default org.example.<folder name>).
  plugins [--json]   List the plugin classes this program offers: the feature name config.xml
                     gives each, its page module file in www/, and the preferences it reads.
  check APP_DIR      Report every problem of an application without running it, one per line:
                     a missing start page, a feature naming a class this program lacks, an
                     access origin that does not parse, an unknown preference value, a page
                     library older than this program's. Exit code 0 when clean, 1 otherwise.
  package APP_DIR --deb [--out DIR]
                     Build a Debian package of an application into DIR (default: here): the
                     application under /usr/share/<id>/, a launcher /usr/bin/<id>, a desktop
                     entry and an icon (icon.png or icon.svg of the application, or a default).
                     It depends on the package mavrel (scripts/package-host builds it).
  image fit|fill IN OUT --width W --height H [--quality Q]
                     Scale a JPEG or PNG picture to fit inside, or to fill and crop, W x H.
  contacts import|export FILE [--store DB] [--version 3.0|4.0]
                     Copy the contacts of a vCard file (3.0 or 4.0) into the embedded address
                     book, or all of them out to one (4.0 unless asked). DB defaults to
                     $XDG_DATA_HOME/mavrel/contacts.sqlite. A file that does not parse changes
                     nothing.
  help               Show this text.

Options of run:
  --headless         Run the page in the headless engine, without a display.
  --timeout SECONDS  End the run after SECONDS with exit code 124 (default 30; 0 waits forever).
  --open-url URL     Open the application with URL, as another application would; the page's
                     handleOpenURL receives it once it is ready.
  --screenshot FILE  Save a PNG of the window once the page has loaded and "deviceready" has
                     fired, then exit 0 (window runs only).
  --inspector        Enable the web inspector (window runs only).
  --devices FILE     Script the devices and screens the JSON file names: sensors as timelines,
                     camera frames, contacts, and the user's answers to screens. Effects the page
                     cannot see are written as "[device] " lines. Headless runs without it have
                     no devices; window runs keep the real ones the file leaves out.
  -h, --help         Show this text.
)";
}

std::chrono::milliseconds runTimeLimit(std::chrono::seconds timeout) {
  constexpr auto kLongest =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::milliseconds::max());
  if (timeout.count() <= 0 || timeout >= kLongest) {
    return std::chrono::milliseconds::max();
  }
  return timeout;
}

RunRequest parseRunArguments(const std::vector<std::string>& arguments,
                             const std::filesystem::path& defaultAppDir) {
  RunOptions options;
  std::optional<std::filesystem::path> appDir;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    const auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= arguments.size()) {
        return std::nullopt;
      }
      return arguments[++i];
    };
    if (argument == "-h" || argument == "--help") {
      return HelpRequest{usageText()};
    }
    if (argument == "--headless") {
      options.headless = true;
    } else if (argument == "--inspector") {
      options.inspector = true;
    } else if (argument == "--timeout") {
      const auto text = value();
      long seconds = -1;
      const auto [end, error] =
          text ? std::from_chars(text->data(), text->data() + text->size(), seconds)
               : std::from_chars_result{nullptr, std::errc::invalid_argument};
      const bool whole = text && end == text->data() + text->size();
      if (error == std::errc::result_out_of_range && whole && !text->starts_with('-')) {
        seconds = std::numeric_limits<long>::max();  // Longer than any run: no limit.
      } else if (error != std::errc() || !whole || seconds < 0) {
        return UsageError{"--timeout needs a number of seconds (0 or more)"};
      }
      options.timeout = std::chrono::seconds(seconds);
    } else if (argument == "--open-url") {
      options.openURL = value();
      if (!options.openURL) {
        return UsageError{"--open-url needs a URL"};
      }
    } else if (argument == "--devices") {
      const auto file = value();
      if (!file) {
        return UsageError{"--devices needs a devices file"};
      }
      options.devices = *file;
    } else if (argument == "--screenshot") {
      const auto file = value();
      if (!file) {
        return UsageError{"--screenshot needs a file name"};
      }
      options.screenshot = *file;
    } else if (argument.starts_with("-")) {
      return UsageError{"unknown option " + argument};
    } else if (!appDir) {
      appDir = argument;
    } else {
      return UsageError{"only one application folder can be run"};
    }
  }
  options.appDir = appDir.value_or(defaultAppDir);
  return options;
}

}  // namespace mavrel
