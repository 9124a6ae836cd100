/*
 * Runs an app while its files are being edited. The watcher's reports go to DevLoop, which reloads
 * the configuration, reloads the page or only logs, and the windowed run tells DevLoop when a page
 * has loaded. The order of the start matters: the run calls `prepare` before the page loads, and
 * only then does DevLoop have a controller and do the signals end the run through its hooks.
 */
#include "app/runs/DevRun.h"

#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <glib-unix.h>

#include "app/runs/FileWatcher.h"
#include "app/runs/Run.h"
#include "base/Log.h"
#include "core/MVLViewController.h"

namespace mavrel {
namespace {

// Long enough to take an editor's save (a temporary file, then a rename) as one change.
constexpr std::chrono::milliseconds kQuietTime{50};
// 128 plus 2, the number of SIGINT, as shells report it; SIGTERM ends the run with the same code.
constexpr int kInterruptedExitCode = 130;

// Needs at least one path. Three paths read as "www/a.js and 2 other files", two as "www/a.js and
// 1 other file".
std::string describe(const std::vector<std::string>& paths) {
  if (paths.size() == 1) {
    return paths.front();
  }
  return fmt::format("{} and {} other file{}", paths.front(), paths.size() - 1,
                     paths.size() == 2 ? "" : "s");
}

/// What the watcher's reports do to the running app.
class DevLoop {
 public:
  void attach(MVLViewController& controller) { _controller = &controller; }

  void pageLoaded() {
    if (_reloading) {
      // The exchange clears the name, so the first load and the page's own navigations log
      // nothing.
      logf("reloaded after a change to {}", *std::exchange(_reloading, std::nullopt));
    }
  }

  void changed(const std::vector<FileWatcher::Change>& changes) {
    if (!_controller) {
      return;
    }
    std::vector<std::string> present;
    std::vector<std::string> gone;
    bool configChanged = false;
    for (const auto& change : changes) {
      if (change.path == "config.xml") {
        configChanged = true;
      } else {
        (change.exists ? present : gone).push_back(change.path);
      }
    }
    // A reloaded configuration brings the page with it, so the other changes of this report need
    // no second reload. If the configuration was kept, they are still handled below.
    if (configChanged && reloadConfiguration()) {
      return;
    }
    // A rename reports the old path as gone and the new one as present, so it reloads; only a
    // report of nothing but losses leaves the page alone.
    if (present.empty()) {
      if (!gone.empty()) {
        logf("mavrel: {} went away; the page stays as it is.", describe(gone));
      }
      return;
    }
    _reloading = describe(present);
    _controller->reloadStartPage();
  }

 private:
  // True when the page was reloaded with the new configuration.
  bool reloadConfiguration() {
    std::vector<std::string> restartNeeded;
    const auto outcome = _controller->reloadConfiguration(&restartNeeded);
    if (outcome == MVLViewController::ConfigurationReload::Kept) {
      return false;
    }
    _reloading = "config.xml";
    for (const auto& name : restartNeeded) {
      logf("mavrel: the preference {} changed; it applies from the next start of mavrel dev.",
           name);
    }
    return true;
  }

  MVLViewController* _controller = nullptr;
  std::optional<std::string> _reloading;
};

}  // namespace

int runDev(const DevOptions& options) {
  RunHooks hooks;
  DevLoop loop;
  hooks.showPageErrors = true;
  unsigned interrupt = 0;
  unsigned terminate = 0;
  hooks.prepare = [&](MVLViewController& controller) {
    if (options.devURL) {
      controller.setDevelopmentServer(*options.devURL);
    }
    loop.attach(controller);
    // From here on the run can end itself; before, the signals' own default ends the process.
    const auto interrupted = +[](gpointer data) -> gboolean {
      // `end` is set only while the run lasts, so a signal outside that time is ignored.
      if (auto& end = static_cast<RunHooks*>(data)->end) {
        end(kInterruptedExitCode);
      }
      return G_SOURCE_CONTINUE;
    };
    interrupt = g_unix_signal_add(SIGINT, interrupted, &hooks);
    terminate = g_unix_signal_add(SIGTERM, interrupted, &hooks);
  };
  hooks.onPageLoaded = [&] { loop.pageLoaded(); };
  // The pages of a development server are the server's to reload.
  std::vector<std::string> folders;
  if (!options.devURL) {
    folders.emplace_back("www");
  }
  // Declared after `loop`, which its handler refers to, so it is destroyed first. config.xml is
  // watched even when a development server supplies the pages.
  const FileWatcher watcher(options.run.appDir, {"config.xml"}, folders, kQuietTime,
                            [&](const auto& changes) { loop.changed(changes); });
  if (options.devURL) {
    logf("mavrel: the pages come from {}", options.devURL->absoluteString());
  } else {
    logf("mavrel: watching {} for changes", (options.run.appDir / "www").string());
  }
  const int exitCode = runWindowed(options.run, &hooks);
  for (const unsigned source : {interrupt, terminate}) {
    // Zero means `prepare` was never called. The sources point at the local `hooks` and must be
    // gone before it is.
    if (source) {
      g_source_remove(source);
    }
  }
  return exitCode;
}

}  // namespace mavrel
