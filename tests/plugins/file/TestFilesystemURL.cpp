// File system URLs: which file system they name and the path inside it.
#include "plugins/file/MVLFilesystemURL.h"

#include <gtest/gtest.h>

namespace mavrel {
namespace {

// Both optionals are empty when the URL names no file system. A name with an empty path is
// different: it is the root of that file system.
struct UrlCase {
  const char* text;
  std::optional<std::string> name;
  std::optional<std::string> fullPath;
};

TEST(FilesystemURL, names_the_file_system_and_the_path_inside_it) {
  // The path loses its trailing slash and its fragment but keeps the query, and "%20" is decoded
  // to a space. The scheme must be lower case, and a raw space is refused. For assets-library URLs
  // the host becomes the first part of the path. Dots are refused only as a whole piece:
  // "a..b.JPG" passes, while "/../" is refused even behind a question mark.
  const UrlCase cases[] = {
      {"mvlfile://localhost/persistent", "persistent", ""},
      {"mvlfile://localhost/persistent/", "persistent", ""},
      {"mvlfile://localhost/persistent/dir/", "persistent", "/dir"},
      {"mvlfile://localhost/persistent/a/b.txt", "persistent", "/a/b.txt"},
      {"mvlfile://localhost/temporary/my%20file.txt", "temporary", "/my file.txt"},
      {"mvlfile://localhost/documents/a%20b/c.txt?x=1", "documents", "/a b/c.txt?x=1"},
      {"mvlfile://localhost/persistent/a.txt#fragment", "persistent", "/a.txt"},
      {"assets-library://asset/asset.PNG?id=ABC&ext=PNG", "assets-library",
       "/asset/asset.PNG?id=ABC&ext=PNG"},
      {"mvlfile://otherhost/persistent/a.txt", std::nullopt, std::nullopt},
      {"mvlfile://localhost/", std::nullopt, std::nullopt},
      {"mvlfile://localhost", std::nullopt, std::nullopt},
      {"https://localhost/persistent/a.txt", std::nullopt, std::nullopt},
      {"MVLFILE://localhost/persistent/a.txt", std::nullopt, std::nullopt},
      {"mvlfile://localhost/persistent/a b.txt", std::nullopt, std::nullopt},
      {"not a url", std::nullopt, std::nullopt},
      // Whatever could step out of a file system names none.
      {"mvlfile://localhost/persistent/../root/etc/passwd", std::nullopt, std::nullopt},
      {"mvlfile://localhost/persistent/%2e%2e/root/etc", std::nullopt, std::nullopt},
      {"mvlfile://localhost/persistent/a/..%2F..%2Fetc", std::nullopt, std::nullopt},
      {"mvlfile://localhost/persistent/a%2Fb", std::nullopt, std::nullopt},
      {"mvlfile://localhost/persistent/a%00b", std::nullopt, std::nullopt},
      {"mvlfile://localhost/persistent/a%zz", std::nullopt, std::nullopt},
      {"mvlfile://localhost/persistent?/../", std::nullopt, std::nullopt},
      {"mvlfile://localhost/persistent/a?/../../etc/passwd", std::nullopt, std::nullopt},
      {"assets-library://asset/a..b.JPG?id=..x&ext=JPG", "assets-library",
       "/asset/a..b.JPG?id=..x&ext=JPG"},
      {"assets-library:?/..//8#%", std::nullopt, std::nullopt},
      {"assets-library://asset/a.JPG?id=/../../etc/passwd", std::nullopt, std::nullopt},
      {"assets-library://asset/a.JPG?id=%2F%2e%2e%2Fetc", std::nullopt, std::nullopt},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.text);
    const auto url = MVLFilesystemURL::fileSystemURLWithString(item.text);
    // Name and path are compared together, so a refused URL cannot leave one of them set.
    EXPECT_EQ(url.fileSystemName(), item.name);
    EXPECT_EQ(url.fullPath(), item.fullPath);
  }
}

TEST(FilesystemURL, absolute_url_is_the_canonical_text) {
  EXPECT_EQ(
      MVLFilesystemURL::fileSystemURLWithString("mvlfile://localhost/persistent").absoluteURL(),
      "mvlfile://localhost/persistent");
  // A trailing slash is dropped from the text as well, so two spellings of one item give the same
  // URL.
  EXPECT_EQ(MVLFilesystemURL::fileSystemURLWithString("mvlfile://localhost/persistent/a/b.txt/")
                .absoluteURL(),
            "mvlfile://localhost/persistent/a/b.txt");
}

}  // namespace
}  // namespace mavrel
