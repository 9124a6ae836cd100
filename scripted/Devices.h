#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/Json.h"
#include "base/RunLoop.h"
#include "ports/ScreenAnswers.h"

namespace mavrel {

/// A devices file that does not parse, or a section of the wrong type; the message names the
/// file, the section and what was expected.
class DevicesFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// A devices file (`--devices`): the scripted devices and screen answers of a run, read and
/// checked once, before the app starts.
class DevicesFile {
 public:
  /// Throws DevicesFileError.
  static std::shared_ptr<const DevicesFile> load(const std::filesystem::path& file);
  /// The same from JSON text; `file` names it in messages and its folder resolves its paths.
  static std::shared_ptr<const DevicesFile> parse(std::string_view text,
                                                  const std::filesystem::path& file);

  /// The section, or nullptr when the file leaves it out.
  const Json* section(std::string_view name) const;
  /// A path of the file, relative to the file's folder.
  std::filesystem::path resolve(std::string_view path) const;
  const std::filesystem::path& path() const { return _path; }

 private:
  DevicesFile(Json content, std::filesystem::path path);

  Json _content;
  std::filesystem::path _path;
};

/// When the run's timelines begin: the start page's first "deviceready", so that a slow engine
/// start shifts no entry. Until then every timeline reads its first entry.
class TimelineClock {
 public:
  TimelineClock() = default;
  /// A clock that started at `start`.
  explicit TimelineClock(std::chrono::steady_clock::time_point start) : _start(start) {}
  TimelineClock(const TimelineClock&) = delete;
  TimelineClock& operator=(const TimelineClock&) = delete;

  /// Starts the clock now; later calls change nothing. Main thread.
  void start();
  /// The time since the start; nullopt before it. Any thread.
  std::optional<std::chrono::milliseconds> elapsed() const;
  /// Runs `work` on the main thread when the clock starts, unless `owner` is gone by then.
  void whenStarted(std::weak_ptr<void> owner, std::function<void()> work) const;

 private:
  struct Waiting {
    std::weak_ptr<void> owner;
    std::function<void()> work;
  };

  mutable std::mutex _mutex;
  std::optional<std::chrono::steady_clock::time_point> _start;
  mutable std::vector<Waiting> _waiting;
};

/// Keeps a timeline watch going; destroying it stops the updates still to come.
class TimelineWatch {
 public:
  TimelineWatch() = default;

 private:
  friend class Timeline;
  // What plays the entries; held weakly by the clock until it starts: a watch dropped before then
  // hears nothing more.
  std::shared_ptr<void> _player;
};

/// A sensor's scripted states ("timeline": [{"at": ms, ...}, ...]), in order of `at`, measured
/// on the run's clock.
class Timeline {
 public:
  // The clock is the run's, shared by all its timelines, which may outlive the run's devices.
  Timeline(Json entries, std::shared_ptr<const TimelineClock> clock);
  /// A timeline whose clock started at `start`.
  Timeline(Json entries, std::chrono::steady_clock::time_point start);

  /// The entry in effect now (the last with `at` not after now, or the first before the clock
  /// starts); nullptr before the first.
  const Json* current() const;
  /// Calls `onEntry` on the main thread with the entry in effect now (on the next turn of the
  /// loop), then with each later entry at its time, while the answered watch lives.
  [[nodiscard]] TimelineWatch watch(std::function<void(const Json& entry)> onEntry) const;

  const Json& entries() const { return _entries; }

 private:
  Json _entries;
  std::shared_ptr<const TimelineClock> _clock;
};

/// The scripted devices of the run in progress; none until a run uses a devices file.
class Devices : public ScreenAnswers {
 public:
  /// Scripts the run with `file` (or nothing); its timelines wait for `deviceReady`.
  void use(std::shared_ptr<const DevicesFile> file);
  /// The start page has fired "deviceready": the first time starts the timelines.
  void deviceReady() { _clock->start(); }

  const DevicesFile* file() const { return _file.get(); }
  /// Whether the devices file scripts this section ("position", "camera", "contacts" ...).
  bool scripts(std::string_view section) const { return this->section(section) != nullptr; }
  const Json* section(std::string_view section) const;
  /// A path of the devices file, relative to its folder.
  std::filesystem::path resolve(std::string_view path) const;
  /// The timeline of a sensor section; nullopt when the file does not script it.
  std::optional<Timeline> timeline(std::string_view section) const;

  /// Whether screens are answered from the file: it has answers, or nobody is at the window (a
  /// headless run, where a screen without an answer is cancelled). Otherwise the person at the
  /// window answers.
  bool hasAnswers() const override;
  /// A run nobody watches (headless): screens never wait for a person.
  void setUnattended(bool unattended) { _unattended = unattended; }
  /// Whether the run plays the world outside the page instead of reaching it: it has a devices
  /// file, or nobody watches it. Its effects are then reported as "[device] " lines.
  bool scriptsRun() const { return _file || _unattended; }
  /// The user's next answer to a screen ("picker", "dialog", "permission" ...), consumed. nullopt
  /// cancels the screen: no answer is left, the next one is for another kind of screen, or it is
  /// {"cancel": true}. Either way a "[device] " line says how the screen was answered.
  std::optional<Json> answer(std::string_view screen) override;
  /// Answers a test gives for its own screens (`mavrel test`), read before the file's until the
  /// test ends. A value that is no list of answers is refused with a log line.
  void addTestAnswers(std::string_view test, const Json& answers);
  /// The test has ended: the answers it gave and left are dropped, with a line naming them.
  void endTestAnswers();

  /// Screens shown from now on wait for their answers until `releaseAnswers`: a picture of the
  /// run shows them as a person sees them before answering.
  void holdAnswers();
  /// Lets the held screens read their answers, in the order they were shown, on later turns.
  void releaseAnswers();
  /// Runs `readAnswer` on the main thread on a later turn, or after `releaseAnswers` while answers
  /// are held; calls keep their order. A screen reads its answer (`answer`) from there. Any
  /// thread.
  void whenAnswering(std::function<void()> readAnswer) override;

  /// The user's answer to a device's permission prompt ("photos", "camera" ...), kept for the rest
  /// of the run as a system keeps it; none before the prompt. Any thread.
  std::optional<bool> permission(std::string_view device) const;
  void rememberPermission(std::string_view device, bool allowed);

 private:
  std::shared_ptr<const DevicesFile> _file;
  std::optional<Json> takeAnswer();

  std::shared_ptr<TimelineClock> _clock = std::make_shared<TimelineClock>();
  std::size_t _nextAnswer = 0;
  std::string _test;
  std::deque<Json> _testAnswers;
  bool _unattended = false;
  std::mutex _answeringMutex;
  bool _answersHeld = false;
  std::vector<std::function<void()>> _heldAnswers;
  mutable std::mutex _permissionsMutex;
  std::map<std::string, bool, std::less<>> _permissions;
};

}  // namespace mavrel
