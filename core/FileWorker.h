#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace mavrel {

/// One thread that runs a plugin's disk work in the order it was posted, so that operations the
/// page issues without waiting land as issued and a read sees every earlier write.
class FileWorker {
 public:
  FileWorker();
  /// Stops the worker (see `stop`).
  ~FileWorker();
  FileWorker(const FileWorker&) = delete;
  FileWorker& operator=(const FileWorker&) = delete;

  void post(std::function<void()> work);
  /// Runs what is still queued (writes the page was promised), asks long work to stop early, then
  /// joins the thread. Later calls do nothing.
  void stop();
  /// True once the owner is going: long work (folder copies) stops and cleans up.
  bool stopping() const { return _stopping.load(std::memory_order_relaxed); }
  /// The flag `stopping` reads, for work that outlives no worker but needs a plain pointer.
  const std::atomic<bool>& stopFlag() const { return _stopping; }

 private:
  void run();

  std::mutex _mutex;
  std::condition_variable _wake;
  std::deque<std::function<void()>> _queue;
  bool _ending = false;
  std::atomic<bool> _stopping = false;
  std::thread _thread;
};

}  // namespace mavrel
