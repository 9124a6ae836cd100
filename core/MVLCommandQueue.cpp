/*
 * Takes batches of command text from the page and runs their commands one by one on the main
 * thread, in the order the batches arrived. Each batch gets a holder in _queue before its text is
 * parsed, so a long batch read in the background keeps its place and those behind it wait.
 * executePending drains the queue, resolves each command to a plugin action through the
 * controller, and gives up its turn when it has run too long. Work that finishes later holds the
 * queue weakly, and dispose() only clears the controller.
 */
#include "core/MVLCommandQueue.h"

#include <exception>

#include "base/Log.h"
#include "base/RunLoop.h"
#include "core/JsonHelpers.h"
#include "core/MVLCommandDelegateImpl.h"
#include "core/MVLPlugin.h"
#include "core/MVLViewController.h"

namespace mavrel {
namespace {

constexpr std::string_view kFetchScript = "mavrel.require('mavrel/exec').nativeFetchMessages()";

double millisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

}  // namespace

MVLCommandQueue::MVLCommandQueue(MVLViewController* viewController)
    : _viewController(viewController) {}

void MVLCommandQueue::dispose() {
  _viewController = nullptr;
}

std::deque<BatchEntry> MVLCommandQueue::entriesOf(std::optional<std::vector<BatchEntry>> batch,
                                                  BatchBytes bytes) {
  std::deque<BatchEntry> entries;
  // A batch that could not be parsed becomes an empty list rather than none: none in a holder
  // means "still parsing" and would block the queue for good.
  if (!batch) {
    return entries;
  }
  for (auto& entry : *batch) {
    if (!bytes.buffers.empty()) {
      // All entries draw on the same buffers, so one already taken by an earlier entry is not
      // there for a later one.
      placeBatchBytes(entry, bytes);
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

void MVLCommandQueue::enqueueCommandBatch(std::string batchText, BatchBytes bytes) {
  if (batchText.empty()) {
    return;
  }
  auto holder = std::make_shared<BatchHolder>();
  // Queued before parsing to fix its place: a short batch arriving while this one is read in the
  // background lands behind it.
  _queue.push_back(holder);
  if (batchText.size() <= kMaxMainThreadParseLength) {
    // No lock is needed here, as no worker has been given this holder.
    holder->entries = entriesOf(parseCommandBatch(std::move(batchText)), std::move(bytes));
    return;
  }
  // The host may go while the batch is read: the delegate outlives it for work in flight.
  std::weak_ptr<MVLCommandDelegateImpl> delegate;
  if (_viewController) {
    delegate = _viewController->commandDelegate();
  }
  RunLoop::main().runInBackground([holder, text = std::move(batchText), bytes = std::move(bytes),
                                   delegate, weak = weak_from_this()]() mutable {
    // Parsed outside the lock, which is then held only for the move; executePending on the main
    // thread would otherwise wait for the whole parse.
    auto entries = entriesWithinBounds(std::move(text), std::move(bytes), delegate.lock());
    {
      const std::lock_guard lock(holder->lock);
      holder->entries = std::move(entries);
    }
    // A run that met this holder unparsed has stopped there, so a new one must be started now that
    // the entries are in.
    RunLoop::main().post([weak] {
      if (const auto queue = weak.lock()) {
        queue->executePending();
      }
    });
  });
}

// Runs on a worker and touches no member of the queue, only what it is given. Returns the parsed
// entries, or an empty list after answering a refused batch's callbacks with an error.
std::deque<BatchEntry> MVLCommandQueue::entriesWithinBounds(
    std::string text, BatchBytes bytes, const std::shared_ptr<MVLCommandDelegateImpl>& delegate) {
  std::string reason;
  if (text.size() > kMaxBatchLength) {
    reason = fmt::format("{} bytes, more than the {} one message may carry", text.size(),
                         kMaxBatchLength);
  } else if (countBatchEntries(text, kMaxBatchCommands + 1) > kMaxBatchCommands) {
    reason = fmt::format("more than the {} commands one message may carry", kMaxBatchCommands);
  } else {
    // The text is moved away only on this path; a refused batch still needs it below to find the
    // callback ids.
    return entriesOf(parseCommandBatch(std::move(text)), std::move(bytes));
  }
  logf("ERROR: Refusing a command batch of {}; its commands fail.", reason);
  if (!delegate) {
    return {};
  }
  // Only as many answers as a message may carry commands: a refusal must not cost more than a
  // batch the host takes.
  const auto refusal = MVLPluginResult::resultWithStatusMessageAsString(
      MVLCommandStatus::Error,
      fmt::format("The host refused the message that carried this call: {}.", reason));
  // The ids come from raw text, so entries that show none yield empty strings, which the validity
  // check filters out along with malformed ids.
  for (const auto& callbackId : batchCallbackIds(text, kMaxBatchCommands)) {
    if (delegate->isValidCallbackId(callbackId)) {
      delegate->sendPluginResult(refusal, callbackId);
    }
  }
  return {};
}

void MVLCommandQueue::fetchCommandsFromJs() {
  WebView* webView = _viewController ? _viewController->webView() : nullptr;
  if (!webView) {
    return;
  }
  // Tells the callback whether fetchCommandsFromJs is still on the stack. An answer given during
  // evaluate is only queued, and processXhrExecBridgePoke runs it next; a later one finds the flag
  // cleared and starts the run itself.
  _fetching = true;
  webView->evaluate(kFetchScript, [weak = weak_from_this()](std::string answer) {
    const auto queue = weak.lock();
    if (!queue) {
      return;
    }
    queue->enqueueCommandBatch(std::move(answer));
    // An answer that arrives after the fetch returned has no caller left to run it.
    if (!queue->_fetching) {
      queue->executePending();
    }
  });
  _fetching = false;
}

void MVLCommandQueue::processXhrExecBridgePoke(std::int64_t requestId) {
  // Ids must rise, and while the last one is 0 only 1 is accepted. After 1, a repeated 1 is
  // ignored and 3 is taken; a 2 arriving after that is ignored.
  if (requestId <= _lastCommandQueueFlushRequestId ||
      (_lastCommandQueueFlushRequestId == 0 && requestId != 1)) {
    return;
  }
  _lastCommandQueueFlushRequestId = requestId;
  fetchCommandsFromJs();
  executePending();
}

void MVLCommandQueue::executePending() {
  // A command can lead back here, for instance when its result makes the page return more
  // commands. The outer loop will reach them, so nesting would only break the order.
  if (currentlyExecuting()) {
    return;
  }
  // Keeps the queue alive should an action destroy the host.
  const auto self = shared_from_this();
  _startExecutionTime = std::chrono::steady_clock::now();
  while (!_queue.empty()) {
    const auto holder = _queue.front();
    {
      // The worker stores the entries once, under this lock. Once they are seen here, only this
      // loop changes them, so the code below goes without it.
      const std::lock_guard lock(holder->lock);
      if (!holder->entries) {
        break;  // Still parsing; the parse posts another run.
      }
    }
    bool yielded = false;
    while (!holder->entries->empty()) {
      auto entry = std::move(holder->entries->front());
      holder->entries->pop_front();
      // The holder leaves the queue before its last command runs, so from then on the queue holds
      // only batches still to come.
      if (holder->entries->empty()) {
        _queue.pop_front();
      }
      if (entry.error) {
        reportUnreadable(entry);
      } else if (auto command = MVLInvokedUrlCommand::commandFromJson(std::move(entry.value))) {
        execute(*command);
      }
      // Checked after a command, so at least one runs per turn. With nothing left in the queue
      // there is no reason to yield; otherwise the rest stays in place for the posted run.
      if (!_queue.empty() &&
          std::chrono::steady_clock::now() - *_startExecutionTime > kMaxRunTime) {
        RunLoop::main().post([weak = weak_from_this()] {
          if (const auto queue = weak.lock()) {
            queue->executePending();
          }
        });
        yielded = true;
        break;
      }
    }
    if (yielded) {
      break;
    }
    // The comparison matters: a holder whose last entry was taken is already off the queue, and
    // the front may now be a different batch that must not be lost.
    if (!_queue.empty() && _queue.front() == holder) {
      _queue.pop_front();  // A batch that held no entries at all.
    }
  }
  // Marks the run as over; until then further calls return at once.
  _startExecutionTime.reset();
}

// Logs in any case, but can answer the page only if the entry showed a callback id and the host is
// still there.
void MVLCommandQueue::reportUnreadable(const BatchEntry& entry) {
  logf("ERROR: Dropping a command that cannot be read: {}", *entry.error);
  const auto delegate = _viewController ? _viewController->commandDelegate() : nullptr;
  if (entry.callbackId.empty() || !delegate) {
    return;
  }
  delegate->sendPluginResult(
      MVLPluginResult::resultWithStatusMessageAsString(
          MVLCommandStatus::JSONError,
          fmt::format("The command's arguments cannot be read: {}", *entry.error)),
      entry.callbackId);
}

// True means an action was found and called, even if it threw. A missing name, plugin or method
// gives false and a log line.
bool MVLCommandQueue::execute(const MVLInvokedUrlCommand& command) {
  if (command.className().empty() || command.methodName().empty()) {
    log("ERROR: Classname and/or methodName not found for command.");
    return false;
  }
  MVLPlugin* plugin =
      _viewController ? _viewController->getCommandInstance(command.className()) : nullptr;
  if (!plugin) {
    logf(
        "ERROR: Plugin '{}' not found, or is not a MVLPlugin. Check your plugin mapping in "
        "config.xml.",
        command.className());
    return false;
  }
  const auto started = std::chrono::steady_clock::now();
  // Used for log text only; the lookup takes the name without the colon.
  const std::string operation = command.methodName() + ":";
  bool ran = false;
  if (const auto* action = plugin->actionNamed(command.methodName())) {
    try {
      (*action)(command);
    } catch (const std::exception& error) {
      // A plugin's failure must not take the host down or stall the queue.
      logf("ERROR: Method '{}' of Plugin '{}' failed: {}", operation, command.className(),
           error.what());
    }
    ran = true;
  } else {
    logf("ERROR: Method '{}' not defined in Plugin '{}'", operation, command.className());
  }
  // The time includes an action that threw. From here on only the command is read, not the plugin,
  // since the action may have destroyed the host.
  if (const double elapsed = millisecondsSince(started); elapsed > kSlowActionMilliseconds) {
    logf("THREAD WARNING: ['{}'] took '{:.6f}' ms. Plugin should use a background thread.",
         command.className(), elapsed);
  }
  return ran;
}

}  // namespace mavrel
