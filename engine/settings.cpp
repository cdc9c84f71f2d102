/*
 * Builds a key-to-value map from configuration text and answers lookups from it. Load asks
 * ConfigFiles for candidate paths, least important first, and passes each through ReadFile to
 * Parse, which writes into the shared values_ map. That order matters, because a later assignment
 * replaces an earlier one.
 */
#include "engine/settings.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

namespace netvane {
namespace {

constexpr const char* kFileName = "/netvane/netvane.conf";

std::string_view Trim(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(" \t\r\n\f\v");
  // For " a b " first is 1 and last is 3, so three characters remain, inner space included.
  return text.substr(first, last - first + 1);
}

// An XDG base directory variable counts only when it holds an absolute path.
bool IsAbsolute(std::string_view path) {
  return !path.empty() && path.front() == '/';
}

// With XDG_CONFIG_DIRS "/a:/b" the order is /b, /a, then the user's file.
std::vector<std::string> ConfigFiles() {
  std::vector<std::string> systemDirs;
  const char* dirs = std::getenv("XDG_CONFIG_DIRS");
  // An empty variable counts as unset, but one holding only relative paths yields no system
  // folder.
  std::string_view list = (dirs != nullptr && *dirs != '\0') ? dirs : "/etc/xdg";
  while (!list.empty()) {
    const size_t colon = list.find(':');
    const std::string_view dir = list.substr(0, colon);
    if (IsAbsolute(dir)) systemDirs.emplace_back(dir);
    list = colon == std::string_view::npos ? std::string_view{} : list.substr(colon + 1);
  }

  // The first system folder listed is the most important, so it is read last.
  std::vector<std::string> files;
  for (auto dir = systemDirs.rbegin(); dir != systemDirs.rend(); ++dir) {
    files.push_back(*dir + kFileName);
  }
  const char* home = std::getenv("XDG_CONFIG_HOME");
  if (home != nullptr && IsAbsolute(home)) {
    files.push_back(std::string(home) + kFileName);
  } else if (const char* user = std::getenv("HOME"); user != nullptr && IsAbsolute(user)) {
    files.push_back(std::string(user) + "/.config" + kFileName);
  }
  return files;
}

}  // namespace

CSettings CSettings::Load() {
  CSettings settings;
  // The result is ignored because a file that cannot be read is simply skipped.
  for (const std::string& file : ConfigFiles()) settings.ReadFile(file);
  return settings;
}

bool CSettings::ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  std::ostringstream text;
  text << file.rdbuf();
  if (file.bad()) return false;
  Parse(text.str());
  return true;
}

void CSettings::Parse(std::string_view text) {
  while (!text.empty()) {
    const size_t end = text.find('\n');
    // Without a newline, end is npos and substr takes the whole rest; Trim also drops the "\r" of
    // CRLF endings.
    const std::string_view line = Trim(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    // The first "=" splits, so "a=b=c" gives "a" the value "b=c".
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view key = Trim(line.substr(0, equals));
    if (key.empty()) continue;
    // "key=" stores an empty value, which still overrides earlier files and the fallback.
    values_.insert_or_assign(std::string(key), std::string(Trim(line.substr(equals + 1))));
  }
}

std::string CSettings::Value(std::string_view key, std::string_view fallback) const {
  const auto found = values_.find(key);
  return std::string(found != values_.end() ? std::string_view(found->second) : fallback);
}

}  // namespace netvane
