// The contact dictionary mapping, the label tables and the search test of MVLContact, over plain
// person records.
#include "plugins/contacts/MVLContact.h"

#include <gtest/gtest.h>

#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"

namespace mavrel {
namespace {

using P = PersonProperty;
using Fields = std::vector<std::string>;

// Builds the expected map of wanted properties. A property paired with std::nullopt is requested
// whole, without a list of subfields; one paired with a vector keeps those subfields in that
// order, and the order and repeats count when two maps are compared.
ReturnFields set(std::initializer_list<std::pair<const std::string, std::optional<Fields>>> items) {
  return ReturnFields(items);
}

// Applies a contact dictionary to a contact built around the given record, by default an empty
// one. To test an update, pass the record of an earlier contact and true for asUpdate, so the new
// dictionary works on what is already stored. EXPECT_TRUE doesn't stop the test, so a contact is
// returned even when the write reports failure.
MVLContact contactFrom(const Json& dictionary, bool asUpdate = false, PersonRecord record = {}) {
  MVLContact contact(std::move(record));
  EXPECT_TRUE(contact.setFromContactDict(dictionary, asUpdate));
  return contact;
}

TEST(ContactMapping, return_fields_from_wanted_names) {
  const Fields fullName = {"givenName",       "familyName",      "middleName",
                           "honorificPrefix", "honorificSuffix", "formatted"};
  struct Case {
    Json wanted;
    std::optional<ReturnFields> expected;
  };
  // "*" alone gives the defaults, but next to a named property it adds nothing. A dotted name
  // picks one subfield and anything after a second dot is dropped, so "emails.value.x" becomes
  // emails with "value". For a property without subfields the suffix is ignored, as in "note.sub".
  // Unknown names and non-strings are skipped. An empty array, a bare string and null give no map
  // at all, which differs from an empty map.
  const std::vector<Case> cases = {
      {Json::array({"*"}), MVLContact::defaultFields()},
      {Json::array({"*", "name"}), set({{"name", fullName}})},
      {Json::array({"name.givenName", "name.foo"}), set({{"name", Fields{"givenName"}}})},
      {Json::array({"name.nickname"}), set({{"name", Fields{"nickname"}}})},
      {Json::array({"name", "name.givenName"}),
       [&] {
         // Asking for "name" and then "name.givenName" appends the subfield to the full list
         // without removing the repeat, so the expected list has seven entries with "givenName"
         // twice.
         auto names = fullName;
         names.push_back("givenName");
         return set({{"name", names}});
       }()},
      {Json::array({"displayName", "id"}),
       set({{"displayName", std::nullopt}, {"id", std::nullopt}})},
      {Json::array({"emails.value.x", "note.sub", "nonsense", 7}),
       set({{"emails", Fields{"value"}}, {"note", std::nullopt}})},
      {Json::array(), std::nullopt},
      {Json("name"), std::nullopt},
      {Json(), std::nullopt},
  };
  for (const auto& [wanted, expected] : cases) {
    SCOPED_TRACE(wanted.dump());
    EXPECT_EQ(MVLContact::calcReturnFields(wanted), expected);
  }
  // The capture starts after the table has run, so invalid names from the cases above don't land
  // in it. Comparing the whole list of lines also proves that the valid "name.givenName" logs
  // nothing.
  testing::LogCapture log;
  (void)MVLContact::calcReturnFields(Json::array({"name.givenName", "name.foo"}));
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "Contacts.find -- request for invalid property ignored: name.foo"});
  // displayName and categories are not part of the defaults, so a caller that wants a display name
  // has to ask for it by name.
  const auto& all = MVLContact::defaultFields();
  EXPECT_FALSE(all.contains("displayName"));
  EXPECT_FALSE(all.contains("categories"));
  EXPECT_EQ(all.at("ims"), (Fields{"value", "type"}));
  EXPECT_EQ(all.at("note"), std::nullopt);
}

TEST(ContactMapping, label_tables) {
  // Types match without regard to case, and a string that isn't known becomes "other". "fax" is
  // among those, so a fax label can't be made from a type. A value that isn't a string gives no
  // label at all instead of "other".
  const std::vector<std::pair<Json, std::optional<std::string>>> toLabel = {
      {"work", "work"},      {"WORK", "work"},       {"Home", "home"},         {"other", "other"},
      {"mobile", "mobile"},  {"pager", "pager"},     {"aim", "aim"},           {"icq", "icq"},
      {"msn", "msn"},        {"yahoo", "yahoo"},     {"profile", "home page"}, {"fax", "other"},
      {"anything", "other"}, {Json(), std::nullopt}, {3, std::nullopt}};
  for (const auto& [type, label] : toLabel) {
    SCOPED_TRACE(type.dump());
    EXPECT_EQ(MVLContact::convertContactTypeToPropertyLabel(type), label);
  }
  // The way back is case-sensitive: "Work" is treated as a custom label and becomes "other". Both
  // fax labels collapse into "fax", so the tables aren't inverses: "work fax" reads as "fax", and
  // writing that back gives "other".
  const std::vector<std::pair<std::optional<std::string>, Json>> toType = {
      {"mobile", "mobile"},     {"home fax", "fax"}, {"work fax", "fax"},
      {"pager", "pager"},       {"home", "home"},    {"work", "work"},
      {"other", "other"},       {"aim", "aim"},      {"icq", "icq"},
      {"jabber", "other"},      {"msn", "msn"},      {"yahoo", "yahoo"},
      {"home page", "profile"}, {"Work", "other"},   {"x-custom", "other"},
      {std::nullopt, nullptr}};
  for (const auto& [label, type] : toType) {
    SCOPED_TRACE(label.value_or("(none)"));
    EXPECT_EQ(MVLContact::convertPropertyLabelToContactType(label), type);
  }
  // Validity is stricter than conversion: "profile" has a label of its own yet isn't a valid
  // contact type here.
  for (const auto& [type, valid] : std::vector<std::pair<Json, bool>>{{"work", true},
                                                                      {"YAHOO", true},
                                                                      {"pager", true},
                                                                      {"profile", false},
                                                                      {"fax", false},
                                                                      {Json(), false},
                                                                      {1, false}}) {
    EXPECT_EQ(MVLContact::isValidW3ContactType(type), valid) << type.dump();
  }
  EXPECT_TRUE(MVLContact::needsConversion("type"));
  EXPECT_FALSE(MVLContact::needsConversion("value"));
}

TEST(ContactMapping, reads_only_the_id_without_fields_and_fills_display_name) {
  auto contact = contactFrom(
      {{"name", {{"givenName", "Ada"}, {"familyName", "Lovelace"}}}, {"nickname", "Countess"}});
  contact.record().setRecordID(7);
  // Without a field map the dictionary holds just the id, however much the record contains.
  EXPECT_EQ(contact.toDictionary(std::nullopt), (Json{{"id", 7}}));
  // The display name is worked out differently depending on what else is requested. Together with
  // a name subfield that has a value it stays null; requested alone it is put together from the
  // given and family names, ahead of the nickname.
  EXPECT_EQ(
      contact.toDictionary(set({{"displayName", std::nullopt}, {"name", Fields{"givenName"}}})),
      (Json{{"id", 7}, {"displayName", nullptr}, {"name", {{"givenName", "Ada"}}}}));
  EXPECT_EQ((*contact.toDictionary(set({{"displayName", std::nullopt}})))["displayName"],
            "Ada Lovelace");
  // With no name stored, the nickname serves as display name even though a name subfield is
  // requested too.
  auto nicknameOnly = contactFrom({{"nickname", "Countess"}});
  EXPECT_EQ((*nicknameOnly.toDictionary(set(
                {{"displayName", std::nullopt}, {"name", Fields{"formatted"}}})))["displayName"],
            "Countess");
  EXPECT_EQ((*MVLContact().toDictionary(set({{"displayName", std::nullopt}})))["displayName"], "");
}

TEST(ContactMapping, nickname_falls_back_to_display_name_only_when_null_and_no_name) {
  struct Case {
    Json contact;
    const char* nickname;
  };
  // The fallback needs the nickname key to be present and null and the name key to be absent. An
  // empty name object is enough to block it, and so is leaving the nickname key out.
  for (const auto& [dictionary, nickname] : std::vector<Case>{
           {{{"nickname", nullptr}, {"displayName", "Shown"}}, "Shown"},
           {{{"nickname", nullptr}, {"displayName", "Shown"}, {"name", Json::object()}}, nullptr},
           {{{"displayName", "Shown"}}, nullptr},
           {{{"nickname", "Nick"}, {"displayName", "Shown"}}, "Nick"}}) {
    SCOPED_TRACE(dictionary.dump());
    const auto contact = contactFrom(dictionary);
    const auto* stored = contact.record().stringValue(P::Nickname);
    // Both sides may be null pointers, so they are turned into optionals; this compares the text,
    // not the addresses, and tells a missing nickname from a stored one.
    EXPECT_EQ(stored ? std::optional<std::string>(*stored) : std::nullopt,
              nickname ? std::optional<std::string>(nickname) : std::nullopt);
  }
}

TEST(ContactMapping, phone_entries_update_by_item_id) {
  // The fifth entry has a null value and isn't stored, so it uses up no id. The update below shows
  // this: its new item gets id 4.
  auto contact = contactFrom({{"phoneNumbers",
                               {{{"type", "work"}, {"value", "1"}},
                                {{"type", "home"}, {"value", "2"}},
                                {{"type", "mobile"}, {"value", "3"}},
                                {{"type", "pager"}, {"value", "4"}},
                                {{"type", "work"}, {"value", nullptr}}}}});
  // Items 0..3; 3 is the pager.
  contact = contactFrom({{"phoneNumbers",
                          {{{"id", 3}, {"value", ""}},
                           {{"id", 2}},
                           {{"id", 1}, {"value", "22"}, {"type", "Work"}},
                           {{"id", 0}, {"value", "1"}},
                           {{"id", -1}, {"value", "5"}, {"type", "fax"}}}}},
                        true, contact.record());
  const Json phones = (*contact.toDictionary(
      set({{"phoneNumbers", Fields{"type", "value", "pref"}}})))["phoneNumbers"];
  // Item 3 is gone. Item 2 was sent with just its id and is unchanged. Item 1 takes the new value,
  // with "Work" normalised to "work". Item 0 was sent with a value but no type, so it loses its
  // label and reads null. Id -1 matches no item, so that entry is added; it gets id 4, as the
  // removed item's id isn't reused, and its "fax" turns into "other".
  EXPECT_EQ(phones, Json::parse(R"([
    {"id": 0, "type": null, "value": "1", "pref": false},
    {"id": 1, "type": "work", "value": "22", "pref": false},
    {"id": 2, "type": "mobile", "value": "3", "pref": false},
    {"id": 4, "type": "other", "value": "5", "pref": false}])"));
  // An empty list on update removes them all.
  contact = contactFrom({{"phoneNumbers", Json::array()}}, true, contact.record());
  // The property itself is removed, not left behind as an empty list, which is why it reads back
  // as null.
  EXPECT_FALSE(contact.record().hasValue(P::Phone));
  EXPECT_EQ((*contact.toDictionary(set({{"phoneNumbers", Fields{"value"}}})))["phoneNumbers"],
            nullptr);
}

TEST(ContactMapping, fax_labels_and_ims_with_unknown_services) {
  PersonRecord record;
  // The phone is added to the record directly because a dictionary can't produce a fax label: type
  // "fax" is written as "other".
  MultiValue phones(PropertyType::MultiString);
  (void)phones.add(std::string("+1"), std::string(labels::kWorkFAX));
  ASSERT_TRUE(record.setValue(P::Phone, phones));
  auto contact = contactFrom(
      {{"ims", {{{"type", "skype"}, {"value", "ada"}}, {{"type", "aim"}, {"value", "lady"}}}}},
      false, record);
  const auto dictionary = *contact.toDictionary(MVLContact::defaultFields());
  EXPECT_EQ(dictionary["phoneNumbers"][0]["type"], "fax");
  EXPECT_EQ(dictionary["ims"], Json::parse(R"([{"id": 0, "value": "ada", "type": "other"},
                                               {"id": 1, "value": "lady", "type": "aim"}])"));
  const auto& ims = contact.record().multiValue(P::InstantMessage)->items();
  // The type of an instant message comes from the service kept inside its value, not from the
  // item's label. Both items are labelled "other", yet the second reads back as "aim". The name
  // "skype" isn't kept, so the first reads as "other".
  EXPECT_EQ(std::get<DictionaryValue>(ims[0].value).at("service"), "");
  EXPECT_EQ(ims[0].label, "other");
  EXPECT_EQ(ims[1].label, "other");
}

TEST(ContactMapping, addresses_write_merge_and_read) {
  // The last entry has a type but no address field, so it adds no item and three addresses remain.
  auto contact =
      contactFrom({{"addresses",
                    {{{"type", "home"}, {"streetAddress", "1 Road"}, {"locality", "Town"}},
                     {{"locality", "Elsewhere"}},
                     {{"type", nullptr}, {"country", "UK"}},
                     {{"type", "work"}}}}});
  auto addresses =
      (*contact.toDictionary(set({{"addresses", Fields{"locality", "country"}}})))["addresses"];
  // A missing type is stored as "other", while an explicit null leaves the item without a label.
  // Type and pref are returned though they weren't requested, and pref is the string "false" here,
  // not a boolean as for phone numbers.
  EXPECT_EQ(addresses, Json::parse(R"([
    {"id": 0, "type": "home", "pref": "false", "locality": "Town", "country": null},
    {"id": 1, "type": "other", "pref": "false", "locality": "Elsewhere", "country": null},
    {"id": 2, "type": null, "pref": "false", "locality": null, "country": "UK"}])"));
  contact = contactFrom({{"addresses",
                          {{{"id", 0}, {"locality", "City"}, {"streetAddress", nullptr}},
                           {{"id", 1}, {"locality", ""}},
                           {{"id", 2}, {"type", "work"}, {"country", ""}},
                           {{"region", "North"}}}}},
                        true, contact.record());
  addresses = (*contact.toDictionary(
      set({{"addresses", Fields{"streetAddress", "locality", "region", "country"}}})))["addresses"];
  // Updates merge field by field. Address 0 gets the new locality, loses the street to the
  // explicit null and keeps its "home" label although no type was sent, unlike a phone number.
  // Address 1 is gone. Address 2 changes its label and keeps "UK". The entry without an id is
  // appended as 3, so ids don't close up after a removal.
  EXPECT_EQ(addresses, Json::parse(R"([
    {"id": 0, "type": "home", "pref": "false", "streetAddress": null, "locality": "City", "region": null, "country": null},
    {"id": 2, "type": "work", "pref": "false", "streetAddress": null, "locality": null, "region": null, "country": "UK"},
    {"id": 3, "type": "other", "pref": "false", "streetAddress": null, "locality": null, "region": "North", "country": null}])"));
}

TEST(ContactMapping, organizations_birthday_and_note) {
  // On a new contact an empty list still stores an organization, so reading gives one entry; on an
  // update, as further down, the same list removes it.
  auto fresh = contactFrom({{"organizations", Json::array()}});
  EXPECT_EQ(*fresh.record().stringValue(P::Organization), "");
  EXPECT_EQ((*fresh.toDictionary(set({{"organizations", Fields{"name", "title", "department",
                                                               "type"}}})))["organizations"],
            Json::parse(
                R"([{"name": "", "title": "", "department": "", "type": null, "pref": "false"}])"));
  auto existing = contactFrom(
      {{"organizations", {{{"name", "Acme"}, {"title", "Boss"}, {"department", "Top"}}}},
       {"birthday", 0},
       {"note", "hello"}});
  // Zero is a real date, so it must be stored and returned and not be mistaken for a missing
  // birthday.
  EXPECT_EQ(existing.record().dateValue(P::Birthday), 0.0);
  const auto read = *existing.toDictionary(MVLContact::defaultFields());
  EXPECT_EQ(read["birthday"], 0.0);
  EXPECT_EQ(read["note"], "hello");
  EXPECT_EQ(read["organizations"][0]["name"], "Acme");
  existing = contactFrom({{"organizations", Json::array()}, {"birthday", ""}, {"note", ""}}, true,
                         existing.record());
  for (const auto property : {P::Organization, P::JobTitle, P::Department, P::Birthday, P::Note}) {
    EXPECT_FALSE(existing.record().hasValue(property)) << static_cast<int>(property);
  }
  const auto cleared = *existing.toDictionary(MVLContact::defaultFields());
  // Cleared properties read back in two ways: organizations stays in the dictionary as null, while
  // the birthday key is left out.
  EXPECT_EQ(cleared["organizations"], nullptr);
  EXPECT_FALSE(cleared.contains("birthday"));
  // A string for a date is refused by the record and logged; the rest is written.
  testing::LogCapture log;
  const auto refused = contactFrom({{"birthday", "tomorrow"}, {"note", "kept"}});
  EXPECT_FALSE(refused.record().hasValue(P::Birthday));
  EXPECT_EQ(*refused.record().stringValue(P::Note), "kept");
  EXPECT_TRUE(log.contains("error setting 10 property"));
}

TEST(ContactMapping, photos_are_read_through_the_reader_and_written_back_to_files) {
  testing::TempDir dir;
  // The same bytes are expected from the record and from the file written on reading, so a change
  // on either path shows up.
  const Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 1, 2, 3};
  MVLContact contact;
  // Must be set before the photo is read back, since toDictionary writes the picture to a file in
  // this directory and returns its path as the value.
  contact.temporaryDirectory = dir.path();
  std::string asked;
  // Replaces real file access. It records the URL it was given, to prove that the photo's value
  // reaches the reader unchanged.
  contact.imageReader = [&](std::string_view url, std::string&) -> std::optional<Bytes> {
    asked = url;
    return png;
  };
  EXPECT_TRUE(contact.setFromContactDict({{"photos", {{{"value", "file:///x.png"}}}}}, false));
  EXPECT_EQ(asked, "file:///x.png");
  const auto photos = (*contact.toDictionary(set({{"photos", Fields{"value"}}})))["photos"];
  // Stops the test here if the list is empty, because the lines below index its first entry.
  ASSERT_EQ(photos.size(), 1u);
  EXPECT_EQ(photos[0]["type"], "url");
  EXPECT_EQ(photos[0]["pref"], "false");
  const std::string path = photos[0]["value"];
  EXPECT_TRUE(path.starts_with((dir.path() / "photo_").string())) << path;
  // Binary mode and a stream buffer iterator keep the line-end bytes in the data from being
  // translated or skipped.
  std::ifstream in(path, std::ios::binary);
  EXPECT_EQ(Bytes(std::istreambuf_iterator<char>(in), {}), png);

  // Not a picture, or too large: refused, and the save fails.
  testing::LogCapture log;
  contact.imageReader = [](std::string_view, std::string&) -> std::optional<Bytes> {
    return Bytes{'<', 'h', 't', 'm', 'l'};
  };
  EXPECT_FALSE(contact.setFromContactDict({{"photos", {{{"value", "/a"}}}}}, true));
  EXPECT_TRUE(log.contains("error setting contact image: the data is not a picture"));
  // A refused picture leaves the stored one in place.
  EXPECT_EQ(contact.record().imageData(), png);
  // An unreadable one is logged and the contact is still written.
  contact.imageReader = [](std::string_view, std::string& error) -> std::optional<Bytes> {
    error = "no such file";
    return std::nullopt;
  };
  // In contrast to refused data, a reader that returns nothing doesn't fail the save: the text it
  // puts into error goes to the log and the call returns true.
  EXPECT_TRUE(contact.setFromContactDict({{"photos", {{{"value", "/b"}}}}, {"note", "n"}}, true));
  EXPECT_TRUE(log.contains("error setting contact image: no such file"));
  EXPECT_TRUE(contact.setFromContactDict({{"photos", Json::array()}}, true));
  EXPECT_FALSE(contact.record().imageData());
  // The top level has to be an object; an array is turned down.
  EXPECT_FALSE(contact.setFromContactDict(Json::array(), false));
}

// A record with one value of every kind, id 12.
MVLContact searchable() {
  // The accented names are there for the folding cases in the search. The birthday, 86400000
  // milliseconds, is one day after the epoch, so its year stays 1970 in time zones behind UTC as
  // well.
  auto contact = contactFrom(Json::parse(R"({
    "name": {"givenName": "Jürgen", "familyName": "Müller", "honorificPrefix": "Dr"},
    "nickname": "Jojo", "note": "likes chess", "birthday": 86400000,
    "phoneNumbers": [{"type": "work", "value": "+49 30 1234"}],
    "emails": [{"type": "home", "value": "jm@example.org"}],
    "urls": [{"type": "profile", "value": "https://jm.example"}],
    "addresses": [{"type": "home", "streetAddress": "Hauptstraße 1", "locality": "Köln", "region": "NRW", "postalCode": "50667", "country": "Germany"}],
    "ims": [{"type": "yahoo", "value": "jmyahoo"}],
    "organizations": [{"name": "Acme", "title": "Engineer", "department": "R&D"}]
  })"));
  contact.record().setRecordID(12);
  return contact;
}

TEST(ContactSearch, matching_table) {
  const auto contact = searchable();
  const auto all = MVLContact::defaultFields();
  struct Case {
    Json filter;
    std::optional<ReturnFields> fields;
    bool matches;
  };
  // An id filter is read as a leading integer, so " +12abc" matches record 12, while a JSON number
  // isn't accepted as a filter. Text matches as a substring, and in the requested fields only:
  // "koln" finds the locality "Köln" but nothing in the region. "%" and "_" are plain characters,
  // not wildcards. The last filter is built with its length to keep the NUL; cut short there it
  // would be "a", which occurs in "Acme".
  const std::vector<Case> cases = {
      {"12", std::nullopt, true},
      {" +12abc", set({{"displayName", std::nullopt}}), true},
      {"0", std::nullopt, false},
      {"-0", std::nullopt, false},
      {"13", all, false},
      {"", all, false},
      {12, all, false},
      {Json(), all, false},
      {"muller", set({{"name", Fields{"familyName"}}}), true},
      {"MÜLLER", set({{"name", Fields{"familyName"}}}), true},
      {"muller", set({{"name", Fields{"formatted"}}}), false},
      {"DR JÜRGEN", set({{"name", Fields{"formatted"}}}), true},
      {"Müller", set({{"displayName", std::nullopt}}), false},
      {"work", set({{"phoneNumbers", Fields{"type", "value", "pref"}}}), true},
      {"WORK", set({{"phoneNumbers", Fields{"type"}}}), true},
      {"work", set({{"phoneNumbers", Fields{"value"}}}), false},
      {"fax", set({{"phoneNumbers", Fields{"type", "value"}}}), false},
      {"30 12", set({{"phoneNumbers", Fields{"value"}}}), true},
      {"koln", set({{"addresses", Fields{"locality"}}}), true},
      {"koln", set({{"addresses", Fields{"region"}}}), false},
      {"home", set({{"addresses", Fields{"type"}}}), false},
      {"yahoo", set({{"ims", Fields{"type"}}}), true},
      {"jmyah", set({{"ims", Fields{"value"}}}), true},
      {"r&d", set({{"organizations", Fields{"department"}}}), true},
      {"chess", set({{"note", std::nullopt}}), true},
      {"jojo", set({{"nickname", std::nullopt}}), true},
      {"1970", set({{"birthday", std::nullopt}}), true},
      {"profile", set({{"urls", Fields{"type"}}}), false},
      {"jm.example", set({{"urls", Fields{"value"}}}), true},
      {"%", all, false},
      {"_", all, false},
      {std::string("a\0b", 3), all, false},
  };
  for (const auto& [filter, fields, matches] : cases) {
    SCOPED_TRACE(filter.dump());
    EXPECT_EQ(contact.foundValue(filter, fields), matches);
  }
  // With every field, each kind of value is searched.
  for (const auto* text :
       {"+49", "WORK", "jm@", "home", "https", "hauptstrasse", "50667", "nrw", "germany", "jmyahoo",
        "yahoo", "acme", "engineer", "r&d", "jojo", "chess", "1970"}) {
    EXPECT_TRUE(contact.foundValue(text, all)) << text;
  }
  // A requested property that the record doesn't have is simply no match.
  EXPECT_FALSE(MVLContact().foundValue("x", set({{"addresses", Fields{"locality"}}})));
  // An explicitly wanted "type" of an address has no key to read from.
  auto withType = searchable();
  EXPECT_EQ((*withType.toDictionary(set({{"addresses", Fields{"type"}}})))["addresses"][0]["type"],
            nullptr);
}

}  // namespace
}  // namespace mavrel
