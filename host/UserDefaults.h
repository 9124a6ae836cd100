#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace mavrel {

/// Small persistent settings of the application, kept across launches.
class UserDefaults {
 public:
  virtual ~UserDefaults() = default;
  virtual std::optional<std::string> stringForKey(std::string_view key) const = 0;
  virtual void setString(std::string_view key, std::string_view value) = 0;
  virtual void remove(std::string_view key) = 0;
  /// Writes pending changes to disk at once.
  virtual void synchronize() = 0;

  bool boolForKey(std::string_view key) const { return stringForKey(key) == "true"; }
  void setBool(std::string_view key, bool value) { setString(key, value ? "true" : "false"); }
};

/// User defaults in a GLib key file; a missing or damaged file reads as empty.
class KeyFileUserDefaults final : public UserDefaults {
 public:
  explicit KeyFileUserDefaults(std::filesystem::path file);
  ~KeyFileUserDefaults() override;

  std::optional<std::string> stringForKey(std::string_view key) const override;
  void setString(std::string_view key, std::string_view value) override;
  void remove(std::string_view key) override;
  void synchronize() override;

 private:
  std::filesystem::path _file;
  mutable std::mutex _mutex;
  void* _keyFile;  // GKeyFile
};

}  // namespace mavrel
