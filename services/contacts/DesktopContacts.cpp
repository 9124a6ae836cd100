#include "services/contacts/DesktopContacts.h"

#include <atomic>
#include <chrono>

#include <glib.h>

#include "base/Log.h"
#include "services/contacts/EdsAddressBook.h"
#include "services/contacts/SqliteAddressBook.h"

namespace mavrel {
namespace {

// Set once, before the application starts, by the run that has a display.
std::atomic<bool> desktop = false;
std::unique_ptr<PeopleScreens> screens;

// How long a session's Evolution Data Server may take to answer before the embedded store is
// used instead.
constexpr std::chrono::seconds kDesktopPatience{10};

}  // namespace

void installDesktopContacts(std::unique_ptr<PeopleScreens> installed) {
  screens = std::move(installed);
  desktop = true;
}

bool hasDesktopAddressBook() {
  return desktop;
}

PeopleScreens* peopleScreens() {
  return screens.get();
}

StorePreference storePreference(std::string_view setting) {
  const auto is = [setting](const char* name) {
    return g_ascii_strcasecmp(std::string(setting).c_str(), name) == 0;
  };
  if (is("eds") || is("desktop")) {
    return StorePreference::Desktop;
  }
  if (is("sqlite") || is("embedded")) {
    return StorePreference::Embedded;
  }
  return StorePreference::Automatic;
}

std::unique_ptr<AddressBookStore> openUserAddressBook(StorePreference preference) {
  std::string failure;
  if (preference != StorePreference::Embedded) {
    if (auto store = EdsAddressBook::open(kDesktopPatience, &failure)) {
      logf("Contacts: {}", store->describe());
      return store;
    }
    if (preference == StorePreference::Desktop) {
      logf("Contacts: the desktop's address book cannot be had: {}", failure);
      return nullptr;
    }
  }
  auto store = SqliteAddressBook::open(defaultAddressBookFile(), &failure);
  if (!store) {
    logf("Contacts: {}", failure);
    return nullptr;
  }
  logf("Contacts: {}", store->describe());
  return store;
}

}  // namespace mavrel
