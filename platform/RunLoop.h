#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace mavrel {

/// The main thread's event loop (GLib's default main context, which GTK runs too) and the shared
/// pool of background workers. Work posted from any thread runs on the main thread in posting
/// order, each batch of posts on a later turn of the loop.
class RunLoop {
 public:
  using Work = std::function<void()>;

  /// The loop of the main thread: the thread that first asks for it.
  static RunLoop& main();

  void post(Work work);
  void postDelayed(std::chrono::milliseconds delay, Work work);
  bool isMainThread() const { return std::this_thread::get_id() == _mainThread; }

  /// Runs work on the shared pool of worker threads; concurrent, unordered.
  void runInBackground(Work work);

  /// Drives the loop until `done` holds or the time is up; answers whether `done` held.
  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);
  /// Drives the loop until nothing is ready to run.
  void runUntilIdle();

 private:
  RunLoop();
  static int dispatchPosted(void* self);

  const std::thread::id _mainThread;
  std::mutex _mutex;
  std::deque<Work> _posted;
  bool _wakeupPending = false;
  void* _pool = nullptr;  // GThreadPool
};

}  // namespace mavrel
