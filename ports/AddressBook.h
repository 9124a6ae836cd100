#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/Json.h"

namespace mavrel {

/// A person record's identifier in its store; `kInvalidRecordID` for a record never saved.
using RecordID = std::int32_t;
inline constexpr RecordID kInvalidRecordID = -1;

/// The kinds of values a person property holds, numbered as address books number them.
enum class PropertyType : int {
  Invalid = 0,
  String = 1,
  Date = 4,
  MultiString = 257,
  MultiDictionary = 261
};

/// The properties of a person. The numbers are the store's own; log lines show them.
enum class PersonProperty : int {
  FirstName = 1,
  LastName = 2,
  MiddleName = 3,
  Prefix = 4,
  Suffix = 5,
  Nickname = 6,
  Organization = 7,
  JobTitle = 8,
  Department = 9,
  Birthday = 10,
  Note = 11,
  Phone = 12,
  Email = 13,
  URL = 14,
  Address = 15,
  InstantMessage = 16,
};

PropertyType typeOfProperty(PersonProperty property);
/// Every property, in number order.
const std::vector<PersonProperty>& allPersonProperties();

/// Labels of multi-value items, and the instant-message services (which serve as labels too).
/// Written as they are stored: a person reading the store sees these words.
namespace labels {
inline constexpr std::string_view kWork = "work";
inline constexpr std::string_view kHome = "home";
inline constexpr std::string_view kOther = "other";
inline constexpr std::string_view kMobile = "mobile";
inline constexpr std::string_view kPager = "pager";
inline constexpr std::string_view kHomeFAX = "home fax";
inline constexpr std::string_view kWorkFAX = "work fax";
inline constexpr std::string_view kHomePage = "home page";
inline constexpr std::string_view kAIM = "aim";
inline constexpr std::string_view kICQ = "icq";
inline constexpr std::string_view kJabber = "jabber";
inline constexpr std::string_view kMSN = "msn";
inline constexpr std::string_view kYahoo = "yahoo";
}  // namespace labels

/// Keys inside address and instant-message values.
namespace keys {
inline constexpr std::string_view kStreet = "street";
inline constexpr std::string_view kCity = "city";
inline constexpr std::string_view kState = "state";
inline constexpr std::string_view kZIP = "zip";
inline constexpr std::string_view kCountry = "country";
inline constexpr std::string_view kUsername = "username";
inline constexpr std::string_view kService = "service";
}  // namespace keys

using DictionaryValue = std::map<std::string, std::string, std::less<>>;
using ItemValue = std::variant<std::string, DictionaryValue>;

struct MultiValueItem {
  ItemValue value;
  std::optional<std::string> label;
  /// Unique within its multi-value and kept across edits.
  std::int32_t identifier = 0;
  bool operator==(const MultiValueItem&) const = default;
};

/// An ordered list of labelled values of one kind (strings or dictionaries).
class MultiValue {
 public:
  explicit MultiValue(PropertyType type) : _type(type) {}

  PropertyType type() const { return _type; }
  const std::vector<MultiValueItem>& items() const { return _items; }
  std::size_t count() const { return _items.size(); }

  /// The new item's identifier; none when the value is of the other kind.
  std::optional<std::int32_t> add(ItemValue value, std::optional<std::string> label);
  /// Puts back an item as a store read it, identifier included.
  void restore(MultiValueItem item);
  std::optional<std::size_t> indexForIdentifier(std::int32_t identifier) const;
  bool replaceValue(std::size_t index, ItemValue value);
  void replaceLabel(std::size_t index, std::optional<std::string> label);
  void removeAt(std::size_t index);

  bool operator==(const MultiValue&) const = default;

 private:
  bool holdsKind(const ItemValue& value) const;

  PropertyType _type;
  std::vector<MultiValueItem> _items;
  std::int32_t _nextIdentifier = 0;
};

/// One person: single values, multi-values and a picture. A plain value, copied between threads.
class PersonRecord {
 public:
  using Value = std::variant<std::string, double, MultiValue>;

  RecordID recordID() const { return _recordID; }
  void setRecordID(RecordID id) { _recordID = id; }

  bool hasValue(PersonProperty property) const { return _values.contains(property); }
  const std::string* stringValue(PersonProperty property) const;
  /// Seconds since 1970-01-01 UTC.
  std::optional<double> dateValue(PersonProperty property) const;
  const MultiValue* multiValue(PersonProperty property) const;
  /// False, changing nothing, when the value's kind is not the property's.
  [[nodiscard]] bool setValue(PersonProperty property, Value value);
  [[nodiscard]] bool removeValue(PersonProperty property);

  /// Prefix, given, middle and family names and suffix joined by spaces; the organization when
  /// there are none; none when that is empty too.
  std::optional<std::string> compositeName() const;

  const std::optional<Bytes>& imageData() const { return _image; }
  /// False for data that is not a picture (JPEG, PNG, GIF, WebP) or larger than `kLargestImage`.
  [[nodiscard]] bool setImageData(Bytes data);
  void removeImageData() { _image.reset(); }

  bool operator==(const PersonRecord&) const = default;

  static constexpr std::size_t kLargestImage = 8 * 1024 * 1024;

 private:
  RecordID _recordID = kInvalidRecordID;
  std::map<PersonProperty, Value> _values;
  std::optional<Bytes> _image;
};

/// Whether the bytes begin as a JPEG, PNG, GIF or WebP picture does.
bool looksLikePicture(const Bytes& data);

/// Text for case- and accent-blind comparison: NFD, marks dropped, case folded. Invalid UTF-8 is
/// mended first.
std::string foldCaseAndDiacritics(std::string_view text);
/// Text for case-blind comparison only.
std::string foldCase(std::string_view text);
/// A date as the long local date-and-time text ("Monday 1 January 1970 00:00:00 UTC").
std::string fullDateDescription(double secondsSince1970);

/// What a search looks for, so that a store may leave out records that cannot match: every
/// record whose folded values and labels contain one of `texts`, record `recordID`, and every
/// record with a birthday must be among the answers.
struct SearchHint {
  std::vector<std::string> texts;
  std::optional<RecordID> recordID;
};

/// An address book: a store of person records. Used from one thread at a time.
class AddressBookStore {
 public:
  virtual ~AddressBookStore() = default;

  /// Every person in the store's order; with a hint, the store may leave out records that
  /// cannot match it.
  virtual std::vector<PersonRecord> allPeople(const SearchHint* hint = nullptr) = 0;
  virtual std::optional<PersonRecord> personWithRecordID(RecordID id) = 0;
  /// Writes the record whole (a new one when its identifier names none, which then gets its
  /// identifier), all or nothing; false when the store refuses it.
  [[nodiscard]] virtual bool save(PersonRecord& record) = 0;
  /// False when the store fails; true also when there was no such record.
  [[nodiscard]] virtual bool remove(RecordID id) = 0;
  /// A line for the log and the user: which store this is.
  virtual std::string describe() const = 0;
};

/// Where a run's address book comes from, decided once on the main thread and opened on a
/// worker.
struct AddressBookSource {
  /// Opens the store; none when it cannot be had, with `mayPass` set when the reason may pass
  /// soon and cheaply tried again (an embedded store's full or read-only disk).
  std::function<std::unique_ptr<AddressBookStore>(bool& mayPass)> open;
  /// Scripted contacts, as the page's contact dictionaries, to fill a fresh store with, in the
  /// order the picker counts them.
  Json records = Json::array();
  /// Where a scripted record's picture lies, when it names no absolute path or file URL.
  std::function<std::filesystem::path(std::string_view)> resolvePicture;
  /// The scripted store's own folder, removed when its user goes.
  std::filesystem::path temporaryFolder;
  /// The person refused the contacts: every action answers so.
  bool accessDenied = false;
};

/// The run's address book: the devices file's contacts when it scripts them (its permission
/// prompt answered now), else, in a run with a display, the user's own as the "ContactsStore"
/// setting says, else none.
AddressBookSource addressBookSource(std::string_view storeSetting);
/// Whether the devices file's contacts wait for the person's permission: `addressBookSource`
/// then reads the answer, once it may be read.
bool addressBookAsksPermission();

}  // namespace mavrel
