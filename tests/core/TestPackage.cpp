// The application package's property list reader.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/FatalError.h"
#include "host/AppDirectories.h"
#include "host/Package.h"
#include "tests/support/TempDir.h"

namespace mavrel {
namespace {

// Builds a property list whose one value is a chain of depth arrays. The plist and dict elements
// around it add levels of their own, so the total is a little more than depth.
std::string nested(int depth) {
  std::string xml = "<plist><dict><key>deep</key>";
  for (int i = 0; i < depth; ++i) {
    xml += "<array>";
  }
  for (int i = 0; i < depth; ++i) {
    xml += "</array>";
  }
  return xml + "</dict></plist>";
}

TEST(PropertyList, nesting_is_bounded_and_reported) {
  std::string error;
  // 500 arrays plus the surrounding elements stay under the limit of 512.
  const auto deepest = parsePropertyList(nested(500), &error);
  ASSERT_TRUE(deepest) << error;
  EXPECT_TRUE((*deepest)["deep"].is_array());
  // Far past the limit, so a reader that recursed without a bound would risk running out of stack
  // instead of returning an error.
  EXPECT_FALSE(parsePropertyList(nested(60000), &error));
  EXPECT_EQ(error, "nested deeper than 512 levels");
}

// Only a package that names no identifier shares the folders of others; any identifier it names
// must be one a folder can be named after.
TEST(PackageIdentifier, names_the_data_folder_or_ends_the_run) {
  // A folder of nullopt means that FatalError is expected. The empty entry, with no key at all, is
  // the one that falls back to the shared name; a key with an empty or non-string value does not.
  const struct {
    std::string_view entry;
    std::optional<std::string> folder;
  } cases[] = {
      {"<key>CFBundleIdentifier</key><string>org.example.app</string>", "org.example.app"},
      {"", "mavrel-app"},
      {"<key>CFBundleIdentifier</key><string></string>", std::nullopt},
      {"<key>CFBundleIdentifier</key><string/>", std::nullopt},
      {"<key>CFBundleIdentifier</key><integer>7</integer>", std::nullopt},
      {"<key>CFBundleIdentifier</key><string>../x</string>", std::nullopt},
  };
  const testing::TempDir dir;
  const AppDirectories::BaseFolders base{"/data", "/cache", "/config", std::nullopt};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    // Each round overwrites the same property list, so the package must be built after this write.
    dir.write("app/Info.plist", "<plist><dict>" + std::string(c.entry) + "</dict></plist>");
    const Package package(dir.path() / "app");
    if (c.folder) {
      // For org.example.app the result is /data/mavrel/org.example.app/Documents.
      EXPECT_EQ(AppDirectories::forApplication(package.givenIdentifier(), base).documents,
                std::filesystem::path("/data/mavrel") / *c.folder / "Documents");
    } else {
      EXPECT_THROW(AppDirectories::forApplication(package.givenIdentifier(), base), FatalError);
    }
  }
}

}  // namespace
}  // namespace mavrel
