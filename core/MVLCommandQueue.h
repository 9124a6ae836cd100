#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/Json.h"
#include "core/JsonHelpers.h"
#include "core/MVLInvokedUrlCommand.h"

namespace mavrel {

class MVLCommandDelegateImpl;
class MVLViewController;

/// Receives the page's commands in batches of JSON text and runs them in arrival order on the
/// main thread, in runs of at most 8 ms while more work waits. Long batches parse in the
/// background.
class MVLCommandQueue : public std::enable_shared_from_this<MVLCommandQueue> {
 public:
  /// The largest batch text parsed on the calling thread.
  static constexpr std::size_t kMaxMainThreadParseLength = 4095;
  /// The most one message of the page may carry, in UTF-8 bytes of batch text and in commands;
  /// the page library splits its batches to fit and refuses a call that cannot. 64 MiB takes a
  /// file of 48 MiB as base64 in one call, and keeps the few passing copies of a message within a
  /// few hundred megabytes; ten thousand commands are far more than a page issues in one turn,
  /// and keep a message's commands, once read, to a few megabytes.
  static constexpr std::size_t kMaxBatchLength = 64 * 1024 * 1024;
  static constexpr std::size_t kMaxBatchCommands = 10000;
  /// The longest a run keeps the main thread while more work waits.
  static constexpr std::chrono::duration<double> kMaxRunTime{0.008};
  /// Actions slower than this are reported.
  static constexpr double kSlowActionMilliseconds = 10.0;

  explicit MVLCommandQueue(MVLViewController* viewController);

  void dispose();
  void resetRequestId() { _lastCommandQueueFlushRequestId = 0; }
  /// Appends a batch; an empty text is ignored.
  void enqueueCommandBatch(std::string batchText, BatchBytes bytes = {});
  /// Asks the page for its queued commands and enqueues the answer.
  void fetchCommandsFromJs();
  void processXhrExecBridgePoke(std::int64_t requestId);
  void executePending();
  bool execute(const MVLInvokedUrlCommand& command);
  bool currentlyExecuting() const { return _startExecutionTime.has_value(); }

 private:
  /// Empty while its batch is still being parsed; then holds the batch's remaining entries.
  struct BatchHolder {
    std::mutex lock;
    std::optional<std::deque<BatchEntry>> entries;
  };

  static std::deque<BatchEntry> entriesOf(std::optional<std::vector<BatchEntry>> batch,
                                          BatchBytes bytes = {});
  /// Answers the callback of an entry that could not be read, when its id could be.
  void reportUnreadable(const BatchEntry& entry);
  /// The batch's commands, its binary arguments in place, if one message may carry them; else
  /// none, and each command that names a callback is answered with the reason through
  /// `delegate`. Any thread.
  static std::deque<BatchEntry> entriesWithinBounds(
      std::string text, BatchBytes bytes, const std::shared_ptr<MVLCommandDelegateImpl>& delegate);

  std::int64_t _lastCommandQueueFlushRequestId = 0;
  MVLViewController* _viewController;
  // Shared with background parses, which may finish after the queue is gone.
  std::deque<std::shared_ptr<BatchHolder>> _queue;
  std::optional<std::chrono::steady_clock::time_point> _startExecutionTime;
  bool _fetching = false;
};

}  // namespace mavrel
