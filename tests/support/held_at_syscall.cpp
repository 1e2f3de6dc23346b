/*
 * Steps a process from stop to stop with ptrace until it is about to make a chosen system call.
 * The constructor seizes and stops it, runUntil resumes it repeatedly, and release detaches. The
 * kernel ties tracing to the thread that seized, so these calls must all come from that one
 * thread.
 */
#include "support/held_at_syscall.h"

#include <sys/ptrace.h>
#include <sys/wait.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

namespace lorvane::testing {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

HeldAtSyscall::HeldAtSyscall(pid_t pid) : pid_(pid) {
  if (::ptrace(PTRACE_SEIZE, pid, nullptr, reinterpret_cast<void*>(PTRACE_O_TRACESYSGOOD)) != 0) {
    why_ = std::string("ptrace(PTRACE_SEIZE): ") + std::strerror(errno);
    return;
  }
  attached_ = true;
  int status = 0;
  // PTRACE_SEIZE does not stop the process, and only a stopped one can be resumed by runUntil.
  if (::ptrace(PTRACE_INTERRUPT, pid, nullptr, nullptr) != 0 ||
      ::waitpid(pid, &status, __WALL) != pid || !WIFSTOPPED(status)) {
    why_ = "the door could not be stopped";
    attached_ = false;
  }
}

HeldAtSyscall::~HeldAtSyscall() { release(); }

bool HeldAtSyscall::runUntil(const std::vector<long>& syscalls, std::chrono::milliseconds timeout) {
  if (!attached_) return false;
  auto deadline = Clock::now() + timeout;
  // The signal to pass on at the next resume, 0 for none; it is cleared after use so that it
  // arrives once.
  long deliver = 0;
  for (;;) {
    if (::ptrace(PTRACE_SYSCALL, pid_, nullptr, reinterpret_cast<void*>(deliver)) != 0) return false;
    deliver = 0;
    int status = 0;
    pid_t r = 0;
    // waitpid has no time limit, hence the polling.
    while ((r = ::waitpid(pid_, &status, WNOHANG | __WALL)) == 0) {
      if (Clock::now() > deadline) {
        // Stop it again so that it can be let go.
        ::ptrace(PTRACE_INTERRUPT, pid_, nullptr, nullptr);
        ::waitpid(pid_, &status, __WALL);
        return false;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (r != pid_ || WIFEXITED(status) || WIFSIGNALED(status)) {
      attached_ = false;
      return false;
    }
    int sig = WSTOPSIG(status);
    // PTRACE_O_TRACESYSGOOD adds 0x80 at system call stops, which tells them from an ordinary
    // SIGTRAP.
    if (sig == (SIGTRAP | 0x80)) {
      struct __ptrace_syscall_info info {};
      // Entry and exit stop alike, and only `op` tells them apart. A further runUntil therefore
      // passes the exit of the held call and waits for the next entry.
      if (::ptrace(PTRACE_GET_SYSCALL_INFO, pid_, reinterpret_cast<void*>(sizeof info), &info) > 0 &&
          info.op == PTRACE_SYSCALL_INFO_ENTRY &&
          std::find(syscalls.begin(), syscalls.end(), static_cast<long>(info.entry.nr)) != syscalls.end()) {
        return true;
      }
    } else if ((status >> 16) != PTRACE_EVENT_STOP) {
      deliver = sig;  // a signal of the door's own: hand it on
    }
  }
}

void HeldAtSyscall::release() {
  if (!attached_) return;
  ::ptrace(PTRACE_DETACH, pid_, nullptr, nullptr);
  attached_ = false;
}

}  // namespace lorvane::testing
