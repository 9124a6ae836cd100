// The application package's property list reader.
#include <gtest/gtest.h>

#include <string>

#include "platform/Package.h"

namespace mavrel {
namespace {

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
  const auto deepest = parsePropertyList(nested(500), &error);
  ASSERT_TRUE(deepest) << error;
  EXPECT_TRUE((*deepest)["deep"].is_array());
  EXPECT_FALSE(parsePropertyList(nested(60000), &error));
  EXPECT_EQ(error, "nested deeper than 512 levels");
}

}  // namespace
}  // namespace mavrel
