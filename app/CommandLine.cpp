/*
 * Turns the words after "run" into one RunRequest: options to run with, help text to print, or an
 * error message. parseRunArguments reads the words from left to right, sends a --timeout value
 * through timeoutSeconds, and checks combinations once all words are read. It starts nothing and
 * opens no file: reading the devices file (loadDevicesFile) and turning the seconds into a limit
 * in milliseconds (runTimeLimit) are separate calls. Bad input comes back as a value, and nothing
 * here ends the process.
 */
#include "app/CommandLine.h"

#include <charconv>
#include <cstdio>
#include <limits>

namespace mavrel {

// The raw string is printed as typed, so quotes and backslashes need no escapes; a closing
// parenthesis directly followed by a quote mark would end it early. Defaults and accepted words
// are repeated here by hand: the 30 seconds and webkit under "Options of run" match the initial
// values in RunOptions, and the two engine names match the comparisons in parseRunArguments, so a
// change there needs the same change here.
std::string usageText() {
  return R"(Usage: mavrel <command> [options]

Mavrel runs a hybrid web application: a folder with config.xml, Info.plist and www/.

Commands:
  run [APP_DIR]      Run an application (default: the demo app). Page console lines and host
                     log lines go to standard output, one per line. The run ends with exit code 0
                     when the page calls window.close(). An uncaught error or unhandled
                     rejection of the page is a line "[page] ERROR: FILE:LINE:COLUMN: Uncaught
                     MESSAGE" (or "Unhandled rejection: MESSAGE"), then a line per frame of
                     its stack; files of the app are named by their path in www/.
  dev APP_DIR [--devices FILE] [--headless] [--dev-url URL] [--timeout SECONDS]
                     Run an application while you work on it, as run does, with the web
                     inspector on. A saved change in www/ reloads the page in the same window
                     (the devices file's clock goes on), with a line "reloaded after a change
                     to www/app.js"; a change to config.xml restarts the plugins, whitelist and
                     preferences in place. A file that went away or a config.xml that does not
                     parse is a message, and the last good page or configuration stays. The
                     page's uncaught errors also show over the page until dismissed. With
                     --dev-url (http or https on localhost or 127.0.0.1) the pages come
                     from that development server instead of www/; one that does not answer
                     ends the command with exit code 2. Runs until the window closes, Ctrl-C
                     (exit code 130) or --timeout (none by default).
  create DIR [--id ID] [--name NAME] [--template vite]
                     Make a new application in DIR (missing or empty) that runs as it is: its
                     page waits for "deviceready", shows it, and closes itself when headless;
                     www/test.html holds one test that `mavrel test` runs. With --template vite
                     the page is a Vite project in TypeScript beside www/ (npm install, then
                     npm run dev runs it in `mavrel dev`; npm run build writes www/).
                     ID is a reverse-domain name (default org.example.<folder name>).
  plugins [--json]   List the plugin classes this program offers: the feature name config.xml
                     gives each, its page module file in www/, and the preferences it reads.
  plugin new DIR --service NAME [--id ID]
                     Write a plugin project: a class NAMEPlugin with the actions echo and
                     echoLater, its page module and types in www/, and a test page; it builds
                     with cmake -S DIR -B DIR/build && cmake --build DIR/build against this
                     program's plugin kit, and `mavrel test DIR` runs its tests.
  plugin add APP_DIR NAME|PLUGIN_DIR
                     Add a built-in plugin (a feature of `mavrel plugins`) or a plugin project's
                     plugin (built when needed; its library goes to APP_DIR/plugins/) to an
                     application: its <feature> into config.xml, edited in place, and its page
                     module into www/. Load the module in your pages after mavrel.js.
  plugin remove APP_DIR NAME
                     Undo plugin add: the feature out of config.xml, and the files add brought
                     that no other feature needs.
  plugin list APP_DIR
                     Show the application's plugins: feature, class, built-in or its own, and
                     version. `mavrel plugin --help` tells more.
  check APP_DIR      Report every problem of an application without running it, one per line:
                     a missing start page, a feature naming a class this program lacks, a
                     feature whose page module no page of www/ loads, a page module loaded
                     without its feature, an access origin that does not parse, an unknown
                     preference value, a page library older than this program's. Exit code 0
                     when clean, 1 otherwise.
  package APP_DIR --deb [--out DIR]
                     Build a Debian package of an application into DIR (default: here): the
                     application under /usr/share/<id>/, a launcher /usr/bin/<id>, a desktop
                     entry opening the app's URL schemes (CFBundleURLSchemes), AppStream
                     metainfo and an icon (icon.png or icon.svg, or a default) at 48 to 256
                     pixels. Version, maintainer, homepage and description come from
                     Info.plist's CFBundleShortVersionString (else config.xml's version) and
                     config.xml's <author email href> and <description>. Left out: dot-files,
                     devices.json, the test page and what the app's .mavrelignore names (one
                     pattern a line, * and ? as in file names; with a slash before its end it
                     matches the path from the app folder, else any name; a last slash:
                     folders only).
                     It depends on the package mavrel (scripts/package-host builds it).
  image fit|fill IN OUT --width W --height H [--quality Q]
                     Scale a JPEG or PNG picture to fit inside, or to fill and crop, W x H.
  test APP_DIR [--devices FILE] [--junit FILE] [--tap] [--timeout SECONDS] [--data DIR]
                     Run the application's test page (www/test.html, or the page config.xml's
                     preference "TestPage" names) in WebKit without a display, as --headless
                     does. The app writes into fresh folders of the run's own, removed after
                     it, or into DIR as run --data does (a run can leave data there for a test
                     to find). The page registers named tests with
                     mavrel.require('mavrel/test').test(name, fn); they run one after the other
                     once "deviceready" has fired. A test fails when fn throws, or returns a
                     promise that rejects or does not settle within 10 s (test(name, fn,
                     {timeout: ms}) sets another limit). Prints "PASS name" with its time
                     or "FAIL name: reason" per test, then "N passed, N failed"; --junit
                     writes a JUnit XML report, --tap prints TAP instead of those lines (page
                     and host lines then go to standard error). A page that never reports,
                     closes its window or navigates away fails; --timeout (default 120) ends
                     the whole run, failing the tests that had not finished.
                     Exit code 0 when every test passed, 1 otherwise, 2 for bad usage.
  contacts import|export FILE [--store DB] [--version 3.0|4.0]
                     Copy the contacts of a vCard file (3.0 or 4.0) into the embedded address
                     book, or all of them out to one (4.0 unless asked). DB defaults to
                     $XDG_DATA_HOME/mavrel/contacts.sqlite. A file that does not parse changes
                     nothing.
  help               Show this text.

Options of run:
  --headless         Run without showing a window: the page runs in the real engine (WebKitGTK)
                     on a private virtual display (Xvfb) the run starts and ends itself, even
                     when a display is present. The page's user agent ends in "Headless".
  --engine webkit|jsc
                     The engine of the page (default webkit). jsc is the project's own bridge
                     test environment, without a display: a bare JavaScriptCore context with a
                     partial document: no layout, innerHTML, URL, TextEncoder or IndexedDB,
                     fetch reaches the host's own schemes (mvlfile) but not the app's files,
                     and querySelector finds only what the page's markup held. It
                     starts fast and suits pages that only call plugins.
  --timeout SECONDS  End the run after SECONDS with exit code 124 (default 30; 0 waits forever).
  --open-url URL     Open the application with URL, as another application would; the page's
                     handleOpenURL receives it once it is ready.
  --screenshot FILE  Save a PNG of the window once the page has loaded and "deviceready" has
                     fired, then exit 0 (webkit engine only; headless runs too). It shows the
                     host's screens over the page, open in-app browsers with their pages
                     included; screens shown before it take their answers from the devices
                     file only once it is saved.
  --keep-running     With --screenshot: after the picture the run goes on until the page closes
                     its window (exit code 0) or --timeout ends it.
  --inspector        Enable the web inspector (webkit engine only).
  --devices FILE     Script the devices and screens the JSON file names: sensors as timelines,
                     camera frames, contacts, and the user's answers to screens. Effects the page
                     cannot see are written as "[device] " lines. Headless runs without it have
                     no devices; window runs keep the real ones the file leaves out.
  --data DIR         Keep every folder the app writes in DIR instead of the user's own
                     ($XDG_DATA_HOME/mavrel/<id> and its cache, config and runtime siblings):
                     Documents, Library (with Caches, Preferences and the web view's storage)
                     and tmp. DIR is made when missing.
  -h, --help         Show this text.
)";
}

// Stays in seconds until the value is known to fit, because the conversion to milliseconds
// multiplies by 1000 and could overflow. 30 s comes back as 30000 ms, 0 as milliseconds::max(). A
// caller must test for that maximum before adding the result to a time point, since the sum would
// overflow.
std::chrono::milliseconds runTimeLimit(std::chrono::seconds timeout) {
  // The largest number of whole seconds that fits in milliseconds, rounded down by duration_cast:
  // 9223372036854775 with a 64-bit count.
  constexpr auto kLongest =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::milliseconds::max());
  // Both sides are seconds, so the comparison multiplies nothing. With kLongest in milliseconds,
  // comparing would first convert timeout and could itself overflow.
  if (timeout.count() <= 0 || timeout >= kLongest) {
    return std::chrono::milliseconds::max();
  }
  return timeout;
}

// Accepts the text only when from_chars reads it to its last character: "30" gives 30, while
// "30s", "1.5", " 30", "+30" and an empty text give none. An absent text, as when --timeout is the
// last word, gives none as well.
std::optional<std::chrono::seconds> timeoutSeconds(const std::optional<std::string>& text) {
  long seconds = -1;
  // An absent text gets the error from_chars reports when it finds no digits, so both cases go
  // through the same tests below.
  const auto [end, error] =
      text ? std::from_chars(text->data(), text->data() + text->size(), seconds)
           : std::from_chars_result{nullptr, std::errc::invalid_argument};
  // For a value that is too large, from_chars still moves end past all the digits, so this also
  // tells "99999999999999999999" from the same digits followed by a letter. With no text, the &&
  // stops before the null end is compared.
  const bool whole = text && end == text->data() + text->size();
  // On overflow seconds keeps its -1 and error is set, so this case must come before the checks
  // below, which would refuse it. A hugely negative number is excluded by its sign and falls
  // through to none. Where long has 64 bits, runTimeLimit turns this largest value into no limit.
  if (error == std::errc::result_out_of_range && whole && !text->starts_with('-')) {
    return std::chrono::seconds(std::numeric_limits<long>::max());  // Longer than any run.
  }
  // "-5" parses without an error, so the sign needs its own test.
  if (error != std::errc() || !whole || seconds < 0) {
    return std::nullopt;
  }
  return std::chrono::seconds(seconds);
}

// Returns true without touching loaded when no file is named, so true does not promise a
// DevicesFile: a pointer that was null before the call is still null. On false, loaded keeps its
// old value too, as the assignment is reached only after load has returned.
bool loadDevicesFile(const std::optional<std::filesystem::path>& file,
                     std::shared_ptr<const DevicesFile>& loaded) {
  if (!file) {
    return true;
  }
  // Only a DevicesFileError becomes a message and false; other exceptions pass through to the
  // caller.
  try {
    loaded = DevicesFile::load(*file);
    return true;
  } catch (const DevicesFileError& error) {
    std::fprintf(stderr, "mavrel: %s\n", error.what());
    return false;
  }
}

// Makes one pass in which the first error or help request ends the parsing: "-h --bogus" gives the
// help, "--bogus -h" the error. Options and the folder may come in any order. An option given
// twice keeps its last value, whereas a second folder is an error. Only the path of the devices
// file is stored; devicesFile stays null.
RunRequest parseRunArguments(const std::vector<std::string>& arguments,
                             const std::filesystem::path& defaultAppDir) {
  RunOptions options;
  // Kept apart from options.appDir so that a second folder can be told from the first, and a given
  // folder from the default.
  std::optional<std::filesystem::path> appDir;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    // Hands out the word after the option and moves i onto it, so the loop does not read it again
    // as an option or a folder. Call it once per option, as a second call would take one more
    // word. The word is taken whatever it looks like: "--open-url -h" makes "-h" the URL and shows
    // no help. At the end of the arguments i stays put and the result is empty.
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
    } else if (argument == "--engine") {
      const auto name = value();
      // An empty optional is unequal to every string, so a missing name ends in the same error as
      // an unknown one.
      if (name == "webkit") {
        options.engine = Engine::WebKit;
      } else if (name == "jsc") {
        options.engine = Engine::JavaScriptCore;
      } else {
        return UsageError{"--engine needs webkit or jsc"};
      }
    } else if (argument == "--inspector") {
      options.inspector = true;
    } else if (argument == "--timeout") {
      const auto seconds = timeoutSeconds(value());
      // Covers a missing value and an unusable one alike; 0 passes and means no limit to
      // runTimeLimit.
      if (!seconds) {
        return UsageError{"--timeout needs a number of seconds (0 or more)"};
      }
      options.timeout = *seconds;
    } else if (argument == "--open-url") {
      options.openURL = value();
      // Storing before checking does no harm here: when the value is missing, the function returns
      // the error and options is dropped.
      if (!options.openURL) {
        return UsageError{"--open-url needs a URL"};
      }
    } else if (argument == "--devices") {
      const auto file = value();
      if (!file) {
        return UsageError{"--devices needs a devices file"};
      }
      options.devices = *file;
    } else if (argument == "--data") {
      const auto folder = value();
      // An empty word, which a quoted but unset shell variable gives, is refused as well, since an
      // empty path names no folder.
      if (!folder || folder->empty()) {
        return UsageError{"--data needs a folder"};
      }
      options.dataDir = *folder;
    } else if (argument == "--screenshot") {
      const auto file = value();
      if (!file) {
        return UsageError{"--screenshot needs a file name"};
      }
      options.screenshot = *file;
    } else if (argument == "--keep-running") {
      options.keepRunning = true;
    } else if (argument.starts_with("-")) {
      // Must stay after the known options, which start with a dash too. A folder whose name starts
      // with a dash can be given as "./-name".
      return UsageError{"unknown option " + argument};
    } else if (!appDir) {
      appDir = argument;
    } else {
      return UsageError{"only one application folder can be run"};
    }
  }
  // Tested after the loop because the order is free: "--inspector --engine jsc" must fail just as
  // "--engine jsc --inspector" does.
  if (options.engine == Engine::JavaScriptCore && (options.screenshot || options.inspector)) {
    return UsageError{"--screenshot and --inspector need the webkit engine"};
  }
  // The flag only changes what follows a screenshot, so without one it is refused rather than
  // silently ignored.
  if (options.keepRunning && !options.screenshot) {
    return UsageError{"--keep-running goes with --screenshot"};
  }
  // Neither the given folder nor the default is checked for existence here.
  options.appDir = appDir.value_or(defaultAppDir);
  return options;
}

}  // namespace mavrel
