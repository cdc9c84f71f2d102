// Conversions between Netvane's internal byte strings and automation strings.
//
// Inside the engine every component works on 8-bit byte strings whose text
// encoding is UTF-8. Automation strings (what crosses the bus) must be valid
// UTF-8, so bytes from a peer or a file that do not form a valid sequence are
// carried over as the character with that byte's value (Latin-1): nothing is
// dropped silently, and valid UTF-8 passes through unchanged.
#pragma once

#include <string>
#include <string_view>

namespace netvane {

/// Byte string -> automation string (always valid UTF-8).
std::string ToAutomationString(std::string_view bytes);

/// Automation string -> byte string in the engine's narrow encoding. With UTF-8
/// as the narrow encoding this is a copy; it still repairs invalid input the
/// same way as ToAutomationString, so callers may rely on valid UTF-8.
std::string ToNarrowString(std::string_view automationString);

/// True when text is valid UTF-8 (no overlong forms, no surrogates, <= U+10FFFF).
bool IsValidUtf8(std::string_view text);

}  // namespace netvane
