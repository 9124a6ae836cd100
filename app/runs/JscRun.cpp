/*
 * Runs an app without a window until its page asks to close or the time limit passes, giving 0 or
 * kTimeoutExitCode. The platform is installed first, because the devices and the app delegate are
 * set up on top of it.
 */
#include <cstdio>

#include "app/AppDelegate.h"
#include "app/runs/Run.h"
#include "backends/jsc/JscPlatform.h"
#include "base/Log.h"
#include "base/NotificationCenter.h"
#include "base/RunLoop.h"
#include "host/Platform.h"

namespace mavrel {

int runInJavaScriptCore(const RunOptions& options) {
  const Package package(options.appDir);
  installPlatform(std::make_unique<JscPlatform>(
      AppDirectories::forRun(package.givenIdentifier(), options.dataDir)));
  currentPlatform().devices().use(options.devicesFile);
  AppDelegate app(package);
  app.didFinishLaunching();
  bool closed = false;
  app.viewController()->onCloseRequested = [&closed] { closed = true; };
  if (options.openURL) {
    const auto url = Url::parse(*options.openURL);
    if (!url) {
      logf("mavrel: not a URL: {}", *options.openURL);
    }
    // Called even when parsing failed, then with an empty value.
    app.openURL(url);
  }
  const auto limit = runTimeLimit(options.timeout);
  const bool ended = RunLoop::main().runUntil([&closed] { return closed; }, limit);
  // Posted on both ways out, while the app still exists to hear it.
  NotificationCenter::shared().post(kAppWillTerminateNotification);
  if (!ended) {
    logf("mavrel: the page did not close its window within {} s; giving up.",
         options.timeout.count());
    return kTimeoutExitCode;
  }
  return 0;
}

}  // namespace mavrel
