// Host and network utilities behind the engine's LocalAddresses, HostName,
// UserName, ShellOpen, ContactAuthor and CrackUrl methods.
//
// Free functions without state. The engine calls them on its main thread; none
// of them blocks for long (OpenWithShell waits a bounded time for the opener).
// Text is 8-bit: the method layer converts it at the bus boundary.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace netvane {

/// "a <-> b <-> c": the first three distinct IPv4 addresses the host name
/// resolves to, in resolver order, "No Adr1".."No Adr3" for the slots left
/// over; "Cant init socket" or "Cant resolve host name" on failure.
std::string LocalAddressList();
/// The same list for a given name; LocalAddressList passes the host name.
std::string AddressListForHost(const char* hostName);

/// The host name; empty on failure.
std::string LocalHostName();
/// The login name of the effective user; empty on failure.
std::string LocalUserName();

/// Outcome codes of OpenWithShell.
enum ShellOpenCode : int {
  kShellOpened = 0,
  kShellFileNotFound = 1,
  kShellAccessDenied = 2,
  kShellNoAssociation = 3,
  kShellOtherFailure = 10,
};

/// How long OpenWithShell waits for the desktop opener before it counts the
/// target as opened and leaves the opener to finish on its own.
inline constexpr std::chrono::milliseconds kShellOpenWait{5000};

/// Hands target (a path, document, URL or mailto: link) to the desktop's
/// default opener, xdg-open, as its single argument, without a shell, and maps
/// the opener's exit status onto ShellOpenCode. Waits at most `wait`; an
/// opener still running then counts as opened and is reaped in the background.
int OpenWithShell(const std::string& target, std::chrono::milliseconds wait = kShellOpenWait);

/// Splits url into scheme, host, path, extra ("?..." or "#..." to the end),
/// user, password and port, decoding nothing. The port is the explicit one or
/// the scheme's default (0 when it has none). False, with every output empty
/// and the port 0, when url has no scheme or an unusable port or host.
bool CrackUrlParts(std::string_view url, std::string& scheme, std::string& host, std::string& path,
                   std::string& extra, std::string& user, std::string& password, int& port);

}  // namespace netvane
