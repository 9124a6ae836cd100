/*
 * Serves the page's contact actions from an address book store that is opened on first use and
 * used on one worker. An action passes its work to withAddressBook, which settles the source and
 * any permission prompt on the main thread, then runs the work on the worker with a store, or with
 * null and an error code. Screens and scripted replies belong to the main thread, so the actions
 * that show them hop to it with onMain and post back to the worker to read or save. Results leave
 * through answer. Callbacks that may arrive late are wrapped in guarded, which drops them once the
 * plugin is gone.
 */
#include "plugins/contacts/MVLContacts.h"

#include <cmath>
#include <fstream>
#include <iterator>
#include <utility>

#include <glib.h>

#include "base/Json.h"
#include "base/Log.h"
#include "base/Url.h"
#include "core/Settings.h"
#include "ports/PeopleScreens.h"
#include "ports/ScreenAnswers.h"

namespace mavrel {
namespace {

namespace fs = std::filesystem;

constexpr auto kError = MVLCommandStatus::Error;

// Sends the bare number as the message, so a denied permission reaches the page as 20.
MVLPluginResult codeResult(MVLContactError code) {
  return MVLPluginResult::resultWithStatusMessageAsInt(kError, static_cast<std::int32_t>(code));
}
MVLPluginResult codeResult(std::int32_t code) {
  return MVLPluginResult::resultWithStatusMessageAsInt(kError, code);
}
// Used by search and displayContact when there is no store; the other actions send the same code
// as a plain integer.
MVLPluginResult errorObject(std::int32_t code) {
  return MVLPluginResult::resultWithStatusMessageToErrorObject(kError, code);
}

// The integer value of an identifier from the page; none for values that have none (objects,
// lists, null).
std::optional<std::int64_t> integerValue(const Json& value) {
  if (value.is_number_integer()) {
    return value.get<std::int64_t>();
  }
  // Fractions are cut toward zero, so 3.7 gives 3. Casting a double outside the 64-bit range is
  // undefined, hence the clamp to a bound just under 2^63: 1e30 becomes 9e18, which recordIDOf
  // then turns down. Infinity and NaN give 0.
  if (value.is_number()) {
    const double number = value.get<double>();
    return std::isfinite(number) ? static_cast<std::int64_t>(std::clamp(number, -9e18, 9e18)) : 0;
  }
  if (value.is_string()) {
    return settingInteger(value.get<std::string>());
  }
  if (value.is_boolean()) {
    return value.get<bool>() ? 1 : 0;
  }
  return std::nullopt;
}

// Record identifiers are 32-bit; anything outside names no record.
std::optional<RecordID> recordIDOf(std::int64_t number) {
  // The check has to come before the cast: 4294967297 cut to 32 bits would be 1, the identifier of
  // some other person.
  if (number < std::numeric_limits<RecordID>::min() ||
      number > std::numeric_limits<RecordID>::max()) {
    return std::nullopt;
  }
  return static_cast<RecordID>(number);
}

// Takes a pointer so that a missing member can be passed as null and count as false. Only booleans
// and numbers can be true: 1 and 0.5 are, the text "true" is not. existsValue is the looser test
// that accepts such text.
bool truthOf(const Json* value) {
  if (!value) {
    return false;
  }
  if (value->is_boolean()) {
    return value->get<bool>();
  }
  return value->is_number() && value->get<double>() != 0;
}

// Gives the file's bytes, or none with the reason in `error`. The buffer is sized from the file's
// length, capped at one byte over the largest image.
std::optional<Bytes> readPicture(const fs::path& path, std::string& error) {
  std::error_code code;
  const auto size = fs::file_size(path, code);
  if (code) {
    error = fmt::format("{}: {}", path.string(), code.message());
    return std::nullopt;
  }
  if (size > PersonRecord::kLargestImage) {
    // Read one byte past the limit, so the store refuses it as too large without reading it all.
    error = {};
  }
  std::ifstream in(path, std::ios::binary);
  Bytes data;
  data.resize(
      static_cast<std::size_t>(std::min<std::uintmax_t>(size, PersonRecord::kLargestImage + 1)));
  in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size()));
  // A file that shrank after its size was taken ends the read early with the end-of-file flag set,
  // which is accepted. A failure without that flag, such as a file that did not open, is an error.
  if (!in && !in.eof()) {
    error = fmt::format("{}: cannot be read", path.string());
    return std::nullopt;
  }
  // Drops the tail that was not filled when fewer bytes arrived than the size promised.
  data.resize(static_cast<std::size_t>(in.gcount()));
  return data;
}

// The path a photo value names: a plain absolute path or a file URL.
std::optional<fs::path> photoPath(std::string_view value) {
  if (value.starts_with('/')) {
    return fs::path(value);
  }
  const auto url = Url::parse(value);
  if (url && url->isFileURL()) {
    return fs::path(url->filePath());
  }
  return std::nullopt;
}

// Compares whole path components, not characters: against the root /a/b, the path /a/bc is "../bc"
// and so outside, while /a/b/c is "c" and inside. The root itself gives "." and counts as inside.
// Both paths must already be canonical, as nothing is looked up on disk here.
bool isInside(const fs::path& path, const fs::path& root) {
  const auto relative = path.lexically_relative(root);
  return !relative.empty() && *relative.begin() != "..";
}

}  // namespace

MVLContacts::MVLContacts(WebView* webView)
    : MVLPlugin(webView), _worker(std::make_unique<FileWorker>()) {
  addAction("search", &MVLContacts::search);
  addAction("save", &MVLContacts::save);
  addAction("remove", &MVLContacts::remove);
  addAction("chooseContact", &MVLContacts::chooseContact);
  addAction("pickContact", &MVLContacts::pickContact);
  addAction("newContact", &MVLContacts::newContact);
  addAction("displayContact", &MVLContacts::displayContact);
}

// The order matters. Expiring `_alive` first turns main-thread callbacks into no-ops, including
// those the worker's last work still posts. The worker stops before the store is released because
// its work uses the store, and the temporary folder is removed only after the store is closed.
MVLContacts::~MVLContacts() {
  _alive.reset();
  // Saves already queued still land.
  _worker->stop();
  _store.reset();
  if (_source && !_source->temporaryFolder.empty()) {
    std::error_code ignored;
    fs::remove_all(_source->temporaryFolder, ignored);
  }
}

// Without a delegate nothing is set up: `_answers` stays null and there are no image roots, so
// readImage turns every path down.
void MVLContacts::pluginInitialize() {
  const auto delegate = commandDelegate();
  if (!delegate) {
    return;
  }
  _delegate = delegate;
  _answers = &delegate->screenAnswers();
  const auto& directories = delegate->directories();
  _temporaryDirectory = directories.temporary;
  // The roots are made canonical because readImage compares them with a canonical path. A root
  // reached through a symbolic link would otherwise match none of its own files.
  for (const auto& root :
       {directories.documents, directories.library, directories.caches, directories.temporary}) {
    _imageRoots.push_back(fs::weakly_canonical(root));
  }
  if (const auto root = delegate->packageRoot()) {
    _imageRoots.push_back(fs::weakly_canonical(*root / "www"));
  }
  _storeSetting = settingValue(delegate->settings(), "ContactsStore").value_or("");
}

// Accepts both {"allowsEditing": true} and {"allowsEditing": "TRUE"} for the value "true", since a
// member that is not text is compared by its JSON text. A missing key, or options that are not an
// object, give false. The comparison folds ASCII letters only and does not depend on the locale.
bool MVLContacts::existsValue(const Json& dictionary, std::string_view value,
                              std::string_view key) {
  if (!dictionary.is_object()) {
    return false;
  }
  const auto found = dictionary.find(key);
  if (found == dictionary.end()) {
    return false;
  }
  const std::string text = found->is_string() ? found->get<std::string>() : jsonText(*found);
  return g_ascii_strcasecmp(text.c_str(), std::string(value).c_str()) == 0;
}

std::optional<Bytes> MVLContacts::readImage(std::string_view url, std::string& error) const {
  const auto path = photoPath(url);
  if (!path) {
    error = fmt::format("{} is not a file path or file URL", url);
    return std::nullopt;
  }
  // Photos come from the application's own folders only: a contact's picture is read back to
  // the page, so any other file would leak through it.
  const auto real = fs::weakly_canonical(*path);
  // `real` has its symbolic links and ".." parts resolved, so a path that starts in an allowed
  // folder but leads elsewhere is judged by where it ends.
  const bool allowed = std::any_of(_imageRoots.begin(), _imageRoots.end(),
                                   [&real](const fs::path& root) { return isInside(real, root); });
  if (!allowed) {
    error = fmt::format("{} is outside the application's folders", path->string());
    return std::nullopt;
  }
  // Reads the resolved path, the same one that was checked, rather than the path as given.
  return readPicture(real, error);
}

// Wraps a record with what it needs to read and write pictures. The image reader captures `this`,
// so the contact must not outlive the plugin; the callers here use it up within one piece of work.
MVLContact MVLContacts::contactFor(PersonRecord record) const {
  MVLContact contact(std::move(record));
  contact.temporaryDirectory = _temporaryDirectory;
  contact.imageReader = [this](std::string_view url, std::string& error) {
    return readImage(url, error);
  };
  return contact;
}

// Call it on the main thread, which owns `_source`; the work itself runs later on the worker. Work
// that needs the screens must therefore go back through onMain.
void MVLContacts::withAddressBook(
    std::function<void(AddressBookStore* store, std::int32_t code)> work) {
  if (!_source && addressBookAsksPermission()) {
    // The prompt is answered later, as on a device.
    _awaitingSource.push_back(std::move(work));
    // Only the first waiting call asks for the prompt's answer. Later calls just join the queue
    // and are released by that same answer.
    if (_awaitingSource.size() == 1 && _answers) {
      _answers->whenAnswering(guarded([this] {
        _source = addressBookSource(_storeSetting);
        // `_source` is set by now, so each waiting call passes straight through to the worker, in
        // the order it came. The list is emptied before the loop, so nothing changes it while it
        // is being walked.
        for (auto& waiting : std::exchange(_awaitingSource, {})) {
          withAddressBook(std::move(waiting));
        }
      }));
    }
    return;
  }
  if (!_source) {
    _source = addressBookSource(_storeSetting);
  }
  // The denial is also delivered on the worker, so it keeps its place in line with other work and
  // callers see one thread in both cases. `_source` is kept, so later calls are denied without
  // asking again.
  if (_source->accessDenied) {
    const auto code = static_cast<std::int32_t>(MVLContactError::ContactPermissionDeniedError);
    _worker->post([work = std::move(work), code] { work(nullptr, code); });
    return;
  }
  _worker->post([this, work = std::move(work)] {
    if (!_opened) {
      // A full disk may be freed meanwhile: the next use tries again.
      bool mayPass = false;
      _store = _source->open(mayPass);
      // A store, or a failure that will not pass, settles the matter. With no store and mayPass
      // true, `_opened` stays false and the next call opens again; with mayPass false, this and
      // later work gets a null store and code 0.
      _opened = _store || !mayPass;
      // Scripted records are put only into a store without people, so opening one that already has
      // some does not add them twice.
      if (_store && !_source->records.empty() && _store->allPeople().empty()) {
        for (const auto& entry : _source->records) {
          MVLContact contact;
          // A photo in a scripted entry may also be something that is neither an absolute path nor
          // a file URL; resolvePicture then turns it into a path. The function is copied into the
          // reader, which does not refer back to `_source`.
          contact.imageReader = [resolve = _source->resolvePicture](std::string_view url,
                                                                    std::string& error) {
            const auto path = photoPath(url);
            return readPicture(path ? *path : resolve(url), error);
          };
          (void)contact.setFromContactDict(entry, false);
          RecordID id = kInvalidRecordID;
          if (_store->save(contact.record())) {
            id = contact.record().recordID();
          }
          // An entry that could not be saved still takes its place, as kInvalidRecordID. Skipping
          // it would shift the later ones, and a scripted pick of 2 would then name the wrong
          // person.
          _scriptedRecords.push_back(id);
        }
      }
    }
    // The code has meaning only when the store is null; with a store, the work ignores it.
    work(_store.get(), static_cast<std::int32_t>(MVLContactError::ContactUnknownError));
  });
}

void MVLContacts::onMain(std::function<void()> work) const {
  runOnMainThread(_delegate, guarded(std::move(work)));
}

// May be called from either thread. It captures the weak delegate instead of `this` and is not
// guarded, so a result produced by the worker's last work is still sent after the plugin has gone,
// provided the host is there.
void MVLContacts::answer(MVLPluginResult result, std::string callbackId) const {
  runOnMainThread(_delegate, [delegate = _delegate, result = std::move(result),
                              callbackId = std::move(callbackId)] {
    if (const auto host = delegate.lock()) {
      host->sendPluginResult(result, callbackId);
    }
  });
}

// `fields` names where to look for the filter, while options.desiredFields names what each result
// contains. Matches are collected on the worker and sent as one array, which is empty when nobody
// matches.
void MVLContacts::search(const MVLInvokedUrlCommand& command) {
  const Json fields = command.argumentAtIndex(0);
  const Json options = command.argumentAtIndex(1);
  withAddressBook([this, fields, options, callbackId = command.callbackIdText()](
                      AddressBookStore* store, std::int32_t code) {
    if (!store) {
      answer(errorObject(code), callbackId);
      return;
    }
    const bool withOptions = options.is_object();
    const Json* filter = withOptions && options.contains("filter") ? &options["filter"] : nullptr;
    const bool multiple =
        withOptions && truthOf(options.contains("multiple") ? &options["multiple"] : nullptr);
    Json desired = withOptions ? options.value("desiredFields", Json()) : Json();
    // With options given, a missing, null or empty desiredFields asks for all fields through "*".
    if (withOptions && (desired.is_null() || (desired.is_array() && desired.empty()))) {
      desired = Json::array({"*"});
    }
    const auto searchFields = MVLContact::calcReturnFields(fields);
    // Without an options object the return fields stay unset, which is passed on as such to
    // toDictionary and is not the same as an empty selection.
    const auto returnFields =
        withOptions ? MVLContact::calcReturnFields(desired) : std::optional<ReturnFields>();

    Json found = Json::array();
    const bool everyone = !filter || filter->is_null() || *filter == "";
    if (everyone) {
      auto people = store->allPeople();
      // Without "multiple" the page gets at most one person, the first the store lists.
      if (!multiple && people.size() > 1) {
        people.resize(1);
      }
      for (auto& person : people) {
        found.push_back(*contactFor(std::move(person)).toDictionary(returnFields));
      }
    } else {
      // The hint tells the store what is being looked for: the text itself, the property label if
      // the text is a contact type, and the record identifier it may spell. A filter that is not
      // text leaves the hint empty.
      SearchHint hint;
      if (filter->is_string()) {
        hint.texts.push_back(filter->get<std::string>());
        if (MVLContact::isValidW3ContactType(*filter)) {
          hint.texts.push_back(*MVLContact::convertContactTypeToPropertyLabel(*filter));
        }
        hint.recordID = recordIDOf(settingInteger(filter->get<std::string>()));
      }
      for (auto& person : store->allPeople(&hint)) {
        auto contact = contactFor(std::move(person));
        // The hint does not decide a match: each person the store returns is still tested here
        // against the filter and the searched fields.
        if (!contact.foundValue(*filter, searchFields)) {
          continue;
        }
        found.push_back(*contact.toDictionary(returnFields));
        if (!multiple) {
          break;
        }
      }
    }
    answer(MVLPluginResult::resultWithStatusMessageAsArray(MVLCommandStatus::OK, std::move(found)),
           callbackId);
  });
}

// Updates the record its "id" names, or creates a new one. A missing, null, unusable or
// out-of-range id, and an id that no record has, all lead to a new person rather than an error.
void MVLContacts::save(const MVLInvokedUrlCommand& command) {
  const Json contactDict = command.argumentAtIndex(0);
  withAddressBook([this, contactDict, callbackId = command.callbackIdText()](
                      AddressBookStore* store, std::int32_t code) {
    if (!store) {
      answer(codeResult(code), callbackId);
      return;
    }
    std::optional<PersonRecord> existing;
    if (contactDict.is_object() && contactDict.contains("id") && !contactDict["id"].is_null()) {
      const auto number = integerValue(contactDict["id"]);
      const auto id = number ? recordIDOf(*number) : std::nullopt;
      if (id && *id != kInvalidRecordID) {
        existing = store->personWithRecordID(*id);
      }
    }
    const bool update = existing.has_value();
    auto contact = contactFor(update ? std::move(*existing) : PersonRecord());
    // The dictionary is applied first, so one that is refused never reaches the store. Either
    // failure is reported as code 4.
    if (!contact.setFromContactDict(contactDict, update) || !store->save(contact.record())) {
      answer(codeResult(MVLContactError::ContactIOError), callbackId);
      return;
    }
    // Built from the contact after the save, because that is when a new record has its identifier.
    answer(MVLPluginResult::resultWithStatusMessageAsDictionary(
               MVLCommandStatus::OK, *contact.toDictionary(MVLContact::defaultFields())),
           callbackId);
  });
}

// Tells three failures apart: an argument that names no number, or names kInvalidRecordID, gives
// code 1; a number without a record, such as 5000000000, which does not fit 32 bits, gives 0; a
// store that cannot remove the record gives 4.
void MVLContacts::remove(const MVLInvokedUrlCommand& command) {
  const Json identifier = command.argumentAtIndex(0);
  withAddressBook([this, identifier, callbackId = command.callbackIdText()](AddressBookStore* store,
                                                                            std::int32_t code) {
    if (!store) {
      answer(codeResult(code), callbackId);
      return;
    }
    const auto number = integerValue(identifier);
    if (!number || *number == kInvalidRecordID) {
      answer(codeResult(MVLContactError::ContactInvalidArgumentError), callbackId);
      return;
    }
    const auto id = recordIDOf(*number);
    if (!id || !store->personWithRecordID(*id)) {
      answer(codeResult(MVLContactError::ContactUnknownError), callbackId);
      return;
    }
    if (!store->remove(*id)) {
      answer(codeResult(MVLContactError::ContactIOError), callbackId);
      return;
    }
    answer(MVLPluginResult::resultWithStatus(MVLCommandStatus::OK), callbackId);
  });
}

// Looks the record up again instead of reusing an earlier copy, so edits saved since the person
// was picked are included.
std::optional<Json> MVLContacts::dictionaryOf(AddressBookStore& store, RecordID id,
                                              const Json& fields) const {
  auto person = store.personWithRecordID(id);
  if (!person) {
    return std::nullopt;
  }
  return contactFor(std::move(*person)).toDictionary(MVLContact::calcReturnFields(fields));
}

// The call stays open while the picker is up and ends in `finish`, which goes back to the worker
// for the dictionary. With allowsEditing, editThen comes between the pick and `finish`. Scripted
// picks skip the editing step.
void MVLContacts::chooseContact(const MVLInvokedUrlCommand& command) {
  Json options = command.argumentAtIndex(0);
  if (!options.is_object()) {
    options = Json::object();
  }
  const bool allowsEditing =
      options.contains("allowsEditing") && truthOf(&options["allowsEditing"]);
  const auto callbackId = command.callbackIdText();
  withAddressBook([this, options, allowsEditing, callbackId](AddressBookStore* store,
                                                             std::int32_t code) {
    if (!store) {
      answer(codeResult(code), callbackId);
      return;
    }
    const Json fields = options.value("fields", Json());
    // Sends the picked person's dictionary, or nothing but the end of the call when cancelled.
    auto finish = [this, fields, callbackId](std::optional<RecordID> picked) {
      _worker->post([this, fields, callbackId, picked] {
        // A cancelled pick, a store that is gone and a record removed meanwhile all end the same
        // way, with NoResult.
        const auto dictionary =
            picked && _store ? dictionaryOf(*_store, *picked, fields) : std::nullopt;
        answer(dictionary ? MVLPluginResult::resultWithStatusMessageAsDictionary(
                                MVLCommandStatus::OK, *dictionary)
                          : MVLPluginResult::resultWithStatus(MVLCommandStatus::NoResult),
               callbackId);
      });
    };
    if (!screensShown()) {
      _answers->whenAnswering(guarded([this, finish] {
        const auto reply = _answers->answer("contactPicker");
        // "pick" is a position in the scripted address book, not a record identifier: 0 is its
        // first entry. No reply, or a reply without "pick", counts as cancelled.
        const auto position = reply ? integerValue(reply->value("pick", Json())) : std::nullopt;
        // `_scriptedRecords` belongs to the worker, so the position is turned into an identifier
        // there. A negative position or one past the end picks nobody.
        _worker->post([this, finish, position] {
          std::optional<RecordID> picked;
          if (position && *position >= 0 &&
              static_cast<std::size_t>(*position) < _scriptedRecords.size()) {
            picked = _scriptedRecords[static_cast<std::size_t>(*position)];
          }
          onMain([finish, picked] { finish(picked); });
        });
      }));
      return;
    }
    // The people are read here on the worker and moved to the screen, so the picker does not touch
    // the store.
    auto people = store->allPeople();
    onMain([this, people = std::move(people), allowsEditing, finish]() mutable {
      peopleScreens()->pickPerson(
          std::move(people), guarded([this, allowsEditing, finish](std::optional<RecordID> picked) {
            if (!picked || !allowsEditing) {
              finish(picked);
              return;
            }
            // `finish` runs after the edits have been saved, so the page receives the edited
            // person.
            editThen(*picked, [finish, picked] { finish(picked); });
          }));
    });
  });
}

// True only with a screens port, with the host's answers set, and with no scripted answers in
// them. Scripted answers take precedence even when screens exist.
bool MVLContacts::screensShown() const {
  return peopleScreens() && _answers && !_answers->hasAnswers();
}

// `then` runs on each path, whether the record is gone, the user cancels or the save fails,
// because the caller's answer to the page depends on it.
void MVLContacts::editThen(RecordID id, std::function<void()> then) {
  _worker->post([this, id, then = std::move(then)] {
    auto person = _store ? _store->personWithRecordID(id) : std::nullopt;
    if (!person) {
      onMain(then);
      return;
    }
    onMain([this, person = std::move(*person), then]() mutable {
      peopleScreens()->showPerson(
          std::move(person), true, guarded([this, then](std::optional<PersonRecord> edited) {
            if (!edited) {
              then();
              return;
            }
            _worker->post([this, edited = std::move(*edited), then]() mutable {
              // A failed save is only logged. The caller goes on and reads the person as the store
              // still has it.
              if (_store && !_store->save(edited)) {
                log("Contacts: the edited contact could not be saved");
              }
              onMain(then);
            });
          }));
    });
  });
}

// The same picker without editing. The arguments are rewritten into the shape chooseContact
// expects, {"fields": [...], "allowsEditing": false}, and the callback id is kept so that the
// answer goes to the original call. An empty or missing list asks for all fields.
void MVLContacts::pickContact(const MVLInvokedUrlCommand& command) {
  Json fields = command.argumentAtIndex(0, Json::array());
  if (!fields.is_array() || fields.empty()) {
    fields = Json::array({"*"});
  }
  const MVLInvokedUrlCommand choose(Json::array({{{"fields", fields}, {"allowsEditing", false}}}),
                                    command.callbackId(), command.className(),
                                    command.methodName());
  chooseContact(choose);
}

void MVLContacts::newContact(const MVLInvokedUrlCommand& command) {
  const auto callbackId = command.callbackIdText();
  withAddressBook([this, callbackId](AddressBookStore* store, std::int32_t code) {
    if (!store) {
      answer(codeResult(code), callbackId);
      return;
    }
    // Saves what the screen gave and answers its id; -1 when the user cancelled.
    auto finish = [this, callbackId](std::optional<PersonRecord> person) {
      _worker->post([this, callbackId, person = std::move(person)]() mutable {
        RecordID id = kInvalidRecordID;
        if (person && _store) {
          // Clears any identifier that came with the person, so this is saved as a new record and
          // not over an existing one.
          person->setRecordID(kInvalidRecordID);
          // A failed save also answers kInvalidRecordID with status OK, so the page cannot tell it
          // from a cancelled form.
          id = _store->save(*person) ? person->recordID() : kInvalidRecordID;
        }
        answer(MVLPluginResult::resultWithStatusMessageAsInt(MVLCommandStatus::OK, id), callbackId);
      });
    };
    // Scripted: {"screen": "newContact", "contact": {...}} fills in the form.
    auto fillIn = [this, finish] {
      const auto reply = _answers->answer("newContact");
      const Json contact = reply ? reply->value("contact", Json()) : Json();
      if (!contact.is_object()) {
        finish(std::nullopt);
        return;
      }
      // What setFromContactDict returns is ignored: the form is saved with whatever could be
      // filled in.
      auto filled = contactFor(PersonRecord());
      (void)filled.setFromContactDict(contact, false);
      finish(filled.record());
    };
    // Back to the main thread, where the form is shown or the scripted reply is awaited. `finish`
    // and `fillIn` both use the plugin, so they are handed over guarded.
    onMain([this, finish, fillIn] {
      if (screensShown()) {
        peopleScreens()->newPerson(guarded(finish));
        return;
      }
      if (_answers) {
        _answers->whenAnswering(guarded(fillIn));
      }
    });
  });
}

// The identifier is parsed before the store is asked for, but judged only once there is a store,
// so a denied permission is reported ahead of an unknown contact.
void MVLContacts::displayContact(const MVLInvokedUrlCommand& command) {
  const auto number = integerValue(command.argumentAtIndex(0));
  const Json options = command.argumentAtIndex(1);
  const bool editing = existsValue(options, "true", "allowsEditing");
  withAddressBook([this, number, editing, callbackId = command.callbackIdText()](
                      AddressBookStore* store, std::int32_t code) {
    if (!store) {
      answer(errorObject(code), callbackId);
      return;
    }
    const auto id = number ? recordIDOf(*number) : std::nullopt;
    if (!id || !store->personWithRecordID(*id)) {
      answer(codeResult(MVLContactError::ContactUnknownError), callbackId);
      return;
    }
    onMain([this, id = *id, editing] {
      if (!screensShown()) {
        logDevice(fmt::format("contact shown: {}{}", id, editing ? ", editing allowed" : ""));
        return;
      }
      // The store may be used only on the worker, hence the second hop. The record is looked up
      // again because other work may have removed it in between; in that case no screen opens.
      _worker->post([this, id, editing] {
        auto person = _store ? _store->personWithRecordID(id) : std::nullopt;
        if (!person) {
          return;
        }
        onMain([this, person = std::move(*person), editing]() mutable {
          peopleScreens()->showPerson(
              std::move(person), editing, guarded([this](std::optional<PersonRecord> edited) {
                if (edited) {
                  // Edits go back to the worker to be saved, and a failure is only logged. A
                  // screen closed without edits changes nothing.
                  _worker->post([this, edited = std::move(*edited)]() mutable {
                    if (_store && !_store->save(edited)) {
                      log("Contacts: the edited contact could not be saved");
                    }
                  });
                }
              }));
        });
      });
    });
  });
}

}  // namespace mavrel
