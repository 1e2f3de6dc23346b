/*
 * Turns the door's arguments into the CommandLine that main switches on before it installs signal
 * handlers or loads a drop file, and holds the help and version texts. One pass from left to right
 * settles the action, the path and the problem text. Nothing is printed here: main writes the
 * texts and picks the exit code. Help or version, once seen, outranks whatever --drop-file says,
 * and among several --drop-file options the last decides.
 */
#include "runtime/command_line.h"

namespace lorvane {
namespace {

constexpr std::string_view DROP_FILE_OPTION = "--drop-file";

}  // namespace

CommandLine parseCommandLine(int argc, const char* const* argv) {
  CommandLine command;
  bool shown = false;  // --help or --version seen: it decides
  for (int i = 1; i < argc; ++i) {
    // A string_view must not be built from a null pointer, so a null entry is read as "" and then
    // skipped like a board's argument.
    const std::string_view arg = argv[i] != nullptr ? argv[i] : "";
    if (arg == "--") break;
    if (arg == "--help" || arg == "--version") {
      if (!shown) {
        // This also replaces an earlier Misused: "--drop-file= --help" shows the help.
        command.action = arg == "--help" ? CommandLine::Action::ShowHelp
                                         : CommandLine::Action::ShowVersion;
        shown = true;
      }
      continue;
    }
    std::string_view path;
    bool hasPath = false;
    if (arg == DROP_FILE_OPTION) {
      // The next argument is the path, whatever it looks like, as getopt does.
      if (i + 1 < argc && argv[i + 1] != nullptr) {
        // Moving i on keeps the path from being read again as an option: "--drop-file --help"
        // names a file called "--help".
        path = argv[++i];
        hasPath = true;
      }
    } else if (arg.starts_with(DROP_FILE_OPTION) && arg[DROP_FILE_OPTION.size()] == '=') {
      // The bare option went to the branch above, so arg has a character at index 11 here.
      // "--drop-file=a=b" gives "a=b", while "--drop-files" fails the test for '=' and is ignored.
      path = arg.substr(DROP_FILE_OPTION.size() + 1);
      hasPath = true;
    } else {
      continue;  // an argument of the board's, not ours
    }
    if (!hasPath || path.empty()) {
      if (!shown) {
        command.action = CommandLine::Action::Misused;
        command.problem = "lorvane: --drop-file needs a path (try lorvane --help)\n";
      }
      continue;
    }
    command.dropFile = std::string(path);
    // A later good path takes back an earlier misuse, so "--drop-file= --drop-file b" runs with b;
    // in the reverse order the action ends as Misused. ShowHelp and ShowVersion stay as they are.
    if (command.action == CommandLine::Action::Misused) {
      command.action = CommandLine::Action::RunDoor;
      command.problem.clear();
    }
  }
  return command;
}

// Variable names and exit codes are written out by hand, so a change to those main uses needs one
// here too.
std::string_view usageText() {
  return "Usage: lorvane [--drop-file PATH] [ARGUMENT...]\n"
         "       lorvane --help | --version\n"
         "\n"
         "The display-mode door: shows the caller a \"Choose Display Mode\" menu and\n"
         "records the answer in DOOR.SYS. Answer 1 (colour graphics) sets line 20 to\n"
         "GR and line 39 to N; answer 2 (mono text) sets them to NG and Y; Enter alone\n"
         "changes nothing. Nothing else of the file changes.\n"
         "\n"
         "Options:\n"
         "  --drop-file PATH  the drop file itself, read and rewritten under that name,\n"
         "                    or the node directory that holds DOOR.SYS (the name in\n"
         "                    any case); without it, the working directory\n"
         "  --help            show this help and exit\n"
         "  --version         show the name and version and exit\n"
         "Every other argument is ignored (a board may pass a node number).\n"
         "\n"
         "Environment:\n"
         "  LORVANE_COM1, LORVANE_COM2\n"
         "                    the caller's line when DOOR.SYS line 1 says COM1 or\n"
         "                    COM2: a serial device's path, or \"stdio\" (also when\n"
         "                    unset or empty) for a caller on standard input and\n"
         "                    output. Any other port runs on the local side alone.\n"
         "  LORVANE_IDLE_SECONDS\n"
         "                    seconds with no key from either end before the door\n"
         "                    returns to the board as after Enter alone (200 when\n"
         "                    unset or not a whole number; 0: no limit)\n"
         "  LORVANE_BOARD     \"wwiv\": the answer 1 or 2 is kept in the caller's record\n"
         "                    in WWIV's user.lst too (in the data directory of\n"
         "                    DOOR.SYS line 33); unset: DOOR.SYS alone\n"
         "\n"
         "A failure is reported on standard output; when the caller is on standard\n"
         "input and output, on standard error instead, and not at all where that is\n"
         "the caller's own line as well. A drop file that cannot be loaded (missing,\n"
         "or refused as a whole) is always reported on standard output. Every report\n"
         "also goes to the system log. The exit code is 0 at every end of the door\n"
         "(2 for a --drop-file without a path, when the door never runs).\n";
}

// The literals are joined at compile time, so LORVANE_VERSION must expand to a string literal.
std::string_view versionText() { return "lorvane " LORVANE_VERSION "\n"; }

}  // namespace lorvane
