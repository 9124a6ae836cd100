/*
 * Reads a JSON devices file, checks it once, and plays it back as sensor states, screen answers
 * and settings. Parsing refuses a faulty known section with an exception that names the place, and
 * the later code relies on those checks when it reads types and times. `Devices` holds the state
 * of a run: the file, the place in its answers, the permissions given, and one clock shared by its
 * timelines. `use` replaces these for a new run, and starting the clock then sets the waiting
 * watches going. Listeners and screens are called from the main loop, on later turns.
 */
#include "scripted/Devices.h"

#include <algorithm>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <utility>

#include <fmt/format.h>

#include "base/Json.h"
#include "base/Log.h"

namespace mavrel {
namespace {

using std::chrono::milliseconds;

enum class Kind {
  Number,    // a number, or null for a value the device does not know
  Fraction,  // from 0 to 1, or null
  Text,
  Texts,          // a list of texts
  Objects,        // a list of objects, read by the section's plugin
  Authorization,  // granted, denied, restricted, undetermined
  BatteryState,
  NetworkType,
};

struct Field {
  std::string_view name;
  Kind kind;
};

/// What one section may hold: its own fields, and the fields of its timeline's entries when it is
/// a sensor. A section of texts only (`device`) takes any key.
struct SectionRule {
  // A view, not a copy: it must point at text that outlives the rules, as the string literals
  // below do.
  std::string_view name;
  std::vector<Field> fields;
  std::optional<std::vector<Field>> timeline;
  bool anyTexts = false;
};

// Built on the first call and kept, so the reference stays valid. "answers" has no rule here
// because it is a list, not an object; `checkContent` handles it before looking here. A new
// section or key must be added to this table: an unlisted section is skipped with a log line,
// while an unlisted key in a listed section refuses the whole file.
const std::vector<SectionRule>& sectionRules() {
  static const std::vector<SectionRule> rules = {
      {"position",
       {{"authorization", Kind::Authorization}},
       std::vector<Field>{{"latitude", Kind::Number},
                          {"longitude", Kind::Number},
                          {"altitude", Kind::Number},
                          {"accuracy", Kind::Number},
                          {"altitudeAccuracy", Kind::Number},
                          {"heading", Kind::Number},
                          {"speed", Kind::Number}}},
      {"heading",
       {},
       std::vector<Field>{{"magneticHeading", Kind::Number},
                          {"trueHeading", Kind::Number},
                          {"headingAccuracy", Kind::Number}}},
      {"acceleration",
       {},
       std::vector<Field>{{"x", Kind::Number}, {"y", Kind::Number}, {"z", Kind::Number}}},
      {"battery", {}, std::vector<Field>{{"level", Kind::Fraction}, {"state", Kind::BatteryState}}},
      {"network", {}, std::vector<Field>{{"type", Kind::NetworkType}}},
      {"device", {}, {}, true},
      {"camera",
       {{"authorization", Kind::Authorization}, {"frames", Kind::Texts}, {"pipeline", Kind::Text}},
       {}},
      {"microphone",
       {{"authorization", Kind::Authorization}, {"input", Kind::Text}, {"pipeline", Kind::Text}},
       {}},
      {"photos", {{"authorization", Kind::Authorization}, {"folder", Kind::Text}}, {}},
      {"contacts",
       {{"authorization", Kind::Authorization}, {"records", Kind::Objects}, {"store", Kind::Text}},
       {}},
  };
  return rules;
}

// The first fault found in a list of answers. `where` is a path inside the list, such as
// "[2].cancel", and is empty when the value as a whole is wrong.
struct Fault {
  std::string where;
  std::string expected;
};

// Returns the fault instead of throwing, because its callers differ: `checkAnswers` refuses the
// file, while `addTestAnswers` logs and goes on. An empty list is accepted.
std::optional<Fault> answersFault(const Json& value) {
  if (!value.is_array()) {
    return Fault{"", "a list of answers"};
  }
  for (std::size_t i = 0; i < value.size(); ++i) {
    const Json& answer = value[i];
    const auto where = fmt::format("[{}]", i);
    if (!answer.is_object()) {
      return Fault{where, "an object with \"screen\" or \"cancel\""};
    }
    const auto screen = answer.find("screen");
    const auto cancel = answer.find("cancel");
    if (screen != answer.end() && !screen->is_string()) {
      return Fault{where + ".screen", "a text"};
    }
    if (cancel != answer.end() && !cancel->is_boolean()) {
      return Fault{where + ".cancel", "true or false"};
    }
    // An answer must say something: {"cancel": false} alone is refused, while {"screen": "picker"}
    // and {"cancel": true} pass. Reading the bool cannot throw, since its type was checked above.
    if (screen == answer.end() && (cancel == answer.end() || !cancel->get<bool>())) {
      return Fault{where, "an object with \"screen\" or \"cancel\": true"};
    }
  }
  return std::nullopt;
}

bool isOneOf(const Json& value, std::initializer_list<std::string_view> names) {
  return value.is_string() &&
         std::ranges::find(names, value.get_ref<const std::string&>()) != names.end();
}

/// Checks one section, naming the file, the section and the place of a fault.
class SectionCheck {
 public:
  SectionCheck(const std::filesystem::path& file, std::string_view section)
      : _file(file.string()), _section(section) {}

  // With an empty `where` the place and its colon are left out, as in: devices.json: section
  // "camera": expected an object. With a place it reads: devices.json: section "battery":
  // timeline[1].at: expected states in order of time.
  [[noreturn]] void fail(std::string_view where, std::string_view expected) const {
    throw DevicesFileError(fmt::format("{}: section \"{}\": {}{}expected {}", _file, _section,
                                       where, where.empty() ? "" : ": ", expected));
  }

  void checkSection(const Json& value, const SectionRule& rule) const {
    if (!value.is_object()) {
      fail("", "an object");
    }
    for (const auto& [key, item] : value.items()) {
      if (rule.anyTexts) {
        if (!item.is_string()) {
          fail(key, "a text");
        }
      } else if (key == "timeline" && rule.timeline) {
        checkTimeline(item, *rule.timeline);
      } else {
        // A "timeline" key in a section without timeline rules also ends up here and is refused as
        // an unknown key. The last argument adds "timeline" to the keys the message lists, since
        // it is not among the section's fields.
        checkField(key, item, rule.fields, rule.timeline ? "timeline" : "");
      }
    }
  }

  void checkAnswers(const Json& value) const {
    if (const auto fault = answersFault(value)) {
      fail(fault->where, fault->expected);
    }
  }

 private:
  void checkTimeline(const Json& value, const std::vector<Field>& fields) const {
    if (!value.is_array()) {
      fail("timeline", "a list of states with \"at\"");
    }
    // Starting from 0 lets the first entry have any time that passed the check for negatives.
    // Equal times are allowed: 0, 500, 500 passes, while 0, 500, 400 fails at timeline[2].at.
    // `Timeline` counts on this order when it stops at the first later entry.
    double previous = 0;
    for (std::size_t i = 0; i < value.size(); ++i) {
      const Json& entry = value[i];
      const auto where = fmt::format("timeline[{}]", i);
      if (!entry.is_object()) {
        fail(where, "an object with \"at\"");
      }
      const auto at = entry.find("at");
      if (at == entry.end() || !at->is_number() || at->get<double>() < 0) {
        fail(where + ".at", "milliseconds since \"deviceready\" (0 or more)");
      }
      if (at->get<double>() < previous) {
        fail(where + ".at", "states in order of time");
      }
      previous = at->get<double>();
      for (const auto& [key, item] : entry.items()) {
        if (key == "at") {
          continue;
        }
        if (key == "error") {
          if (!item.is_string()) {
            fail(where + ".error", "a text");
          }
          continue;
        }
        checkField(where + "." + key, item, fields, "at, error", key);
      }
    }
  }

  // Looks the field up by `key`, or by `where` when no key is given. For a section's own field the
  // two are the same; inside a timeline `where` is a path such as "timeline[2].speed" and `key` is
  // "speed". `others` names keys the caller handles itself, and serves only for the message.
  void checkField(const std::string& where, const Json& value, const std::vector<Field>& fields,
                  std::string_view others, std::string_view key = {}) const {
    const std::string_view name = key.empty() ? std::string_view(where) : key;
    const auto field =
        std::ranges::find_if(fields, [name](const Field& f) { return f.name == name; });
    if (field == fields.end()) {
      // Lists what would have been accepted: a wrong key in a battery timeline gives "at, error,
      // level, state", one in the camera section "authorization, frames, pipeline".
      std::string known(others);
      for (const auto& f : fields) {
        known += (known.empty() ? "" : ", ") + std::string(f.name);
      }
      fail(where, "one of the keys " + known);
    }
    switch (field->kind) {
      case Kind::Number:
        if (!value.is_number() && !value.is_null()) {
          fail(where, "a number or null");
        }
        break;
      case Kind::Fraction:
        // The null test comes first because null is allowed here but cannot be read as a double.
        // Both ends are included, so 0 and 1 pass and 1.5 fails.
        if (!value.is_null() &&
            (!value.is_number() || value.get<double>() < 0 || value.get<double>() > 1)) {
          fail(where, "a number from 0 to 1, or null");
        }
        break;
      case Kind::Text:
        if (!value.is_string()) {
          fail(where, "a text");
        }
        break;
      case Kind::Texts:
        // The array test must come first, as iterating an object would check its values instead.
        // An empty list passes, here and for objects below.
        if (!value.is_array() || !std::ranges::all_of(value, &Json::is_string)) {
          fail(where, "a list of texts");
        }
        break;
      case Kind::Objects:
        if (!value.is_array() || !std::ranges::all_of(value, &Json::is_object)) {
          fail(where, "a list of objects");
        }
        break;
      case Kind::Authorization:
        if (!isOneOf(value, {"granted", "denied", "restricted", "undetermined"})) {
          fail(where, "\"granted\", \"denied\", \"restricted\" or \"undetermined\"");
        }
        break;
      case Kind::BatteryState:
        if (!isOneOf(value, {"unknown", "unplugged", "charging", "full"})) {
          fail(where, "\"unknown\", \"unplugged\", \"charging\" or \"full\"");
        }
        break;
      case Kind::NetworkType:
        if (!isOneOf(value, {"wifi", "ethernet", "cellular", "none", "unknown"})) {
          fail(where, "\"wifi\", \"ethernet\", \"cellular\", \"none\" or \"unknown\"");
        }
        break;
    }
  }

  std::string _file;
  std::string _section;
};

// Throws at the first fault, so a file is taken whole or not at all. An empty object is accepted
// and scripts nothing.
void checkContent(const Json& content, const std::filesystem::path& file) {
  if (!content.is_object()) {
    throw DevicesFileError(
        fmt::format("{}: expected a JSON object of device sections", file.string()));
  }
  for (const auto& [name, value] : content.items()) {
    if (name == "answers") {
      SectionCheck(file, name).checkAnswers(value);
      continue;
    }
    const auto& rules = sectionRules();
    const auto rule = std::ranges::find(rules, std::string_view(name), &SectionRule::name);
    if (rule == rules.end()) {
      // A file written for a later host still runs; a misspelt section is at least pointed out.
      logf("mavrel: {}: unknown section \"{}\" ignored", file.string(), oneLine(name, 200));
      continue;
    }
    SectionCheck(file, name).checkSection(value, *rule);
  }
}

// Needs an entry that passed `checkTimeline`: a missing or non-numeric "at" would throw here.
// Fractions of a millisecond are cut off, so 16.7 becomes 16; this keeps the order, though two
// close entries may end up at the same time.
milliseconds entryTime(const Json& entry) {
  return milliseconds(static_cast<milliseconds::rep>(entry.at("at").get<double>()));
}

}  // namespace

DevicesFile::DevicesFile(Json content, std::filesystem::path path)
    : _content(std::move(content)), _path(std::move(path)) {}

std::shared_ptr<const DevicesFile> DevicesFile::load(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    throw DevicesFileError(fmt::format("{}: cannot be read", file.string()));
  }
  std::ostringstream text;
  text << in.rdbuf();
  return parse(text.str(), file);
}

std::shared_ptr<const DevicesFile> DevicesFile::parse(std::string_view text,
                                                      const std::filesystem::path& file) {
  Json content;
  try {
    content = Json::parse(text);
  } catch (const Json::parse_error& error) {
    // A view into the exception's own text, so it must be used before the handler ends.
    std::string_view reason = error.what();
    // "[json.exception.parse_error.101] parse error at line 2, column 3: ..." without the tag.
    if (const auto tag = reason.find("] "); tag != std::string_view::npos) {
      reason.remove_prefix(tag + 2);
    }
    throw DevicesFileError(fmt::format("{}: not JSON: {}", file.string(), reason));
  }
  checkContent(content, file);
  // The constructor is private, so `std::make_shared` could not call it.
  return std::shared_ptr<const DevicesFile>(new DevicesFile(std::move(content), file));
}

// The pointer leads into this object's content and is valid only while the file object lives.
const Json* DevicesFile::section(std::string_view name) const {
  const auto found = _content.find(name);
  return found == _content.end() ? nullptr : &*found;
}

// An absolute `path` replaces the folder, as `operator/` does for paths; a relative one is
// appended to it.
std::filesystem::path DevicesFile::resolve(std::string_view path) const {
  return _path.parent_path() / std::filesystem::path(path);
}

void TimelineClock::start() {
  std::vector<Waiting> waiting;
  {
    const std::lock_guard lock(_mutex);
    if (_start) {
      return;
    }
    _start = std::chrono::steady_clock::now();
    waiting = std::exchange(_waiting, {});
  }
  // Run after the lock is released: the waiting work of a watch calls `elapsed`, which takes the
  // same mutex and would otherwise deadlock.
  for (auto& entry : waiting) {
    if (!entry.owner.expired()) {
      entry.work();
    }
  }
}

std::optional<milliseconds> TimelineClock::elapsed() const {
  const std::lock_guard lock(_mutex);
  if (!_start) {
    return std::nullopt;
  }
  return std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - *_start);
}

// Callers check `elapsed` first, as `Timeline::watch` does: the list is run once, by the call of
// `start` that sets the time.
void TimelineClock::whenStarted(std::weak_ptr<void> owner, std::function<void()> work) const {
  const std::lock_guard lock(_mutex);
  // Watches started and stopped before the start leave nothing behind.
  std::erase_if(_waiting, [](const Waiting& entry) { return entry.owner.expired(); });
  _waiting.push_back({std::move(owner), std::move(work)});
}

Timeline::Timeline(Json entries, std::shared_ptr<const TimelineClock> clock)
    : _entries(std::move(entries)), _clock(std::move(clock)) {
  // Anything but a list counts as an empty timeline, so the methods below can index and iterate
  // freely.
  if (!_entries.is_array()) {
    _entries = Json::array();
  }
}

Timeline::Timeline(Json entries, std::chrono::steady_clock::time_point start)
    : Timeline(std::move(entries), std::make_shared<const TimelineClock>(start)) {}

// Relies on the entries being in order of time. With entries at 0, 1000 and 5000, at 1500 the loop
// passes the first two, stops at the third and returns the one at 1000. The pointer leads into
// this timeline's own entries, so the timeline must outlive its use.
const Json* Timeline::current() const {
  const auto now = _clock->elapsed();
  if (!now) {
    return _entries.empty() ? nullptr : &_entries.front();
  }
  const Json* inEffect = nullptr;
  for (const auto& entry : _entries) {
    if (entryTime(entry) > *now) {
      break;
    }
    inEffect = &entry;
  }
  return inEffect;
}

namespace {

/// Plays a watch's entries one timer at a time, each timed from the run's clock so that nothing
/// drifts: a timer per entry would have the main loop check thousands on every turn.
class TimelinePlayer : public std::enable_shared_from_this<TimelinePlayer> {
 public:
  TimelinePlayer(Json entries, std::shared_ptr<const TimelineClock> clock,
                 std::function<void(const Json&)> listener)
      : _entries(std::move(entries)), _clock(std::move(clock)), _listener(std::move(listener)) {}

  /// The entry at `index`, on a later turn of the main loop.
  void hearSoon(std::size_t index) {
    // The callback holds the player weakly: the player owns the timer, so a strong reference would
    // form a cycle and keep a dropped watch alive. `index` must be valid here, as it is not
    // checked.
    _soon = RunLoop::main().startTimer(milliseconds(0), [weak = weak_from_this(), index] {
      if (const auto self = weak.lock()) {
        self->_listener(self->_entries[index]);
      }
    });
  }

  /// The entries from `index` on, each at its time.
  void playFrom(std::size_t index) {
    // An index past the end is normal: it ends the chain after the last entry, and covers a
    // timeline with nothing left to play.
    if (index >= _entries.size()) {
      return;
    }
    const auto now = _clock->elapsed().value_or(milliseconds(0));
    const auto at = entryTime(_entries[index]);
    // The delay is worked out anew for each entry: at 4980 an entry at 5000 waits 20 ms. If the
    // entry before was heard late, this wait is shorter by as much, and an overdue entry gets 0
    // rather than a negative delay.
    _next = RunLoop::main().startTimer(at > now ? at - now : milliseconds(0),
                                       [weak = weak_from_this(), index] {
                                         // A listener may drop the watch: kept until it returns.
                                         if (const auto self = weak.lock()) {
                                           self->_listener(self->_entries[index]);
                                           self->playFrom(index + 1);
                                         }
                                       });
  }

 private:
  const Json _entries;
  const std::shared_ptr<const TimelineClock> _clock;
  const std::function<void(const Json&)> _listener;
  RunLoop::Timer _soon;
  RunLoop::Timer _next;
};

}  // namespace

// Copies the entries into a player, so the watch does not need this timeline afterwards. The
// returned watch holds the only lasting strong reference to the player; timers and the clock refer
// to it weakly, which is why dropping the watch ends it.
TimelineWatch Timeline::watch(std::function<void(const Json& entry)> onEntry) const {
  TimelineWatch watch;
  const auto player = std::make_shared<TimelinePlayer>(_entries, _clock, std::move(onEntry));
  watch._player = player;
  const auto now = _clock->elapsed();
  if (!now) {
    if (_entries.empty()) {
      return watch;
    }
    player->hearSoon(0);
    // The first entry is heard already; the others follow the clock's start at their times.
    _clock->whenStarted(player, [weak = std::weak_ptr(player)] {
      if (const auto alive = weak.lock()) {
        alive->playFrom(1);
      }
    });
    return watch;
  }
  std::size_t next = 0;
  // Finds the first entry still to come; one due exactly now counts as in effect, as in `current`.
  // With entries at 0, 1000 and 5000 and the clock at 1000, `next` becomes 2: entry 1 is heard
  // soon and playing goes on from entry 2. If `next` stays 0, nothing is in effect yet and the
  // listener first hears entry 0 at its time.
  while (next < _entries.size() && entryTime(_entries[next]) <= *now) {
    ++next;
  }
  if (next > 0) {
    player->hearSoon(next - 1);
  }
  player->playFrom(next);
  return watch;
}

void Devices::use(std::shared_ptr<const DevicesFile> file) {
  _file = std::move(file);
  // A new clock rather than a reset one: timelines of the previous run may still share the old
  // clock and keep their own times. `_unattended` is left as it is, since it does not come from
  // the file.
  _clock = std::make_shared<TimelineClock>();
  _nextAnswer = 0;
  _test.clear();
  _testAnswers.clear();
  {
    const std::lock_guard lock(_answeringMutex);
    _answersHeld = false;
    // Screens still waiting from before are dropped without reading an answer, so they cannot use
    // up those of the new file.
    _heldAnswers.clear();
  }
  const std::lock_guard lock(_permissionsMutex);
  _permissions.clear();
}

std::optional<bool> Devices::permission(std::string_view device) const {
  const std::lock_guard lock(_permissionsMutex);
  const auto found = _permissions.find(device);
  return found == _permissions.end() ? std::nullopt : std::optional(found->second);
}

void Devices::rememberPermission(std::string_view device, bool allowed) {
  const std::lock_guard lock(_permissionsMutex);
  _permissions.insert_or_assign(std::string(device), allowed);
}

const Json* Devices::section(std::string_view section) const {
  return _file ? _file->section(section) : nullptr;
}

std::filesystem::path Devices::resolve(std::string_view path) const {
  return _file ? _file->resolve(path) : std::filesystem::path(path);
}

// A section without a "timeline" key, such as a position with only an authorization, gives an
// empty timeline, not nullopt. The section must be an object, since `value` throws on a list such
// as "answers".
std::optional<Timeline> Devices::timeline(std::string_view section) const {
  const Json* const found = this->section(section);
  if (!found) {
    return std::nullopt;
  }
  return Timeline(found->value("timeline", Json::array()), _clock);
}

bool Devices::hasAnswers() const {
  return _unattended || section("answers") != nullptr;
}

// Answers of a test go first and are removed; those of the file are only counted off, because the
// file is shared and const. While a test's answers are being used, `_nextAnswer` stands still, so
// the file resumes where it was.
std::optional<Json> Devices::takeAnswer() {
  if (!_testAnswers.empty()) {
    Json next = std::move(_testAnswers.front());
    _testAnswers.pop_front();
    return next;
  }
  const Json* const answers = section("answers");
  if (!answers || _nextAnswer >= answers->size()) {
    return std::nullopt;
  }
  return (*answers)[_nextAnswer++];
}

// The answer is taken before it is compared, so a mismatch uses it up: if the next one is
// {"screen": "picker"} and a "dialog" asks, the dialog is cancelled and the following picker gets
// the answer after it. An answer without "screen" fits any kind, which lets {"cancel": true}
// cancel whatever comes next.
std::optional<Json> Devices::answer(std::string_view screen) {
  const auto next = takeAnswer();
  if (!next) {
    logDevice(fmt::format("screen {} cancelled: no answer left", screen));
    return std::nullopt;
  }
  const std::string kind = next->value("screen", "");
  if (!kind.empty() && kind != screen) {
    logDevice(fmt::format("screen {} cancelled: the next answer is for {}", screen, kind));
    return std::nullopt;
  }
  if (next->value("cancel", false)) {
    logDevice(fmt::format("screen {} cancelled", screen));
    return std::nullopt;
  }
  logDevice(fmt::format("screen {} answered {}", screen, jsonText(*next)));
  return next;
}

void Devices::addTestAnswers(std::string_view test, const Json& answers) {
  const std::string name = jsonText(Json(std::string(test)));
  // The list is checked before anything is stored: one bad answer refuses all of them and leaves
  // earlier ones in place. Accepted answers are added behind those still waiting, and the name
  // kept for the closing line is that of the latest call.
  if (const auto fault = answersFault(answers)) {
    logf("mavrel: answers of test {} ignored: {}{}expected {}", oneLine(name, 200), fault->where,
         fault->where.empty() ? "" : ": ", fault->expected);
    return;
  }
  _test = name;
  _testAnswers.insert(_testAnswers.end(), answers.begin(), answers.end());
}

void Devices::endTestAnswers() {
  if (!_testAnswers.empty()) {
    logDevice(
        fmt::format("answers left unused by test {}: {}", _test,
                    jsonText(Json(std::vector<Json>(_testAnswers.begin(), _testAnswers.end())))));
  }
  _testAnswers.clear();
  _test.clear();
}

void Devices::holdAnswers() {
  const std::lock_guard lock(_answeringMutex);
  _answersHeld = true;
}

void Devices::releaseAnswers() {
  const std::lock_guard lock(_answeringMutex);
  _answersHeld = false;
  // Posted under the lock, so that an answer asked for meanwhile on another thread comes after.
  for (auto& readAnswer : std::exchange(_heldAnswers, {})) {
    RunLoop::main().post(std::move(readAnswer));
  }
}

void Devices::whenAnswering(std::function<void()> readAnswer) {
  // The flag is read and the work queued or posted under one lock. Otherwise a release could come
  // in between and leave the work in a list that had just been emptied, waiting for the next
  // release.
  const std::lock_guard lock(_answeringMutex);
  if (_answersHeld) {
    _heldAnswers.push_back(std::move(readAnswer));
    return;
  }
  RunLoop::main().post(std::move(readAnswer));
}

}  // namespace mavrel
