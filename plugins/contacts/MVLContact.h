#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Json.h"
#include "ports/AddressBook.h"

namespace mavrel {

/// The fields the page wants of a contact: a member with null (wanted whole) or with the list of
/// its wanted sub-fields. No set at all means only the id is wanted.
using ReturnFields = std::map<std::string, std::optional<std::vector<std::string>>, std::less<>>;

/// What a page name stands for in a person record: a property, a key inside an address or
/// instant-message value, or nothing (a known name without a counterpart).
struct Counterpart {
  std::optional<PersonProperty> property;
  std::string_view key;
};

/// One person record and its conversion to and from the page's contact dictionary, and the
/// search test on it.
class MVLContact {
 public:
  /// A fresh, unsaved record.
  MVLContact() = default;
  explicit MVLContact(PersonRecord record) : _record(std::move(record)) {}

  const PersonRecord& record() const { return _record; }
  PersonRecord& record() { return _record; }
  void setRecord(PersonRecord record) { _record = std::move(record); }
  const std::optional<ReturnFields>& returnFields() const { return _returnFields; }

  /// Reads a photo's URL into bytes; none, with the reason set, when it cannot. The plugin sets
  /// one that keeps to the application's own folders.
  std::function<std::optional<Bytes>(std::string_view url, std::string& error)> imageReader;
  /// Where photos read back are written.
  std::filesystem::path temporaryDirectory;

  /// Writes a contact dictionary into the record; false for a non-dictionary or a refused photo.
  bool setFromContactDict(const Json& contact, bool asUpdate);
  /// The contact dictionary limited to the wanted fields.
  std::optional<Json> toDictionary(const std::optional<ReturnFields>& fields);
  /// Whether the record matches a filter text in the given search fields.
  bool foundValue(const Json& filter, const std::optional<ReturnFields>& fields) const;

  static std::optional<ReturnFields> calcReturnFields(const Json& fields);
  static const std::map<std::string, Counterpart, std::less<>>& defaultW3CtoAB();
  static const std::map<PersonProperty, std::string>& defaultABtoW3C();
  static const std::vector<std::string>& defaultW3CtoNull();
  static const std::vector<std::pair<std::string, std::vector<std::string>>>&
  defaultObjectAndProperties();
  static const ReturnFields& defaultFields();
  static std::optional<std::string> convertContactTypeToPropertyLabel(const Json& type);
  static Json convertPropertyLabelToContactType(const std::optional<std::string>& label);
  static bool isValidW3ContactType(const Json& type);
  static bool needsConversion(std::string_view field) { return field == "type"; }
  /// The sub-field list of a compound member, or null.
  static const std::vector<std::string>* subFieldsOf(std::string_view member);

 private:
  // Write side.
  bool setValue(const Json* value, PersonProperty property, bool asUpdate);
  bool setMultiValueStrings(const Json& entries, PersonProperty property, bool asUpdate);
  bool setMultiValueDictionary(const Json& entries, PersonProperty property, bool asUpdate);
  std::optional<DictionaryValue> translateW3Dict(const Json& entry, PersonProperty property) const;
  MultiValue allocStringMultiValueFromArray(const Json& entries, PersonProperty property) const;
  MultiValue allocDictMultiValueFromArray(const Json& entries, PersonProperty property) const;
  void storeMultiValue(PersonProperty property, MultiValue value);
  void removeProperty(PersonProperty property);
  bool setPhoto(const Json& photos, bool asUpdate);

  // Read side.
  Json extractName(const std::vector<std::string>& fields) const;
  Json extractMultiValue(PersonProperty property, const std::vector<std::string>& fields) const;
  Json extractAddresses(const std::vector<std::string>& fields) const;
  Json extractIms(const std::vector<std::string>& fields) const;
  Json extractOrganizations(const std::vector<std::string>& fields) const;
  Json extractPhotos() const;

  // Search side.
  bool testStringValue(std::string_view filter, std::string_view field) const;
  bool testDateValue(std::string_view filter, std::string_view field) const;
  bool searchContactFieldsForMVStringProperty(const std::vector<std::string>& fields,
                                              PersonProperty property,
                                              std::string_view filter) const;
  bool testMultiValueStrings(std::string_view text, PersonProperty property,
                             std::string_view field) const;
  bool searchContactFieldsForMVDictionaryProperty(const std::vector<std::string>& fields,
                                                  PersonProperty property,
                                                  std::string_view filter) const;

  PersonRecord _record;
  std::optional<ReturnFields> _returnFields;
};

/// Whether `text` contains `part`, ignoring case and accents.
bool containsIgnoringCaseAndDiacritics(std::string_view text, std::string_view part);

}  // namespace mavrel
