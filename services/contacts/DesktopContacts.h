#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ports/AddressBook.h"
#include "ports/PeopleScreens.h"

namespace mavrel {

/// What a run with a display adds to contacts: the user's own address book instead of none, and
/// the screens. Runs without a display (headless, tests) install nothing: without a devices file
/// scripting contacts they have no address book, and every screen is cancelled.
void installDesktopContacts(std::unique_ptr<PeopleScreens> screens);
bool hasDesktopAddressBook();

/// Which store the user's address book is, from the "ContactsStore" preference: "eds" (the
/// desktop's, Evolution Data Server), "sqlite" (the embedded file), or by default the desktop's
/// when the session's Evolution Data Server answers and the embedded file otherwise.
enum class StorePreference { Automatic, Desktop, Embedded };
StorePreference storePreference(std::string_view setting);
/// Opens the user's address book as the preference says; none, logged, when it cannot be had.
std::unique_ptr<AddressBookStore> openUserAddressBook(StorePreference preference);

}  // namespace mavrel
