/*
 * Gives the GTK backend tests a folder, a platform and a log record of their own. SetUp empties
 * the folder, installs a GtkPlatform over it and then points the log sink at the fixture; TearDown
 * undoes these steps in reverse order. Code under test finds its folders through
 * currentPlatform(), as directories() does, so neither works before SetUp has run.
 */
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "backends/gtk/GtkPlatform.h"
#include "base/Log.h"
#include "host/Platform.h"

namespace mavrel::testing {

inline void writeFile(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A missing file reads as an empty string, so a comparison with non-empty text also proves that
// the file exists.
inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

/// A temporary root with the application's folders under it, the GTK backend installed over
/// them, and the log captured.
class FolderFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs that run side by side out of each other's folders.
    root = std::filesystem::temp_directory_path() /
           fmt::format("mavrel-core-gtk-{}-{}", static_cast<long>(getpid()),
                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root);
    installPlatform(std::make_unique<GtkPlatform>(AppDirectories::under(root / "data"),
                                                  GtkPlatform::Options{}));
    setLogSink([this](std::string_view line) { lines.emplace_back(line); });
  }

  void TearDown() override {
    // The sink holds a pointer to this fixture, so it has to go before the fixture does.
    setLogSink({});
    installPlatform(nullptr);
    std::filesystem::remove_all(root);
  }

  bool hasLine(std::string_view text) const {
    for (const auto& line : lines) {
      if (line.find(text) != std::string::npos) {
        return true;
      }
    }
    return false;
  }

  const AppDirectories& directories() const { return currentPlatform().directories(); }

  std::filesystem::path root;
  std::vector<std::string> lines;
};

}  // namespace mavrel::testing
