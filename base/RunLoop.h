#pragma once

#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace mavrel {

/// The main thread's event loop (GLib's default main context, which GTK runs too) and the shared
/// pool of background workers. Work posted from any thread runs on the main thread in posting
/// order, each batch of posts on a later turn of the loop.
class RunLoop {
 public:
  using Work = std::function<void()>;

  /// Delayed or repeated main-thread work that ends with its handle: destroying or cancelling
  /// the handle removes the timer from the loop at once. Main thread only.
  class Timer {
   public:
    Timer();
    Timer(Timer&& other) noexcept;
    Timer& operator=(Timer&& other) noexcept;
    ~Timer();

    void cancel();
    /// Whether the work is still to run (a repeating timer: until cancelled).
    bool active() const;

    struct State;  // The loop's own record of the timer.

   private:
    friend class RunLoop;
    std::unique_ptr<State> _state;
  };

  /// The loop of the main thread: the thread that first asks for it.
  static RunLoop& main();

  void post(Work work);
  void postDelayed(std::chrono::milliseconds delay, Work work);
  /// Runs work on the main thread once after `delay`, or every `delay` when `repeats`, until the
  /// answered timer is cancelled or destroyed.
  [[nodiscard]] Timer startTimer(std::chrono::milliseconds delay, Work work, bool repeats = false);
  bool isMainThread() const { return std::this_thread::get_id() == _mainThread; }

  /// While the main thread runs posted work: runs `work` once the work posted for this turn has
  /// run, in the same turn, and answers true. Answers false, with nothing done, at other times.
  /// What gathers the output of several posted tasks flushes it so, a turn earlier than idle.
  bool afterPostedWork(Work work);

  /// Runs work on the shared pool of worker threads; concurrent, unordered.
  void runInBackground(Work work);

  /// Drives the loop until `done` holds or the time is up; answers whether `done` held. A
  /// timeout too long to count (up to `milliseconds::max()`) waits for `done` alone. A
  /// `FatalError` raised in work the loop ran is thrown from here.
  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);
  /// Drives the loop until nothing is ready to run; throws as `runUntil` does.
  void runUntilIdle();

  /// Runs main-thread work called from C code (the loop's own dispatch, a toolkit's signal),
  /// which no exception may cross: a `FatalError` is kept, the loop's driver throws it.
  void shieldFatalError(const std::function<void()>& work);

 private:
  RunLoop();
  static int dispatchPosted(void* self);
  static void runPooled(void* item, void* self);
  void throwKeptFailure();

  const std::thread::id _mainThread;
  std::mutex _mutex;
  std::deque<Work> _posted;
  std::mutex _backgroundMutex;
  std::deque<Work> _background;
  bool _wakeupPending = false;
  // Main thread only.
  std::exception_ptr _failure;
  std::vector<Work>* _afterPosted = nullptr;
  void* _pool = nullptr;  // GThreadPool
};

}  // namespace mavrel
