/*
 * Runs posted jobs one by one on a single thread; each leaves the queue under the lock but runs
 * outside it, so a job may itself post.
 */
#include "core/FileWorker.h"

#include <utility>

namespace mavrel {

FileWorker::FileWorker() : _thread([this] { run(); }) {}

FileWorker::~FileWorker() {
  stop();
}

void FileWorker::stop() {
  if (!_thread.joinable()) {
    return;
  }
  _stopping = true;
  {
    const std::lock_guard lock(_mutex);
    _ending = true;
  }
  _wake.notify_one();
  _thread.join();
}

void FileWorker::post(std::function<void()> work) {
  {
    const std::lock_guard lock(_mutex);
    _queue.push_back(std::move(work));
  }
  _wake.notify_one();
}

void FileWorker::run() {
  for (;;) {
    std::function<void()> work;
    {
      std::unique_lock lock(_mutex);
      _wake.wait(lock, [this] { return _ending || !_queue.empty(); });
      // An empty queue here means the end was asked for: what was queued has already run.
      if (_queue.empty()) {
        return;
      }
      work = std::move(_queue.front());
      _queue.pop_front();
    }
    work();
  }
}

}  // namespace mavrel
