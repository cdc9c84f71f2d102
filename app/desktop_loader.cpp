// Loading the desktop module of netvane.
#include <dlfcn.h>

#include <filesystem>
#include <system_error>

#include "app/desktop.h"

namespace netvane {
namespace fs = std::filesystem;

Desktop* LoadDesktop(std::string& error) {
  static Desktop* desktop = nullptr;
  static std::string loadError;
  static bool tried = false;
  if (!tried) {
    tried = true;
    const fs::path bin = ProgramPath().parent_path();
    const fs::path candidates[] = {
        bin / "libnetvane_desktop.so",                             // build tree
        bin / ".." / "lib" / "netvane" / "libnetvane_desktop.so",  // installed
    };
    for (const fs::path& candidate : candidates) {
      std::error_code ec;
      if (!fs::exists(candidate, ec)) continue;
      // Never closed: the application object and the windows it makes run its code to the
      // end of the process.
      void* module = ::dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (module == nullptr) {
        loadError = ::dlerror();
        break;
      }
      auto entry = reinterpret_cast<DesktopEntry>(::dlsym(module, kDesktopEntry));
      if (entry == nullptr) {
        loadError = candidate.string() + " has no " + kDesktopEntry;
        break;
      }
      desktop = entry();
      break;
    }
    if (desktop == nullptr && loadError.empty())
      loadError = "libnetvane_desktop.so is neither beside " + bin.string() +
                  "/netvane nor in its ../lib/netvane";
  }
  error = loadError;
  return desktop;
}

}  // namespace netvane
