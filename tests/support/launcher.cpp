#include "support/launcher.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace lorvane::testing {

std::vector<std::string> cleanEnvironment(const std::map<std::string, std::string>& added) {
  std::map<std::string, std::string> all = {{"PATH", "/usr/bin:/bin"}, {"TERM", "xterm"}};
  for (const auto& [name, value] : added) all[name] = value;
  std::vector<std::string> env;
  for (const auto& [name, value] : all) env.push_back(name + "=" + value);
  return env;
}

// The emulator's path and arguments, separated by spaces; empty when the
// tests run on the machine they are built for.
#ifndef LORVANE_EMULATOR
#define LORVANE_EMULATOR ""
#endif

std::vector<std::string> targetCommand(const std::string& program) {
  std::vector<std::string> words;
  const std::string_view emulator = LORVANE_EMULATOR;
  for (std::size_t at = 0; at < emulator.size();) {
    std::size_t end = emulator.find(' ', at);
    if (end == std::string_view::npos) end = emulator.size();
    if (end > at) words.emplace_back(emulator.substr(at, end - at));
    at = end + 1;
  }
  words.push_back(program);
  return words;
}

std::string targetShellCommand(const std::string& program) {
  std::string line;
  for (const std::string& word : targetCommand(program)) {
    if (!line.empty()) line += ' ';
    line += '\'';
    for (char c : word) line += c == '\'' ? std::string("'\\''") : std::string(1, c);
    line += '\'';
  }
  return line;
}

bool underEmulation() { return std::string_view(LORVANE_EMULATOR).size() > 0; }

pid_t launch(const Launch& what) {
  // Everything the child needs is made before the fork, so that between fork
  // and exec it makes only system calls.
  std::vector<std::string> args = what.argv;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStrings = what.environment;
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  if (argv.size() < 2) throw std::runtime_error("launch: no program");

  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid > 0) {
    if (!what.newSession) ::setpgid(pid, pid);  // also here, so a kill of the group never misses it
    return pid;
  }
  if (what.newSession) {
    ::setsid();
    if (what.controllingTerminal >= 0) ::ioctl(what.controllingTerminal, TIOCSCTTY, 0);
  } else {
    ::setpgid(0, 0);
  }
  // Descriptors are moved above 3 first, so that dup2 onto 0..3 never
  // closes one that a later dup2 still needs.
  int fds[4] = {what.fd0, what.fd1, what.fd2, what.fd3};
  for (int& fd : fds) {
    if (fd >= 0 && fd <= 3) fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 4);
  }
  for (int i = 0; i < 3; ++i) {
    const int fd = fds[i] >= 0 ? fds[i] : ::open("/dev/null", O_RDWR);
    ::dup2(fd, i);
  }
  int lowestClosed = 3;
  if (fds[3] >= 0) {
    ::dup2(fds[3], 3);
    ::fcntl(3, F_SETFD, FD_CLOEXEC);
    lowestClosed = 4;
  }
  // Nothing else of the test's (or of whatever started it) leaks in.
  ::close_range(static_cast<unsigned>(lowestClosed), ~0U, 0);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int s = 1; s < NSIG; ++s) ::signal(s, SIG_DFL);
  if (!what.directory.empty() && ::chdir(what.directory.c_str()) != 0) ::_exit(126);
  if (what.beforeExec) what.beforeExec();
  ::execve(argv[0], argv.data(), envp.data());
  ::_exit(127);
}

bool exitedZero(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

void noCoreFiles() {
  struct rlimit none {0, 0};
  ::setrlimit(RLIMIT_CORE, &none);
}

}  // namespace lorvane::testing
