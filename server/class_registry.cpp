#include "server/class_registry.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "netvane/servlet.h"

namespace netvane {
namespace fs = std::filesystem;
namespace {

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
  int64_t changed = 0;   // ns
  bool operator==(const FileStamp&) const = default;
};

bool StampOf(const fs::path& file, FileStamp& stamp) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  constexpr int64_t kNs = 1000000000;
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
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return text;
}

servlet::Value ToServletValue(const Variant& v) {
  if (v.IsInt32()) return v.AsInt32();
  if (v.IsBool()) return int32_t{v.AsBool() ? -1 : 0};
  if (v.IsString()) return v.AsString();
  if (v.IsByteArray()) return v.AsBytes();
  return std::monostate{};
}

Variant FromServletValue(servlet::Value&& v) {
  if (auto* i = std::get_if<int32_t>(&v)) return Variant(*i);
  if (auto* s = std::get_if<std::string>(&v)) return Variant(std::move(*s));
  if (auto* b = std::get_if<servlet::ByteArray>(&v)) return Variant(std::move(*b));
  return Variant();
}

// The engine reference as the servlet sees it: each call goes to the Dispatch the
// driver handed over, which carries it to the engine's main thread.
class EngineBridge final : public servlet::Engine {
 public:
  EngineBridge() = default;
  /// Keeps the engine object the calls go to; the servlet may use the bridge between
  /// calls (ServerJIT is handed no engine).
  void Attach(std::shared_ptr<Dispatch> engine) { engine_ = std::move(engine); }
  bool Attached() const { return engine_ != nullptr; }

  bool Call(std::string_view method, const std::vector<servlet::Value>& in,
            std::vector<servlet::Value>& out) override {
    out.clear();
    if (engine_ == nullptr) return false;
    VariantList args;
    args.reserve(in.size());
    for (const servlet::Value& v : in) {
      std::visit(
          [&args](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
              args.emplace_back();
            } else {
              args.emplace_back(x);
            }
          },
          v);
    }
    const size_t inCount = args.size();
    if (!engine_->Invoke(method, args, nullptr)) return false;
    for (size_t i = inCount; i < args.size(); ++i) out.push_back(ToServletValue(args[i]));
    return true;
  }

 private:
  std::shared_ptr<Dispatch> engine_;
};

std::shared_ptr<Dispatch> EngineOf(const Variant& v) {
  return v.IsObject() ? v.AsObject().local : nullptr;
}

bool IsLong(const Variant& v) {
  return v.IsInt32();
}

// A plugin servlet behind the Dispatch interface: the three servlet methods by name,
// with their argument lists in declared order.
class ServletDispatch final : public Dispatch {
 public:
  explicit ServletDispatch(servlet::Servlet* servlet) : servlet_(servlet) {}

  bool Invoke(std::string_view name, VariantList& args, Variant* result) override {
    int32_t value = 0;
    if (name == "ServerInit") {
      if (args.size() != 5 || !IsLong(args[2]) || !IsLong(args[4])) return false;
      servlet::Value peer = ToServletValue(args[0]);
      servlet::Value header = ToServletValue(args[1]);
      int32_t flags = args[4].AsInt32();
      engine_.Attach(EngineOf(args[3]));
      value = servlet_->ServerInit(peer, header, args[2].AsInt32(),
                                   engine_.Attached() ? &engine_ : nullptr, flags);
      args[0] = FromServletValue(std::move(peer));
      args[1] = FromServletValue(std::move(header));
      args[4] = Variant(flags);
    } else if (name == "ServerJIT") {
      if (args.size() != 2 || !IsLong(args[0]) || !IsLong(args[1])) return false;
      value = servlet_->ServerJIT(args[0].AsInt32(), args[1].AsInt32());
    } else if (name == "ServerSwitch") {
      if (args.size() != 7 || !IsLong(args[2]) || !IsLong(args[3]) || !IsLong(args[5]) ||
          !IsLong(args[6]))
        return false;
      servlet::Value peer = ToServletValue(args[0]);
      servlet::Value header = ToServletValue(args[1]);
      int32_t reserved = args[5].AsInt32();
      int32_t keepAlive = args[6].AsInt32();
      engine_.Attach(EngineOf(args[4]));
      value = servlet_->ServerSwitch(peer, header, args[2].AsInt32(), args[3].AsInt32(),
                                     engine_.Attached() ? &engine_ : nullptr, reserved, keepAlive);
      args[0] = FromServletValue(std::move(peer));
      args[1] = FromServletValue(std::move(header));
      args[5] = Variant(reserved);
      args[6] = Variant(keepAlive);
    } else {
      return InvokeOther(name, args, result);
    }
    if (result != nullptr) *result = Variant(value);
    return true;
  }

 private:
  // Any other member goes to the class's own Invoke (a lent object's members).
  bool InvokeOther(std::string_view name, VariantList& args, Variant* result) {
    std::vector<servlet::Value> values;
    values.reserve(args.size());
    for (const Variant& v : args) values.push_back(ToServletValue(v));
    servlet::Value value;
    if (!servlet_->Invoke(name, values, value)) return false;
    args.clear();
    for (servlet::Value& v : values) args.push_back(FromServletValue(std::move(v)));
    if (result != nullptr) *result = FromServletValue(std::move(value));
    return true;
  }

  EngineBridge engine_;  // declared first: outlives the servlet, which may hold it
  std::unique_ptr<servlet::Servlet> servlet_;
};

std::shared_ptr<Dispatch> CreatePlugin(const ClassEntry& entry) {
  const std::string library = entry.Value("library");
  std::string symbol = entry.Value("entry");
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
    void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (handle == nullptr) return nullptr;
    create = reinterpret_cast<servlet::CreateServletFunction>(::dlsym(handle, symbol.c_str()));
    if (create == nullptr) return nullptr;
    std::lock_guard<std::mutex> hold(RegistryLock());
    EntryCache()[{library, symbol}] = create;
  }
  servlet::Servlet* object = nullptr;
  try {
    object = create(entry.values);
  } catch (...) {
    return nullptr;
  }
  if (object == nullptr) return nullptr;
  return std::make_shared<ServletDispatch>(object);
}

}  // namespace

std::vector<fs::path> ClassFolders() {
  std::vector<fs::path> folders;
  const char* home = std::getenv("XDG_DATA_HOME");
  if (home != nullptr && home[0] == '/') {
    folders.push_back(fs::path(home) / "netvane" / "classes");
  } else if (const char* h = std::getenv("HOME"); h != nullptr && h[0] == '/') {
    folders.push_back(fs::path(h) / ".local" / "share" / "netvane" / "classes");
  }
  const char* dirs = std::getenv("XDG_DATA_DIRS");
  std::string list = dirs != nullptr && dirs[0] != '\0' ? dirs : "/usr/local/share:/usr/share";
  std::stringstream stream(list);
  std::string dir;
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
    values.emplace(std::string(key), std::string(Trim(line.substr(eq + 1))));
  }
  return values;
}

bool FindClass(std::string_view progId, ClassEntry& entry) {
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
    entry.kind = entry.Value("kind");
    entry.file = file;
    // Stamped as it was before the read: a change during the read is read again next time.
    std::lock_guard<std::mutex> hold(RegistryLock());
    ClassCache().insert_or_assign(std::string(progId), CachedClass{stamp, entry});
    return true;
  }
  return false;
}

std::shared_ptr<Dispatch> CreateObject(std::string_view progId) {
  InProcessFactory factory;
  {
    std::lock_guard<std::mutex> hold(RegistryLock());
    auto it = InProcessClasses().find(std::string(progId));
    if (it != InProcessClasses().end()) factory = it->second;
  }
  if (factory) return factory();
  ClassEntry entry;
  if (!FindClass(progId, entry)) return nullptr;
  // kind=dbus classes live in other processes; the in-process creation does not reach them.
  if (entry.kind != "plugin") return nullptr;
  return CreatePlugin(entry);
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
