// The engine's few settings, read from small key=value files.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace netvane {

/// Where ContactAuthor's mail link goes, and its subject line.
inline constexpr std::string_view kContactAddressKey = "ContactAddress";
inline constexpr std::string_view kContactSubjectKey = "ContactSubject";
inline constexpr std::string_view kDefaultContactAddress = "netvane@localhost";
inline constexpr std::string_view kDefaultContactSubject = "Netvane";

/// Settings read from netvane/netvane.conf in the system configuration folders
/// ($XDG_CONFIG_DIRS, else /etc/xdg), then in the user's ($XDG_CONFIG_HOME, else
/// ~/.config), a later file overriding single keys of an earlier one. A file holds
/// lines "key=value"; whitespace around key and value is trimmed, and empty lines,
/// lines starting with "#" and lines without "=" are skipped. A plain value owned
/// by whoever loaded it; any thread.
class CSettings {
 public:
  /// The settings as the files stand now; missing or unreadable files add nothing.
  static CSettings Load();

  /// Adds the lines of one file; false when it cannot be read.
  bool ReadFile(const std::string& path);
  /// Adds the lines of a file's text.
  void Parse(std::string_view text);

  /// The value of key, or fallback when no file sets it.
  std::string Value(std::string_view key, std::string_view fallback) const;

 private:
  std::map<std::string, std::string, std::less<>> values_;
};

}  // namespace netvane
