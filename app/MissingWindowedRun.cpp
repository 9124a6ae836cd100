/*
 * Refuses a windowed run: logs the alternative and returns 2.
 */
#include "app/Run.h"
#include "platform/Log.h"

namespace mavrel {

int runWindowed(const RunOptions&) {
  log("mavrel: this build has no window backend; run with --headless.");
  return 2;
}

}  // namespace mavrel
