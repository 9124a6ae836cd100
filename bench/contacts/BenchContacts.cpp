// A name-filter search over 10,000 and 100,000 contacts of the embedded store: through the page
// module and the contacts plugin to the page's callback (the answer converted to page
// dictionaries and delivered as JSON), beside a bare SQLite query of the same filter over the
// same file, in the same run. Prints "name value unit" lines: the mean over a few searches.
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "base/Log.h"
#include "bench/support/JscBenchApp.h"
#include "core/MVLPluginRegistry.h"
#include "plugins/contacts/MVLContacts.h"
#include "scripted/Devices.h"
#include "services/contacts/SqliteAddressBook.h"

namespace mavrel {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kSearches = 5;
// One family name in a hundred carries the filter text.
constexpr std::string_view kFilter = "Lovelace";

constexpr std::string_view kConfig = R"(<widget><feature name="Contacts">
  <param name="ios-package" value="MVLContacts"/></feature></widget>)";

constexpr std::string_view kPage = R"(<html><body>
<script src="mavrel.js"></script>
<script src="mavrel-contacts.js"></script>
<script>
var contacts = mavrel.require('mavrel/contacts');
var found = 0;
function search(times) {
  if (times === 0) { window.close(); return; }
  contacts.find(['name'], {filter: 'Lovelace', multiple: true, desiredFields: ['name', 'phoneNumbers', 'emails']})
    .then(function (list) { found = list.length; search(times - 1); },
          function (error) { found = -error.code; window.close(); });
}
document.addEventListener('deviceready', function () { window.ready = true; });
</script></body></html>)";

std::vector<PersonRecord> people(int count) {
  std::vector<PersonRecord> records;
  records.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    PersonRecord record;
    (void)record.setValue(PersonProperty::FirstName, fmt::format("Given{}", i));
    (void)record.setValue(PersonProperty::LastName,
                          i % 100 == 0 ? std::string(kFilter) : fmt::format("Family{}", i % 997));
    MultiValue phones(PropertyType::MultiString);
    (void)phones.add(fmt::format("+44 20 {:07}", i), std::string(labels::kMobile));
    (void)record.setValue(PersonProperty::Phone, phones);
    MultiValue emails(PropertyType::MultiString);
    (void)emails.add(fmt::format("person{}@example.org", i), std::string(labels::kWork));
    (void)record.setValue(PersonProperty::Email, emails);
    records.push_back(std::move(record));
  }
  return records;
}

// The same filter as a plain query: names containing the text, with their phone numbers and
// e-mail addresses read too, as the page receives them.
double bareQueryMilliseconds(const std::filesystem::path& file, int& rows) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT p.id, p.first_name, p.last_name, i.property, i.label, i.value "
                     "FROM person p LEFT JOIN person_item i ON i.person_id = p.id "
                     "WHERE instr(lower(p.first_name), lower(?1)) > 0 "
                     "OR instr(lower(p.last_name), lower(?1)) > 0 ORDER BY p.id",
                     -1, &statement, nullptr);
  const auto start = Clock::now();
  for (int round = 0; round < kSearches; ++round) {
    sqlite3_reset(statement);
    sqlite3_bind_text(statement, 1, kFilter.data(), static_cast<int>(kFilter.size()),
                      SQLITE_STATIC);
    rows = 0;
    while (sqlite3_step(statement) == SQLITE_ROW) {
      ++rows;
    }
  }
  const auto elapsed = Clock::now() - start;
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return std::chrono::duration<double, std::milli>(elapsed).count() / kSearches;
}

void measure(int count) {
  g_autofree char* folder = g_dir_make_tmp("mavrel-bench-contacts-XXXXXX", nullptr);
  const auto file = std::filesystem::path(folder) / "contacts.sqlite";
  {
    auto store = SqliteAddressBook::open(file);
    auto records = people(count);
    if (!store || !store->saveAll(records)) {
      std::fprintf(stderr, "could not fill the store\n");
      std::exit(1);
    }
  }
  double pluginMilliseconds = 0;
  int found = 0;
  {
    bench::JscBenchApp app(kConfig, kPage, {"mavrel.js", "mavrel-contacts.js"});
    currentPlatform().devices().use(
        DevicesFile::parse(fmt::format(R"({{"contacts": {{"store": "{}"}}}})", file.string()),
                           app.root() / "devices.json"));
    // The first search opens the store; it is not counted.
    app.runUntilClosed("search(1)");
    const auto elapsed = app.runUntilClosed(fmt::format("search({})", kSearches));
    pluginMilliseconds = std::chrono::duration<double, std::milli>(elapsed).count() / kSearches;
    found = std::stoi(app.eval("String(found)"));
  }
  int rows = 0;
  const double bareMilliseconds = bareQueryMilliseconds(file, rows);
  std::printf("contacts_%d_found %d contacts\n", count, found);
  std::printf("contacts_%d_plugin_search %.2f ms\n", count, pluginMilliseconds);
  std::printf("contacts_%d_plugin_delivered %.0f contacts/s\n", count,
              found / (pluginMilliseconds / 1000));
  std::printf("contacts_%d_plugin_scanned %.0f contacts/s\n", count,
              count / (pluginMilliseconds / 1000));
  std::printf("contacts_%d_sqlite_query %.2f ms\n", count, bareMilliseconds);
  std::fflush(stdout);
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

}  // namespace
}  // namespace mavrel

int main() {
  mavrel::setLogSink([](std::string_view) {});
  mavrel::MVLPluginRegistry::shared().registerClass<mavrel::MVLContacts>("MVLContacts");
  for (const int count : {10000, 100000}) {
    mavrel::measure(count);
  }
}
