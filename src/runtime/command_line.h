// What the command line asks of the door. Boards pass what their sysops
// configured (a node number, a path), so only three options mean anything
// and every other argument is ignored.
#pragma once

#include <string>
#include <string_view>

namespace lorvane {

struct CommandLine {
  enum class Action {
    RunDoor,      ///< run the door on the drop file at `dropFile`
    ShowHelp,     ///< --help: the usage on standard output
    ShowVersion,  ///< --version: the name and version on standard output
    Misused,      ///< --drop-file without a path: `problem` says so
  };
  Action action = Action::RunDoor;
  /// The drop file itself, or the directory that holds it.
  std::string dropFile = ".";
  /// For Misused: one line saying what is wrong.
  std::string problem;
};

/// Reads argv[1..argc-1]: "--drop-file PATH" or "--drop-file=PATH" (the last
/// one counts), "--help", "--version" (the first of the two counts, and
/// wins over everything else), "--" (nothing after it is an option). Every
/// other argument is ignored. A --drop-file with no path after it, or an
/// empty one, is Misused.
CommandLine parseCommandLine(int argc, const char* const* argv);

/// The text --help shows.
std::string_view usageText();

/// The text --version shows: "lorvane 1.02" and a line end.
std::string_view versionText();

}  // namespace lorvane
