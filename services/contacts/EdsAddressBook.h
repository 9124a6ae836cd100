#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "ports/AddressBook.h"

// libebook's and GLib's types, declared as they do, so this header needs neither.
typedef struct _EBookClient EBookClient;
typedef struct _GError GError;

namespace mavrel {

/// The desktop's own address book: the built-in book of Evolution Data Server (libebook-1.2).
/// Contacts keep every vCard attribute this store does not map. Record identifiers are derived
/// from the contacts' UIDs, so they stay the same across runs; item identifiers are positions.
class EdsAddressBook final : public AddressBookStore {
 public:
  /// Connects to the session's address book; none when Evolution Data Server does not answer
  /// within `patience`, with `failure` saying why.
  static std::unique_ptr<EdsAddressBook> open(std::chrono::seconds patience,
                                              std::string* failure = nullptr);
  ~EdsAddressBook() override;

  std::vector<PersonRecord> allPeople(const SearchHint* hint = nullptr) override;
  std::optional<PersonRecord> personWithRecordID(RecordID id) override;
  [[nodiscard]] bool save(PersonRecord& record) override;
  [[nodiscard]] bool remove(RecordID id) override;
  std::string describe() const override;

  /// The record identifier of a contact UID: positive, and the same in every run.
  static RecordID recordIDForUID(std::string_view uid);

 private:
  struct Client;
  explicit EdsAddressBook(std::unique_ptr<Client> client);
  std::optional<std::string> uidFor(RecordID id);
  EBookClient* book();
  void noteFailure(const GError* error);

  std::unique_ptr<Client> _client;
  std::map<RecordID, std::string> _uids;
};

}  // namespace mavrel
