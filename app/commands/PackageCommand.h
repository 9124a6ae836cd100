#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mavrel {

/// `mavrel package APP_DIR --deb [--out DIR]`: builds a Debian package of the application with
/// dpkg-deb, in a scratch folder inside DIR, and moves it into DIR only once it is whole.
int runPackageCommand(const std::vector<std::string>& arguments);

/// Text as one value of a desktop entry: one line, valid UTF-8, its escapes written out.
std::string desktopEntryValue(std::string_view text);

}  // namespace mavrel
