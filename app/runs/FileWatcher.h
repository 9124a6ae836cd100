#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/FileDescriptor.h"
#include "base/RunLoop.h"

namespace mavrel {

/// Watches files of a folder on the main loop (inotify): the files named at its top, and every
/// file below the folders named, new subfolders included. Changes are reported together once none
/// came for a quiet time, so an editor's save (a temporary file, a rename) is one report.
class FileWatcher final {
 public:
  struct Change {
    /// The path from the root, with '/' ("www/app.js").
    std::string path;
    /// Whether the file was there when the change was reported (false: deleted or moved away).
    bool exists = false;
  };
  using Handler = std::function<void(const std::vector<Change>& changes)>;

  FileWatcher(std::filesystem::path root, std::vector<std::string> files,
              std::vector<std::string> folders, std::chrono::milliseconds quiet, Handler onChanges);
  ~FileWatcher();
  FileWatcher(const FileWatcher&) = delete;
  FileWatcher& operator=(const FileWatcher&) = delete;

  /// False when the system gave no watch (the reason was logged).
  bool watching() const { return static_cast<bool>(_inotify); }

 private:
  void watchFolder(const std::filesystem::path& relative);
  void readEvents();
  void report();

  const std::filesystem::path _root;
  const std::vector<std::string> _files;
  const std::chrono::milliseconds _quiet;
  const Handler _onChanges;
  FileDescriptor _inotify;
  unsigned _source = 0;
  // Watch descriptors and the folder each watches, relative to the root ("" for the root).
  std::map<int, std::string> _folders;
  std::map<std::string, bool> _changed;
  RunLoop::Timer _settle;
};

}  // namespace mavrel
