// How netvane reads its command line.
#include "app/command_line.h"

#include <gtest/gtest.h>

namespace netvane {
namespace {

// Gives argument lists to ParseCommandLine and compares the start mode, the prefix and the error
// text. The first test is a table of lines that must parse without an error, even those that only
// lead to the dialog; the second covers a prefix with no value. Position matters for the
// registration switch: "extra" before it still registers, while "extra" after it opens the dialog.
TEST(CommandLine, FindsTheSwitchOnlyWhenItIsTheRestOfTheLineAndShowsTheDialogOtherwise) {
  const struct {
    std::vector<std::string> args;
    StartMode mode;
    // An empty optional means that no prefix was taken, which differs from a prefix that is an
    // empty string.
    std::optional<std::string> prefix;
  } cases[] = {
      {{"-RegServer"}, StartMode::Register, {}},
      {{"/regserver"}, StartMode::Register, {}},
      {{"-REGSERVER"}, StartMode::Register, {}},
      {{"/UnregServer"}, StartMode::Unregister, {}},
      {{"-unregserver"}, StartMode::Unregister, {}},
      {{"/RegServer", "extra"}, StartMode::Dialog, {}},
      {{"extra", "/RegServer"}, StartMode::Register, {}},  // scanned from every "-" or "/"
      {{"RegServer"}, StartMode::Dialog, {}},
      {{"-RegServerX"}, StartMode::Dialog, {}},
      {{"--prefix", "/tmp/p", "-RegServer"}, StartMode::Register, "/tmp/p"},
      {{"--prefix=/tmp/p", "/UnregServer"}, StartMode::Unregister, "/tmp/p"},
      {{"--prefix=/a", "--prefix=/b", "-RegServer"}, StartMode::Register, "/b"},
      // After the switch nothing may follow, a prefix neither.
      {{"-RegServer", "--prefix", "/tmp/p"}, StartMode::Dialog, {}},
      {{"--embedding"}, StartMode::Serve, {}},
      {{"-Embedding"}, StartMode::Serve, {}},
      {{"/AUTOMATION"}, StartMode::Serve, {}},
      {{"x", "--automation"}, StartMode::Serve, {}},
      {{"-embedding", "-RegServer"}, StartMode::Register, {}},
      {{"embedding"}, StartMode::Dialog, {}},
      {{}, StartMode::Dialog, {}},
      // The usage text is asked for; the bus's own flag does not hide the question.
      {{"-h"}, StartMode::Usage, {}},
      {{"--help"}, StartMode::Usage, {}},
      {{"--embedding", "--help"}, StartMode::Usage, {}},
      {{"--prefix", "/tmp/p", "--help"}, StartMode::Usage, "/tmp/p"},
      {{"-help"}, StartMode::Dialog, {}},
  };
  for (const auto& c : cases) {
    // The joined arguments serve only as the failure message, to tell which row failed.
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    const CommandLine parsed = ParseCommandLine(c.args);
    EXPECT_EQ(parsed.mode, c.mode) << line;
    EXPECT_EQ(parsed.prefix, c.prefix) << line;
    EXPECT_TRUE(parsed.error.empty()) << line;
  }
}

TEST(CommandLine, PrefixWithoutAFolderIsAnError) {
  // The value can be missing in three ways: no next argument, nothing after the equals sign, or an
  // empty next argument. Each gives the usage mode as "--help" does, but with an error text, which
  // is what tells the two apart.
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"--prefix"}, {"--prefix="}, {"--prefix", ""}}) {
    const CommandLine parsed = ParseCommandLine(args);
    EXPECT_EQ(parsed.mode, StartMode::Usage);
    EXPECT_FALSE(parsed.error.empty());
  }
}

}  // namespace
}  // namespace netvane
