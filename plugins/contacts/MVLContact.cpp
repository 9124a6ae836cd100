/*
 * Converts contacts between the page's JSON and a PersonRecord, in both directions, and tests a
 * record against a search text. Static tables tie the page's member names to record properties or
 * to keys inside dictionary values. setFromContactDict spreads a JSON contact over the setters,
 * toDictionary gathers the extractors' results, and foundValue tries one wanted field after
 * another. calcReturnFields prepares the field selection that toDictionary and foundValue take.
 * The record in _record is the state they share; a list of values is edited as a copy and stored
 * whole.
 */
#include "plugins/contacts/MVLContact.h"

#include <algorithm>
#include <cmath>

#include <fcntl.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <unistd.h>

#include <cerrno>

#include "base/Json.h"
#include "base/Log.h"
#include "base/Text.h"
#include "core/Settings.h"

namespace mavrel {
namespace {

using P = PersonProperty;

std::string elementText(const Json& element) {
  if (element.is_string()) {
    return element.get<std::string>();
  }
  if (element.is_number_integer()) {
    return std::to_string(element.get<std::int64_t>());
  }
  return jsonText(element);
}

// Tells a missing member (null pointer) from one that is JSON null (pointer to a null value),
// which updates treat differently. The pointer goes into `object` and lasts no longer than it.
const Json* member(const Json& object, std::string_view name) {
  if (!object.is_object()) {
    return nullptr;
  }
  const auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

bool isPresent(const Json* value) {
  return value && !value->is_null();
}

// Names the record has no counterpart for, such as "displayName", are known too, so that a page
// may ask for them.
bool isKnownName(std::string_view name) {
  const auto& nulls = MVLContact::defaultW3CtoNull();
  return MVLContact::defaultW3CtoAB().contains(name) ||
         std::find(nulls.begin(), nulls.end(), name) != nulls.end();
}

// Null in three cases: no selection, a name not wanted, or a name wanted without a list. The
// searches skip the member in each of them.
const std::vector<std::string>* listOf(const std::optional<ReturnFields>& fields,
                                       std::string_view name) {
  if (!fields) {
    return nullptr;
  }
  const auto found = fields->find(name);
  return found == fields->end() || !found->second ? nullptr : &*found->second;
}

bool has(const std::optional<ReturnFields>& fields, std::string_view name) {
  return fields && fields->contains(name);
}

// The list of a wanted member: its own, or the full list when it was wanted whole.
std::vector<std::string> wantedSubFields(const ReturnFields& fields, std::string_view name) {
  const auto found = fields.find(name);
  if (found != fields.end() && found->second) {
    return *found->second;
  }
  const auto* all = MVLContact::subFieldsOf(name);
  return all ? *all : std::vector<std::string>{};
}

// Keeps a missing text visible to the page as null instead of leaving the key out.
Json textOrNull(const std::string* text) {
  return text ? Json(*text) : Json(nullptr);
}

bool contains(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

std::string joined(const std::vector<std::string>& parts) {
  std::string text;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    text += i == 0 ? "" : " ";
    text += parts[i];
  }
  return text;
}

// A new empty file named `prefix` and five letters or digits, as mkstemp makes them; empty when
// none can be made.
std::string createUniqueFile(const std::filesystem::path& prefix) {
  constexpr std::string_view kCharacters =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  // A taken name is worth another try with new letters, up to 100 times; any other error, such as
  // a missing folder, would repeat and ends the search at once.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path = prefix.string();
    for (int i = 0; i < 5; ++i) {
      path += kCharacters[static_cast<std::size_t>(
          g_random_int_range(0, static_cast<gint32>(kCharacters.size())))];
    }
    // O_EXCL makes the check for an existing file and the creation one step, so two callers cannot
    // get the same name. Only the owner may read or write the file.
    const int fd = g_open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      close(fd);
      return path;
    }
    if (errno != EEXIST) {
      return {};
    }
  }
  return {};
}

}  // namespace

bool containsIgnoringCaseAndDiacritics(std::string_view text, std::string_view part) {
  return foldCaseAndDiacritics(text).find(foldCaseAndDiacritics(part)) != std::string::npos;
}

// --- Tables ---

const std::map<std::string, Counterpart, std::less<>>& MVLContact::defaultW3CtoAB() {
  // An entry names a record property, a key inside a dictionary value, or neither ("pref" and
  // "id"). "name" leads to the organization, as it is meant for a member of "organizations"; the
  // contact's own "name" object is handled member by member. "value" and "type" lead to the keys
  // of an instant message. std::less<> lets a string_view be looked up without making a string.
  static const std::map<std::string, Counterpart, std::less<>> table = {
      {"nickname", {P::Nickname, {}}},
      {"givenName", {P::FirstName, {}}},
      {"familyName", {P::LastName, {}}},
      {"middleName", {P::MiddleName, {}}},
      {"honorificPrefix", {P::Prefix, {}}},
      {"honorificSuffix", {P::Suffix, {}}},
      {"phoneNumbers", {P::Phone, {}}},
      {"addresses", {P::Address, {}}},
      {"streetAddress", {std::nullopt, keys::kStreet}},
      {"locality", {std::nullopt, keys::kCity}},
      {"region", {std::nullopt, keys::kState}},
      {"postalCode", {std::nullopt, keys::kZIP}},
      {"country", {std::nullopt, keys::kCountry}},
      {"emails", {P::Email, {}}},
      {"ims", {P::InstantMessage, {}}},
      {"organizations", {P::Organization, {}}},
      {"name", {P::Organization, {}}},
      {"title", {P::JobTitle, {}}},
      {"department", {P::Department, {}}},
      {"birthday", {P::Birthday, {}}},
      {"note", {P::Note, {}}},
      {"urls", {P::URL, {}}},
      {"value", {std::nullopt, keys::kUsername}},
      {"type", {std::nullopt, keys::kService}},
      {"pref", {}},
      {"id", {}},
  };
  return table;
}

const std::map<PersonProperty, std::string>& MVLContact::defaultABtoW3C() {
  static const std::map<PersonProperty, std::string> table = {{P::Address, "addresses"},
                                                              {P::InstantMessage, "ims"}};
  return table;
}

const std::vector<std::string>& MVLContact::defaultW3CtoNull() {
  static const std::vector<std::string> names = {"displayName", "categories", "formatted"};
  return names;
}

// Which members are made of parts, and which parts. Each part listed for "addresses" and "ims"
// needs an entry with a key in defaultW3CtoAB, because the dictionary writers fetch it with at(),
// which throws on an unknown name.
const std::vector<std::pair<std::string, std::vector<std::string>>>&
MVLContact::defaultObjectAndProperties() {
  static const std::vector<std::pair<std::string, std::vector<std::string>>> table = {
      {"name",
       {"givenName", "familyName", "middleName", "honorificPrefix", "honorificSuffix",
        "formatted"}},
      {"addresses", {"streetAddress", "locality", "region", "postalCode", "country"}},
      {"organizations", {"name", "title", "department"}},
      {"phoneNumbers", {"type", "value", "pref"}},
      {"emails", {"type", "value", "pref"}},
      {"photos", {"type", "value", "pref"}},
      {"urls", {"type", "value", "pref"}},
      {"ims", {"value", "type"}},
  };
  return table;
}

// Null marks a plain member such as "nickname". The pointer goes into a static table and stays
// valid for the life of the program.
const std::vector<std::string>* MVLContact::subFieldsOf(std::string_view name) {
  for (const auto& [member, fields] : defaultObjectAndProperties()) {
    if (member == name) {
      return &fields;
    }
  }
  return nullptr;
}

const ReturnFields& MVLContact::defaultFields() {
  static const ReturnFields fields = [] {
    ReturnFields all;
    for (const auto& [member, subFields] : defaultObjectAndProperties()) {
      all[member] = subFields;
    }
    // A plain member is present with no list: wanted, but without parts to choose.
    all["nickname"] = std::nullopt;
    all["birthday"] = std::nullopt;
    all["note"] = std::nullopt;
    return all;
  }();
  return fields;
}

// Text always yields a label: "WORK" matches "work" after lowercasing, and an unlisted type
// becomes the other label. None comes back only for a value that is not text, which is why callers
// that have checked for text may dereference the result.
std::optional<std::string> MVLContact::convertContactTypeToPropertyLabel(const Json& type) {
  if (!type.is_string()) {
    return std::nullopt;
  }
  static const std::vector<std::pair<std::string_view, std::string_view>> table = {
      {"work", labels::kWork},       {"home", labels::kHome},   {"other", labels::kOther},
      {"mobile", labels::kMobile},   {"pager", labels::kPager}, {"aim", labels::kAIM},
      {"icq", labels::kICQ},         {"msn", labels::kMSN},     {"yahoo", labels::kYahoo},
      {"profile", labels::kHomePage}};
  const auto lower = asciiLowercase(type.get<std::string>());
  for (const auto& [pageType, label] : table) {
    if (lower == pageType) {
      return std::string(label);
    }
  }
  return std::string(labels::kOther);
}

// Several labels can share one page type: both fax labels read as "fax", and Jabber or an unlisted
// label reads as "other". A missing label reads as null.
Json MVLContact::convertPropertyLabelToContactType(const std::optional<std::string>& label) {
  if (!label) {
    return nullptr;
  }
  static const std::vector<std::pair<std::string_view, std::string_view>> table = {
      {labels::kMobile, "mobile"},   {labels::kHomeFAX, "fax"}, {labels::kWorkFAX, "fax"},
      {labels::kPager, "pager"},     {labels::kHome, "home"},   {labels::kWork, "work"},
      {labels::kOther, "other"},     {labels::kAIM, "aim"},     {labels::kICQ, "icq"},
      {labels::kJabber, "other"},    {labels::kMSN, "msn"},     {labels::kYahoo, "yahoo"},
      {labels::kHomePage, "profile"}};
  for (const auto& [known, pageType] : table) {
    if (*label == known) {
      return std::string(pageType);
    }
  }
  return "other";
}

bool MVLContact::isValidW3ContactType(const Json& type) {
  if (!type.is_string()) {
    return false;
  }
  static const std::vector<std::string_view> valid = {"work", "home", "other", "mobile", "pager",
                                                      "aim",  "icq",  "msn",   "yahoo"};
  return std::find(valid.begin(), valid.end(), asciiLowercase(type.get<std::string>())) !=
         valid.end();
}

// For example, ["name.givenName", "emails"] gives "name" with the one part "givenName" and
// "emails" with its full list. None means that nothing can be selected; toDictionary then answers
// the id alone, and foundValue compares the id alone.
std::optional<ReturnFields> MVLContact::calcReturnFields(const Json& fields) {
  if (!fields.is_array()) {
    return std::nullopt;
  }
  // The star counts only as the sole element; among others it is an unknown name and falls through
  // unselected.
  if (fields.size() == 1 && fields[0] == "*") {
    return defaultFields();
  }
  ReturnFields set;
  for (const auto& element : fields) {
    const auto text = elementText(element);
    const auto dot = text.find('.');
    const std::string name = text.substr(0, dot);
    std::optional<std::string> subField;
    if (dot != std::string::npos) {
      const auto rest = text.substr(dot + 1);
      subField = rest.substr(0, rest.find('.'));
    }
    const auto* all = subFieldsOf(name);
    if (all && !subField) {
      // Replaces a list gathered from earlier elements, so asking for the whole member wins over
      // parts named before it.
      set[name] = *all;
    } else if (all && subField) {
      if (isKnownName(*subField)) {
        auto& list = set[name];
        if (!list) {
          list.emplace();
        }
        list->push_back(*subField);
      } else {
        logf("Contacts.find -- request for invalid property ignored: {}.{}", name, *subField);
      }
    } else if (isKnownName(name)) {
      set[name] = std::nullopt;
    }
  }
  if (set.empty()) {
    return std::nullopt;
  }
  return set;
}

// --- Write side ---

bool MVLContact::setValue(const Json* value, PersonProperty property, bool asUpdate) {
  // A missing or null value leaves the property as it was and counts as success, so callers can
  // pass on whatever `member` found.
  if (!isPresent(value)) {
    return true;
  }
  // On an update, empty text is the page's way to delete a property; on a new contact it is handed
  // to the record like any other text.
  if (asUpdate && value->is_string() && value->get_ref<const std::string&>().empty()) {
    return _record.removeValue(property);
  }
  PersonRecord::Value stored;
  if (value->is_string()) {
    stored = value->get<std::string>();
  } else if (value->is_number() && typeOfProperty(property) == PropertyType::Date) {
    stored = value->get<double>();
  } else {
    // Values of another kind than the property's are skipped.
    return true;
  }
  if (!_record.setValue(property, std::move(stored))) {
    logf("error setting {} property", static_cast<int>(property));
    return false;
  }
  return true;
}

void MVLContact::storeMultiValue(PersonProperty property, MultiValue value) {
  if (!_record.setValue(property, std::move(value))) {
    logf("Error setting value for property: {}", static_cast<int>(property));
  }
}

void MVLContact::removeProperty(PersonProperty property) {
  if (!_record.removeValue(property)) {
    logf("Unable to remove property {}: {}", static_cast<int>(property), "refused");
  }
}

MultiValue MVLContact::allocStringMultiValueFromArray(const Json& entries,
                                                      PersonProperty property) const {
  MultiValue multi(typeOfProperty(property));
  for (const auto& entry : entries) {
    const auto* value = member(entry, "value");
    if (!isPresent(value)) {
      continue;
    }
    const auto* type = member(entry, "type");
    // Without a type the item gets no label at all, unlike a new address, for which newItemLabel
    // picks the other label.
    auto label = convertContactTypeToPropertyLabel(type ? *type : Json());
    // The kind is tested first, so get<std::string> runs on text only; other kinds are logged and
    // left out. oneLine keeps the page's text from spreading over several log lines.
    if (!value->is_string() || !multi.add(value->get<std::string>(), label)) {
      logf("Error setting Value: {} and label: {}", oneLine(elementText(*value)),
           label.value_or("(null)"));
    }
  }
  return multi;
}

bool MVLContact::setMultiValueStrings(const Json& entries, PersonProperty property, bool asUpdate) {
  const auto* current = _record.multiValue(property);
  if (!asUpdate || !current) {
    storeMultiValue(property, allocStringMultiValueFromArray(entries, property));
    return true;
  }
  // On an update an empty array deletes the whole property.
  if (entries.empty()) {
    removeProperty(property);
    return true;
  }
  // Edits go to a copy that is stored at the end, and items no entry mentions stay in it.
  MultiValue copy = *current;
  for (const auto& entry : entries) {
    const auto* value = member(entry, "value");
    if (!isPresent(value) || !value->is_string()) {
      continue;
    }
    const auto& text = value->get_ref<const std::string&>();
    const auto* type = member(entry, "type");
    const auto label = convertContactTypeToPropertyLabel(type ? *type : Json());
    const auto* id = member(entry, "id");
    // The id ties an entry to a stored item. One that is missing, negative, not a number or
    // unknown to the record makes the entry a new item.
    const auto index = id && id->is_number() && id->get<double>() >= 0
                           ? copy.indexForIdentifier(id->get<std::int32_t>())
                           : std::nullopt;
    if (!index) {
      if (!copy.add(text, label)) {
        logf("Error setting Value: {} and label: {}", oneLine(text), label.value_or("(null)"));
      }
      continue;
    }
    // Empty text under a known id deletes that item. Given items 0 and 1, [{"id": 1, "value": ""}]
    // removes item 1 and keeps item 0.
    if (text.empty()) {
      copy.removeAt(*index);
      continue;
    }
    const auto& item = copy.items()[*index];
    if (std::get<std::string>(item.value) != text) {
      (void)copy.replaceValue(*index, text);
    }
    if (item.label != label) {
      copy.replaceLabel(*index, label);
    }
  }
  storeMultiValue(property, std::move(copy));
  return true;
}

// Renames the page's members to the record's keys: {"locality": "Oslo", "region": null} gives one
// pair, kCity with "Oslo". None comes back when no member is usable, so that callers add no empty
// item.
std::optional<DictionaryValue> MVLContact::translateW3Dict(const Json& entry,
                                                           PersonProperty property) const {
  const bool ims = property == P::InstantMessage;
  const auto* subFields = subFieldsOf(ims ? "ims" : "addresses");
  DictionaryValue dictionary;
  for (const auto& field : *subFields) {
    const auto* value = member(entry, field);
    if (!isPresent(value)) {
      continue;
    }
    std::string text;
    if (needsConversion(field)) {
      auto label = convertContactTypeToPropertyLabel(*value);
      if (!label) {
        continue;
      }
      // An instant message whose type is "other" or unlisted is stored with an empty service name
      // rather than the other label.
      text = ims && *label == labels::kOther ? std::string() : std::move(*label);
    } else if (value->is_string()) {
      text = value->get<std::string>();
    } else {
      continue;
    }
    dictionary[std::string(defaultW3CtoAB().at(field).key)] = std::move(text);
  }
  if (dictionary.empty()) {
    return std::nullopt;
  }
  return dictionary;
}

namespace {

// An instant message keeps its type inside the dictionary as the service, so its label is fixed.
// For an address, a missing type gives the other label, while a type that is not text gives none.
std::optional<std::string> newItemLabel(const Json& entry, PersonProperty property) {
  if (property == P::InstantMessage) {
    return std::string(labels::kOther);
  }
  const auto* type = member(entry, "type");
  if (!type) {
    return std::string(labels::kOther);
  }
  return MVLContact::convertContactTypeToPropertyLabel(*type);
}

}  // namespace

MultiValue MVLContact::allocDictMultiValueFromArray(const Json& entries,
                                                    PersonProperty property) const {
  MultiValue multi(PropertyType::MultiDictionary);
  for (const auto& entry : entries) {
    if (auto dictionary = translateW3Dict(entry, property)) {
      (void)multi.add(std::move(*dictionary), newItemLabel(entry, property));
    }
  }
  return multi;
}

bool MVLContact::setMultiValueDictionary(const Json& entries, PersonProperty property,
                                         bool asUpdate) {
  const auto* current = _record.multiValue(property);
  if (!asUpdate || !current) {
    storeMultiValue(property, allocDictMultiValueFromArray(entries, property));
    return true;
  }
  if (entries.empty()) {
    removeProperty(property);
    return true;
  }
  const auto* subFields = subFieldsOf(property == P::InstantMessage ? "ims" : "addresses");
  MultiValue copy = *current;
  for (const auto& entry : entries) {
    const auto* id = member(entry, "id");
    const auto index = id && id->is_number() && id->get<double>() >= 0
                           ? copy.indexForIdentifier(id->get<std::int32_t>())
                           : std::nullopt;
    if (!index) {
      if (auto dictionary = translateW3Dict(entry, property)) {
        (void)copy.add(std::move(*dictionary), newItemLabel(entry, property));
      }
      continue;
    }
    bool relabelled = false;
    const auto* type = member(entry, "type");
    // A missing, empty or non-text type leaves the label alone.
    if (type && type->is_string() && !type->get_ref<const std::string&>().empty()) {
      const auto label = convertContactTypeToPropertyLabel(*type);
      if (label != copy.items()[*index].label) {
        copy.replaceLabel(*index, label);
        relabelled = true;
      }
    }
    // Refers into `copy`, so the new dictionary is built apart and moved in only after the last
    // read of the old one.
    const auto& old = std::get<DictionaryValue>(copy.items()[*index].value);
    DictionaryValue dictionary;
    for (const auto& field : *subFields) {
      const std::string key(defaultW3CtoAB().at(field).key);
      const auto* value = member(entry, field);
      // A member that the entry leaves out keeps its stored text; null, empty or non-text drops
      // it; text replaces it. With a stored city "Oslo" and ZIP "0150", the entry {"postalCode":
      // "", "country": "Norway"} keeps the city, drops the ZIP and adds the country.
      if (!value) {
        if (const auto kept = old.find(key); kept != old.end()) {
          dictionary[key] = kept->second;
        }
        continue;
      }
      if (!value->is_string() || value->get_ref<const std::string&>().empty()) {
        continue;
      }
      // Dereferencing holds because the value is known to be text here, and text always converts
      // to a label.
      dictionary[key] = needsConversion(field) ? *convertContactTypeToPropertyLabel(*value)
                                               : value->get<std::string>();
    }
    if (!dictionary.empty()) {
      (void)copy.replaceValue(*index, std::move(dictionary));
    } else if (!relabelled) {
      // No member is left and the label did not change, so the item goes; had the label changed,
      // the item would stay with its old members.
      copy.removeAt(*index);
    }
  }
  storeMultiValue(property, std::move(copy));
  return true;
}

// Uses the first photo only. A picture that cannot be read is logged and still counts as success;
// false is kept for data the record refuses.
bool MVLContact::setPhoto(const Json& photos, bool asUpdate) {
  if (asUpdate && photos.empty()) {
    _record.removeImageData();
    return true;
  }
  if (photos.empty()) {
    return true;
  }
  const auto* value = member(photos[0], "value");
  if (!value || !value->is_string()) {
    return true;
  }
  const auto& url = value->get_ref<const std::string&>();
  if (asUpdate && url.empty()) {
    _record.removeImageData();
    return true;
  }
  std::string error;
  // imageReader may be unset, which ends like a failed read, with an empty reason.
  const auto data = imageReader ? imageReader(url, error) : std::nullopt;
  if (!data) {
    logf("error setting contact image: {}", oneLine(error));
    return true;
  }
  if (data->empty()) {
    return true;
  }
  if (!_record.setImageData(*data)) {
    logf("error setting contact image: {}", data->size() > PersonRecord::kLargestImage
                                                ? "the picture is too large"
                                                : "the data is not a picture");
    return false;
  }
  return true;
}

// Results of the text and list setters are dropped, so one refused value does not stop the rest.
// False comes back for a contact that is not an object or a photo the record refuses.
bool MVLContact::setFromContactDict(const Json& contact, bool asUpdate) {
  if (!contact.is_object()) {
    return false;
  }
  const auto* name = member(contact, "name");
  const bool nameIsObject = name && name->is_object();
  if (nameIsObject) {
    for (const auto& [field, property] :
         std::vector<std::pair<std::string_view, PersonProperty>>{{"givenName", P::FirstName},
                                                                  {"familyName", P::LastName},
                                                                  {"middleName", P::MiddleName},
                                                                  {"honorificPrefix", P::Prefix},
                                                                  {"honorificSuffix", P::Suffix}}) {
      (void)setValue(member(*name, field), property, asUpdate);
    }
  }
  // "displayName" fills the nickname only when the page sent "nickname" as null and "name" is no
  // object. A "nickname" left out altogether leaves the record's nickname alone.
  const auto* nickname = member(contact, "nickname");
  if (isPresent(nickname)) {
    (void)setValue(nickname, P::Nickname, asUpdate);
  } else if (nickname && !nameIsObject) {
    (void)setValue(member(contact, "displayName"), P::Nickname, asUpdate);
  }
  for (const auto& [field, property] : std::vector<std::pair<std::string_view, PersonProperty>>{
           {"phoneNumbers", P::Phone}, {"emails", P::Email}, {"urls", P::URL}}) {
    // Members that are null or of another kind are passed over, so clearing a list takes an array.
    if (const auto* entries = member(contact, field); entries && entries->is_array()) {
      (void)setMultiValueStrings(*entries, property, asUpdate);
    }
  }
  for (const auto& [field, property] : std::vector<std::pair<std::string_view, PersonProperty>>{
           {"addresses", P::Address}, {"ims", P::InstantMessage}}) {
    if (const auto* entries = member(contact, field); entries && entries->is_array()) {
      (void)setMultiValueDictionary(*entries, property, asUpdate);
    }
  }
  if (const auto* organizations = member(contact, "organizations");
      organizations && organizations->is_array()) {
    const Json empty = "";
    // The conditional yields a value, not a reference into the contact, and binding it to `first`
    // keeps it alive for the pointers that `pick` returns.
    const auto& first = organizations->empty() ? Json() : (*organizations)[0];
    // Just the first organization is used and later elements are ignored. An empty array stands
    // for three empty texts, which on an update delete name, title and department.
    if (organizations->empty() || first.is_object()) {
      const auto pick = [&](std::string_view field) {
        return organizations->empty() ? &empty : member(first, field);
      };
      (void)setValue(pick("name"), P::Organization, asUpdate);
      (void)setValue(pick("title"), P::JobTitle, asUpdate);
      (void)setValue(pick("department"), P::Department, asUpdate);
    }
  }
  if (const auto* birthday = member(contact, "birthday")) {
    if (birthday->is_number()) {
      // The page counts in milliseconds, the record in seconds: 86400000 becomes 86400.
      const Json seconds = birthday->get<double>() / 1000;
      (void)setValue(&seconds, P::Birthday, asUpdate);
    } else if (birthday->is_string()) {
      (void)setValue(birthday, P::Birthday, asUpdate);
    }
  }
  (void)setValue(member(contact, "note"), P::Note, asUpdate);
  if (const auto* photos = member(contact, "photos"); photos && photos->is_array()) {
    return setPhoto(*photos, asUpdate);
  }
  return true;
}

// --- Read side ---

std::optional<Json> MVLContact::toDictionary(const std::optional<ReturnFields>& fields) {
  _returnFields = fields;
  Json contact = Json::object();
  contact["id"] = _record.recordID();
  if (!fields) {
    return contact;
  }
  const auto& wanted = *fields;
  if (has(fields, "displayName")) {
    // Null unless one of the cases below fills it, so the key is there whenever it was asked for.
    contact["displayName"] = nullptr;
  }
  if (has(fields, "nickname")) {
    contact["nickname"] = textOrNull(_record.stringValue(P::Nickname));
  }
  const bool withName = has(fields, "name");
  if (withName) {
    contact["name"] = extractName(wantedSubFields(wanted, "name"));
  }
  if (has(fields, "displayName")) {
    const auto* formatted = withName ? member(contact["name"], "formatted") : nullptr;
    // With "name" selected, "displayName" stays null unless "formatted" was asked for and came
    // back null. Without it, the composite name is used, then the nickname, then empty text: a
    // record with just the nickname "Bo" answers "Bo".
    if (!withName || (formatted && formatted->is_null())) {
      const auto composite = _record.compositeName();
      const auto* nickname = _record.stringValue(P::Nickname);
      contact["displayName"] = composite ? *composite : nickname ? *nickname : std::string();
    }
  }
  for (const auto& [field, property] : std::vector<std::pair<std::string_view, PersonProperty>>{
           {"phoneNumbers", P::Phone}, {"emails", P::Email}}) {
    if (has(fields, field)) {
      contact[std::string(field)] = extractMultiValue(property, wantedSubFields(wanted, field));
    }
  }
  if (has(fields, "addresses")) {
    contact["addresses"] = extractAddresses(wantedSubFields(wanted, "addresses"));
  }
  if (has(fields, "ims")) {
    contact["ims"] = extractIms(wantedSubFields(wanted, "ims"));
  }
  if (has(fields, "organizations")) {
    contact["organizations"] = extractOrganizations(wantedSubFields(wanted, "organizations"));
  }
  if (has(fields, "birthday")) {
    // Without a birthday the key is left out, while a missing note or nickname is given as null.
    // Seconds turn back into the page's milliseconds.
    if (const auto seconds = _record.dateValue(P::Birthday)) {
      contact["birthday"] = *seconds * 1000.0;
    }
  }
  if (has(fields, "note")) {
    contact["note"] = textOrNull(_record.stringValue(P::Note));
  }
  if (has(fields, "photos")) {
    contact["photos"] = extractPhotos();
  }
  if (has(fields, "urls")) {
    contact["urls"] = extractMultiValue(P::URL, wantedSubFields(wanted, "urls"));
  }
  return contact;
}

Json MVLContact::extractName(const std::vector<std::string>& fields) const {
  Json name = Json::object();
  for (const auto& field : fields) {
    if (field == "formatted") {
      const auto composite = _record.compositeName();
      name[field] = composite ? Json(*composite) : Json(nullptr);
      continue;
    }
    // A name without a string property, such as "locality", is answered as null instead of
    // failing.
    const auto found = defaultW3CtoAB().find(field);
    const auto* text = found != defaultW3CtoAB().end() && found->second.property
                           ? _record.stringValue(*found->second.property)
                           : nullptr;
    name[field] = textOrNull(text);
  }
  return name;
}

Json MVLContact::extractMultiValue(PersonProperty property,
                                   const std::vector<std::string>& fields) const {
  const auto* items = _record.multiValue(property);
  if (!items || items->count() == 0) {
    return nullptr;
  }
  Json entries = Json::array();
  for (const auto& item : items->items()) {
    Json entry = Json::object();
    // The identifier is what setMultiValueStrings looks for in an update, so a page must send it
    // back to change this entry instead of adding another.
    entry["id"] = static_cast<std::uint32_t>(item.identifier);
    if (contains(fields, "type")) {
      entry["type"] = convertPropertyLabelToContactType(item.label);
    }
    if (contains(fields, "value")) {
      const auto* text = std::get_if<std::string>(&item.value);
      entry["value"] = textOrNull(text);
    }
    if (contains(fields, "pref")) {
      entry["pref"] = false;
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

Json MVLContact::extractAddresses(const std::vector<std::string>& fields) const {
  const auto* items = _record.multiValue(P::Address);
  if (!items || items->count() == 0) {
    return nullptr;
  }
  Json entries = Json::array();
  for (const auto& item : items->items()) {
    const auto& dictionary = std::get<DictionaryValue>(item.value);
    Json entry = Json::object();
    entry["id"] = static_cast<std::uint32_t>(item.identifier);
    // Type and preference go out whether selected or not; the loop below adds the selected parts,
    // with null for a part that has no key or no stored text.
    entry["type"] = convertPropertyLabelToContactType(item.label);
    entry["pref"] = "false";
    for (const auto& field : fields) {
      const auto counterpart = defaultW3CtoAB().find(field);
      const auto found = counterpart == defaultW3CtoAB().end() || counterpart->second.key.empty()
                             ? dictionary.end()
                             : dictionary.find(counterpart->second.key);
      entry[field] = found == dictionary.end() ? Json(nullptr) : Json(found->second);
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

Json MVLContact::extractIms(const std::vector<std::string>& fields) const {
  const auto* items = _record.multiValue(P::InstantMessage);
  if (!items || items->count() == 0) {
    return nullptr;
  }
  Json entries = Json::array();
  for (const auto& item : items->items()) {
    const auto& dictionary = std::get<DictionaryValue>(item.value);
    Json entry = Json::object();
    entry["id"] = static_cast<std::uint32_t>(item.identifier);
    if (contains(fields, "value")) {
      const auto found = dictionary.find(keys::kUsername);
      entry["value"] = found == dictionary.end() ? Json(nullptr) : Json(found->second);
    }
    if (contains(fields, "type")) {
      const auto found = dictionary.find(keys::kService);
      // Read from the stored service, not from the item's label, matching where translateW3Dict
      // puts the type.
      entry["type"] = found == dictionary.end() ? Json(nullptr)
                                                : convertPropertyLabelToContactType(found->second);
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

Json MVLContact::extractOrganizations(const std::vector<std::string>& fields) const {
  Json organization = Json::object();
  bool found = false;
  for (const auto& field : fields) {
    const auto counterpart = defaultW3CtoAB().find(field);
    const auto* text = counterpart != defaultW3CtoAB().end() && counterpart->second.property
                           ? _record.stringValue(*counterpart->second.property)
                           : nullptr;
    // One stored text is enough to answer an organization; with none at all the page gets null
    // rather than an object full of nulls.
    found = found || text;
    organization[field] = textOrNull(text);
  }
  if (!found) {
    return nullptr;
  }
  organization["pref"] = "false";
  organization["type"] = nullptr;
  return Json::array({std::move(organization)});
}

Json MVLContact::extractPhotos() const {
  const auto& image = _record.imageData();
  if (!image) {
    return nullptr;
  }
  const auto folder =
      temporaryDirectory.empty() ? std::filesystem::path(g_get_tmp_dir()) : temporaryDirectory;
  // A failure here needs no handling: creating the file then fails too, and null is answered.
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  // Reserves a name such as "photo_aB3xZ" by creating the file, which g_file_set_contents then
  // replaces with the finished one.
  const auto path = createUniqueFile(folder.lexically_normal() / "photo_");
  if (path.empty()) {
    return nullptr;
  }
  if (!g_file_set_contents(path.c_str(), reinterpret_cast<const char*>(image->data()),
                           static_cast<gssize>(image->size()), nullptr)) {
    // Takes away the empty file that createUniqueFile left, so a failed write does not litter the
    // folder.
    g_remove(path.c_str());
    return nullptr;
  }
  return Json::array({{{"value", path}, {"type", "url"}, {"pref", "false"}}});
}

// --- Search ---

bool MVLContact::foundValue(const Json& filter, const std::optional<ReturnFields>& fields) const {
  // Empty text would be found in any value, so it matches nothing instead.
  if (!filter.is_string() || filter.get_ref<const std::string&>().empty()) {
    return false;
  }
  const auto& text = filter.get_ref<const std::string&>();
  const auto number = settingInteger(text);
  // A filter that is the record's own number matches before any field is looked at, even without a
  // selection; zero counts as no number.
  if (number != 0 && number == _record.recordID()) {
    return true;
  }
  if (!fields) {
    return false;
  }
  if (has(fields, "nickname") && testStringValue(text, "nickname")) {
    return true;
  }
  if (const auto* name = listOf(fields, "name")) {
    for (const auto& field : *name) {
      if (field == "formatted") {
        const auto composite = _record.compositeName();
        // Compared through foldCase, where the other texts go through foldCaseAndDiacritics.
        if (composite && foldCase(*composite).find(foldCase(text)) != std::string::npos) {
          return true;
        }
      } else if (testStringValue(text, field)) {
        return true;
      }
    }
  }
  // Members without a list count as no match, so the calls below can be chained and stop at the
  // first hit.
  const auto multiString = [&](std::string_view member, PersonProperty property) {
    const auto* list = listOf(fields, member);
    return list && searchContactFieldsForMVStringProperty(*list, property, text);
  };
  const auto multiDictionary = [&](std::string_view member, PersonProperty property) {
    const auto* list = listOf(fields, member);
    return list && searchContactFieldsForMVDictionaryProperty(*list, property, text);
  };
  if (multiString("phoneNumbers", P::Phone) || multiString("emails", P::Email) ||
      multiDictionary("addresses", P::Address) || multiDictionary("ims", P::InstantMessage)) {
    return true;
  }
  if (const auto* organizations = listOf(fields, "organizations")) {
    for (const auto& field : *organizations) {
      if (testStringValue(text, field)) {
        return true;
      }
    }
  }
  if (has(fields, "note") && testStringValue(text, "note")) {
    return true;
  }
  if (has(fields, "birthday") && testDateValue(text, "birthday")) {
    return true;
  }
  return multiString("urls", P::URL);
}

bool MVLContact::testStringValue(std::string_view filter, std::string_view field) const {
  const auto found = defaultW3CtoAB().find(field);
  // Checks the kind as well, so that a name leading to a list or a date is a plain no match.
  if (found == defaultW3CtoAB().end() || !found->second.property ||
      typeOfProperty(*found->second.property) != PropertyType::String) {
    return false;
  }
  const auto* value = _record.stringValue(*found->second.property);
  return value && !value->empty() && containsIgnoringCaseAndDiacritics(*value, filter);
}

bool MVLContact::testDateValue(std::string_view filter, std::string_view field) const {
  const auto found = defaultW3CtoAB().find(field);
  if (found == defaultW3CtoAB().end() || !found->second.property ||
      typeOfProperty(*found->second.property) != PropertyType::Date) {
    return false;
  }
  const auto seconds = _record.dateValue(*found->second.property);
  // The date is compared as the text fullDateDescription makes of it, so a filter can match a part
  // of that text.
  return seconds && containsIgnoringCaseAndDiacritics(fullDateDescription(*seconds), filter);
}

bool MVLContact::searchContactFieldsForMVStringProperty(const std::vector<std::string>& fields,
                                                        PersonProperty property,
                                                        std::string_view filter) const {
  for (const auto& field : fields) {
    std::string text(filter);
    if (field == "type") {
      const Json type = std::string(filter);
      // A type is searched by its stored label, so the filter has to be a whole valid type:
      // "mobile" is converted and compared, "mob" is skipped for this field.
      if (!isValidW3ContactType(type)) {
        continue;
      }
      text = *convertContactTypeToPropertyLabel(type);
    }
    if (testMultiValueStrings(text, property, field)) {
      return true;
    }
  }
  return false;
}

bool MVLContact::testMultiValueStrings(std::string_view text, PersonProperty property,
                                       std::string_view field) const {
  if (typeOfProperty(property) != PropertyType::MultiString ||
      (field != "type" && field != "value")) {
    return false;
  }
  const auto* items = _record.multiValue(property);
  if (!items) {
    return false;
  }
  std::vector<std::string> strings;
  for (const auto& item : items->items()) {
    if (field == "type") {
      if (item.label) {
        strings.push_back(*item.label);
      }
    } else if (const auto* value = std::get_if<std::string>(&item.value)) {
      strings.push_back(*value);
    }
  }
  // The texts are searched as one, joined by spaces, so a filter with a space in it can match
  // across two items: "12" and "34" are found by "2 3".
  return containsIgnoringCaseAndDiacritics(joined(strings), text);
}

bool MVLContact::searchContactFieldsForMVDictionaryProperty(const std::vector<std::string>& fields,
                                                            PersonProperty property,
                                                            std::string_view filter) const {
  const auto* items = _record.multiValue(property);
  if (!items) {
    return false;
  }
  // Unlike the string lists, each item and each member is compared by itself, so a filter must fit
  // within one stored text.
  for (const auto& item : items->items()) {
    const auto* dictionary = std::get_if<DictionaryValue>(&item.value);
    if (!dictionary) {
      continue;
    }
    for (const auto& field : fields) {
      const auto counterpart = defaultW3CtoAB().find(field);
      if (counterpart == defaultW3CtoAB().end() || counterpart->second.key.empty()) {
        continue;
      }
      std::string text(filter);
      if (field == "type") {
        const Json type = std::string(filter);
        if (!isValidW3ContactType(type)) {
          continue;
        }
        text = *convertContactTypeToPropertyLabel(type);
      }
      const auto value = dictionary->find(counterpart->second.key);
      if (value != dictionary->end() && containsIgnoringCaseAndDiacritics(value->second, text)) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace mavrel
