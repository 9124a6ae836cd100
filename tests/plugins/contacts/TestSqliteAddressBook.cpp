// The embedded address book on a real SQLite file.
#include "services/contacts/SqliteAddressBook.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include "plugins/contacts/MVLContact.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"

namespace mavrel {
namespace {

using P = PersonProperty;

// A person with a value in every property, a picture and labelled items of every kind.
PersonRecord everyField() {
  // The record comes back with no identifier assigned. The first save() writes one into it, so
  // tests can tell a saved record from a new one by recordID().
  PersonRecord record;
  // The note mixes a newline, both kinds of quote, the LIKE wildcards % and _ and a two-byte UTF-8
  // character, so text pasted into SQL or cut at a special character would no longer compare
  // equal.
  const std::vector<std::pair<P, std::string>> strings = {
      {P::FirstName, "Ada"},
      {P::LastName, "Lovelace"},
      {P::MiddleName, "Augusta"},
      {P::Prefix, "Lady"},
      {P::Suffix, "II"},
      {P::Nickname, "Countess"},
      {P::Organization, "Analytical"},
      {P::JobTitle, "Programmer"},
      {P::Department, "Notes"},
      {P::Note, "line one\nline 'two' \"three\" %_ \xc3\xa9"}};
  for (const auto& [property, value] : strings) {
    EXPECT_TRUE(record.setValue(property, value));
  }
  // Negative because it lies before 1970. It is not a whole number of days: -56498 * 86400 +
  // 28800, which is 08:00 UTC, so a column that kept just the date would change it.
  EXPECT_TRUE(record.setValue(P::Birthday, -4881398400.0));
  for (const auto property : {P::Phone, P::Email, P::URL}) {
    // The three adds get identifiers 0, 1 and 2. Removing position 1 leaves 0 and 2, which a store
    // that renumbers its rows on reading would turn into 0 and 1.
    MultiValue items(PropertyType::MultiString);
    (void)items.add(std::string("first ") + std::to_string(static_cast<int>(property)),
                    std::string(labels::kWork));
    (void)items.add(std::string("second"), std::nullopt);
    (void)items.add(std::string("third"), std::string("x-custom"));
    items.removeAt(1);  // identifiers keep their gap
    EXPECT_TRUE(record.setValue(property, items));
  }
  // The second address has one key and no label. The absent keys and label have to stay absent,
  // since an empty string in their place would make the records differ.
  MultiValue addresses(PropertyType::MultiDictionary);
  (void)addresses.add(DictionaryValue{{"street", "12 St James's Square"},
                                      {"city", "London"},
                                      {"state", "LND"},
                                      {"zip", "SW1Y 4JH"},
                                      {"country", "UK"}},
                      std::string(labels::kHome));
  (void)addresses.add(DictionaryValue{{"city", "Ockham"}}, std::nullopt);
  EXPECT_TRUE(record.setValue(P::Address, addresses));
  MultiValue ims(PropertyType::MultiDictionary);
  (void)ims.add(DictionaryValue{{"username", "ada"}, {"service", "jabber"}}, std::string("other"));
  EXPECT_TRUE(record.setValue(P::InstantMessage, ims));
  // The picture contains zero bytes, so it has to be stored with its length and not as a
  // terminated string.
  EXPECT_TRUE(record.setImageData({0xff, 0xd8, 0xff, 0xe0, 0, 0x10, 'J', 'F', 'I', 'F'}));
  return record;
}

class SqliteStore : public ::testing::Test {
 protected:
  // Each call makes a new store over the same file. A test that lets the first one go out of scope
  // therefore reads back what reached the disk, not what was held in memory.
  std::unique_ptr<SqliteAddressBook> open() {
    std::string failure;
    auto store = SqliteAddressBook::open(file, &failure);
    EXPECT_TRUE(store) << failure;
    return store;
  }
  testing::TempDir dir;
  // Must stay below dir, whose path its initialiser uses. The fixture does not create the "data"
  // folder itself.
  std::filesystem::path file = dir.path() / "data" / "contacts.sqlite";
};

TEST_F(SqliteStore, every_field_survives_a_round_trip_through_the_file) {
  auto record = everyField();
  {
    // The inner block closes this store before the next one opens. save() takes the record by
    // reference and fills in its identifier, here 1 as the first in a new file.
    auto store = open();
    ASSERT_TRUE(store->save(record));
    EXPECT_EQ(record.recordID(), 1);
  }
  auto store = open();
  const auto read = store->personWithRecordID(1);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, record);
  // An edit keeps the identifiers of the items it leaves alone, and the next new item does not
  // take an identifier in use.
  auto edited = *read;
  // The items read back have identifiers 0 and 2. Removing the first leaves 2, so the next has to
  // be 3; counting the remaining items would give 1, and a later add would then collide with 2.
  MultiValue phones = *edited.multiValue(P::Phone);
  phones.removeAt(0);
  EXPECT_EQ(phones.add(std::string("fourth"), std::nullopt), 3);
  ASSERT_TRUE(edited.setValue(P::Phone, phones));
  ASSERT_TRUE(edited.removeValue(P::Note));
  edited.removeImageData();
  ASSERT_TRUE(store->save(edited));
  // The whole record is compared, so a note, picture or phone row left behind by the update would
  // show. The size check below shows that saving a known identifier replaces the record and does
  // not add another.
  EXPECT_EQ(store->personWithRecordID(1), edited);
  EXPECT_EQ(store->allPeople().size(), 1u);
}

TEST_F(SqliteStore, schema_is_versioned_and_an_unknown_version_is_refused) {
  { open(); }
  sqlite3* db = nullptr;
  // Plain SQLite calls are used here so that the version is checked in the file itself,
  // independently of the class that wrote it.
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &statement, nullptr);
  ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(statement, 0), SqliteAddressBook::kSchemaVersion);
  // The statement must be finalized before sqlite3_close, which otherwise returns SQLITE_BUSY and
  // leaves the connection open.
  sqlite3_finalize(statement);
  sqlite3_exec(db, "PRAGMA user_version = 99", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  std::string failure;
  EXPECT_FALSE(SqliteAddressBook::open(file, &failure));
  EXPECT_NE(failure.find("schema version 99"), std::string::npos) << failure;

  // Not a database: refused, and the file is left as it was.
  const auto other = dir.write("notes.sqlite", "my notes, not a database");
  EXPECT_FALSE(SqliteAddressBook::open(other, &failure));
  std::ifstream in(other);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "my notes, not a database");
}

TEST_F(SqliteStore, a_save_that_fails_between_statements_leaves_the_earlier_record_whole) {
  auto store = open();
  auto record = everyField();
  ASSERT_TRUE(store->save(record));
  const auto before = *store->personWithRecordID(record.recordID());
  auto changed = before;
  ASSERT_TRUE(changed.setValue(P::FirstName, std::string("Changed")));
  MultiValue phones(PropertyType::MultiString);
  (void)phones.add(std::string("new"), std::nullopt);
  ASSERT_TRUE(changed.setValue(P::Phone, phones));
  testing::LogCapture log;
  // Each round refuses one later statement: the hook returns false for number failAt, so round 0
  // fails at the first statement, round 1 at the second, until a save gets through them all.
  for (int failAt = 0;; ++failAt) {
    SCOPED_TRACE(failAt);
    int statements = 0;
    store->beforeStatement = [&](int number) {
      ++statements;
      return number != failAt;
    };
    // save() may write into its argument, so each round starts from a new copy.
    auto attempt = changed;
    if (store->save(attempt)) {
      // Every statement had its turn to fail.
      EXPECT_GT(failAt, 3);
      EXPECT_EQ(store->personWithRecordID(record.recordID()), changed);
      break;
    }
    // The change touches both a single value and a list of items, so a save that is not undone as
    // a whole would show up as a mixture of old and new.
    EXPECT_EQ(store->personWithRecordID(record.recordID()), before);
    EXPECT_EQ(store->allPeople().size(), 1u);
  }
  // A new record that fails part-way leaves no trace either.
  store->beforeStatement = [](int number) { return number < 2; };
  // The hook now lets statements 0 and 1 through and refuses number 2. The record must not be
  // given an identifier for a row that was undone.
  PersonRecord fresh = everyField();
  EXPECT_FALSE(store->save(fresh));
  EXPECT_EQ(fresh.recordID(), kInvalidRecordID);
  EXPECT_EQ(store->allPeople().size(), 1u);
}

TEST_F(SqliteStore, search_hints_are_matched_as_text) {
  auto store = open();
  // The names are saved in this order, so they get identifiers 1 to 8. The one with a NUL is given
  // its length of 8, because a plain literal would end after "nul".
  const std::vector<std::string> names = {"O'Brien",
                                          "100% sure",
                                          "under_score",
                                          "Robert'); DROP TABLE person;--",
                                          "Zoë",
                                          std::string("nul\0byte", 8),
                                          std::string(10000, 'x') + "needle",
                                          "plain"};
  for (const auto& name : names) {
    PersonRecord record;
    ASSERT_TRUE(record.setValue(P::LastName, name));
    ASSERT_TRUE(store->save(record));
  }
  const auto found = [&](std::string text) {
    const SearchHint hint{{std::move(text)}, std::nullopt};
    std::vector<std::string> lastNames;
    for (const auto& person : store->allPeople(&hint)) {
      lastNames.push_back(*person.stringValue(P::LastName));
    }
    return lastNames;
  };
  using Names = std::vector<std::string>;
  EXPECT_EQ(found("'"), (Names{"O'Brien", "Robert'); DROP TABLE person;--"}));
  // As an unescaped LIKE pattern, % would match every name, and _ in the next check any name with
  // at least one character.
  EXPECT_EQ(found("%"), (Names{"100% sure"}));
  EXPECT_EQ(found("_"), (Names{"under_score"}));
  EXPECT_EQ(found("\""), Names{});
  EXPECT_EQ(found("drop table"), (Names{"Robert'); DROP TABLE person;--"}));
  // Case and accent are both ignored. SQLite's built-in LIKE folds case for ASCII letters only, so
  // it would not match these two.
  EXPECT_EQ(found("ZOE"), (Names{"Zoë"}));
  EXPECT_EQ(found(std::string("l\0b", 3)), (Names{std::string("nul\0byte", 8)}));
  EXPECT_EQ(found("xneedle"), (Names{std::string(10000, 'x') + "needle"}));
  EXPECT_EQ(found(std::string(5000, 'x') + "needle"), (Names{std::string(10000, 'x') + "needle"}));
  EXPECT_EQ(found("\xff\xfe"), Names{});
  EXPECT_EQ(store->allPeople().size(), names.size());
  // The id and any record with a birthday always come along.
  PersonRecord born;
  ASSERT_TRUE(born.setValue(P::Birthday, 0.0));
  ASSERT_TRUE(store->save(born));
  // Identifier 2 is "100% sure", which the text does not match. The birthday of 0.0 is a real
  // date, 1 January 1970, and must not be taken for a missing one.
  const SearchHint byID{{"nothing like it"}, 2};
  const auto people = store->allPeople(&byID);
  ASSERT_EQ(people.size(), 2u);
  EXPECT_EQ(people[0].recordID(), 2);
  EXPECT_EQ(people[1].recordID(), born.recordID());
}

TEST_F(SqliteStore, remove_takes_the_record_and_its_items) {
  auto store = open();
  auto first = everyField();
  auto second = everyField();
  ASSERT_TRUE(store->save(first));
  ASSERT_TRUE(store->save(second));
  ASSERT_TRUE(store->remove(first.recordID()));
  EXPECT_FALSE(store->personWithRecordID(first.recordID()));
  // Removing a record that is already gone counts as success.
  EXPECT_TRUE(store->remove(first.recordID()));
  const SearchHint hint{{"lovelace"}, std::nullopt};
  // Both records match this text, so anything left of the first would appear as a second hit.
  const auto left = store->allPeople(&hint);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0], second);
  // A new record never takes a removed one's identifier.
  PersonRecord third;
  // A record without a single value can be saved too.
  ASSERT_TRUE(store->save(third));
  EXPECT_EQ(third.recordID(), 3);
}

}  // namespace
}  // namespace mavrel
