#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/Url.h"
#include "host/RequestServing.h"

namespace mavrel {

/// The host of the package's origin: the identifier in lower case, or "localhost" when it is no
/// host name.
std::string packageHost(std::string_view identifier);
/// The package URL of `file` inside `webRoot`; none when it lies outside.
std::optional<Url> packageURL(std::string_view identifier, const std::filesystem::path& webRoot,
                              const std::filesystem::path& file);
/// The file URL, query and fragment kept, of the regular file below `webRoot` that a package URL
/// of this package names; none for anything else. For views that must not share the package's
/// origin.
std::optional<Url> packageFileURL(std::string_view identifier, const std::filesystem::path& webRoot,
                                  const Url& url);
/// Answers a package URL with the file it names below `webRoot`: never a file outside it,
/// through ".." or through a link that leaves it; 404 for what is not a readable regular file
/// there.
URLSchemeResponse servePackageFile(const std::filesystem::path& webRoot, const Url& url);
/// The content type of a file of a web package, by its extension.
std::string packageContentType(std::string_view name);

}  // namespace mavrel
