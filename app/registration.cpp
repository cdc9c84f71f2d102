#include "app/registration.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string_view>
#include <system_error>

#include "interfaces/interfaces.h"

namespace netvane {
namespace fs = std::filesystem;
namespace {

// The two classes netvane serves, in registration order.
struct ServedClassNames {
  const char* progId;
  const char* versionIndependentProgId;
  const char* description;
  const char* busName;
  const char* factoryPath;
  const char* interface;
  const char* execArguments;  // after the program in the service file's Exec
};
constexpr ServedClassNames kClasses[] = {
    {"Netvane.Linkvane.1", "Netvane.Linkvane", "Linkvane Class", interfaces::kLinkvaneBusName,
     interfaces::kLinkvaneFactoryPath, interfaces::kLinkvane1, " --embedding"},
    {"Netvane.ComSMTP.1", "Netvane.ComSMTP", "ComSMTP Class", interfaces::kComSmtpBusName,
     interfaces::kComSmtpFactoryPath, interfaces::kComSmtp1, " --embedding --class=ComSMTP"},
};
// The sample servlet registered with netvane, and its plugin's file name.
constexpr char kServletProgId[] = "Servlet.cHttp";
constexpr char kServletLibrary[] = "libnetvane_chttp.so";
// The first line of every file registration writes: how unregistration, and the next
// registration, tell netvane's own files from a file a user or another program put at the
// same place, which they leave alone. Both file formats skip lines that start with '#'.
constexpr char kMarker[] = "# Written by netvane -RegServer, removed by netvane -UnregServer.\n";

// dbus-daemon splits Exec like a shell; a path with anything unusual in it is quoted.
std::string ExecWord(const std::string& path) {
  bool plain = !path.empty();
  for (char c : path) {
    const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '/' || c == '.' || c == '_' || c == '-' || c == '+';
    plain = plain && safe;
  }
  if (plain) return path;
  std::string quoted = "'";
  for (char c : path) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::string ClassFileText(const ServedClassNames& names, bool versionIndependent) {
  std::string text = kMarker;
  text += "kind=dbus\n";
  text += std::string("bus_name=") + names.busName + "\n";
  text += std::string("path=") + names.factoryPath + "\n";
  text += std::string("interface=") + names.interface + "\n";
  text += std::string("description=") + names.description + "\n";
  if (versionIndependent) text += std::string("CurVer=") + names.progId + "\n";
  return text;
}

bool WriteWhole(const fs::path& path, const std::string& text, RegistrationError& error) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) {
    error = {"cannot make " + path.parent_path().string() + ": " + ec.message(), ec.value()};
    return false;
  }
  // Written beside the target and renamed over it, so a reader never sees half a file.
  const fs::path temporary = path.string() + ".new-" + std::to_string(::getpid());
  {
    errno = 0;
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) {
      const int code = errno != 0 ? errno : EIO;
      fs::remove(temporary, ec);
      error = {"cannot write " + path.string() + ": " + std::generic_category().message(code),
               code};
      return false;
    }
  }
  fs::rename(temporary, path, ec);
  if (ec) {
    const std::error_code renameError = ec;
    fs::remove(temporary, ec);
    error = {"cannot write " + path.string() + ": " + renameError.message(), renameError.value()};
    return false;
  }
  return true;
}

}  // namespace

std::vector<RegistrationFile> RegistrationFiles(const fs::path& dataDir, const fs::path& program) {
  const fs::path classes = dataDir / "netvane" / "classes";
  std::vector<RegistrationFile> files;
  for (const ServedClassNames& names : kClasses) {
    const std::string service = std::string(kMarker) + "[D-BUS Service]\nName=" + names.busName +
                                "\nExec=" + ExecWord(program.string()) + names.execArguments + "\n";
    files.push_back(
        {dataDir / "dbus-1" / "services" / (std::string(names.busName) + ".service"), service});
    files.push_back({classes / names.progId, ClassFileText(names, false)});
    files.push_back({classes / names.versionIndependentProgId, ClassFileText(names, true)});
  }
  return files;
}

static fs::path ServletLibraryFor(const fs::path& program) {
  const fs::path bin = program.parent_path();
  const fs::path candidates[] = {
      bin / ".." / "lib" / "netvane" / "servlets" / kServletLibrary,    // installed
      bin / ".." / "samples" / "servlets" / "chttp" / kServletLibrary,  // build tree
  };
  for (const fs::path& candidate : candidates) {
    std::error_code ec;
    if (fs::exists(candidate, ec)) return fs::weakly_canonical(candidate, ec);
  }
  return candidates[0].lexically_normal();
}

RegistrationFile ServletClassFile(const fs::path& dataDir, const fs::path& program) {
  std::string text = std::string(kMarker) + "kind=plugin\n";
  text += "library=" + ServletLibraryFor(program).string() + "\n";
  text += "entry=NetvaneCreateServlet\n";
  text += "description=Netvane sample file servlet\n";
  text += "DocumentRoot=" + (dataDir / "netvane" / "www").string() + "\n";
  text += "UploadFolder=" + (dataDir / "netvane" / "uploads").string() + "\n";
  return {dataDir / "netvane" / "classes" / kServletProgId, text};
}

namespace {

// True when the place of `file` is free or holds a file registration wrote.
bool WrittenByRegistration(const RegistrationFile& file) {
  std::ifstream in(file.path, std::ios::binary);
  if (!in) return true;  // nothing there (or nothing readable): the place is free
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (text.starts_with(kMarker)) return true;
  // Written before files carried the marker: exactly what this registration writes, less
  // the marker line.
  const std::string_view unmarked = std::string_view(file.text).substr(sizeof kMarker - 1);
  return text == unmarked;
}

std::vector<RegistrationFile> AllFiles(const fs::path& dataDir, const fs::path& program) {
  std::vector<RegistrationFile> files = RegistrationFiles(dataDir, program);
  files.push_back(ServletClassFile(dataDir, program));
  return files;
}

}  // namespace

bool RegisterServer(const fs::path& dataDir, const fs::path& program, RegistrationError& error,
                    std::vector<fs::path>* kept) {
  for (const RegistrationFile& file : AllFiles(dataDir, program)) {
    if (!WrittenByRegistration(file)) {
      if (kept != nullptr) kept->push_back(file.path);
      continue;
    }
    if (!WriteWhole(file.path, file.text, error)) return false;
  }
  return true;
}

bool UnregisterServer(const fs::path& dataDir, RegistrationError& error,
                      std::vector<fs::path>* kept) {
  bool ok = true;
  for (const RegistrationFile& file : AllFiles(dataDir, ProgramPath())) {
    if (!WrittenByRegistration(file)) {
      if (kept != nullptr) kept->push_back(file.path);
      continue;
    }
    std::error_code ec;
    fs::remove(file.path, ec);
    if (ec) {
      error = {"cannot remove " + file.path.string() + ": " + ec.message(), ec.value()};
      ok = false;
    }
  }
  return ok;
}

fs::path UserDataDir() {
  const char* data = std::getenv("XDG_DATA_HOME");
  if (data != nullptr && data[0] == '/') return fs::path(data);
  const char* home = std::getenv("HOME");
  std::string homeDir = home != nullptr ? home : "";
  if (homeDir.empty()) {
    passwd entry{};
    passwd* found = nullptr;
    char buffer[4096];
    if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr)
      homeDir = found->pw_dir;
  }
  return fs::path(homeDir) / ".local" / "share";
}

fs::path ProgramPath() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : self;
}

}  // namespace netvane
