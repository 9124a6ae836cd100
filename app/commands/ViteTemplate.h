#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace mavrel {

struct ViteProject {
  std::string name;
  std::string identifier;
  /// The page library, copied into the project as its npm package vendor/mavrel.
  std::filesystem::path pageLibraryDir;
  /// The host that `npm run dev` starts once Vite's server listens.
  std::filesystem::path program;
};

/// The page of an application as a Vite project beside its www/, which `npm run build` fills:
/// package.json, vite.config.ts, tsconfig.json, index.html and test.html with their sources in
/// src/. Answers why it could not be written, if it could not.
std::optional<std::string> writeViteProject(const std::filesystem::path& dir,
                                            const ViteProject& project);

}  // namespace mavrel
