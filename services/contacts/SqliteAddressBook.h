#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ports/AddressBook.h"

struct sqlite3;

namespace mavrel {

/// The embedded address book: one SQLite file. Every save and remove is one transaction; the
/// schema's version is the file's `user_version`.
class SqliteAddressBook final : public AddressBookStore {
 public:
  /// Opens (creating it and its folder when missing) the store in a file; none, with `failure`
  /// set, when the file cannot be opened or is of an unknown newer version. `diskFault` tells
  /// whether the reason was the disk (full, read-only or failing), which may pass. A file this
  /// call made is removed again when it fails.
  static std::unique_ptr<SqliteAddressBook> open(const std::filesystem::path& file,
                                                 std::string* failure = nullptr,
                                                 bool* diskFault = nullptr);
  ~SqliteAddressBook() override;

  std::vector<PersonRecord> allPeople(const SearchHint* hint = nullptr) override;
  std::optional<PersonRecord> personWithRecordID(RecordID id) override;
  [[nodiscard]] bool save(PersonRecord& record) override;
  [[nodiscard]] bool remove(RecordID id) override;
  std::string describe() const override;
  /// Saves every record in one transaction: all or none.
  [[nodiscard]] bool saveAll(std::vector<PersonRecord>& records);

  /// The folded text a search looks in, as the store keeps it for a record.
  static std::string searchText(const PersonRecord& record);

  /// For tests: runs before each statement of a save; false makes the save fail there.
  std::function<bool(int statement)> beforeStatement;

  static constexpr int kSchemaVersion = 1;

 private:
  SqliteAddressBook(sqlite3* db, std::filesystem::path file);
  bool migrate(std::string* failure, bool* diskFault);
  bool writeRecord(PersonRecord& record);
  std::vector<PersonRecord> load(const std::string& where, const std::vector<std::string>& texts,
                                 std::optional<RecordID> id);

  sqlite3* _db;
  std::filesystem::path _file;
};

/// The embedded store's file under the XDG data folder: "$XDG_DATA_HOME/mavrel/contacts.sqlite".
std::filesystem::path defaultAddressBookFile();

}  // namespace mavrel
