/*
 * Keeps string settings in a GLib key file held in memory, under a single group. The file is read
 * once on construction; changes stay in memory until synchronize writes them, and destruction does
 * not save. One mutex covers reading, changing and saving.
 */
#include "host/UserDefaults.h"

#include <glib.h>

#include "base/Log.h"

namespace mavrel {
namespace {

constexpr const char* kGroup = "defaults";

GKeyFile* keyFile(void* file) {
  return static_cast<GKeyFile*>(file);
}

}  // namespace

// A file that does not exist is the normal first launch and is not logged; other load errors are.
KeyFileUserDefaults::KeyFileUserDefaults(std::filesystem::path file)
    : _file(std::move(file)), _keyFile(g_key_file_new()) {
  g_autoptr(GError) error = nullptr;
  if (!g_key_file_load_from_file(keyFile(_keyFile), _file.c_str(), G_KEY_FILE_KEEP_COMMENTS,
                                 &error) &&
      !g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_NOENT)) {
    logf("User defaults at {} are unreadable, starting empty: {}", _file.string(), error->message);
  }
}

KeyFileUserDefaults::~KeyFileUserDefaults() {
  g_key_file_free(keyFile(_keyFile));
}

std::optional<std::string> KeyFileUserDefaults::stringForKey(std::string_view key) const {
  const std::lock_guard lock(_mutex);
  // The view may lack a terminator, which GLib needs, hence the copy.
  const std::string name(key);
  g_autofree char* value = g_key_file_get_string(keyFile(_keyFile), kGroup, name.c_str(), nullptr);
  if (!value) {
    return std::nullopt;
  }
  return std::string(value);
}

void KeyFileUserDefaults::setString(std::string_view key, std::string_view value) {
  const std::lock_guard lock(_mutex);
  g_key_file_set_string(keyFile(_keyFile), kGroup, std::string(key).c_str(),
                        std::string(value).c_str());
}

void KeyFileUserDefaults::remove(std::string_view key) {
  const std::lock_guard lock(_mutex);
  // No error is requested, so removing an absent key does nothing.
  g_key_file_remove_key(keyFile(_keyFile), kGroup, std::string(key).c_str(), nullptr);
}

void KeyFileUserDefaults::synchronize() {
  const std::lock_guard lock(_mutex);
  std::error_code ignored;
  // The result is ignored because a missing folder makes the save below fail, and that is logged.
  std::filesystem::create_directories(_file.parent_path(), ignored);
  g_autoptr(GError) error = nullptr;
  if (!g_key_file_save_to_file(keyFile(_keyFile), _file.c_str(), &error)) {
    logf("Could not write user defaults to {}: {}", _file.string(), error->message);
  }
}

}  // namespace mavrel
