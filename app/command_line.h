// The command line of the netvane program.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace netvane {

/// What the process was started to do.
enum class StartMode {
  Register,    // write the bus activation file and the class files, then end
  Unregister,  // remove exactly those files, then end
  Serve,       // started by the bus for a client (--embedding or --automation): no window
  Dialog,      // started by a user (no switch, or one netvane does not know): the main dialog
  Usage,       // -h or --help, or a malformed option: the usage text
};

/// The class a process serves; the bus starts one process per class object.
enum class ServedClass {
  Linkvane,  // the default
  ComSMTP,   // "--class=ComSMTP" beside the serve flag (the ComSMTP service file's Exec)
};

/// The command line as netvane reads it.
///
/// `--prefix DIR` or `--prefix=DIR`, given before anything else (and repeatable, the last
/// one counts), names the data folder to register into instead of $XDG_DATA_HOME. What
/// follows is joined with single spaces and scanned: at every "-" or "/" the whole
/// remaining text is compared, ignoring case, with "UnregServer" and then "RegServer", so
/// "-RegServer" and "/regserver" register and "/RegServer extra" does not. Otherwise an
/// argument "-Embedding" or "-Automation" (with "-", "--" or "/", any case) serves clients,
/// Linkvane objects, or ComSMTP objects when an argument reads "--class=ComSMTP". Otherwise
/// an argument "-h" or "--help" asks for the usage text, and anything else, or nothing,
/// for the main dialog.
struct CommandLine {
  StartMode mode = StartMode::Dialog;
  ServedClass served = ServedClass::Linkvane;  // read in the Serve mode only
  std::optional<std::string> prefix;           // set only by --prefix
  std::string error;                           // a malformed option; the mode is then Usage
};

/// Reads the arguments after the program name.
CommandLine ParseCommandLine(const std::vector<std::string>& args);

}  // namespace netvane
