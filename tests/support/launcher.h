// Starting a program the way a board starts a door: chosen descriptors 0, 1
// and 2 and nothing else open, default signal dispositions, no blocked
// signals, a working directory and an environment of the caller's choosing.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace lorvane::testing {

struct Launch {
  /// argv[0] is the program's path (not looked up on PATH).
  std::vector<std::string> argv;
  /// The working directory; "" keeps this process's.
  std::string directory;
  /// The whole environment, "NAME=value" each.
  std::vector<std::string> environment;
  /// The program's fd 0, 1 and 2; -1 gives it /dev/null there.
  int fd0 = -1;
  int fd1 = -1;
  int fd2 = -1;
  /// Given to the program as fd 3, close-on-exec: for beforeExec to report
  /// through. -1: none.
  int fd3 = -1;
  /// A session of its own (and so a process group); false: only a process
  /// group of its own, in this process's session.
  bool newSession = true;
  /// Made the program's controlling terminal (needs newSession); -1: none.
  int controllingTerminal = -1;
  /// Runs in the child just before exec, its descriptors, signals and working
  /// directory already set; plain system calls only.
  std::function<void()> beforeExec;
};

/// PATH=/usr/bin:/bin and TERM=xterm, with `added` on top.
std::vector<std::string> cleanEnvironment(const std::map<std::string, std::string>& added = {});

/// The command that runs `program`, one built with the tests: the emulator's
/// words first when the tests run under one (a build for another machine,
/// run by qemu-user), then the program's path.
std::vector<std::string> targetCommand(const std::string& program);
/// The same command as one line for sh, each word quoted.
std::string targetShellCommand(const std::string& program);
/// Whether the programs built with the tests run under an emulator.
bool underEmulation();

/// Forks and execs; the child's pid. The child exits 126 when it cannot
/// enter the directory, 127 when the exec fails. Throws when fork fails.
pid_t launch(const Launch& what);

/// Exit code 0 from a normal exit.
bool exitedZero(int status);

/// For Launch::beforeExec: no core files in the node directory.
void noCoreFiles();

}  // namespace lorvane::testing
