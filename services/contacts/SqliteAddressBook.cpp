/*
 * Keeps people in one SQLite file and hands them back as PersonRecord values. open returns a store
 * only after migrate has accepted the file or given a new one its tables. People are read by load,
 * which runs one query for the persons and one for their phones, addresses and other items, both
 * with the same WHERE text and parameters. They are written by writeRecord, inside a transaction
 * that save or saveAll begins; it rewrites the person, the items and the folded search text
 * together, so that the index allPeople consults agrees with the rows.
 */
#include "services/contacts/SqliteAddressBook.h"

#include <array>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <glib.h>
#include <sqlite3.h>

#include "base/Log.h"

namespace mavrel {
namespace {

namespace fs = std::filesystem;

// The schema a person can read with the sqlite3 shell: one row per person, one row per phone
// number, e-mail, URL, address or instant-message account, and the folded text searches look in.
constexpr std::string_view kSchema = R"(
CREATE TABLE person (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  first_name TEXT, last_name TEXT, middle_name TEXT, prefix TEXT, suffix TEXT, nickname TEXT,
  organization TEXT, job_title TEXT, department TEXT,
  birthday REAL, -- seconds since 1970-01-01 UTC
  note TEXT,
  photo BLOB
);
CREATE TABLE person_item (
  person_id INTEGER NOT NULL REFERENCES person(id) ON DELETE CASCADE,
  property TEXT NOT NULL CHECK (property IN ('phone', 'email', 'url', 'address', 'im')),
  item_id INTEGER NOT NULL, -- stable across edits, unique within the person's property
  position INTEGER NOT NULL,
  label TEXT,
  value TEXT, -- phone, email, url
  street TEXT, city TEXT, state TEXT, zip TEXT, country TEXT, -- address
  username TEXT, service TEXT, -- im
  PRIMARY KEY (person_id, property, item_id)
) WITHOUT ROWID;
CREATE INDEX person_item_order ON person_item (person_id, property, position);
-- Searches always take the people with a birthday (its text is matched in the program).
CREATE INDEX person_birthday ON person (birthday) WHERE birthday IS NOT NULL;
-- Names, values and labels folded for case and accents; rowid is the person's id. Trigrams make
-- substring search an index look-up.
CREATE VIRTUAL TABLE person_search USING fts5 (text, tokenize = 'trigram');
)";

struct Column {
  PersonProperty property;
  const char* name;
};
// The order is that of the first ten names in kPersonColumns. load reads these properties from
// result columns 1 to 10 and writeRecord binds them to ?1 to ?10 by position alone, so a moved or
// added entry needs the same change in kPersonColumns, or texts land in the wrong column.
constexpr std::array<Column, 10> kStringColumns = {{
    {PersonProperty::FirstName, "first_name"},
    {PersonProperty::LastName, "last_name"},
    {PersonProperty::MiddleName, "middle_name"},
    {PersonProperty::Prefix, "prefix"},
    {PersonProperty::Suffix, "suffix"},
    {PersonProperty::Nickname, "nickname"},
    {PersonProperty::Organization, "organization"},
    {PersonProperty::JobTitle, "job_title"},
    {PersonProperty::Department, "department"},
    {PersonProperty::Note, "note"},
}};

// The names stored in person_item.property; they must be among those the table's CHECK allows, or
// the insert fails. itemPropertyNamed turns them back when rows are read.
constexpr std::array<std::pair<PersonProperty, std::string_view>, 5> kItemProperties = {{
    {PersonProperty::Phone, "phone"},
    {PersonProperty::Email, "email"},
    {PersonProperty::URL, "url"},
    {PersonProperty::Address, "address"},
    {PersonProperty::InstantMessage, "im"},
}};
// In the order street to service of both item statements. load finds key number k in result column
// k + 5 and writeRecord binds it to parameter k + 7: the city, number 1, is column 6 and ?8.
constexpr std::array<std::string_view, 7> kItemKeys = {
    keys::kStreet,  keys::kCity,     keys::kState,  keys::kZIP,
    keys::kCountry, keys::kUsername, keys::kService};

// person columns in the order the statements below use them.
constexpr std::string_view kPersonColumns =
    "first_name, last_name, middle_name, prefix, suffix, nickname, organization, job_title, "
    "department, note, birthday, photo";

/// A prepared statement, finalised when it goes.
class Statement {
 public:
  // The length is passed along, so the SQL needs no terminating zero, and SQLite keeps its own
  // copy, so a temporary string will do. A failure is only logged here; step and run then report
  // it, because a null statement makes them fail.
  Statement(sqlite3* db, std::string_view sql) {
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &_statement, nullptr) !=
        SQLITE_OK) {
      logf("Contacts store: {}", sqlite3_errmsg(db));
      _statement = nullptr;
    }
  }
  // Finalising a null statement does nothing, so a failed prepare needs no check.
  ~Statement() { sqlite3_finalize(_statement); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool valid() const { return _statement != nullptr; }
  // Parameters count from 1, result columns from 0. SQLITE_TRANSIENT makes SQLite copy the bytes
  // at once, so the text may be a temporary, as the search text in writeRecord is.
  void bind(int index, std::string_view text) {
    sqlite3_bind_text(_statement, index, text.data(), static_cast<int>(text.size()),
                      SQLITE_TRANSIENT);
  }
  // A null pointer is stored as NULL, which keeps a missing text apart from an empty one: text()
  // gives back nothing for the first and an empty string for the second.
  void bind(int index, const std::string* text) {
    if (text) {
      bind(index, std::string_view(*text));
    } else {
      sqlite3_bind_null(_statement, index);
    }
  }
  void bind(int index, std::int64_t number) { sqlite3_bind_int64(_statement, index, number); }
  void bind(int index, std::optional<double> number) {
    if (number) {
      sqlite3_bind_double(_statement, index, *number);
    } else {
      sqlite3_bind_null(_statement, index);
    }
  }
  void bind(int index, const std::optional<Bytes>& bytes) {
    if (bytes) {
      sqlite3_bind_blob64(_statement, index, bytes->data(), bytes->size(), SQLITE_TRANSIENT);
    } else {
      sqlite3_bind_null(_statement, index);
    }
  }
  /// SQLITE_ROW, SQLITE_DONE or an error.
  int step() { return _statement ? sqlite3_step(_statement) : SQLITE_ERROR; }
  // For statements that give no rows: SQLITE_ROW counts as failure too, not just an error.
  bool run() { return step() == SQLITE_DONE; }
  // Makes the statement ready for another run. Bindings outlive sqlite3_reset, so they are cleared
  // as well: without that, the first address writeRecord inserts after a URL would carry the URL
  // in its value column.
  void reset() {
    sqlite3_reset(_statement);
    sqlite3_clear_bindings(_statement);
  }

  bool isNull(int column) const { return sqlite3_column_type(_statement, column) == SQLITE_NULL; }
  std::int64_t integer(int column) const { return sqlite3_column_int64(_statement, column); }
  double real(int column) const { return sqlite3_column_double(_statement, column); }
  std::optional<std::string> text(int column) const {
    if (isNull(column)) {
      return std::nullopt;
    }
    // The text is fetched before its length, so that the length counts the bytes of that same
    // UTF-8 form. Using the count keeps zero bytes inside the text.
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(_statement, column));
    return std::string(bytes, static_cast<std::size_t>(sqlite3_column_bytes(_statement, column)));
  }
  Bytes blob(int column) const {
    const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(_statement, column));
    return Bytes(bytes, bytes + sqlite3_column_bytes(_statement, column));
  }

 private:
  sqlite3_stmt* _statement = nullptr;
};

// Runs one or more statements separated by semicolons and stops at the first that fails. Those
// before it keep their effect unless a transaction is open and the caller rolls it back, as
// migrate does.
bool execute(sqlite3* db, const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    logf("Contacts store: {}", message ? message : sqlite3_errmsg(db));
    sqlite3_free(message);
    return false;
  }
  return true;
}

std::optional<PersonProperty> itemPropertyNamed(std::string_view name) {
  for (const auto& [property, candidate] : kItemProperties) {
    if (candidate == name) {
      return property;
    }
  }
  return std::nullopt;
}

// Counted in characters, not bytes: allPeople compares it with g_utf8_strlen.
constexpr glong kLongestIndexedText = 64;

// An FTS5 phrase: the text in double quotes, its own quotes doubled. Bound as a value.
std::string ftsPhrase(std::string_view text) {
  // Inside the quotes, words such as OR and signs such as * are plain text. For example, say "hi"
  // becomes "say ""hi""".
  std::string phrase = "\"";
  for (const char c : text) {
    phrase += c;
    if (c == '"') {
      phrase += '"';
    }
  }
  return phrase + "\"";
}

}  // namespace

// GLib falls back to .local/share in the home folder when XDG_DATA_HOME is not set.
fs::path defaultAddressBookFile() {
  return fs::path(g_get_user_data_dir()) / "mavrel" / "contacts.sqlite";
}

SqliteAddressBook::SqliteAddressBook(sqlite3* db, fs::path file)
    : _db(db), _file(std::move(file)) {}

SqliteAddressBook::~SqliteAddressBook() {
  sqlite3_close_v2(_db);
}

namespace {

// Must be called right after the failing call, since the next one on this connection can replace
// the error code. The mask keeps the primary code: SQLITE_IOERR_READ is 266, and 266 & 0xff is 10,
// SQLITE_IOERR. Without a connection the cause is taken to be lack of memory, which is no disk
// fault.
bool isDiskFault(sqlite3* db) {
  switch (db ? sqlite3_errcode(db) & 0xff : SQLITE_NOMEM) {
    case SQLITE_FULL:
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
    case SQLITE_READONLY:
      return true;
    default:
      return false;
  }
}

// A store that never opened holds nothing: the files its open made would only stand for one.
void removeMadeStore(const fs::path& file) {
  std::error_code ignored;
  // The empty suffix is the database itself; the others are the files SQLite keeps beside it.
  // Those that do not exist are passed over, as the error_code overload does not throw for them.
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    fs::remove(file.string() + suffix, ignored);
  }
}

}  // namespace

std::unique_ptr<SqliteAddressBook> SqliteAddressBook::open(const fs::path& file,
                                                           std::string* failure, bool* diskFault) {
  std::error_code ignored;
  // A failure here is not reported by itself: opening a file in a missing folder fails next and
  // gives the reason.
  fs::create_directories(file.parent_path(), ignored);
  // Asked before SQLite can create the file. symlink_status looks at the link itself, so a link
  // whose target is missing counts as existing and is not deleted after a failure.
  const bool existed = fs::exists(fs::symlink_status(file, ignored));
  sqlite3* db = nullptr;
  // SQLITE_OPEN_NOMUTEX leaves out the connection's own lock, so two threads must not use one
  // store at the same time.
  if (sqlite3_open_v2(file.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    if (failure) {
      *failure = fmt::format("{}: {}", file.string(), db ? sqlite3_errmsg(db) : "out of memory");
    }
    if (diskFault) {
      *diskFault = isDiskFault(db);
    }
    // Even a failed open can leave a handle that has to be closed. That happens after its message
    // and code were read, and before the files are deleted.
    sqlite3_close_v2(db);
    if (!existed) {
      removeMadeStore(file);
    }
    return nullptr;
  }
  // Waits up to 5000 milliseconds for another connection's lock before a statement fails with
  // SQLITE_BUSY.
  sqlite3_busy_timeout(db, 5000);
  std::unique_ptr<SqliteAddressBook> store(new SqliteAddressBook(db, file));
  if (!store->migrate(failure, diskFault)) {
    // Closes the connection first, so that SQLite no longer has the files open when they are
    // deleted.
    store.reset();
    if (!existed) {
      removeMadeStore(file);
    }
    return nullptr;
  }
  return store;
}

// Brings the file to kSchemaVersion or refuses it. SQLite reports user_version 0 until one is set,
// so 0 means the tables are still to be made, 1 is accepted as it is, and another number, such as
// 2, is refused.
bool SqliteAddressBook::migrate(std::string* failure, bool* diskFault) {
  const auto fail = [&](std::string text) {
    if (failure) {
      *failure = fmt::format("{}: {}", _file.string(), text);
    }
    if (diskFault) {
      *diskFault = isDiskFault(_db);
    }
    return false;
  };
  // Run outside a transaction, since SQLite ignores a change of foreign_keys within one. That
  // setting belongs to the connection, not the file, so it is needed at every open.
  if (!execute(_db, "PRAGMA foreign_keys = ON; PRAGMA journal_mode = WAL;")) {
    return fail(sqlite3_errmsg(_db));
  }
  Statement version(_db, "PRAGMA user_version");
  if (version.step() != SQLITE_ROW) {
    return fail(sqlite3_errmsg(_db));
  }
  const auto current = version.integer(0);
  if (current == kSchemaVersion) {
    return true;
  }
  if (current != 0) {
    return fail(fmt::format("schema version {} is not one this program knows ({})", current,
                            kSchemaVersion));
  }
  // The version is set in the same transaction as the tables, so a half-made schema cannot carry
  // version 1.
  const std::string create =
      fmt::format("BEGIN; {} PRAGMA user_version = {}; COMMIT;", kSchema, kSchemaVersion);
  if (!execute(_db, create.c_str())) {
    // The reason is read before the rollback answers for itself.
    fail(sqlite3_errmsg(_db));
    execute(_db, "ROLLBACK");
    return false;
  }
  return true;
}

std::string SqliteAddressBook::describe() const {
  return fmt::format("the address book in {}", _file.string());
}

// Builds folded lines, so a search text without a line break cannot match across two of them.
// allPeople folds its texts with the same function; a change to the folding or to the parts
// gathered here would need the rows already in person_search written again. The birthday is not
// included.
std::string SqliteAddressBook::searchText(const PersonRecord& record) {
  std::string text;
  const auto append = [&text](std::string_view part) {
    if (!part.empty()) {
      text += foldCaseAndDiacritics(part);
      text += '\n';
    }
  };
  if (const auto composite = record.compositeName()) {
    append(*composite);
  }
  for (const auto& column : kStringColumns) {
    if (const auto* value = record.stringValue(column.property)) {
      append(*value);
    }
  }
  for (const auto& [property, name] : kItemProperties) {
    const auto* items = record.multiValue(property);
    if (!items) {
      continue;
    }
    // Joined as the search joins them, so that text spanning two items is found here too.
    std::string values;
    std::string labels;
    // Phones 123 and 456 become the line "123 456", and their labels another line. The values of a
    // dictionary get a line each.
    for (const auto& item : items->items()) {
      if (const auto* value = std::get_if<std::string>(&item.value)) {
        values += values.empty() ? "" : " ";
        values += *value;
      } else {
        for (const auto& [key, value] : std::get<DictionaryValue>(item.value)) {
          append(value);
        }
      }
      if (item.label) {
        labels += labels.empty() ? "" : " ";
        labels += *item.label;
      }
    }
    append(values);
    append(labels);
  }
  return text;
}

// The id is the primary key, so load finds one person at most.
std::optional<PersonRecord> SqliteAddressBook::personWithRecordID(RecordID id) {
  auto found = load("WHERE id = ?1", {}, id);
  if (found.empty()) {
    return std::nullopt;
  }
  return std::move(found.front());
}

// With a hint this gives candidates rather than exact matches: people who hold at least one of the
// texts, have the hinted id, or have a birthday. Without a hint it gives everybody.
std::vector<PersonRecord> SqliteAddressBook::allPeople(const SearchHint* hint) {
  if (!hint) {
    return load("", {}, std::nullopt);
  }
  // The clauses are fixed text; only their count depends on the hint, the texts are bound.
  std::string where = "WHERE birthday IS NOT NULL OR id = ?1";
  std::vector<std::string> texts;
  for (const auto& text : hint->texts) {
    const auto folded = foldCaseAndDiacritics(text);
    // A text that folds to nothing cannot narrow the search, so everyone is loaded.
    if (folded.empty()) {
      return load("", {}, std::nullopt);
    }
    // ?1 is the id, so the first text is ?2 and the second ?3, as bindAll in load numbers them.
    const int index = static_cast<int>(texts.size()) + 2;
    // Trigrams need three characters; shorter texts are looked for row by row, and so are very
    // long ones, whose thousands of trigrams would cost more than reading every row.
    const auto length = g_utf8_strlen(folded.c_str(), static_cast<gssize>(folded.size()));
    if (length >= 3 && length <= kLongestIndexedText) {
      where += fmt::format(
          " OR id IN (SELECT rowid FROM person_search WHERE person_search MATCH ?{})", index);
      texts.push_back(ftsPhrase(folded));
    } else {
      where += fmt::format(" OR id IN (SELECT rowid FROM person_search WHERE instr(text, ?{}) > 0)",
                           index);
      texts.push_back(folded);
    }
  }
  // AUTOINCREMENT ids start at 1, so 0 finds no one.
  return load(where, texts, hint->recordID.value_or(0));
}

// The WHERE text goes into both queries unchanged, so it must be fixed text that leaves its values
// to parameters: ?1 for the id, ?2 onwards for the texts. The people come back ordered by id.
std::vector<PersonRecord> SqliteAddressBook::load(const std::string& where,
                                                  const std::vector<std::string>& texts,
                                                  std::optional<RecordID> id) {
  std::vector<PersonRecord> people;
  Statement persons(_db,
                    fmt::format("SELECT id, {} FROM person {} ORDER BY id", kPersonColumns, where));
  const auto bindAll = [&](Statement& statement) {
    if (id) {
      statement.bind(1, std::int64_t{*id});
    }
    for (std::size_t i = 0; i < texts.size(); ++i) {
      statement.bind(static_cast<int>(i) + 2, std::string_view(texts[i]));
    }
  };
  bindAll(persons);
  // Positions rather than pointers, since people may move its records as it grows.
  std::map<RecordID, std::size_t> indexOf;
  while (persons.step() == SQLITE_ROW) {
    PersonRecord record;
    record.setRecordID(static_cast<RecordID>(persons.integer(0)));
    int column = 1;
    for (const auto& string : kStringColumns) {
      if (auto text = persons.text(column++)) {
        (void)record.setValue(string.property, std::move(*text));
      }
    }
    // After the ten texts, column is 11, the birthday; the photo follows at 12.
    if (!persons.isNull(column)) {
      (void)record.setValue(PersonProperty::Birthday, persons.real(column));
    }
    ++column;
    if (!persons.isNull(column)) {
      (void)record.setImageData(persons.blob(column));
    }
    indexOf[record.recordID()] = people.size();
    people.push_back(std::move(record));
  }
  if (people.empty()) {
    return people;
  }
  Statement items(_db, fmt::format("SELECT person_id, property, item_id, label, value, street, "
                                   "city, state, zip, country, username, service FROM person_item "
                                   "WHERE person_id IN (SELECT id FROM person {}) "
                                   "ORDER BY person_id, property, position",
                                   where));
  bindAll(items);
  // Rows come sorted by position, so each list fills in its saved order. A list is made when its
  // first row arrives; a person without rows for a property gets no list for it.
  std::map<std::pair<RecordID, PersonProperty>, MultiValue> multiValues;
  while (items.step() == SQLITE_ROW) {
    const auto personID = static_cast<RecordID>(items.integer(0));
    const auto property = itemPropertyNamed(items.text(1).value_or(""));
    if (!property) {
      continue;
    }
    MultiValueItem item;
    item.identifier = static_cast<std::int32_t>(items.integer(2));
    item.label = items.text(3);
    if (typeOfProperty(*property) == PropertyType::MultiDictionary) {
      DictionaryValue dictionary;
      for (std::size_t key = 0; key < kItemKeys.size(); ++key) {
        if (auto text = items.text(static_cast<int>(key) + 5)) {
          dictionary.emplace(kItemKeys[key], std::move(*text));
        }
      }
      item.value = std::move(dictionary);
    } else {
      item.value = items.text(4).value_or("");
    }
    multiValues.try_emplace({personID, *property}, typeOfProperty(*property))
        .first->second.restore(std::move(item));
  }
  for (auto& [key, multiValue] : multiValues) {
    // Items of a person the first query did not return are passed over.
    if (const auto found = indexOf.find(key.first); found != indexOf.end()) {
      (void)people[found->second].setValue(key.second, std::move(multiValue));
    }
  }
  return people;
}

// BEGIN IMMEDIATE takes the write lock at the start, so a store that stays busy fails here, before
// anything is changed.
bool SqliteAddressBook::save(PersonRecord& record) {
  if (!execute(_db, "BEGIN IMMEDIATE")) {
    return false;
  }
  if (writeRecord(record) && execute(_db, "COMMIT")) {
    return true;
  }
  // The message is read before the rollback, whose own outcome would replace it.
  logf("Contacts store: saving a contact failed: {}", sqlite3_errmsg(_db));
  execute(_db, "ROLLBACK");
  return false;
}

bool SqliteAddressBook::saveAll(std::vector<PersonRecord>& records) {
  if (!execute(_db, "BEGIN IMMEDIATE")) {
    return false;
  }
  std::vector<RecordID> before;
  for (auto& record : records) {
    // Noted before writeRecord, which gives a new person an identifier. If the third of five
    // records fails, the first three are set back and the other two were not touched yet.
    before.push_back(record.recordID());
    if (!writeRecord(record)) {
      logf("Contacts store: saving contacts failed: {}", sqlite3_errmsg(_db));
      execute(_db, "ROLLBACK");
      // Nothing was written, so none of them has the identifier it was about to get.
      for (std::size_t i = 0; i < before.size(); ++i) {
        records[i].setRecordID(before[i]);
      }
      return false;
    }
  }
  return execute(_db, "COMMIT") || (execute(_db, "ROLLBACK"), false);
}

// Must run inside a transaction, because it writes in several statements and leaves the rollback
// to its caller. The record's identifier is set only after the last of them succeeded.
bool SqliteAddressBook::writeRecord(PersonRecord& record) {
  int statementNumber = 0;
  // Numbers the writing statements from 0 for the hook. A new person with two phones and no other
  // items gives 0 for the person, 1 for clearing the items, 2 and 3 for the phones, 4 and 5 for
  // the search text.
  const auto allowed = [&] { return !beforeStatement || beforeStatement(statementNumber++); };

  // A record whose identifier has no row any more is inserted anew and gets a new identifier, as
  // AUTOINCREMENT does not give out old ones again.
  bool exists = false;
  if (record.recordID() != kInvalidRecordID) {
    Statement check(_db, "SELECT 1 FROM person WHERE id = ?1");
    check.bind(1, std::int64_t{record.recordID()});
    exists = check.step() == SQLITE_ROW;
  }
  const std::string sql =
      exists ? fmt::format(
                   "UPDATE person SET ({}) = (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, "
                   "?11, ?12) WHERE id = ?13",
                   kPersonColumns)
             : fmt::format(
                   "INSERT INTO person ({}) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
                   "?10, ?11, ?12)",
                   kPersonColumns);
  Statement person(_db, sql);
  int index = 1;
  for (const auto& column : kStringColumns) {
    person.bind(index++, record.stringValue(column.property));
  }
  person.bind(index++, record.dateValue(PersonProperty::Birthday));
  person.bind(index++, record.imageData());
  if (exists) {
    person.bind(index, std::int64_t{record.recordID()});
  }
  if (!allowed() || !person.run()) {
    return false;
  }
  // Read at once, since the later insert into person_search has a rowid too and could change the
  // answer.
  const RecordID id =
      exists ? record.recordID() : static_cast<RecordID>(sqlite3_last_insert_rowid(_db));

  // Items are replaced whole instead of compared. They keep their identifiers because these come
  // from the record; two equal identifiers within one property break the primary key and fail the
  // save.
  Statement clear(_db, "DELETE FROM person_item WHERE person_id = ?1");
  clear.bind(1, std::int64_t{id});
  if (!allowed() || !clear.run()) {
    return false;
  }
  Statement insert(_db,
                   "INSERT INTO person_item (person_id, property, item_id, position, label, value, "
                   "street, city, state, zip, country, username, service) "
                   "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)");
  for (const auto& [property, name] : kItemProperties) {
    const auto* items = record.multiValue(property);
    if (!items) {
      continue;
    }
    std::int64_t position = 0;
    for (const auto& item : items->items()) {
      insert.reset();
      insert.bind(1, std::int64_t{id});
      insert.bind(2, name);
      insert.bind(3, std::int64_t{item.identifier});
      insert.bind(4, position++);
      insert.bind(5, item.label ? &*item.label : nullptr);
      if (const auto* value = std::get_if<std::string>(&item.value)) {
        insert.bind(6, value);
      } else {
        const auto& dictionary = std::get<DictionaryValue>(item.value);
        for (std::size_t key = 0; key < kItemKeys.size(); ++key) {
          const auto found = dictionary.find(kItemKeys[key]);
          insert.bind(static_cast<int>(key) + 7,
                      found == dictionary.end() ? nullptr : &found->second);
        }
      }
      if (!allowed() || !insert.run()) {
        return false;
      }
    }
  }
  // The search table has no foreign key to clean up after it, so its old row is deleted by hand,
  // and before the insert, since a rowid can occur only once. For a new person the delete finds
  // nothing and still succeeds.
  Statement unindex(_db, "DELETE FROM person_search WHERE rowid = ?1");
  unindex.bind(1, std::int64_t{id});
  Statement index_(_db, "INSERT INTO person_search (rowid, text) VALUES (?1, ?2)");
  index_.bind(1, std::int64_t{id});
  index_.bind(2, std::string_view(searchText(record)));
  if (!allowed() || !unindex.run() || !allowed() || !index_.run()) {
    return false;
  }
  record.setRecordID(id);
  return true;
}

// Removing an unknown id succeeds, as a DELETE that finds no rows still ends in SQLITE_DONE. The
// search row is deleted explicitly because no cascade reaches it.
bool SqliteAddressBook::remove(RecordID id) {
  if (!execute(_db, "BEGIN IMMEDIATE")) {
    return false;
  }
  Statement items(_db, "DELETE FROM person_item WHERE person_id = ?1");
  items.bind(1, std::int64_t{id});
  Statement search(_db, "DELETE FROM person_search WHERE rowid = ?1");
  search.bind(1, std::int64_t{id});
  Statement person(_db, "DELETE FROM person WHERE id = ?1");
  person.bind(1, std::int64_t{id});
  if (items.run() && search.run() && person.run() && execute(_db, "COMMIT")) {
    return true;
  }
  logf("Contacts store: removing a contact failed: {}", sqlite3_errmsg(_db));
  execute(_db, "ROLLBACK");
  return false;
}

}  // namespace mavrel
