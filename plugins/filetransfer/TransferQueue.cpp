#include "plugins/filetransfer/TransferQueue.h"

#include <algorithm>
#include <utility>

namespace mavrel {
namespace {

// A curl handle may be cleaned up on another thread than the worker while the worker uses the
// share, so the share locks.
void lockShare(CURL*, curl_lock_data, curl_lock_access, void* user) {
  static_cast<std::mutex*>(user)->lock();
}
void unlockShare(CURL*, curl_lock_data, void* user) {
  static_cast<std::mutex*>(user)->unlock();
}

}  // namespace

TransferQueue::TransferQueue() {
  _thread = std::thread([this] {
    open();
    run();
  });
}

void TransferQueue::open() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURLM* multi = curl_multi_init();
  CURLSH* share = curl_share_init();
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
  curl_share_setopt(share, CURLSHOPT_LOCKFUNC, lockShare);
  curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, unlockShare);
  curl_share_setopt(share, CURLSHOPT_USERDATA, &_shareLock);
  {
    const std::lock_guard lock(_lock);
    _multi = multi;
    _share = share;
  }
  _opened.notify_all();
}

CURLSH* TransferQueue::share() {
  std::unique_lock lock(_lock);
  _opened.wait(lock, [this] { return _share != nullptr; });
  return _share;
}

TransferQueue::~TransferQueue() {
  CURLM* multi = nullptr;
  {
    const std::lock_guard lock(_lock);
    _stopping = true;
    multi = _multi;
  }
  // Without a multi handle yet, the worker is still opening and stops when it has.
  if (multi) {
    curl_multi_wakeup(multi);
  }
  _thread.join();
  for (auto& [id, running] : _running) {
    curl_multi_remove_handle(_multi, running.handle);
  }
  // Completions own their handles: dropping them cleans the handles up before the share goes.
  _running.clear();
  _posted.clear();
  curl_multi_cleanup(_multi);
  curl_share_cleanup(_share);
  curl_global_cleanup();
}

std::uint64_t TransferQueue::start(CURL* handle, Completion completion, Idle idle) {
  std::uint64_t id = 0;
  {
    const std::lock_guard lock(_lock);
    id = _nextId++;
  }
  post([this, id, handle, completion = std::move(completion), idle = std::move(idle)]() mutable {
    _running.emplace(id, Running{handle, std::move(completion), std::move(idle)});
    curl_multi_add_handle(_multi, handle);
  });
  return id;
}

void TransferQueue::stop(std::uint64_t id) {
  post([this, id] {
    const auto found = _running.find(id);
    if (found == _running.end()) {
      return;
    }
    curl_multi_remove_handle(_multi, found->second.handle);
    // Moved out first: the completion may own objects whose release stops other connections.
    auto stopped = std::move(found->second);
    _running.erase(found);
  });
}

void TransferQueue::post(std::function<void()> work) {
  CURLM* multi = nullptr;
  {
    const std::lock_guard lock(_lock);
    _posted.push_back(std::move(work));
    multi = _multi;
  }
  // Before the worker has opened, it finds the work when it starts its turns.
  if (multi) {
    curl_multi_wakeup(multi);
  }
}

void TransferQueue::finishDone() {
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(_multi, &left)) {
    if (message->msg != CURLMSG_DONE) {
      continue;
    }
    const auto found = std::find_if(_running.begin(), _running.end(), [message](const auto& item) {
      return item.second.handle == message->easy_handle;
    });
    const CURLcode code = message->data.result;
    if (found == _running.end()) {
      continue;
    }
    curl_multi_remove_handle(_multi, found->second.handle);
    auto done = std::move(found->second);
    _running.erase(found);
    done.completion(code);
  }
}

void TransferQueue::run() {
  while (true) {
    std::vector<std::function<void()>> work;
    {
      const std::lock_guard lock(_lock);
      if (_stopping) {
        return;
      }
      work.swap(_posted);
    }
    for (auto& item : work) {
      item();
    }
    int active = 0;
    curl_multi_perform(_multi, &active);
    finishDone();
    int ready = 0;
    curl_multi_poll(_multi, nullptr, 0, 0, &ready);
    if (ready > 0) {
      continue;
    }
    for (auto& [id, running] : _running) {
      if (running.idle) {
        running.idle();
      }
    }
    {
      // Work posted from this thread woke the short poll above, not the long one below.
      const std::lock_guard lock(_lock);
      if (!_posted.empty()) {
        continue;
      }
    }
    curl_multi_poll(_multi, nullptr, 0, 1000, nullptr);
  }
}

}  // namespace mavrel
