/*
 * Splits a URL into scheme, host, port, target and credentials, and works out where a redirect
 * leads. Resolve builds a full URL as text and hands it to ParseUrl, so redirect targets pass the
 * same checks and quoting as typed URLs. Refusals return nullopt and write the reason through
 * `why`, which must not be null. A target that was quoted once goes through quoting again
 * unchanged, which lets Resolve reuse the base's target.
 */
#include "vane/url.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace vane {
namespace {

// '%' is among the kept characters, so an existing escape such as "%20" is not turned into
// "%2520". The parameter is unsigned because std::isalnum is undefined for negative values.
bool Allowed(unsigned char c) {
  static const std::string kKeep = "-._~:/?#[]@!$&'()*+,;=%";
  return std::isalnum(c) != 0 || kKeep.find(static_cast<char>(c)) != std::string::npos;
}

// Works byte by byte: a space (0x20) becomes "%20", and a two-byte UTF-8 character becomes two
// escapes.
std::string Quote(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (Allowed(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Returns -1 for a non-hex character, which Unquote uses to tell a real escape from a stray '%'.
int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string Unquote(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Needs two hex digits after the '%': "%41" gives 4 * 16 + 1 = 65, 'A'. A cut-off or malformed
    // escape such as "%4" or "%zz" is copied as it stands.
    if (text[i] == '%' && i + 2 < text.size() && Unhex(text[i + 1]) >= 0 &&
        Unhex(text[i + 2]) >= 0) {
      out += static_cast<char>(Unhex(text[i + 1]) * 16 + Unhex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

/// Removes "." and ".." segments (RFC 3986, 5.2.4).
std::string RemoveDots(const std::string& path) {
  std::vector<std::string> out;
  // Starts past the leading '/', which the path is expected to have.
  size_t start = 1;
  bool trailingSlash = false;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    std::string segment =
        path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    trailingSlash = false;
    if (segment == "..") {
      // A ".." at the root has nothing to remove and is dropped, so the result cannot climb above
      // "/".
      if (!out.empty()) out.pop_back();
      trailingSlash = true;
    } else if (segment == ".") {
      trailingSlash = true;
    } else {
      out.push_back(segment);
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  std::string joined;
  for (const std::string& s : out) joined += "/" + s;
  // A path ending in a dot segment names a directory: "/a/b/.." gives "/a/", while "/a/b/../c"
  // gives "/a/c". An ordinary final slash survives as an empty last segment.
  if (trailingSlash || joined.empty()) joined += "/";
  return joined;
}

}  // namespace

std::string Url::HostField() const {
  int standard = scheme == "https" ? 443 : 80;
  return port == standard ? host : host + ":" + std::to_string(port);
}

std::string Url::Text() const {
  return scheme + "://" + HostField() + target;
}

std::optional<Url> ParseUrl(const std::string& raw, std::string* why) {
  // Runs before any splitting, so a line break cannot reach the request line or the Host field.
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) {
      *why = "a URL may not hold control characters or line breaks";
      return std::nullopt;
    }
  }
  const std::string& text = raw;
  size_t sep = text.find("://");
  Url url;
  if (sep == std::string::npos) {
    url.scheme = "http";  // "localhost:8080/x", as curl reads it
    sep = 0;
  } else {
    url.scheme = text.substr(0, sep);
    std::transform(url.scheme.begin(), url.scheme.end(), url.scheme.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    sep += 3;
  }
  if (url.scheme != "http" && url.scheme != "https") {
    *why = "only http:// and https:// URLs can be requested, not " + url.scheme + "://";
    return std::nullopt;
  }
  size_t end = text.find_first_of("/?#", sep);
  std::string authority =
      text.substr(sep, end == std::string::npos ? std::string::npos : end - sep);
  std::string rest = end == std::string::npos ? "" : text.substr(end);
  // The fragment is cut off and never becomes part of the target.
  rest = rest.substr(0, rest.find('#'));
  // The last '@' ends the credentials, so "a@b:c@h" gives user "a@b", password "c" and host "h".
  size_t at = authority.rfind('@');
  if (at != std::string::npos) {
    std::string userinfo = Unquote(authority.substr(0, at));
    // Basic credentials need a colon, so a user name without a password gets an empty one.
    if (userinfo.find(':') == std::string::npos) userinfo += ":";
    url.authorization = "Basic " + Base64(userinfo);
    authority = authority.substr(at + 1);
  }
  if (!authority.empty() && authority[0] == '[') {
    *why = "netvane speaks IPv4 and host names, not IPv6 addresses";
    return std::nullopt;
  }
  size_t colon = authority.find(':');
  url.host = authority.substr(0, colon);
  url.port = url.scheme == "https" ? 443 : 80;
  if (colon != std::string::npos) {
    std::string port = authority.substr(colon + 1);
    // At most five digits keeps std::stoi from overflowing. An empty or non-numeric port becomes
    // 0, which the range test refuses.
    bool digits =
        !port.empty() && port.size() <= 5 &&
        std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); });
    int value = digits ? std::stoi(port) : 0;
    if (value < 1 || value > 65535) {
      *why = "the URL's port is not a number from 1 to 65535";
      return std::nullopt;
    }
    url.port = value;
  }
  if (url.host.empty() || url.host.find_first_of(" /\\") != std::string::npos) {
    *why = "the URL names no host";
    return std::nullopt;
  }
  if (rest.empty() || rest[0] != '/') rest = "/" + rest;
  url.target = Quote(rest);
  return url;
}

std::optional<Url> Resolve(const Url& base, const std::string& location, std::string* why) {
  if (location.find("://") != std::string::npos) {
    return ParseUrl(location, why);
  }
  if (location.starts_with("//")) {
    // Only the scheme comes from the base here. Like an absolute location, this one carries just
    // the credentials it names itself, not the base's.
    return ParseUrl(base.scheme + ":" + location, why);
  }
  std::string target = location;
  if (location.empty() || location[0] == '?') {
    target = base.target.substr(0, base.target.find('?')) + location;
  } else if (location[0] != '/') {
    // The query goes first, so a '/' inside it is not taken for a directory. From "/a/b?x=1/2",
    // "../c" becomes "/a/../c" and then "/c".
    std::string dir = base.target.substr(0, base.target.find('?'));
    dir = dir.substr(0, dir.rfind('/') + 1);
    target = dir + location;
  }
  size_t query = target.find('?');
  // Dots are removed from the path alone; a ".." inside the query is data and stays.
  std::string path = RemoveDots(target.substr(0, query));
  if (query != std::string::npos) path += target.substr(query);
  std::string authority = base.host + ":" + std::to_string(base.port);
  std::optional<Url> url = ParseUrl(base.scheme + "://" + authority + path, why);
  // The text rebuilt above holds no credentials, so they are copied over; host and port are still
  // the base's.
  if (url) url->authorization = base.authorization;
  return url;
}

std::string Base64(const std::string& data) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  auto at = [&](size_t k) { return static_cast<unsigned char>(data[k]); };
  for (; i + 2 < data.size(); i += 3) {
    // Three bytes form 24 bits, read as four 6-bit indexes from the top: "abc" is 0x616263, giving
    // 24, 22, 9, 35, or "YWJj".
    unsigned v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  // Leftover bytes are padded with zero bits and '=': "a" gives "YQ==", "ab" gives "YWI=". `v` is
  // below 2^24, so `v >> 18` needs no mask. Empty data gives an empty string.
  if (data.size() - i == 1) {
    unsigned v = at(i) << 16;
    out += std::string{kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], '=', '='};
  } else if (data.size() - i == 2) {
    unsigned v = at(i) << 16 | at(i + 1) << 8;
    out +=
        std::string{kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
  }
  return out;
}

}  // namespace vane
