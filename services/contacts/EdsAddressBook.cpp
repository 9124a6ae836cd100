/*
 * Reads and changes the user's address book in Evolution Data Server through blocking libebook
 * calls, turning contacts into person records and back by way of their vCards. `open` first asks
 * the session bus whether the server can be had, then connects under a time limit. The server
 * names contacts by text uids while callers use numeric ids, so `_uids` maps one to the other;
 * `allPeople` rebuilds it and `uidFor` fills it on demand. Failed calls go through `noteFailure`,
 * which may mark the connection lost, and `book` then connects again before the next call.
 */
#include "services/contacts/EdsAddressBook.h"

#include <array>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <libebook/libebook.h>

#include "base/GObjectPtr.h"
#include "base/Log.h"
#include "services/contacts/VCardMapping.h"

namespace mavrel {
namespace {

// Compared as a whole, so a service whose name differs only in the final number does not count.
constexpr std::string_view kRegistryName = "org.gnome.evolution.dataserver.Sources5";

// The attributes this store writes; a save replaces them and keeps every other one.
constexpr std::array<const char*, 21> kMappedAttributes = {
    EVC_FN,  EVC_N,      EVC_NICKNAME, EVC_ORG,   EVC_TITLE, EVC_BDAY,     EVC_NOTE,
    EVC_TEL, EVC_EMAIL,  EVC_URL,      EVC_ADR,   EVC_PHOTO, "IMPP",       "X-AIM",
    "X-ICQ", "X-JABBER", "X-MSN",      "X-YAHOO", "X-SKYPE", "X-GADUGADU", "X-GOOGLE-TALK"};

// Whether the session bus has the source registry running or can start it, asked with a time
// limit so that a session without a working bus does not hold the caller.
bool registryAnswers(std::chrono::seconds patience, std::string& why) {
  // Without a bus of its own the session has no address book; GLib would launch a bus for it.
  const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  // A bus may be named by the address variable or be present as a socket called "bus" in the
  // runtime directory. Either is enough, and an empty address counts as none.
  const char* runtime = g_getenv("XDG_RUNTIME_DIR");
  g_autofree char* socket = runtime ? g_build_filename(runtime, "bus", nullptr) : nullptr;
  if (!(address && *address) && !(socket && g_file_test(socket, G_FILE_TEST_EXISTS))) {
    why = "the session has no bus";
    return false;
  }
  g_autoptr(GError) error = nullptr;
  g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    why = fmt::format("no session bus: {}", error->message);
    return false;
  }
  // Asks which services the bus can start, so a registry that is not running yet is found too, and
  // asking does not start it. The patience is passed in milliseconds: 10 seconds become 10000.
  g_autoptr(GVariant) names = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE,
      static_cast<int>(std::chrono::milliseconds(patience).count()), nullptr, &error);
  if (!names) {
    why = fmt::format("the session bus does not answer: {}", error->message);
    return false;
  }
  // The format "^a&s" allocates only the array; the strings still belong to `names`. So only the
  // array is freed, and `names` has to live as long as the list is read.
  g_autofree const char** list = nullptr;
  g_variant_get(names, "(^a&s)", &list);
  for (auto** name = list; name && *name; ++name) {
    // One side is a `string_view`, so this compares the text and not the pointers.
    if (*name == kRegistryName) {
      return true;
    }
  }
  why = "Evolution Data Server is not installed for this session";
  return false;
}

/// Cancels a GCancellable when a time is up, unless it goes first.
class CancelLater {
 public:
  // Takes no reference to the cancellable, which must therefore outlive this object; callers
  // declare it first.
  CancelLater(GCancellable* cancellable, std::chrono::seconds after)
      : _thread([this, cancellable, after] {
          std::unique_lock lock(_mutex);
          // The predicate covers both a spurious wake-up and a `_done` that was set before the
          // wait began. The result is false only when time ran out with the work unfinished.
          if (!_wake.wait_for(lock, after, [this] { return _done; })) {
            g_cancellable_cancel(cancellable);
          }
        }) {}
  // Wakes the thread instead of letting it sleep out the rest of its time, then joins it, so it
  // cannot touch the cancellable or these members afterwards.
  ~CancelLater() {
    {
      // Changed under the lock, so the thread cannot miss the wake-up between testing `_done` and
      // starting to wait.
      const std::lock_guard lock(_mutex);
      _done = true;
    }
    _wake.notify_one();
    _thread.join();
  }
  CancelLater(const CancelLater&) = delete;
  CancelLater& operator=(const CancelLater&) = delete;

 private:
  std::mutex _mutex;
  std::condition_variable _wake;
  bool _done = false;
  // Declared last, because the thread starts during construction and uses the members above at
  // once.
  std::thread _thread;
};

// The contact keeps ownership of the text, so it is copied. A contact without a uid gives an empty
// string.
std::string uidOf(EContact* contact) {
  const auto* uid = static_cast<const char*>(e_contact_get_const(contact, E_CONTACT_UID));
  return uid ? uid : "";
}

}  // namespace

struct EdsAddressBook::Client {
  GObjectPtr<EBookClient> book;
  // Kept so that `book` can connect again without going through the registry.
  GObjectPtr<ESource> source;
  std::string name;
  std::chrono::seconds patience{0};
  // A call failed other than by the book's own refusal: the factory may have gone.
  bool lost = false;
};

EdsAddressBook::EdsAddressBook(std::unique_ptr<Client> client) : _client(std::move(client)) {}
// Defaulted here, where `Client` is a complete type and can be deleted.
EdsAddressBook::~EdsAddressBook() = default;

// The id depends on the uid alone, so a contact gets the same id in each run and nothing has to be
// stored for it.
RecordID EdsAddressBook::recordIDForUID(std::string_view uid) {
  // FNV-1a, folded to a positive 31-bit number; 0 and the invalid id are never given.
  std::uint32_t hash = 2166136261u;
  for (const char c : uid) {
    // The cast keeps bytes above 127 from being sign-extended, which would change the hash on
    // platforms where `char` is signed. The product wraps at 32 bits, as the hash expects.
    hash = (hash ^ static_cast<std::uint8_t>(c)) * 16777619u;
  }
  // Clearing the top bit keeps the id positive. A hash of 0x80000000 would become 0 and is given
  // as 1 instead.
  const auto id = static_cast<RecordID>(hash & 0x7fffffffu);
  return id == 0 ? 1 : id;
}

std::unique_ptr<EdsAddressBook> EdsAddressBook::open(std::chrono::seconds patience,
                                                     std::string* failure) {
  std::string why;
  // Callers that pass no `failure` still get the null result, only without the reason.
  const auto fail = [&](std::string text) -> std::unique_ptr<EdsAddressBook> {
    if (failure) {
      *failure = std::move(text);
    }
    return nullptr;
  };
  if (!registryAnswers(patience, why)) {
    return fail(why);
  }
  // Whatever hangs on the way (a factory that never answers) is cancelled when patience ends.
  GObjectPtr<GCancellable> cancellable(g_cancellable_new());
  // One clock for both the registry and the connection. It starts after `registryAnswers`, whose
  // bus call has a limit of its own, so the two limits add up.
  const CancelLater deadline(cancellable.get(), patience);
  g_autoptr(GError) error = nullptr;
  GObjectPtr<ESourceRegistry> registry(e_source_registry_new_sync(cancellable.get(), &error));
  if (!registry) {
    return fail(fmt::format("the source registry does not answer: {}", error->message));
  }
  GObjectPtr<ESource> source(e_source_registry_ref_builtin_address_book(registry.get()));
  if (!source) {
    return fail("the session has no built-in address book");
  }
  auto client = std::make_unique<Client>();
  client->name = e_source_get_display_name(source.get());
  client->patience = patience;
  // The local book has no connection state to wait for: (guint32) -1 waits for none.
  client->book = GObjectPtr<EBookClient>(E_BOOK_CLIENT(e_book_client_connect_sync(
      source.get(), static_cast<guint32>(-1), cancellable.get(), &error)));
  if (!client->book) {
    return fail(fmt::format("the address book does not open: {}", error->message));
  }
  // Moved only now, as connecting above still needed it.
  client->source = std::move(source);
  return std::unique_ptr<EdsAddressBook>(new EdsAddressBook(std::move(client)));
}

// The factory that served the book may have crashed or restarted: after a failure of that kind
// the next call connects again, which has the bus start the factory anew.
EBookClient* EdsAddressBook::book() {
  if (!_client->lost) {
    return _client->book.get();
  }
  // Reconnecting gets the same patience as the first opening, so any method that calls `book` may
  // block that long after a failure.
  GObjectPtr<GCancellable> cancellable(g_cancellable_new());
  const CancelLater deadline(cancellable.get(), _client->patience);
  g_autoptr(GError) error = nullptr;
  auto* again = e_book_client_connect_sync(_client->source.get(), static_cast<guint32>(-1),
                                           cancellable.get(), &error);
  if (!again) {
    logf("Contacts: the desktop's address book does not open again: {}", error->message);
    // The old client is returned rather than null, so the caller's own call fails and reports it.
    // `lost` stays set, and the next call tries again.
    return _client->book.get();
  }
  _client->book = GObjectPtr<EBookClient>(E_BOOK_CLIENT(again));
  _client->lost = false;
  return _client->book.get();
}

// Errors in the book's own domain are answers from a working server and leave the connection
// alone. Any other domain marks it lost. A null error is accepted, so it can also be called after
// a success.
void EdsAddressBook::noteFailure(const GError* error) {
  if (error && error->domain != E_BOOK_CLIENT_ERROR) {
    _client->lost = true;
  }
}

std::string EdsAddressBook::describe() const {
  return fmt::format("the desktop's address book \"{}\" (Evolution Data Server)", _client->name);
}

// The search hint is not used; callers get everyone and narrow the result themselves.
std::vector<PersonRecord> EdsAddressBook::allPeople(const SearchHint*) {
  std::vector<PersonRecord> people;
  GSList* contacts = nullptr;
  g_autoptr(GError) error = nullptr;
  EBookQuery* query = e_book_query_any_field_contains("");
  g_autofree char* sexp = e_book_query_to_string(query);
  e_book_query_unref(query);
  if (!e_book_client_get_contacts_sync(book(), sexp, &contacts, nullptr, &error)) {
    noteFailure(error);
    logf("Contacts: the desktop's address book does not answer: {}", error->message);
    return people;
  }
  // Cleared only after the fetch succeeded, so a failed call leaves the known ids usable.
  _uids.clear();
  for (GSList* node = contacts; node; node = node->next) {
    auto* contact = E_CONTACT(node->data);
    // Contact lists are stored beside people but are no persons; they get no id either.
    if (e_contact_get(contact, E_CONTACT_IS_LIST)) {
      continue;
    }
    auto record = recordFromVCard(E_VCARD(contact), PhotoFiles::Read);
    const auto uid = uidOf(contact);
    record.setRecordID(recordIDForUID(uid));
    _uids.emplace(record.recordID(), uid);
    people.push_back(std::move(record));
  }
  // Frees the list and drops the reference held on each contact.
  g_slist_free_full(contacts, g_object_unref);
  return people;
}

// An id kept from an earlier run is not in the map yet, so everyone is fetched once to find it. An
// id that fits nobody costs such a fetch on each call.
std::optional<std::string> EdsAddressBook::uidFor(RecordID id) {
  if (!_uids.contains(id)) {
    (void)allPeople();
  }
  const auto found = _uids.find(id);
  return found == _uids.end() ? std::nullopt : std::optional<std::string>(found->second);
}

std::optional<PersonRecord> EdsAddressBook::personWithRecordID(RecordID id) {
  const auto uid = uidFor(id);
  if (!uid) {
    return std::nullopt;
  }
  EContact* found = nullptr;
  g_autoptr(GError) error = nullptr;
  if (!e_book_client_get_contact_sync(book(), uid->c_str(), &found, nullptr, &error)) {
    noteFailure(error);
    return std::nullopt;
  }
  // The call hands over a reference, which the pointer now releases on return.
  GObjectPtr<EContact> contact(found);
  auto record = recordFromVCard(E_VCARD(contact.get()), PhotoFiles::Read);
  record.setRecordID(id);
  return record;
}

bool EdsAddressBook::save(PersonRecord& record) {
  g_autoptr(GError) error = nullptr;
  // A record with the invalid id is new and needs no lookup. One whose id is no longer found has
  // no uid either and is added as a new contact below.
  const auto uid = record.recordID() == kInvalidRecordID ? std::nullopt : uidFor(record.recordID());
  GObjectPtr<EContact> contact;
  if (uid) {
    EContact* found = nullptr;
    // The stored contact is the base for the change, so that attributes this store does not map
    // survive the save.
    if (e_book_client_get_contact_sync(book(), uid->c_str(), &found, nullptr, &error)) {
      contact = GObjectPtr<EContact>(found);
    }
    noteFailure(error);
    // GLib requires the error to be null before it is passed to another call.
    g_clear_error(&error);
  }
  if (!contact) {
    contact = GObjectPtr<EContact>(e_contact_new());
  }
  for (const auto* name : kMappedAttributes) {
    // Removing first means that a value deleted from the record, such as a phone number, also
    // disappears from the contact. The null group matches the attribute in whatever group it
    // stands.
    e_vcard_remove_attributes(E_VCARD(contact.get()), nullptr, name);
  }
  fillVCard(E_VCARD(contact.get()), record, VCardVersion::V3);
  if (uid) {
    if (!e_book_client_modify_contact_sync(book(), contact.get(), E_BOOK_OPERATION_FLAG_NONE,
                                           nullptr, &error)) {
      noteFailure(error);
      logf("Contacts: the desktop's address book refused a change: {}", error->message);
      return false;
    }
    return true;
  }
  g_autofree char* added = nullptr;
  if (!e_book_client_add_contact_sync(book(), contact.get(), E_BOOK_OPERATION_FLAG_NONE, &added,
                                      nullptr, &error)) {
    noteFailure(error);
    logf("Contacts: the desktop's address book refused a contact: {}", error->message);
    return false;
  }
  // The server chooses the uid, so the id is known only now. The caller's record receives it,
  // replacing any id it had, and the map entry spares `uidFor` a full fetch.
  record.setRecordID(recordIDForUID(added));
  _uids[record.recordID()] = added;
  return true;
}

// An id without a contact counts as removed, so removing the same one twice succeeds both times.
bool EdsAddressBook::remove(RecordID id) {
  const auto uid = uidFor(id);
  if (!uid) {
    return true;
  }
  g_autoptr(GError) error = nullptr;
  if (!e_book_client_remove_contact_by_uid_sync(book(), uid->c_str(), E_BOOK_OPERATION_FLAG_NONE,
                                                nullptr, &error)) {
    noteFailure(error);
    logf("Contacts: the desktop's address book refused a removal: {}", error->message);
    return false;
  }
  // Forgotten only after the server agreed, so a refused removal can be tried again with the same
  // id.
  _uids.erase(id);
  return true;
}

}  // namespace mavrel
