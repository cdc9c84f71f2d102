// The class registry: creation of automation objects by ProgID.
//
// One key=value file per ProgID under $XDG_DATA_HOME/netvane/classes/, then under
// netvane/classes/ of every folder of $XDG_DATA_DIRS. kind=dbus names a class on the
// session bus (bus_name, path); kind=plugin an in-process class: a shared library
// (library) and its entry symbol (entry) that makes one servlet object. Every other
// key is a setting handed to the entry function.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "automation/dispatch.h"
#include "netvane/servlet.h"

namespace netvane {

/// The parsed class file of one ProgID.
struct ClassEntry {
  std::string kind;                           ///< "plugin", "dbus" or what the file says
  std::map<std::string, std::string> values;  ///< every key of the file, kind included
  std::filesystem::path file;                 ///< where it was found

  std::string Value(const std::string& key) const {
    auto it = values.find(key);
    return it != values.end() ? it->second : std::string();
  }
};

/// Makes in-process objects; registered classes take precedence over class files.
using InProcessFactory = std::function<std::shared_ptr<Dispatch>()>;

/// The folders searched for class files, in order.
std::vector<std::filesystem::path> ClassFolders();

/// Parses one class file's text: key=value lines; blank lines and lines starting with
/// '#' ignored; the first '=' splits; surrounding blanks trimmed.
std::map<std::string, std::string> ParseClassFile(std::string_view text);

/// Finds the class file of `progId`. False when none exists or the ProgID is not a
/// plain file name (no '/', not "." or "..", not empty).
bool FindClass(std::string_view progId, ClassEntry& entry);

/// Any thread: makes an object of the class `progId` on the calling thread. Null when
/// the class is unknown, is not an in-process class, its library or entry symbol
/// cannot be loaded, or the entry function made nothing.
std::shared_ptr<Dispatch> CreateObject(std::string_view progId);

/// The class registered in this process under `progId` (RegisterInProcessClass); empty
/// when none is.
InProcessFactory RegisteredClass(std::string_view progId);
/// Any thread: makes one object of the plugin class `entry` (kind=plugin) on the calling
/// thread, loading its library once for the process. Null when the library or its entry
/// symbol cannot be loaded, or the entry function made nothing (or threw).
std::unique_ptr<servlet::Servlet> CreatePluginServlet(const ClassEntry& entry);
/// Registers an in-process class under `progId` for this process (tests, embedded
/// servlets); an empty factory removes it.
void RegisterInProcessClass(const std::string& progId, InProcessFactory factory);

}  // namespace netvane
