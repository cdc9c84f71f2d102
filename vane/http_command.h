// vane get and vane post: one HTTP exchange (and its redirects) through an engine object,
// the bodies moved by descriptor.
#pragma once

#include <string>
#include <vector>

namespace vane {

int GetCommand(const std::vector<std::string>& words);
int PostCommand(const std::vector<std::string>& words);

}  // namespace vane
