#include "runtime/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lorvane {
namespace {

using Action = CommandLine::Action;

CommandLine parse(const std::vector<const char*>& args) {
  std::vector<const char*> argv{"lorvane"};
  argv.insert(argv.end(), args.begin(), args.end());
  return parseCommandLine(static_cast<int>(argv.size()), argv.data());
}

TEST(CommandLine, OptionsAndIgnoredArguments) {
  struct Case {
    std::vector<const char*> args;
    Action action;
    std::string dropFile;
  };
  const Case cases[] = {
      {{}, Action::RunDoor, "."},
      // A board's own arguments change nothing.
      {{"1"}, Action::RunDoor, "."},
      {{"-N", "3", "/bbs/node3", "--unknown"}, Action::RunDoor, "."},
      // The drop file, in both spellings; the last one counts.
      {{"--drop-file", "/bbs/node1/DOOR.SYS"}, Action::RunDoor, "/bbs/node1/DOOR.SYS"},
      {{"--drop-file=/bbs/node1"}, Action::RunDoor, "/bbs/node1"},
      {{"--drop-file", "a", "--drop-file=b"}, Action::RunDoor, "b"},
      {{"7", "--drop-file", "door.sys", "extra"}, Action::RunDoor, "door.sys"},
      // The next argument is the path, whatever it looks like.
      {{"--drop-file", "--help"}, Action::RunDoor, "--help"},
      {{"--drop-file", "-"}, Action::RunDoor, "-"},
      // Only the exact names: a longer or shorter word is a board's argument.
      {{"--drop-files=x"}, Action::RunDoor, "."},
      {{"--drop"}, Action::RunDoor, "."},
      {{"--helpme", "-h", "-V"}, Action::RunDoor, "."},
      // After "--" nothing is an option.
      {{"--", "--help", "--drop-file", "x"}, Action::RunDoor, "."},
      // --help and --version: the first of them wins over everything else.
      {{"--help"}, Action::ShowHelp, "."},
      {{"--version"}, Action::ShowVersion, "."},
      {{"--version", "--help"}, Action::ShowVersion, "."},
      {{"1", "--help", "--version"}, Action::ShowHelp, "."},
      {{"--help", "--drop-file"}, Action::ShowHelp, "."},
      // A path missing or empty is a mistake in the board's setup, said as such.
      {{"--drop-file"}, Action::Misused, "."},
      {{"--drop-file="}, Action::Misused, "."},
      {{"--drop-file", ""}, Action::Misused, "."},
      {{"1", "--drop-file"}, Action::Misused, "."},
      // ... unless a later --drop-file gives one.
      {{"--drop-file=", "--drop-file", "/n"}, Action::RunDoor, "/n"},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const char* a : c.args) shown += std::string(" [") + a + "]";
    const CommandLine got = parse(c.args);
    EXPECT_EQ(got.action, c.action) << shown;
    EXPECT_EQ(got.dropFile, c.dropFile) << shown;
    EXPECT_EQ(got.problem.empty(), c.action != Action::Misused) << shown;
  }
}

TEST(CommandLine, VersionAndUsage) {
  EXPECT_EQ(versionText(), "lorvane 1.02\n");
  const std::string usage(usageText());
  for (const char* needed : {"--drop-file PATH", "--help", "--version", "LORVANE_COM1",
                             "LORVANE_COM2", "LORVANE_IDLE_SECONDS", "LORVANE_BOARD", "standard error",
                             "ignored"}) {
    EXPECT_NE(usage.find(needed), std::string::npos) << needed;
  }
}

// Where a failure goes, as the manual tells it: standard error for a caller
// on stdio, but a drop file that cannot be loaded names no caller's road and
// is reported on standard output; left out where standard error is the
// caller's own line; always in the system log.
TEST(CommandLine, UsageTellsWhereFailuresGo) {
  const std::string usage(usageText());
  for (const char* needed : {"standard output", "standard error", "cannot be loaded",
                             "caller's own line", "system log"}) {
    EXPECT_NE(usage.find(needed), std::string::npos) << needed;
  }
}

}  // namespace
}  // namespace lorvane
