// Registration of netvane's classes for bus activation and creation by ProgID.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace netvane {

/// One file that registration writes: where, and its whole text.
struct RegistrationFile {
  std::filesystem::path path;
  std::string text;
};

/// The files that register `program` under the data folder `dataDir`, for Linkvane:
///   dbus-1/services/org.netvane.Linkvane.service  (Exec = program --embedding)
///   netvane/classes/Netvane.Linkvane.1            (the class file of the ProgID)
///   netvane/classes/Netvane.Linkvane              (the same, plus CurVer)
/// then the same three for ComSMTP (org.netvane.ComSMTP.service, whose Exec adds
/// --class=ComSMTP; Netvane.ComSMTP.1; Netvane.ComSMTP).
/// The text depends only on the arguments, so registering twice writes the same files.
std::vector<RegistrationFile> RegistrationFiles(const std::filesystem::path& dataDir,
                                                const std::filesystem::path& program);

/// The class file of the sample servlet "Servlet.cHttp" (kind=plugin: the shared library
/// beside the program's installation or build tree, with its DocumentRoot and UploadFolder
/// under dataDir/netvane), written and removed together with the files above.
RegistrationFile ServletClassFile(const std::filesystem::path& dataDir,
                                  const std::filesystem::path& program);

/// Why registration failed: the message a person reads, and the errno of the file
/// operation that failed (the code the main dialog's error box shows).
struct RegistrationError {
  std::string message;
  int code = 0;
};

/// Writes the files (each replaced whole, never half-written), making folders as needed.
/// Every file starts with a comment line that marks it as registration's own; a file
/// already at one of the places that is not (no marker, and not exactly what an earlier
/// registration wrote) is someone else's: it is kept and added to `kept`. False with the
/// error when a file could not be written.
bool RegisterServer(const std::filesystem::path& dataDir, const std::filesystem::path& program,
                    RegistrationError& error, std::vector<std::filesystem::path>* kept = nullptr);

/// Removes the files that RegisterServer wrote; a file at one of their places that
/// registration did not write is kept (and added to `kept`), and the folders stay. A file
/// that is already gone is no failure.
bool UnregisterServer(const std::filesystem::path& dataDir, RegistrationError& error,
                      std::vector<std::filesystem::path>* kept = nullptr);

/// $XDG_DATA_HOME when it is an absolute path, else ~/.local/share.
std::filesystem::path UserDataDir();

/// The absolute path of the running program.
std::filesystem::path ProgramPath();

}  // namespace netvane
