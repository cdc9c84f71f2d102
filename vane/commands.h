// The commands of vane besides get and post, one function each, taking the words after
// the command's name and answering the exit code.
#pragma once

#include <string>
#include <vector>

namespace vane {

int VersionCommand(const std::vector<std::string>& words);
int Md5Command(const std::vector<std::string>& words);
int Base64Command(const std::vector<std::string>& words);
int AddressesCommand(const std::vector<std::string>& words);
int CookieCommand(const std::vector<std::string>& words);
int GroupCommand(const std::vector<std::string>& words);
int ServeCommand(const std::vector<std::string>& words);
int MailCommand(const std::vector<std::string>& words);

}  // namespace vane
