// vCard files written and read through libebook-contacts' EVCard.
#include "services/contacts/VCard.h"

#include <gtest/gtest.h>

namespace mavrel {
namespace {

using P = PersonProperty;

// Every property, without item identifier gaps (a vCard keeps no identifiers).
PersonRecord everyField() {
  PersonRecord record;
  // The values contain the characters vCard itself uses as syntax. Unescaped, "Lovelace; Byron"
  // would split into a family name and a given name, and the newline in the note would end its
  // line early.
  for (const auto& [property, value] :
       std::vector<std::pair<P, std::string>>{{P::FirstName, "Ada"},
                                              {P::LastName, "Lovelace; Byron"},
                                              {P::MiddleName, "Augusta"},
                                              {P::Prefix, "Lady"},
                                              {P::Suffix, "II"},
                                              {P::Nickname, "Countess, of Lovelace"},
                                              {P::Organization, "Analytical Society"},
                                              {P::JobTitle, "Programmer"},
                                              {P::Department, "Notes"},
                                              {P::Note, "line one\nline two, with \\ and ;"}}) {
    EXPECT_TRUE(record.setValue(property, value));
  }
  // The value is 08:00 UTC on its day, not midnight, so the written birthday has to carry the time
  // of day as well as the date.
  EXPECT_TRUE(record.setValue(P::Birthday, -4881398400.0));
  MultiValue phones(PropertyType::MultiString);
  // "home fax" and "work fax" each combine a place and a kind, which vCard expresses as separate
  // types. The number added after the loop has no label and must come back without one, distinct
  // from the label "other".
  for (const auto* label : {"mobile", "home", "work", "home fax", "work fax", "pager", "other"}) {
    (void)phones.add(std::string("+44 ") + label, std::string(label));
  }
  (void)phones.add(std::string("+1 none"), std::nullopt);
  EXPECT_TRUE(record.setValue(P::Phone, phones));
  MultiValue emails(PropertyType::MultiString);
  (void)emails.add(std::string("ada@example.org"), std::string("home"));
  (void)emails.add(std::string("work@example.org"), std::string("work"));
  EXPECT_TRUE(record.setValue(P::Email, emails));
  // The address holds a comma and a semicolon and the label a space. Neither may be split or cut
  // on the way out or back.
  MultiValue urls(PropertyType::MultiString);
  (void)urls.add(std::string("https://ada.example/a,b;c"), std::string("home page"));
  EXPECT_TRUE(record.setValue(P::URL, urls));
  // ADR has a fixed set of positions, so the address with just a city is written with empty ones
  // around it. Reading must leave those keys out and not add them as empty strings.
  MultiValue addresses(PropertyType::MultiDictionary);
  (void)addresses.add(DictionaryValue{{"street", "12 St James's Square"},
                                      {"city", "London"},
                                      {"state", "LND"},
                                      {"zip", "SW1Y 4JH"},
                                      {"country", "UK"}},
                      std::string("home"));
  (void)addresses.add(DictionaryValue{{"city", "Ockham"}}, std::string("work"));
  EXPECT_TRUE(record.setValue(P::Address, addresses));
  MultiValue ims(PropertyType::MultiDictionary);
  // Each user name contains its service, so a service that is mixed up with another, or items in a
  // different order, would show in the comparison.
  for (const auto* service : {"aim", "icq", "jabber", "msn", "yahoo", ""}) {
    (void)ims.add(
        DictionaryValue{{"username", std::string("ada-") + service}, {"service", service}},
        std::string("other"));
  }
  EXPECT_TRUE(record.setValue(P::InstantMessage, ims));
  // Bytes such as NUL, CR and LF cannot stand in a text line as they are, so the picture has to
  // survive being encoded and decoded.
  EXPECT_TRUE(record.setImageData({0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 1, 2, 255}));
  return record;
}

TEST(VCard, every_field_survives_both_versions) {
  // vCard requires a formatted name, which this record lacks. Whatever the writer puts there must
  // not come back as a first or last name.
  PersonRecord named;
  ASSERT_TRUE(named.setValue(P::Nickname, std::string("Only a nickname")));
  for (const auto version : {VCardVersion::V3, VCardVersion::V4}) {
    const auto text = vcardText({everyField(), named}, version);
    // A failure then prints the complete card text next to the failed comparison.
    SCOPED_TRACE(text);
    EXPECT_NE(text.find(version == VCardVersion::V3 ? "VERSION:3.0" : "VERSION:4.0"),
              std::string::npos);
    std::string error;
    const auto records = parseVCards(text, error);
    ASSERT_TRUE(records) << error;
    ASSERT_EQ(records->size(), 2u);
    // The comparison includes item order and labels. Items read back are numbered afresh, which is
    // why everyField() here leaves no gaps.
    EXPECT_EQ((*records)[0], everyField());
    EXPECT_EQ((*records)[1], named);
  }
}

// Cards as other programs export them, written by hand.
TEST(VCard, reads_other_programs_exports) {
  // TYPE is repeated on the e-mail line, and the label has to come from WORK, not from INTERNET.
  // The shared "item1." prefix ties a label line to its URL. CATEGORIES has no matching property
  // and must not make the card fail.
  const std::string google =
      "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Grace Hopper\r\nN:Hopper;Grace;;;\r\n"
      "EMAIL;TYPE=INTERNET;TYPE=WORK:grace@navy.example\r\n"
      "TEL;TYPE=CELL:+1 555 0100\r\n"
      "ADR;TYPE=HOME:;;1 Main St;Arlington;VA;22201;USA\r\n"
      "ORG:US Navy\r\nTITLE:Rear Admiral\r\nBDAY:1906-12-09\r\n"
      "item1.URL:https://grace.example\r\nitem1.X-ABLabel:blog\r\n"
      "CATEGORIES:myContacts\r\nEND:VCARD\r\n";
  // This card ends its lines with a bare LF and writes its parameter names in lower case. HOME
  // with FAX gives "home fax", while pref, IPHONE and VOICE must not end up in a label.
  const std::string apple =
      "BEGIN:VCARD\nVERSION:3.0\nPRODID:-//Apple Inc.//macOS 13//EN\n"
      "N:Turing;Alan;Mathison;;\nFN:Alan Mathison Turing\n"
      "TEL;type=HOME;type=FAX;type=pref:+44 161 000\n"
      "TEL;type=IPHONE;type=CELL;type=VOICE:+44 7700 900000\n"
      "X-JABBER;type=HOME:alan@jabber.example\n"
      "NOTE:Bletchley\\, Manchester\\nComputing\nBDAY;value=date:19120623\n"
      "END:VCARD\n";
  // Version 4.0 may put several types in one quoted list and give a number as a tel: URI. The
  // messaging address has its service in the URI scheme, so xmpp: becomes "jabber".
  const std::string thunderbird =
      "BEGIN:VCARD\r\nVERSION:4.0\r\nFN:Hedy Lamarr\r\n"
      "N:Lamarr;Hedy;;;\r\nTEL;TYPE=\"work,voice\";VALUE=TEXT:+1 555 0199\r\n"
      "TEL;VALUE=URI:tel:+1-555-0123\r\n"
      "EMAIL;PREF=1:hedy@example.com\r\nIMPP:xmpp:hedy@chat.example\r\n"
      "NICKNAME:Hedy\r\nBDAY:19141109\r\nEND:VCARD\r\n";
  // The second component of ORG is the department. UID and the file-as line are not checked below,
  // but the card has to parse with them in it.
  const std::string evolution =
      "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:pas-id-1\r\n"
      "X-EVOLUTION-FILE-AS:Lamport\\, Leslie\r\nFN:Leslie Lamport\r\n"
      "N:Lamport;Leslie;;Dr.;\r\nX-AIM;TYPE=WORK:leslie\r\n"
      "X-SKYPE:lamport\r\nORG:Microsoft;Research\r\nEND:VCARD\r\n";
  std::string error;
  // One call gets all four cards joined together, with mixed line endings and versions, and must
  // return them in their order in the text.
  const auto records = parseVCards(google + apple + thunderbird + evolution, error);
  ASSERT_TRUE(records) << error;
  ASSERT_EQ(records->size(), 4u);
  const auto& grace = (*records)[0];
  EXPECT_EQ(*grace.stringValue(P::LastName), "Hopper");
  EXPECT_EQ(grace.multiValue(P::Email)->items()[0].label, "work");
  EXPECT_EQ(grace.multiValue(P::Phone)->items()[0].label, "mobile");
  // The first two positions of ADR are empty in this card, so the street is the third and the city
  // the fourth.
  EXPECT_EQ(std::get<DictionaryValue>(grace.multiValue(P::Address)->items()[0].value).at("city"),
            "Arlington");
  // A date without a time is read as midnight UTC: 9 December 1906 is 23034 days before 1970, and
  // -23034 * 86400 = -1990137600.
  EXPECT_EQ(*grace.dateValue(P::Birthday), -1990137600.0);
  EXPECT_EQ(std::get<std::string>(grace.multiValue(P::URL)->items()[0].value),
            "https://grace.example");
  const auto& alan = (*records)[1];
  EXPECT_EQ(*alan.stringValue(P::MiddleName), "Mathison");
  EXPECT_EQ(alan.multiValue(P::Phone)->items()[0].label, "home fax");
  EXPECT_EQ(alan.multiValue(P::Phone)->items()[1].label, "mobile");
  // The escaped comma becomes a plain one and the backslash with n a real newline.
  EXPECT_EQ(*alan.stringValue(P::Note), "Bletchley, Manchester\nComputing");
  EXPECT_EQ(std::get<DictionaryValue>(alan.multiValue(P::InstantMessage)->items()[0].value),
            (DictionaryValue{{"service", "jabber"}, {"username", "alan@jabber.example"}}));
  // The form without dashes, 19120623, gives -21011 days, or -1815350400 seconds.
  EXPECT_EQ(*alan.dateValue(P::Birthday), -1815350400.0);
  const auto& hedy = (*records)[2];
  EXPECT_EQ(hedy.multiValue(P::Phone)->items()[0].label, "work");
  // The scheme is dropped and the rest of the number is kept as written, dashes included.
  EXPECT_EQ(std::get<std::string>(hedy.multiValue(P::Phone)->items()[1].value), "+1-555-0123");
  EXPECT_EQ(
      std::get<DictionaryValue>(hedy.multiValue(P::InstantMessage)->items()[0].value).at("service"),
      "jabber");
  const auto& leslie = (*records)[3];
  EXPECT_EQ(*leslie.stringValue(P::Prefix), "Dr.");
  EXPECT_EQ(*leslie.stringValue(P::Department), "Research");
  const auto& ims = leslie.multiValue(P::InstantMessage)->items();
  ASSERT_EQ(ims.size(), 2u);
  EXPECT_EQ(std::get<DictionaryValue>(ims[0].value).at("service"), "aim");
  EXPECT_EQ(ims[0].label, "work");
  EXPECT_EQ(std::get<DictionaryValue>(ims[1].value).at("service"), "");
}

TEST(VCard, text_that_does_not_parse_gives_an_error_saying_where) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"BEGIN:VCARD\r\nVERSION:3.0\r\nFN:x\r\n", "line 1: the card has no END:VCARD"},
      {"hello\r\n", "line 1: text outside BEGIN:VCARD ... END:VCARD"},
      {"BEGIN:VCARD\r\nFN:a\r\nBEGIN:VCARD\r\nEND:VCARD\r\n",
       "line 3: a card begins inside the card of line 1"},
      {"BEGIN:VCARD\r\nVERSION:3.0\r\nFN:ok\r\nEND:VCARD\r\n\r\nBEGIN:VCARD\r\nbad "
       "line\r\nEND:VCARD\r\n",
       "line 7: the card does not parse"},
      {"BEGIN:VCARD\r\nVERSION:3.0\r\nFN:ok\r\nN:a;b\r\n  folded\r\nno colon "
       "here\r\nTEL:1\r\nEND:VCARD\r\n",
       "line 6: the card does not parse"},
      {"BEGIN:VCARD\r\nEND:VCARD\r\n", "line 1: the card holds nothing"},
      {std::string("BEGIN:VCARD\r\nFN:\xff\r\nEND:VCARD\r\n"), "the file is not UTF-8 text"},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    std::string error;
    EXPECT_FALSE(parseVCards(text, error));
    // Only the beginning is compared, so a message may go on with more detail.
    EXPECT_TRUE(error.starts_with(expected)) << error;
  }
  std::string error;
  // An empty text is a valid file with no cards: the result is present but empty, unlike the
  // missing result of the cases above.
  const auto none = parseVCards("", error);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace mavrel
