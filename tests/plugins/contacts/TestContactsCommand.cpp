// `mavrel contacts import|export` on real files.
#include "app/commands/ContactsCommand.h"

#include <gtest/gtest.h>

#include "services/contacts/SqliteAddressBook.h"
#include "services/contacts/VCard.h"
#include "tests/support/TempDir.h"

namespace mavrel {
namespace {

// Binary mode keeps the CRLF line ends as written. A file that cannot be opened reads as an empty
// string, so the caller's search for the version line is what fails.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One card is 3.0 and the other 4.0, so whichever version an export asks for, one of the two has
// to change version on the way.
constexpr std::string_view kTwoCards =
    "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ada Lovelace\r\nN:Lovelace;Ada;;;\r\n"
    "TEL;TYPE=CELL:+44 20 7946 0000\r\nEND:VCARD\r\n"
    "BEGIN:VCARD\r\nVERSION:4.0\r\nFN:Grace Hopper\r\nN:Hopper;Grace;;;\r\n"
    "EMAIL;TYPE=work:grace@example.org\r\nEND:VCARD\r\n";

TEST(ContactsCommand, import_then_export_keeps_the_contacts) {
  testing::TempDir dir;
  const auto store = (dir.path() / "contacts.sqlite").string();
  const auto in = dir.write("in.vcf", kTwoCards);
  ASSERT_EQ(runContactsCommand({"import", in.string(), "--store", store}), 0);
  for (const auto& [version, line] : std::vector<std::pair<std::string, std::string>>{
           {"4.0", "VERSION:4.0"}, {"3.0", "VERSION:3.0"}}) {
    const auto out = dir.path() / ("out-" + version + ".vcf");
    ASSERT_EQ(runContactsCommand({"export", out.string(), "--store", store, "--version", version}),
              0);
    const auto text = readFile(out);
    EXPECT_NE(text.find(line), std::string::npos) << text;
    std::string error;
    // The comparison is between parsed cards, not text, because the exported version line differs
    // from the input for one card in each pass.
    const auto exported = parseVCards(text, error);
    const auto imported = parseVCards(kTwoCards, error);
    ASSERT_TRUE(exported && imported) << error;
    EXPECT_EQ(*exported, *imported);
  }
}

TEST(ContactsCommand, a_file_that_does_not_parse_changes_nothing) {
  testing::TempDir dir;
  const auto store = (dir.path() / "contacts.sqlite").string();
  ASSERT_EQ(
      runContactsCommand({"import", dir.write("good.vcf", kTwoCards).string(), "--store", store}),
      0);
  // Two complete cards come before the one that never ends. An import that saved cards while still
  // reading could leave more than the two people expected below.
  const auto broken =
      dir.write("broken.vcf", std::string(kTwoCards) + "BEGIN:VCARD\r\nFN:half\r\n");
  EXPECT_EQ(runContactsCommand({"import", broken.string(), "--store", store}), 1);
  EXPECT_EQ(runContactsCommand({"import", (dir.path() / "missing.vcf").string(), "--store", store}),
            1);
  EXPECT_EQ(SqliteAddressBook::open(store)->allPeople().size(), 2u);
  // Wrong arguments answer 2, apart from the 1 for files that cannot be imported: no action, no
  // path, an unknown action, an unsupported version, an option without its value, and an unknown
  // option.
  for (const auto& arguments :
       std::vector<std::vector<std::string>>{{},
                                             {"import"},
                                             {"copy", "x"},
                                             {"export", "x", "--version", "2.1"},
                                             {"export", "x", "--store"},
                                             {"export", "x", "--fast"}}) {
    EXPECT_EQ(runContactsCommand(arguments), 2);
  }
}

}  // namespace
}  // namespace mavrel
