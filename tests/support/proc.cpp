#include "support/proc.h"

#include "support/launcher.h"

#include <sys/syscall.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace lorvane::testing {
namespace {

using Clock = std::chrono::steady_clock;

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream f(path);
  if (!f) return std::nullopt;
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// The fields of a stat line after the command name, from the state on (the
// name may hold blanks and parentheses; the last ')' ends it).
std::vector<std::string> statFields(const std::optional<std::string>& stat) {
  std::vector<std::string> fields;
  if (!stat) return fields;
  size_t close = stat->rfind(')');
  if (close == std::string::npos) return fields;
  std::istringstream rest(stat->substr(close + 1));
  for (std::string f; rest >> f;) fields.push_back(f);
  return fields;
}

std::int64_t fieldAfter(const std::string& text, const std::string& label) {
  std::size_t at = text.find(label);
  if (at == std::string::npos) return -1;
  return std::strtoll(text.c_str() + at + label.size(), nullptr, 10);
}

// Waits until `holds` is true at two looks 10 ms apart, so that a look that
// happened to catch a passing call is not taken for the wait.
template <typename Holds>
bool waitUntilTwice(std::chrono::milliseconds timeout, Holds holds) {
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (holds()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (holds()) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

}  // namespace

std::optional<std::string> readProc(pid_t pid, const std::string& what) {
  return readFile("/proc/" + std::to_string(pid) + "/" + what);
}

char processState(pid_t pid) {
  auto f = statFields(readProc(pid, "stat"));
  return f.empty() || f[0].empty() ? '\0' : f[0][0];
}

bool processRunning(pid_t pid) {
  const char state = processState(pid);
  return state != '\0' && state != 'Z';
}

bool sleeping(pid_t pid) { return processState(pid) == 'S'; }

bool sleepsInPoll(pid_t pid) {
  // Under an emulator the system call the kernel sees is the emulator's own,
  // numbered as on the build machine: the kernel's name for where the
  // process sleeps tells poll() apart on any machine.
  if (underEmulation()) {
    auto where = readProc(pid, "wchan");
    return where && *where == "do_sys_poll" && sleeping(pid);
  }
  auto call = readProc(pid, "syscall");
  if (!call) return false;
  std::istringstream in(*call);
  long number = -1;
  if (!(in >> number)) return false;
#ifdef SYS_poll
  const bool inPoll = number == SYS_poll || number == SYS_ppoll;
#else
  const bool inPoll = number == SYS_ppoll;  // some architectures have ppoll alone
#endif
  return inPoll && sleeping(pid);
}

bool waitUntilPolling(pid_t pid, std::chrono::milliseconds timeout) {
  return waitUntilTwice(timeout, [pid] { return sleepsInPoll(pid); });
}

bool waitUntilAsleep(pid_t pid, std::chrono::milliseconds timeout) {
  return waitUntilTwice(timeout, [pid] { return sleeping(pid); });
}

std::optional<long> cpuTicks(pid_t pid) {
  auto f = statFields(readProc(pid, "stat"));
  // utime and stime are fields 14 and 15 of the line; the state is field 3.
  if (f.size() < 13) return std::nullopt;
  return std::stol(f[11]) + std::stol(f[12]);
}

std::optional<long> residentKiB(pid_t pid) {
  auto status = readProc(pid, "status");
  if (!status) return std::nullopt;
  size_t at = status->find("VmRSS:");
  if (at == std::string::npos) return std::nullopt;
  return std::stol(status->substr(at + 6));
}

bool pastExec(pid_t pid) {
  std::error_code ec;
  if (std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) ==
      std::filesystem::read_symlink("/proc/self/exe", ec)) {
    return false;
  }
  // Under an emulator both are the emulator's own program, and this process's
  // /proc/self shows the emulated program's arguments: a child not yet past
  // its exec still has the emulator's command line ending with them.
  const std::optional<std::string> mine = readFile("/proc/self/cmdline");
  const std::optional<std::string> its = readProc(pid, "cmdline");
  if (!mine || !its || mine->empty()) return true;
  return !(its->size() >= mine->size() && its->compare(its->size() - mine->size(), mine->size(), *mine) == 0);
}

bool holdsOpen(pid_t pid, const std::string& path) {
  if (!pastExec(pid)) return false;  // what it holds is still the test's own
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    if (std::filesystem::read_symlink(entry.path(), ec) == path) return true;
  }
  return false;
}

pid_t childOf(pid_t parent) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto f = statFields(readFile("/proc/" + name + "/stat"));
    if (f.size() >= 2 && f[1] == std::to_string(parent)) return static_cast<pid_t>(std::stol(name));
  }
  return -1;
}

ProcSample sampleProcess(pid_t pid) {
  ProcSample sample;
  const std::string taskDir = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  std::filesystem::directory_iterator tasks(taskDir, ec);
  if (ec) return sample;
  sample.ok = true;
  for (const auto& task : tasks) {
    const std::string dir = task.path().string();
    auto sched = readFile(dir + "/schedstat");
    auto status = readFile(dir + "/status");
    if (!sched || !status) {
      sample.ok = false;
      continue;
    }
    sample.cpuNs += std::strtoll(sched->c_str(), nullptr, 10);
    std::int64_t vol = fieldAfter(*status, "\nvoluntary_ctxt_switches:");
    std::int64_t invol = fieldAfter(*status, "\nnonvoluntary_ctxt_switches:");
    if (vol < 0 || invol < 0) sample.ok = false;
    sample.wakeups += vol + invol;
  }
  return sample;
}

std::int64_t privateKiB(pid_t pid) {
  auto rollup = readProc(pid, "smaps_rollup");
  if (!rollup) return -1;
  std::int64_t clean = fieldAfter(*rollup, "\nPrivate_Clean:");
  std::int64_t dirty = fieldAfter(*rollup, "\nPrivate_Dirty:");
  if (clean < 0 || dirty < 0) return -1;
  return clean + dirty;
}

std::int64_t statusKiB(pid_t pid, const std::string& name) {
  auto status = readProc(pid, "status");
  if (!status) return -1;
  return fieldAfter("\n" + *status, "\n" + name + ":");
}

std::int64_t bytesRead(pid_t pid) {
  auto io = readProc(pid, "io");
  if (!io) return -1;
  return fieldAfter("\n" + *io, "\nrchar:");
}

bool waitUntilEndedUnreaped(pid_t pid, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
    if (info.si_pid == pid) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

}  // namespace lorvane::testing
