#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ports/AddressBook.h"

namespace mavrel {

/// The people picker, person and new-person screens of a backend with a display. Shown and
/// answered on the main thread.
class PeopleScreens {
 public:
  virtual ~PeopleScreens() = default;

  /// A searchable list of `people`; `done` gets the chosen person's id, or none when cancelled.
  virtual void pickPerson(std::vector<PersonRecord> people,
                          std::function<void(std::optional<RecordID>)> done) = 0;
  /// A person's details; with editing, `done` gets the changed record when the user saved one,
  /// otherwise none when the screen closes.
  virtual void showPerson(PersonRecord person, bool allowsEditing,
                          std::function<void(std::optional<PersonRecord>)> done) = 0;
  /// An empty form; `done` gets the filled-in record (not yet saved), or none when cancelled.
  virtual void newPerson(std::function<void(std::optional<PersonRecord>)> done) = 0;
};

/// What a run with a display adds to contacts: the user's own address book instead of none, and
/// the screens. Runs without a display (headless, tests) install nothing: without a devices file
/// scripting contacts they have no address book, and every screen is cancelled.
void installDesktopContacts(std::unique_ptr<PeopleScreens> screens);
bool hasDesktopAddressBook();
/// The installed screens, or null.
PeopleScreens* peopleScreens();

/// Which store the user's address book is, from the "ContactsStore" preference: "eds" (the
/// desktop's, Evolution Data Server), "sqlite" (the embedded file), or by default the desktop's
/// when the session's Evolution Data Server answers and the embedded file otherwise.
enum class StorePreference { Automatic, Desktop, Embedded };
StorePreference storePreference(std::string_view setting);
/// Opens the user's address book as the preference says; none, logged, when it cannot be had.
std::unique_ptr<AddressBookStore> openUserAddressBook(StorePreference preference);

}  // namespace mavrel
