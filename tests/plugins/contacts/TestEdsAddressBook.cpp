// The desktop's address book against Evolution Data Server's real registry and address-book
// factory, on the private bus and in the temporary home that with-private-eds gives the run.
#include "services/contacts/EdsAddressBook.h"

#include <signal.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gio/gio.h>
#include <glib.h>
#include <gtest/gtest.h>

#include "plugins/contacts/MVLContact.h"

namespace mavrel {
namespace {

using P = PersonProperty;

// The same record as a page would save it, through the contact mapping.
PersonRecord pageContact(const char* familyName) {
  MVLContact contact;
  EXPECT_TRUE(contact.setFromContactDict(Json::parse(fmt::format(R"({{
    "name": {{"givenName": "Ada", "familyName": "{}", "honorificPrefix": "Lady"}},
    "nickname": "Countess", "note": "first line\nsecond; line",
    "birthday": -4881398400000,
    "phoneNumbers": [{{"type": "mobile", "value": "+44 20 7946 0000"}}, {{"type": "work", "value": "+44 1"}}],
    "emails": [{{"type": "home", "value": "ada@example.org"}}],
    "urls": [{{"type": "profile", "value": "https://ada.example"}}],
    "addresses": [{{"type": "home", "streetAddress": "12 St James's Square", "locality": "London", "postalCode": "SW1Y", "country": "UK"}}],
    "ims": [{{"type": "aim", "value": "ada"}}],
    "organizations": [{{"name": "Analytical", "title": "Programmer", "department": "Notes"}}]
  }})",
                                                                 familyName)),
                                         false));
  return contact.record();
}

class EdsStore : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string failure;
    store = EdsAddressBook::open(std::chrono::seconds(30), &failure);
    ASSERT_TRUE(store) << failure;
  }
  std::unique_ptr<EdsAddressBook> store;
};

TEST_F(EdsStore, saves_reads_updates_and_removes_contacts) {
  EXPECT_NE(store->describe().find("Evolution Data Server"), std::string::npos);
  auto record = pageContact("Lovelace");
  ASSERT_TRUE(store->save(record));
  ASSERT_GT(record.recordID(), 0);
  auto read = store->personWithRecordID(record.recordID());
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, record);

  // A second connection, as the next run makes, finds it under the same id.
  std::string failure;
  auto again = EdsAddressBook::open(std::chrono::seconds(30), &failure);
  ASSERT_TRUE(again) << failure;
  const auto people = again->allPeople();
  ASSERT_EQ(people.size(), 1u);
  EXPECT_EQ(people[0], record);

  // An update through the mapping: a phone removed, the note cleared, the name changed.
  MVLContact contact(*read);
  ASSERT_TRUE(contact.setFromContactDict(
      Json::parse(
          R"({"name": {"familyName": "King"}, "note": "", "phoneNumbers": [{"id": 0, "value": ""}]})"),
      true));
  ASSERT_TRUE(store->save(contact.record()));
  read = again->personWithRecordID(record.recordID());
  ASSERT_TRUE(read);
  EXPECT_EQ(*read->stringValue(P::LastName), "King");
  EXPECT_FALSE(read->hasValue(P::Note));
  ASSERT_EQ(read->multiValue(P::Phone)->count(), 1u);
  EXPECT_EQ(std::get<std::string>(read->multiValue(P::Phone)->items()[0].value), "+44 1");

  auto second = pageContact("Byron");
  ASSERT_TRUE(store->save(second));
  EXPECT_NE(second.recordID(), record.recordID());
  ASSERT_TRUE(store->remove(record.recordID()));
  EXPECT_FALSE(again->personWithRecordID(record.recordID()));
  const auto left = again->allPeople();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(*left[0].stringValue(P::LastName), "Byron");
  EXPECT_TRUE(store->remove(record.recordID()));
}

/// The processes of the address-book factory on the test's own bus: the factory and the
/// backends it started.
std::vector<pid_t> addressBookFactories() {
  g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  const auto ask = [&](const char* method, GVariant* parameters) -> GVariant* {
    return g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                       "org.freedesktop.DBus", method, parameters, nullptr,
                                       G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  };
  std::vector<pid_t> found;
  g_autoptr(GVariant) names = ask("ListNames", nullptr);
  g_autoptr(GVariantIter) iter = nullptr;
  g_variant_get(names, "(as)", &iter);
  const char* name = nullptr;
  while (g_variant_iter_loop(iter, "&s", &name)) {
    const std::string_view text(name);
    if (!text.starts_with("org.gnome.evolution.dataserver.AddressBook") &&
        !text.starts_with("org.gnome.evolution.dataserver.Subprocess.Backend.AddressBook")) {
      continue;
    }
    g_autoptr(GVariant) pid = ask("GetConnectionUnixProcessID", g_variant_new("(s)", name));
    guint32 id = 0;
    if (pid) {
      g_variant_get(pid, "(u)", &id);
      found.push_back(static_cast<pid_t>(id));
    }
  }
  return found;
}

TEST_F(EdsStore, a_save_when_the_factory_is_killed_fails_and_the_next_save_starts_it_again) {
  auto first = pageContact("Lovelace");
  ASSERT_TRUE(store->save(first));
  const auto factories = addressBookFactories();
  ASSERT_FALSE(factories.empty());
  // Stopped, the factory cannot answer: the save is still waiting for it when it is killed.
  for (const pid_t pid : factories) {
    kill(pid, SIGSTOP);
  }
  auto second = pageContact("Byron");
  bool saved = true;
  std::thread saving([&] { saved = store->save(second); });
  g_usleep(300000);  // lets the call leave; the outcome is the same if it has not
  for (const pid_t pid : factories) {
    kill(pid, SIGKILL);
  }
  saving.join();
  EXPECT_FALSE(saved);

  ASSERT_TRUE(store->save(second));
  std::vector<std::string> names;
  for (const auto& person : store->allPeople()) {
    names.push_back(*person.stringValue(P::LastName));
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Byron", "Lovelace"}));
}

TEST(EdsSession, without_a_bus_of_its_own_there_is_no_desktop_address_book) {
  // GLib would launch a bus for a session that has none; the store must not.
  const std::string address =
      g_getenv("DBUS_SESSION_BUS_ADDRESS") ? g_getenv("DBUS_SESSION_BUS_ADDRESS") : "";
  const std::string runtime = g_getenv("XDG_RUNTIME_DIR") ? g_getenv("XDG_RUNTIME_DIR") : "";
  g_unsetenv("DBUS_SESSION_BUS_ADDRESS");
  g_setenv("XDG_RUNTIME_DIR", "/nonexistent", TRUE);
  std::string failure;
  EXPECT_FALSE(EdsAddressBook::open(std::chrono::seconds(5), &failure));
  EXPECT_EQ(failure, "the session has no bus");
  g_setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), TRUE);
  g_setenv("XDG_RUNTIME_DIR", runtime.c_str(), TRUE);
}

TEST(EdsRecordIDs, are_positive_and_stable) {
  EXPECT_EQ(EdsAddressBook::recordIDForUID("pas-id-1"), EdsAddressBook::recordIDForUID("pas-id-1"));
  EXPECT_NE(EdsAddressBook::recordIDForUID("pas-id-1"), EdsAddressBook::recordIDForUID("pas-id-2"));
  for (const auto* uid : {"", "a", "pas-id-5F3A", "0123456789abcdef"}) {
    EXPECT_GT(EdsAddressBook::recordIDForUID(uid), 0) << uid;
  }
}

}  // namespace
}  // namespace mavrel
