// URLs as vane requests them: split, checked and resolved against a redirect's Location.
#pragma once

#include <optional>
#include <string>

namespace vane {

/// An http or https URL split into what a request needs.
struct Url {
  std::string scheme;  // "http" or "https"
  std::string host;    // a host name or dotted IPv4 address
  int port = 0;
  std::string target;         // path and query as the request line carries them
  std::string authorization;  // "Basic ..." from user:password@, or empty

  /// "host" or "host:port" for the Host field (the port only when it is not the default).
  std::string HostField() const;
  /// The URL written out again (without the credentials).
  std::string Text() const;
};

/// Splits `text`; nullopt with `why` set when it is no URL vane can request. Characters a
/// request line may not carry (spaces, non-ASCII bytes) are percent-encoded; control
/// characters are refused.
std::optional<Url> ParseUrl(const std::string& text, std::string* why);

/// Where a redirect's Location leads from `base` (absolute, scheme-relative or relative).
std::optional<Url> Resolve(const Url& base, const std::string& location, std::string* why);

/// Standard base64 of `data` (for Basic credentials).
std::string Base64(const std::string& data);

}  // namespace vane
