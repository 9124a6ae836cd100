#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <curl/curl.h>

namespace mavrel {

/// The file transfer plugin's own worker: one thread that drives every connection of the plugin
/// through one libcurl multi handle, so all connection callbacks run one at a time on it.
class TransferQueue {
 public:
  using Completion = std::function<void(CURLcode)>;
  using Idle = std::function<void()>;

  /// Starts the worker, which then starts libcurl: its TLS library reads its configuration, up to
  /// tens of milliseconds that the caller's thread does not wait for.
  TransferQueue();
  /// Stops the worker; connections still running end without their completion.
  ~TransferQueue();
  TransferQueue(const TransferQueue&) = delete;
  TransferQueue& operator=(const TransferQueue&) = delete;

  /// Runs `handle` on the worker from its next turn; `completion` runs there once it ends, unless
  /// it is stopped first; `idle` runs each time the worker finds no connection ready before it
  /// waits. The handle must stay alive until the completion has run or been dropped, so the
  /// completion usually owns it. Callable from any thread.
  std::uint64_t start(CURL* handle, Completion completion, Idle idle = {});
  /// Runs work on the worker from its next turn, in the order posted. Callable from any thread.
  void post(std::function<void()> work);
  /// Takes a connection off the worker without its completion; unknown ids are ignored.
  void stop(std::uint64_t id);
  bool isCurrent() const { return std::this_thread::get_id() == _thread.get_id(); }
  /// The cookie store of the host's transfers: cookies a server sets go back to it on later
  /// transfers, for the life of the plugin. It stands for the platform's shared cookie store; the
  /// web view keeps its own (WebKit offers its cookies only asynchronously, to its own process).
  /// Waits until the worker has started libcurl.
  CURLSH* share();

 private:
  struct Running {
    CURL* handle;
    Completion completion;
    Idle idle;
  };

  void open();
  void run();
  void finishDone();

  CURLM* _multi = nullptr;
  CURLSH* _share = nullptr;
  std::mutex _shareLock;
  std::mutex _lock;
  std::condition_variable _opened;
  std::vector<std::function<void()>> _posted;
  bool _stopping = false;
  std::uint64_t _nextId = 1;
  std::map<std::uint64_t, Running> _running;  // worker only
  std::thread _thread;
};

}  // namespace mavrel
