#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace mavrel {

/// `mavrel create DIR [--id ID] [--name NAME] [--template vite]`: writes a new application folder
/// that runs as it is, with a copy of the page library found in `pageLibraryDir`; with the
/// template, its page is a Vite project that builds into www/. Answers the exit code: 0 when
/// made, 2 for bad arguments, a folder that is not empty or an identifier that is no
/// reverse-domain name, 1 when a file cannot be written.
int runCreateCommand(const std::vector<std::string>& arguments,
                     const std::filesystem::path& pageLibraryDir);

/// Text made safe between XML tags and inside attribute values.
std::string escapeXml(std::string_view text);

}  // namespace mavrel
