// Mounts for the fault tests, in a mount namespace of the test program's own.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace mavrel::testing {

namespace fs = std::filesystem;

// Runs before main, while the program has one thread (a namespace entered later would hold only
// the thread that entered it); empty when the program has its own mounts, else why not.
inline std::string enterPrivateMountNamespace() {
  if (::geteuid() != 0) {
    return "mounting a disk needs root";
  }
  if (::unshare(CLONE_NEWNS) != 0) {
    return std::string("no mount namespace of our own: ") + std::strerror(errno);
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("mounts stay shared: ") + std::strerror(errno);
  }
  return {};
}
inline const std::string kMountNamespaceProblem = enterPrivateMountNamespace();

#define SKIP_WITHOUT_MOUNTS()                                                 \
  if (!::mavrel::testing::kMountNamespaceProblem.empty()) {                   \
    GTEST_SKIP() << "not run: " << ::mavrel::testing::kMountNamespaceProblem; \
  }

inline bool mountTmpfs(const fs::path& folder, int kibibytes) {
  fs::create_directories(folder);
  const auto options = "size=" + std::to_string(kibibytes) + "k,mode=0755";
  return ::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

inline bool remountReadOnly(const fs::path& folder) {
  return ::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
         ::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
}

inline void unmountAll(const fs::path& folder) {
  while (::umount2(folder.c_str(), MNT_DETACH) == 0) {
  }
}

/// Writes `folder`/filler until the disk is full; its size.
inline std::uintmax_t fillDisk(const fs::path& folder) {
  const auto filler = folder / "filler";
  std::FILE* out = std::fopen(filler.c_str(), "wb");
  const std::string block(4096, 'f');
  while (out && std::fwrite(block.data(), 1, block.size(), out) == block.size() &&
         std::fflush(out) == 0) {
  }
  if (out) {
    std::fclose(out);
  }
  // The last block may have gone in part: a few bytes less is still too few for any write.
  std::error_code ignored;
  return fs::file_size(filler, ignored);
}

inline std::string contentOf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

/// Every regular file below `folder` but the filler and SQLite's own companion files (its
/// shared memory and log, which a reader rewrites), with its bytes.
inline std::map<std::string, std::string> filesBelow(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const auto name = entry.path().filename().string();
    if (entry.is_regular_file() && name != "filler" && !name.ends_with("-shm") &&
        !name.ends_with("-wal")) {
      files[fs::relative(entry.path(), folder).string()] = contentOf(entry.path());
    }
  }
  return files;
}

/// The names of the files that were added, went or changed between two lists.
inline std::vector<std::string> changed(const std::map<std::string, std::string>& before,
                                        const std::map<std::string, std::string>& after) {
  std::vector<std::string> names;
  for (const auto& [name, content] : before) {
    const auto now = after.find(name);
    if (now == after.end() || now->second != content) {
      names.push_back(name);
    }
  }
  for (const auto& [name, content] : after) {
    if (!before.contains(name)) {
      names.push_back(name + " (new)");
    }
  }
  return names;
}

}  // namespace mavrel::testing
