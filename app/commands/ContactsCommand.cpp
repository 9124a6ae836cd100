/*
 * Moves contacts between one vCard file and an SQLite address book, in either direction. The
 * argument list is first turned into an Options value, whose action word then picks the import or
 * the export path. Import goes from file to text to records to store; export goes from store to
 * people to text to file. The exit status is 2 for a bad command line, 1 for a failed transfer and
 * 0 on success, and the helpers that print to stderr return it so that callers can leave in one
 * statement.
 */
#include "app/commands/ContactsCommand.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include <fmt/format.h>
#include <glib.h>

#include "services/contacts/SqliteAddressBook.h"
#include "services/contacts/VCard.h"

namespace mavrel {
namespace {

namespace fs = std::filesystem;

// vCard files larger than this are not address books.
constexpr std::uintmax_t kLargestFile = 256 * 1024 * 1024;

struct Options {
  std::string action;
  fs::path file;
  fs::path store = defaultAddressBookFile();
  VCardVersion version = VCardVersion::V4;
};

// The view is printed with an explicit length because a string_view need not end in a null byte.
int usage(std::string_view problem) {
  std::fprintf(stderr,
               "mavrel contacts: %.*s\nUsage: mavrel contacts import|export FILE [--store DB] "
               "[--version 3.0|4.0]\n",
               static_cast<int>(problem.size()), problem.data());
  return 2;
}

int failure(std::string_view action, std::string_view message) {
  std::fprintf(stderr, "mavrel contacts %.*s: %.*s\n", static_cast<int>(action.size()),
               action.data(), static_cast<int>(message.size()), message.data());
  return 1;
}

// Options and positional words may come in any order, and a repeated option keeps its last value.
// An empty result means that problem holds the text for the usage line.
std::optional<Options> parse(const std::vector<std::string>& arguments, std::string& problem) {
  Options options;
  std::vector<std::string> positional;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const auto& argument = arguments[i];
    // Tested ahead of both value-taking branches, so that their ++i stays in range: with "--store"
    // as the last word, i + 1 equals the size and parsing stops here.
    if ((argument == "--store" || argument == "--version") && i + 1 >= arguments.size()) {
      problem = argument + " needs a value";
      return std::nullopt;
    }
    if (argument == "--store") {
      options.store = arguments[++i];
    } else if (argument == "--version") {
      const auto& version = arguments[++i];
      if (version != "3.0" && version != "4.0") {
        problem = "--version is 3.0 or 4.0";
        return std::nullopt;
      }
      options.version = version == "3.0" ? VCardVersion::V3 : VCardVersion::V4;
    } else if (argument.starts_with("--")) {
      problem = "unknown option " + argument;
      return std::nullopt;
    } else {
      positional.push_back(argument);
    }
  }
  if (positional.size() != 2 || (positional[0] != "import" && positional[0] != "export")) {
    problem = "say import or export, and one vCard file";
    return std::nullopt;
  }
  options.action = positional[0];
  options.file = positional[1];
  return options;
}

int importFile(const Options& options) {
  std::error_code code;
  const auto size = fs::file_size(options.file, code);
  if (code) {
    return failure("import", fmt::format("{}: {}", options.file.string(), code.message()));
  }
  // The size is tested before the read because the whole file goes into one string. A file of
  // exactly the limit still passes.
  if (size > kLargestFile) {
    return failure("import",
                   fmt::format("{}: larger than a vCard file can be", options.file.string()));
  }
  std::ifstream in(options.file, std::ios::binary);
  const std::string text(std::istreambuf_iterator<char>(in), {});
  std::string error;
  // Every card is read before anything is written: a file that does not parse changes nothing.
  auto records = parseVCards(text, error);
  if (!records) {
    return failure("import",
                   fmt::format("{}: {}; nothing was imported", options.file.string(), error));
  }
  auto store = SqliteAddressBook::open(options.store, &error);
  if (!store) {
    return failure("import", error);
  }
  // One transaction: a full disk or a kill midway leaves the store as it was.
  if (!store->saveAll(*records)) {
    return failure("import", fmt::format("the address book refused the {} contacts; nothing was "
                                         "imported",
                                         records->size()));
  }
  std::printf("Imported %zu contacts into %s\n", records->size(), options.store.c_str());
  return 0;
}

int exportFile(const Options& options) {
  std::string error;
  auto store = SqliteAddressBook::open(options.store, &error);
  if (!store) {
    return failure("export", error);
  }
  const auto people = store->allPeople();
  const auto text = vcardText(people, options.version);
  // GLib fills this in when the write fails, so its message can be read in the branch below;
  // g_autoptr frees it when the function returns.
  g_autoptr(GError) writeError = nullptr;
  if (!g_file_set_contents(options.file.c_str(), text.data(), static_cast<gssize>(text.size()),
                           &writeError)) {
    return failure("export", writeError->message);
  }
  std::printf("Exported %zu contacts to %s\n", people.size(), options.file.c_str());
  return 0;
}

}  // namespace

int runContactsCommand(const std::vector<std::string>& arguments) {
  std::string problem;
  const auto options = parse(arguments, problem);
  if (!options) {
    return usage(problem);
  }
  // parse lets just two action words through, so whatever is not import is export here.
  return options->action == "import" ? importFile(*options) : exportFile(*options);
}

}  // namespace mavrel
