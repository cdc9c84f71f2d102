// Form encoding (application/x-www-form-urlencoded) of the engine's UrlEncode and
// UrlDecode. Stateless: any thread may call it.
#pragma once

#include <string>
#include <string_view>

namespace netvane {

/// Form encoding: letters, digits and - _ . * are kept, space becomes "+", any other
/// byte "%" and two upper-case hex digits.
std::string FormEncode(std::string_view text);

/// Form decoding: "+" becomes a space, "%%" one "%", and "%" followed by two characters
/// the byte they spell, unvalidated (a character is worth its upper-cased code minus 55 at
/// or above 'A', else minus 48). A "%" without two characters after
/// it is kept as it is.
std::string FormDecode(std::string_view text);

}  // namespace netvane
