/*
 * Refuses a headless run: logs the alternative and returns 2.
 */
#include "app/Run.h"
#include "platform/Log.h"

namespace mavrel {

int runHeadless(const RunOptions&) {
  log("mavrel: this build has no headless backend; run without --headless.");
  return 2;
}

}  // namespace mavrel
