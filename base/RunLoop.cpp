#include "base/RunLoop.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <utility>

#include <glib.h>

#include "base/FatalError.h"

namespace mavrel {
namespace {

constexpr int kBackgroundThreads = 4;

int runDelayed(gpointer data) {
  RunLoop::main().shieldFatalError(*static_cast<RunLoop::Work*>(data));
  return G_SOURCE_REMOVE;
}

gboolean setFlag(gpointer flag) {
  *static_cast<bool*>(flag) = true;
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
      _pool(g_thread_pool_new(&RunLoop::runPooled, this, kBackgroundThreads, FALSE, nullptr)) {}

bool RunLoop::afterPostedWork(Work work) {
  if (!_afterPosted || !isMainThread()) {
    return false;
  }
  _afterPosted->push_back(std::move(work));
  return true;
}

void RunLoop::post(Work work) {
  const std::lock_guard lock(_mutex);
  _posted.push_back(std::move(work));
  if (!_wakeupPending) {
    _wakeupPending = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, &RunLoop::dispatchPosted, this, nullptr);
  }
}

int RunLoop::dispatchPosted(void* self) {
  auto& loop = *static_cast<RunLoop*>(self);
  std::deque<Work> batch;
  {
    const std::lock_guard lock(loop._mutex);
    batch.swap(loop._posted);
  }
  // Work posted while this batch runs waits for the next turn, so other events get through.
  std::vector<Work> after;
  // A nested loop run by posted work has a batch of its own.
  auto* const outer = std::exchange(loop._afterPosted, &after);
  for (auto& work : batch) {
    loop.shieldFatalError(work);
  }
  loop._afterPosted = outer;
  for (auto& work : after) {
    loop.shieldFatalError(work);
  }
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

struct RunLoop::Timer::State {
  unsigned source = 0;
  bool repeats = false;
  std::shared_ptr<Work> work;
};

namespace {

int runTimer(gpointer data) {
  auto* state = static_cast<RunLoop::Timer::State*>(data);
  // The work may destroy its own timer: nothing of the state is read after it runs.
  if (state->repeats) {
    const auto work = state->work;
    RunLoop::main().shieldFatalError(*work);
    return G_SOURCE_CONTINUE;
  }
  state->source = 0;
  const auto work = std::move(state->work);
  RunLoop::main().shieldFatalError(*work);
  return G_SOURCE_REMOVE;
}

}  // namespace

RunLoop::Timer::Timer() = default;
RunLoop::Timer::Timer(Timer&& other) noexcept = default;

RunLoop::Timer::~Timer() {
  cancel();
}

RunLoop::Timer& RunLoop::Timer::operator=(Timer&& other) noexcept {
  if (this != &other) {
    cancel();
    _state = std::move(other._state);
  }
  return *this;
}

void RunLoop::Timer::cancel() {
  if (_state && _state->source != 0) {
    g_source_remove(_state->source);
  }
  _state.reset();
}

bool RunLoop::Timer::active() const {
  return _state && _state->source != 0;
}

RunLoop::Timer RunLoop::startTimer(std::chrono::milliseconds delay, Work work, bool repeats) {
  Timer timer;
  timer._state = std::make_unique<Timer::State>();
  timer._state->repeats = repeats;
  timer._state->work = std::make_shared<Work>(std::move(work));
  const auto interval = static_cast<guint>(std::clamp<std::chrono::milliseconds::rep>(
      delay.count(), 0, std::numeric_limits<guint>::max()));
  timer._state->source = g_timeout_add(interval, runTimer, timer._state.get());
  return timer;
}

void RunLoop::runInBackground(Work work) {
  {
    const std::lock_guard lock(_backgroundMutex);
    _background.push_back(std::move(work));
  }
  // The pool's item is only a wake-up: the work itself changes hands under the lock, where the
  // thread sanitizer sees it (GLib's own locks are invisible to it).
  g_thread_pool_push(static_cast<GThreadPool*>(_pool), GINT_TO_POINTER(1), nullptr);
}

void RunLoop::runPooled(void*, void* self) {
  auto& loop = *static_cast<RunLoop*>(self);
  Work work;
  {
    const std::lock_guard lock(loop._backgroundMutex);
    work = std::move(loop._background.front());
    loop._background.pop_front();
  }
  work();
}

void RunLoop::shieldFatalError(const std::function<void()>& work) {
  if (_failure) {
    return;  // The program is ending: nothing else runs.
  }
  try {
    work();
  } catch (const FatalError&) {
    _failure = std::current_exception();
  }
}

void RunLoop::throwKeptFailure() {
  if (_failure) {
    std::rethrow_exception(std::exchange(_failure, nullptr));
  }
}

bool RunLoop::runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  // Saturates instead of wrapping: a deadline beyond the clock's range is no deadline.
  const auto room =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - start);
  const auto deadline = timeout >= room ? Clock::time_point::max() : start + timeout;
  bool woke = true;
  guint timer = 0;
  while (!done()) {
    const auto now = Clock::now();
    if (now >= deadline) {
      break;
    }
    if (woke && deadline != Clock::time_point::max()) {
      // GLib counts in 32-bit milliseconds: a long wait wakes up early and goes on.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
      const auto wait = std::min<std::chrono::milliseconds>(left, std::chrono::hours(24));
      woke = false;
      timer = g_timeout_add_full(G_PRIORITY_HIGH, static_cast<guint>(wait.count()), setFlag, &woke,
                                 nullptr);
    }
    g_main_context_iteration(nullptr, TRUE);
    if (_failure) {
      break;
    }
  }
  if (timer && !woke) {
    g_source_remove(timer);
  }
  throwKeptFailure();
  return done();
}

void RunLoop::runUntilIdle() {
  while (!_failure && g_main_context_iteration(nullptr, FALSE)) {
  }
  throwKeptFailure();
}

}  // namespace mavrel
