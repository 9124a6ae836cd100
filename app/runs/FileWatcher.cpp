/*
 * Collects inotify events into settled reports of changed paths. The constructor watches the
 * folders and adds a source to the main loop, which calls readEvents when events wait; that
 * gathers paths in _changed and starts the quiet time again, and report hands them over when it
 * ends. An event carries only a watch descriptor and a name, so _folders supplies the rest of the
 * path and has to follow folders as they come and go.
 */
#include "app/runs/FileWatcher.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <glib-unix.h>

#include "base/Log.h"

namespace mavrel {
namespace {

// Folders are watched even for single files, since a save by rename puts a new file in place and a
// watch on the old one would miss it. IN_ONLYDIR makes adding a watch fail for anything but a
// folder.
constexpr std::uint32_t kFolderEvents = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE |
                                        IN_CREATE | IN_DELETE_SELF | IN_ONLYDIR;

}  // namespace

FileWatcher::FileWatcher(std::filesystem::path root, std::vector<std::string> files,
                         std::vector<std::string> folders, std::chrono::milliseconds quiet,
                         Handler onChanges)
    : _root(std::move(root)),
      _files(std::move(files)),
      _quiet(quiet),
      _onChanges(std::move(onChanges)),
      _inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
  if (!_inotify) {
    logf("mavrel: cannot watch the app's files: {}", std::strerror(errno));
    return;
  }
  if (!_files.empty()) {
    const int watch = ::inotify_add_watch(_inotify.get(), _root.c_str(), kFolderEvents);
    if (watch >= 0) {
      _folders[watch] = "";
    }
  }
  for (const auto& folder : folders) {
    watchFolder(folder);
  }
  _source = g_unix_fd_add(
      _inotify.get(), G_IO_IN,
      +[](int, GIOCondition, gpointer self) -> gboolean {
        RunLoop::main().shieldFatalError([self] { static_cast<FileWatcher*>(self)->readEvents(); });
        return G_SOURCE_CONTINUE;
      },
      this);
}

FileWatcher::~FileWatcher() {
  // Comes before the members are destroyed, or the main loop would call into a dead object over a
  // closed descriptor.
  if (_source) {
    g_source_remove(_source);
  }
}

void FileWatcher::watchFolder(const std::filesystem::path& relative) {
  const auto folder = _root / relative;
  const int watch = ::inotify_add_watch(_inotify.get(), folder.c_str(), kFolderEvents);
  if (watch < 0) {
    logf("mavrel: cannot watch {}: {}", folder.string(), std::strerror(errno));
    return;
  }
  // inotify gives a folder already watched its old descriptor again, so one moved within the tree
  // just gets its new path here.
  _folders[watch] = relative.generic_string();
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    std::error_code kind;
    // Links are not followed, as one pointing at a parent folder would make this recursion
    // endless.
    if (entry.is_directory(kind) && !entry.is_symlink(kind)) {
      watchFolder(relative / entry.path().filename());
    }
  }
}

void FileWatcher::readEvents() {
  alignas(inotify_event) std::array<char, 16 * 1024> buffer;
  bool any = false;
  while (true) {
    const ssize_t length = ::read(_inotify.get(), buffer.data(), buffer.size());
    // The descriptor does not block, so an emptied queue ends the loop with -1.
    if (length <= 0) {
      break;
    }
    for (ssize_t at = 0; at < length;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
      // Records vary in length: a 16-byte header with a 16-byte padded name moves on by 32. This
      // precedes each `continue`, which would otherwise repeat the record.
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      const auto folder = _folders.find(event->wd);
      // An event without a name concerns the watched folder itself.
      if (folder == _folders.end() || event->len == 0) {
        if (folder != _folders.end() && (event->mask & (IN_DELETE_SELF | IN_IGNORED))) {
          _folders.erase(folder);
        }
        continue;
      }
      const std::string name = event->name;
      const bool top = folder->second.empty();
      if (top && std::find(_files.begin(), _files.end(), name) == _files.end()) {
        continue;
      }
      const std::string path = top ? name : folder->second + "/" + name;
      if (event->mask & IN_ISDIR) {
        if (event->mask & (IN_CREATE | IN_MOVED_TO)) {
          watchFolder(path);
        }
        continue;
      }
      if (event->mask & IN_CREATE) {
        continue;  // Its writer's close follows.
      }
      // Repeated events for a path collapse into one entry.
      _changed[path] = true;
      any = true;
    }
  }
  if (any) {
    _settle = RunLoop::main().startTimer(_quiet, [this] { report(); });
  }
}

void FileWatcher::report() {
  std::vector<Change> changes;
  // Emptied before the handler runs, so later events start a fresh report.
  for (const auto& [path, unused] : std::exchange(_changed, {})) {
    std::error_code error;
    changes.push_back({path, std::filesystem::exists(_root / path, error)});
  }
  if (!changes.empty()) {
    _onChanges(changes);
  }
}

}  // namespace mavrel
