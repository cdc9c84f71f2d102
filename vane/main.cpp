// vane: Netvane's engine from the shell. One subcommand per job; each creates its engine
// object over the session bus, as every client does, and releases it when it ends.
#include <unistd.h>

#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "client/object_proxy.h"
#include "vane/cli.h"
#include "vane/commands.h"
#include "vane/http_command.h"
#include "vane/session.h"

namespace {

constexpr char kHelp[] = R"(usage: vane COMMAND [ARGS]   (vane COMMAND --help for each)
Netvane's networking engine from the shell.

  get URL           fetch a URL (-o FILE, -H, -L, -i, --fail, --max-time S, -s)
  post URL          send a body (--data TEXT, --data-binary @FILE or @-)
  serve [DIR]       serve a folder over HTTP (--port N, --tls CERT KEY)
  cookie get|set    read or write a shared cookie
  group listen|send multicast messages
  mail              send the text on standard input as a mail
  md5 [FILE]        MD5 digest
  base64 [-d]       encode or decode standard input
  addresses         this machine's addresses
  version           the versions of vane and netvane

Example:
  vane get -L -o demo.bin http://127.0.0.1:8080/demo.bin
Exit status: 0 success, 2 usage, 4 netvane unavailable, 7 could not connect,
18 response cut short or failed, 22 HTTP error with --fail, 23 write error,
28 timed out; see vane(1).
)";

// One row of the dispatch table. `run` gets the words after the command's name and returns the
// exit status.
struct Command {
  const char* name;
  int (*run)(const std::vector<std::string>&);
};

// main finds commands through this table alone, so a new one needs a row here; kHelp is separate
// text and has to be kept in step by hand.
constexpr Command kCommands[] = {
    {"get", vane::GetCommand},
    {"post", vane::PostCommand},
    {"serve", vane::ServeCommand},
    {"cookie", vane::CookieCommand},
    {"group", vane::GroupCommand},
    {"mail", vane::MailCommand},
    {"md5", vane::Md5Command},
    {"base64", vane::Base64Command},
    {"addresses", vane::AddressesCommand},
    {"version", vane::VersionCommand},
};

}  // namespace

// Picks the row, runs it, and turns what it throws into a message on standard error and an exit
// status.
int main(int argc, char** argv) {
  std::vector<std::string> words(argv + 1, argv + argc);
  if (words.empty() || words[0] == "-h" || words[0] == "--help" || words[0] == "help") {
    std::cout << kHelp;
    // The help appears in both cases, but a call without any words still ends with the usage
    // status, so a script notices the missing command.
    return words.empty() ? vane::kExitUsage : vane::kExitOk;
  }
  // Renamed so that the option finds the same row as the subcommand.
  if (words[0] == "--version") words[0] = "version";
  const Command* command = nullptr;
  for (const Command& c : kCommands) {
    if (words[0] == c.name) command = &c;
  }
  if (command == nullptr) {
    std::cerr << "vane: unknown command \"" << words[0] << "\": try vane --help" << std::endl;
    return vane::kExitUsage;
  }
  // Installed before the command starts, so that Ctrl-C during it sets a flag and leaves the
  // command time to release its engine object.
  vane::InstallSignals();
  try {
    // Drops the command's own name: "vane md5 a.txt" passes on {"a.txt"}. The handlers below are
    // tried from top to bottom, so std::exception has to stay last.
    return command->run({words.begin() + 1, words.end()});
  } catch (const vane::UsageError& error) {
    std::cerr << "vane " << command->name << ": " << error.what() << " (try vane " << command->name
              << " --help)" << std::endl;
    return error.Code();
  } catch (const vane::Failure& error) {
    std::cerr << "vane: " << error.what() << std::endl;
    return error.Code();
  } catch (const netvane::BusCallError& error) {
    // Errors while an object is made through CreateObject arrive as Failure; those of later bus
    // calls end here.
    std::cerr << "vane: netvane failed: " << error.what() << std::endl;
    return vane::kExitNoEngine;
  } catch (const std::exception& error) {
    std::cerr << "vane: " << error.what() << std::endl;
    return vane::kExitFailure;
  }
}
