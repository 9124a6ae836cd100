#pragma once

#include <filesystem>
#include <fstream>
#include <string_view>

#include <glib.h>

namespace mavrel::testing {

/// A fresh folder, removed with everything in it when the value goes.
class TempDir {
 public:
  TempDir() {
    g_autofree char* made = g_dir_make_tmp("mavrel-test-XXXXXX", nullptr);
    _path = made;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(_path, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return _path; }

  /// Writes a file below the folder, creating its parents.
  std::filesystem::path write(const std::filesystem::path& relative,
                              std::string_view content) const {
    const auto file = _path / relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
    return file;
  }

 private:
  std::filesystem::path _path;
};

}  // namespace mavrel::testing
