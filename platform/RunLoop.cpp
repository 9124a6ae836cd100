/*
 * Brings work from other threads and timers onto GLib's default main context, and hands background
 * work to a thread pool. post queues under a mutex and keeps one idle source pending, which
 * empties the queue in batches. The main thread has to be the first to call main(), since the
 * constructor records the calling thread as the main one.
 */
#include "platform/RunLoop.h"

#include <memory>

#include <glib.h>

namespace mavrel {
namespace {

constexpr int kBackgroundThreads = 4;

void runPooled(gpointer data, gpointer) {
  const std::unique_ptr<RunLoop::Work> work(static_cast<RunLoop::Work*>(data));
  (*work)();
}

// Does not free the work: GLib calls deleteWork once the source is removed.
int runDelayed(gpointer data) {
  (*static_cast<RunLoop::Work*>(data))();
  return G_SOURCE_REMOVE;
}

void deleteWork(gpointer data) {
  delete static_cast<RunLoop::Work*>(data);
}

}  // namespace

RunLoop& RunLoop::main() {
  // Never destroyed: background threads may still post while the process exits.
  static RunLoop* loop = new RunLoop();
  return *loop;
}

RunLoop::RunLoop()
    : _mainThread(std::this_thread::get_id()),
      _pool(g_thread_pool_new(runPooled, nullptr, kBackgroundThreads, FALSE, nullptr)) {}

void RunLoop::post(Work work) {
  const std::lock_guard lock(_mutex);
  _posted.push_back(std::move(work));
  // One source serves all waiting posts: three posts before a turn queue three items but add a
  // single source.
  if (!_wakeupPending) {
    _wakeupPending = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, &RunLoop::dispatchPosted, this, nullptr);
  }
}

int RunLoop::dispatchPosted(void* self) {
  auto& loop = *static_cast<RunLoop*>(self);
  // Swapping the queue out lets the work run without the lock, so it may call post itself.
  std::deque<Work> batch;
  {
    const std::lock_guard lock(loop._mutex);
    batch.swap(loop._posted);
  }
  // Work posted while this batch runs waits for the next turn, so other events get through.
  for (auto& work : batch) {
    work();
  }
  // The emptiness check and the flag change share one lock. Otherwise a post between them would
  // add no source, and its work would wait for some later post.
  const std::lock_guard lock(loop._mutex);
  if (loop._posted.empty()) {
    loop._wakeupPending = false;
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

void RunLoop::postDelayed(std::chrono::milliseconds delay, Work work) {
  if (delay.count() <= 0) {
    post(std::move(work));
    return;
  }
  g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()), runDelayed,
                     new Work(std::move(work)), deleteWork);
}

void RunLoop::runInBackground(Work work) {
  g_thread_pool_push(static_cast<GThreadPool*>(_pool), new Work(std::move(work)), nullptr);
}

bool RunLoop::runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool timedOut = false;
  const guint timer = g_timeout_add_full(
      G_PRIORITY_HIGH, static_cast<guint>(timeout.count()),
      [](gpointer flag) {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &timedOut, nullptr);
  while (!done() && !timedOut && std::chrono::steady_clock::now() < deadline) {
    // This blocks until something happens; the timer above wakes it when nothing else does.
    g_main_context_iteration(nullptr, TRUE);
  }
  // A timer that fired has already removed itself. One still pending must go, as it points at a
  // local variable.
  if (!timedOut) {
    g_source_remove(timer);
  }
  return done();
}

void RunLoop::runUntilIdle() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

}  // namespace mavrel
