/*
 * Runs one package in a GTK window and returns the exit code of the run. runWindowed prepares
 * display, application host and platform in that order, starts the application, and then turns the
 * main run loop until the shared RunState says the run has ended or the time limit passes. The
 * page-loaded and device-ready handlers set flags in that state; once both are set, a requested
 * picture is scheduled, and its callback may end the run. Close requests from page or window end
 * it too, unless the caller's hooks take them over. The handlers refer to locals of runWindowed,
 * so they are dropped before those go.
 */
#include <chrono>
#include <memory>
#include <string_view>

#include "app/AppDelegate.h"
#include "app/runs/Run.h"
#include "app/runs/StatsFile.h"
#include "backends/gtk/GtkApplicationHost.h"
#include "backends/gtk/GtkErrorOverlay.h"
#include "backends/gtk/GtkPeopleScreens.h"
#include "backends/gtk/GtkPlatform.h"
#include "backends/gtk/GtkWebView.h"
#include "backends/gtk/VirtualDisplay.h"
#include "base/Log.h"
#include "base/NotificationCenter.h"
#include "base/RunLoop.h"
#include "core/Notifications.h"
#include "host/Platform.h"

namespace mavrel {
namespace {

// Lets the page paint the answers of its first calls before the picture is taken.
constexpr std::chrono::milliseconds kScreenshotSettleTime{400};

// A missing name, or one that is not a string, falls back to the last part of the package path,
// extension included: `/apps/Demo.app` gives "Demo.app".
std::string windowTitle(const Package& package) {
  const Json& info = package.infoDictionary();
  if (const auto name = info.find("CFBundleDisplayName"); name != info.end() && name->is_string()) {
    return name->get<std::string>();
  }
  return package.root().filename().string();
}

// Shared by reference with the handlers of runWindowed and the picture's callbacks, so it has to
// outlive them. `ended` is what the run loop waits for; the flags for scheduled, taken and done
// keep a second trigger from starting another picture.
struct RunState {
  bool ended = false;
  int exitCode = 0;
  bool pageLoaded = false;
  bool deviceReady = false;
  bool screenshotScheduled = false;
  bool screenshotTaken = false;
  bool screenshotDone = false;
  bool screenshotFailed = false;
  /// The page closed its window while its picture was due: the run ends once it is saved.
  bool closeAfterScreenshot = false;
};

// Reached from the delayed task and from a page that closes its window; whichever comes first
// takes the picture and the other returns at once.
void takeScreenshot(RunState& state, GtkWebView& webView, const RunOptions& options) {
  if (state.screenshotTaken) {
    return;
  }
  state.screenshotTaken = true;
  // The window as drawn, with the host's own screens over the page; the page alone otherwise.
  const auto saved = [&state, &options](bool saved) {
    const auto& file = *options.screenshot;
    if (saved) {
      logf("mavrel: saved a picture of the window to {}", file.string());
    } else {
      logf("mavrel: no picture of the window was saved to {}", file.string());
    }
    state.screenshotDone = true;
    state.screenshotFailed = !saved;
    // The screens in the picture are answered from now on.
    currentPlatform().devices().releaseAnswers();
    // With keepRunning the run goes on after the picture, unless the page asked to close in the
    // meantime.
    if (!options.keepRunning || state.closeAfterScreenshot) {
      state.exitCode = saved ? 0 : 1;
      state.ended = true;
    }
  };
  // A true result from savePicture means `saved` will be called from there; on another platform,
  // or when it declines, the web view is pictured instead.
  if (auto* platform = dynamic_cast<GtkPlatform*>(&currentPlatform());
      platform && platform->gtkScreens().savePicture(*options.screenshot, saved)) {
    return;
  }
  GtkApplicationHost::saveSnapshot(webView.webkitWebView(), *options.screenshot, saved);
}

// Called by both readiness handlers, which may fire in either order: the second one gets past the
// check. screenshotScheduled keeps a later page load from posting a second task.
void takeScreenshotWhenReady(RunState& state, GtkWebView& webView, const RunOptions& options) {
  if (!state.pageLoaded || !state.deviceReady || state.screenshotScheduled) {
    return;
  }
  state.screenshotScheduled = true;
  RunLoop::main().postDelayed(kScreenshotSettleTime, [&state, &webView, &options] {
    takeScreenshot(state, webView, options);
  });
}

}  // namespace

int runWindowed(const RunOptions& options, RunHooks* hooks) {
  if (!options.headless) {
    // Over the page, as the host's other screens, so a picture of the window shows them.
    installDesktopContacts(std::make_unique<GtkPeopleScreens>([]() -> GtkWidget* {
      // Looked up on each call, because the GtkPlatform is installed only further down in
      // runWindowed.
      auto* platform = dynamic_cast<GtkPlatform*>(&currentPlatform());
      return platform ? platform->gtkScreens().sheetHost() : nullptr;
    }));
  }
  const Package package(options.appDir);
  // Checks the identifier before anything is named after it.
  auto directories = AppDirectories::forRun(package.givenIdentifier(), options.dataDir);
  // Declared before the host, so that it is destroyed after it, and started before
  // registerOrForward initialises GTK, which needs a display to connect to.
  std::unique_ptr<VirtualDisplay> display;
  if (options.headless) {
    std::string error;
    display = VirtualDisplay::start(error);
    if (!display) {
      logf("mavrel: a headless run needs a virtual display: {}; --engine jsc needs none.", error);
      return 2;
    }
  }
  // A headless run stands alone: it is never handed to a window of the same application.
  GtkApplicationHost host(options.headless ? std::string_view() : package.identifier());
  if (!host.registerOrForward(options.openURL)) {
    log("mavrel: the application is running already; the request went to it.");
    return 0;
  }
  auto installed = std::make_unique<GtkPlatform>(
      std::move(directories), GtkPlatform::Options{options.inspector, options.headless});
  // Taken before the move, which leaves `installed` empty; the platform object itself stays where
  // it is.
  GtkPlatform& platform = *installed;
  installPlatform(std::move(installed));
  currentPlatform().devices().use(options.devicesFile);
  currentPlatform().devices().setUnattended(options.headless);
  const auto stats = StatsFile::fromEnvironment();
  if (options.screenshot) {
    // The picture shows the screens of the start as a person sees them before answering.
    currentPlatform().devices().holdAnswers();
  }
  RunState state;
  {
    // The first call decides the exit code: end(0) followed by end(3) leaves 0.
    const auto end = [&state](int exitCode) {
      if (!state.ended) {
        state.exitCode = exitCode;
        state.ended = true;
      }
    };
    if (hooks) {
      hooks->end = end;
    }
    AppDelegate app(package, hooks ? hooks->prepare : nullptr);
    app.didFinishLaunching();
    // The cast to a reference throws std::bad_cast if the application's web view is of another
    // kind.
    auto& webView = dynamic_cast<GtkWebView&>(*app.viewController()->webView());
    app.viewController()->onCloseRequested = [&] {
      // A page that closes its window once it is done still gets its picture taken first.
      if (options.screenshot && !state.screenshotDone && state.pageLoaded && state.deviceReady) {
        // The picture's callback reads this flag and ends the run even with keepRunning. If the
        // picture is already under way, takeScreenshot returns at once and the flag alone does the
        // work.
        state.closeAfterScreenshot = true;
        takeScreenshot(state, webView, options);
        return;
      }
      if (hooks && hooks->onCloseRequested) {
        hooks->onCloseRequested();
        return;
      }
      end(0);
    };
    // Unlike a close by the page, a close by the user does not wait for a picture that is due.
    host.onWindowClosed = [&] {
      if (hooks && hooks->onCloseRequested) {
        hooks->onCloseRequested();
        return;
      }
      end(0);
    };
    host.onOpenURL = [&app](const std::string& text) {
      const auto url = Url::parse(text);
      if (!url) {
        logf("mavrel: not a URL: {}", text);
      }
      app.openURL(url);
    };
    if (hooks) {
      hooks->evaluate = [&webView](std::string_view script,
                                   std::function<void(std::string)> answer) {
        webView.evaluate(script, std::move(answer));
      };
    }
    host.showWindow(platform.gtkScreens().hostContent(webView.widget()), windowTitle(package),
                    GtkScreens::windowTitlebar());
    std::unique_ptr<GtkErrorOverlay> errorOverlay;
    if (hooks && hooks->showPageErrors) {
      errorOverlay = std::make_unique<GtkErrorOverlay>(platform.gtkScreens().sheetHost());
      webView.setPageErrorHandler([&](const PageError& error) { errorOverlay->show(error); });
    }

    const Observation loaded = NotificationCenter::shared().addObserver(
        kPageDidLoadNotification, nullptr, [&](const Notification&) {
          state.pageLoaded = true;
          if (hooks && hooks->onPageLoaded) {
            hooks->onPageLoaded();
          }
          if (options.screenshot) {
            takeScreenshotWhenReady(state, webView, options);
          }
        });
    webView.setDeviceReadyHandler([&] {
      state.deviceReady = true;
      if (hooks && hooks->onDeviceReady) {
        hooks->onDeviceReady();
      }
      if (options.screenshot) {
        takeScreenshotWhenReady(state, webView, options);
      }
    });
    // The first URL takes the same path as one from a later start, once the window and the
    // handlers are in place.
    if (options.openURL) {
      host.onOpenURL(*options.openURL);
    }
    const auto limit = runTimeLimit(options.timeout);
    // False means the limit passed before the run ended; the hook then chooses the exit code, if
    // there is one.
    if (!RunLoop::main().runUntil([&state] { return state.ended; }, limit)) {
      if (hooks && hooks->onTimeout) {
        state.exitCode = hooks->onTimeout();
      } else {
        logf("mavrel: the page did not close its window within {} s; giving up.",
             options.timeout.count());
        state.exitCode = kTimeoutExitCode;
      }
    }
    // With keepRunning a failed picture does not end the run, so a later end(0) is turned into 1
    // here. Other codes, such as the one for a timeout, stay.
    if (state.screenshotFailed && state.exitCode == 0) {
      state.exitCode = 1;
    }
    // The hooks belong to the caller and outlive this scope, while these two functions refer to
    // `state` and `webView`.
    if (hooks) {
      hooks->end = {};
      hooks->evaluate = {};
    }
    NotificationCenter::shared().post(kAppWillTerminateNotification);
    // Both handlers refer to locals of this scope, the error overlay among them, so they go while
    // those still exist.
    webView.setDeviceReadyHandler({});
    webView.setPageErrorHandler({});
  }
  return state.exitCode;
}

}  // namespace mavrel
