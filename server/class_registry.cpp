/*
 * Turns a ProgID into a servlet object, from a factory registered in this process or from a class
 * file naming a shared library. CreateObject tries the factories first, then has FindClass walk
 * the folders of ClassFolders, and passes a plugin entry to CreatePluginServlet, which loads the
 * library and calls its entry function. Factories, parsed class files and entry functions sit in
 * three process-wide maps under one mutex. That mutex covers map access only: files are read,
 * libraries loaded and factories run without it, so such code may call back into the registry.
 */
#include "server/class_registry.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "netvane/servlet.h"
#include "server/servlet_object.h"

namespace netvane {
namespace fs = std::filesystem;
namespace {

// Built on first use, so a static initializer in another source file can already register a class.
// The mutex is not recursive: a function holding it must not call another that takes it.
std::mutex& RegistryLock() {
  static std::mutex lock;
  return lock;
}

std::map<std::string, InProcessFactory>& InProcessClasses() {
  static std::map<std::string, InProcessFactory> classes;
  return classes;
}

// What tells one version of a class file from the next.
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  int64_t modified = 0;  // ns
  // Setting a file's modification time back moves its change time, so such an edit still shows.
  int64_t changed = 0;   // ns
  bool operator==(const FileStamp&) const = default;
};

// Follows links, so a link to a regular file counts and gets its target's stamp. A failure leaves
// the stamp untouched.
bool StampOf(const fs::path& file, FileStamp& stamp) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  constexpr int64_t kNs = 1000000000;
  // Seconds and nanoseconds become one number: 5 s and 20 ns give 5000000020.
  stamp = FileStamp{info.st_dev, info.st_ino, info.st_size,
                    info.st_mtim.tv_sec * kNs + info.st_mtim.tv_nsec,
                    info.st_ctim.tv_sec * kNs + info.st_ctim.tv_nsec};
  return true;
}

// Class files as last read, by ProgID: every connection of a server asks for its class,
// and the file is read again only when it has changed (or another folder's file now comes
// first).
struct CachedClass {
  FileStamp stamp;
  ClassEntry entry;
};

// The transparent comparator lets FindClass search with a string_view without building a string.
std::map<std::string, CachedClass, std::less<>>& ClassCache() {
  static std::map<std::string, CachedClass, std::less<>> cache;
  return cache;
}

// Entry functions of loaded plugin libraries, by library path and symbol.
std::map<std::pair<std::string, std::string>, servlet::CreateServletFunction>& EntryCache() {
  static std::map<std::pair<std::string, std::string>, servlet::CreateServletFunction> cache;
  return cache;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  // The carriage return is dropped at the end only, which makes files with CRLF line ends parse
  // alike.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return text;
}

}  // namespace

std::unique_ptr<servlet::Servlet> CreatePluginServlet(const ClassEntry& entry) {
  const std::string library = entry.Value("library");
  std::string symbol = entry.Value("entry");
  // A name without a slash would send dlopen through its library search path, and a relative one
  // would depend on the working directory.
  if (library.empty() || library.front() != '/') return nullptr;
  if (symbol.empty()) symbol = "NetvaneCreateServlet";
  // Loaded once and kept for the life of the process: objects of the class may
  // outlive any one creation, and unloading under a live object would be fatal.
  servlet::CreateServletFunction create = nullptr;
  {
    std::lock_guard<std::mutex> hold(RegistryLock());
    auto found = EntryCache().find({library, symbol});
    if (found != EntryCache().end()) create = found->second;
  }
  if (create == nullptr) {
    // RTLD_NOW makes unresolved functions fail here instead of in the middle of a later servlet
    // call. A failure is not cached, so the next creation tries again.
    void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (handle == nullptr) return nullptr;
    create = reinterpret_cast<servlet::CreateServletFunction>(::dlsym(handle, symbol.c_str()));
    if (create == nullptr) return nullptr;
    std::lock_guard<std::mutex> hold(RegistryLock());
    // Two threads may both get here for one library; dlopen gives them the same loaded copy, so
    // they store the same pointer.
    EntryCache()[{library, symbol}] = create;
  }
  servlet::Servlet* object = nullptr;
  try {
    object = create(entry.values);
  } catch (...) {
    return nullptr;
  }
  return std::unique_ptr<servlet::Servlet>(object);
}

std::vector<fs::path> ClassFolders() {
  std::vector<fs::path> folders;
  const char* home = std::getenv("XDG_DATA_HOME");
  // A relative XDG_DATA_HOME is ignored and HOME is tried instead.
  if (home != nullptr && home[0] == '/') {
    folders.push_back(fs::path(home) / "netvane" / "classes");
  } else if (const char* h = std::getenv("HOME"); h != nullptr && h[0] == '/') {
    folders.push_back(fs::path(h) / ".local" / "share" / "netvane" / "classes");
  }
  const char* dirs = std::getenv("XDG_DATA_DIRS");
  std::string list = dirs != nullptr && dirs[0] != '\0' ? dirs : "/usr/local/share:/usr/share";
  std::stringstream stream(list);
  std::string dir;
  // Empty and relative parts are skipped: "/a::b:/c" yields folders under /a and /c only.
  while (std::getline(stream, dir, ':'))
    if (!dir.empty() && dir.front() == '/')
      folders.push_back(fs::path(dir) / "netvane" / "classes");
  return folders;
}

std::map<std::string, std::string> ParseClassFile(std::string_view text) {
  std::map<std::string, std::string> values;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = Trim(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = Trim(line.substr(0, eq));
    if (key.empty()) continue;
    // emplace keeps the first value of a repeated key. The line "entry = a=b" gives the key
    // "entry" and the value "a=b".
    values.emplace(std::string(key), std::string(Trim(line.substr(eq + 1))));
  }
  return values;
}

bool FindClass(std::string_view progId, ClassEntry& entry) {
  // The ProgID becomes a file name, so a slash or dot name could lead out of the class folder, and
  // a NUL would cut the path short in stat.
  if (progId.empty() || progId == "." || progId == ".." ||
      progId.find('/') != std::string_view::npos || progId.find('\0') != std::string_view::npos)
    return false;
  for (const fs::path& folder : ClassFolders()) {
    const fs::path file = folder / std::string(progId);
    FileStamp stamp;
    if (!StampOf(file, stamp)) continue;
    {
      std::lock_guard<std::mutex> hold(RegistryLock());
      auto cached = ClassCache().find(progId);
      // The path is compared too, because a file newly added to an earlier folder must win over
      // the cached one from a later folder.
      if (cached != ClassCache().end() && cached->second.entry.file == file &&
          cached->second.stamp == stamp) {
        entry = cached->second.entry;
        return true;
      }
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) continue;
    std::stringstream text;
    text << in.rdbuf();
    entry.values = ParseClassFile(text.str());
    // A file without a kind is still found, with an empty kind; callers check the kind themselves.
    entry.kind = entry.Value("kind");
    entry.file = file;
    // Stamped as it was before the read: a change during the read is read again next time.
    std::lock_guard<std::mutex> hold(RegistryLock());
    ClassCache().insert_or_assign(std::string(progId), CachedClass{stamp, entry});
    return true;
  }
  return false;
}

// Returns a copy, so the caller runs the factory after the lock is released and a later removal
// does not disturb it.
InProcessFactory RegisteredClass(std::string_view progId) {
  std::lock_guard<std::mutex> hold(RegistryLock());
  auto it = InProcessClasses().find(std::string(progId));
  return it != InProcessClasses().end() ? it->second : InProcessFactory{};
}

std::shared_ptr<Dispatch> CreateObject(std::string_view progId) {
  // A registered factory that returns null ends the search; the class files are not tried.
  if (InProcessFactory factory = RegisteredClass(progId)) return factory();
  ClassEntry entry;
  if (!FindClass(progId, entry)) return nullptr;
  // kind=dbus classes live in other processes; the in-process creation does not reach them.
  if (entry.kind != "plugin") return nullptr;
  return ServletAsDispatch(CreatePluginServlet(entry));
}

void RegisterInProcessClass(const std::string& progId, InProcessFactory factory) {
  std::lock_guard<std::mutex> hold(RegistryLock());
  if (factory) {
    InProcessClasses()[progId] = std::move(factory);
  } else {
    InProcessClasses().erase(progId);
  }
}

}  // namespace netvane
