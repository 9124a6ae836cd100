/*
 * For a build without a window backend: windowed runs and tests log the reason and return 2.
 */
#include "app/runs/Run.h"
#include "base/Log.h"

namespace mavrel {

int runWindowed(const RunOptions&, RunHooks*) {
  log("mavrel: this build has no window backend; run with --engine jsc.");
  return 2;
}

}  // namespace mavrel

namespace mavrel {

int runTests(const TestOptions&) {
  log("mavrel: this build has no window backend, which tests need.");
  return 2;
}

}  // namespace mavrel
