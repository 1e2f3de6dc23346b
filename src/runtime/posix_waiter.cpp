#include "runtime/posix_waiter.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <initializer_list>
#include <poll.h>
#include <unistd.h>

#include "runtime/signals.h"

namespace lorvane {
namespace {

constexpr short HANG_UP_EVENTS = POLLHUP | POLLERR | POLLNVAL;
// How often a descriptor left out for its hang-up is looked at again.
constexpr int HUNG_UP_RECHECK_MS = 500;

// The smaller of two timeouts, where -1 is no limit.
int smaller(int a, int b) {
  if (a < 0) return b;
  if (b < 0) return a;
  return std::min(a, b);
}

// Reads away what woke the poll, so that it does not wake the next one.
void drain(int fd) {
  char buf[64];
  struct pollfd p {fd, POLLIN, 0};
  while (poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0) {
    if (read(fd, buf, sizeof buf) <= 0) break;
  }
}

}  // namespace

PosixWaiter::PosixWaiter(int wakeFd) : wakeFd_(wakeFd) {}

// A descriptor left out earlier stays out while a look at it shows only the
// hang-up again; once it shows anything else (input, or quiet) it is polled
// as before.
bool PosixWaiter::stillHungUp(int fd) {
  auto it = std::find(hungUp_.begin(), hungUp_.end(), fd);
  if (it == hungUp_.end()) return false;
  struct pollfd p {fd, POLLIN, 0};
  int n = poll(&p, 1, 0);
  if (n == 1 && (p.revents & HANG_UP_EVENTS) != 0 && (p.revents & POLLIN) == 0) return true;
  hungUp_.erase(it);
  return false;
}

std::int64_t PosixWaiter::nowMs() { return monotonicMs(); }

void PosixWaiter::pause(int ms) {
  if (ms <= 0 || hangupSignalled()) return;
  struct timespec left {ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  // Any other signal only cuts the sleep short: the rest is slept.
  while (nanosleep(&left, &left) != 0 && errno == EINTR && !hangupSignalled()) {
  }
}

WaitOutcome PosixWaiter::waitForInput(WaitSource keyboard, WaitSource link, int limitMs) {
  // Until poll says otherwise, the sources ask the kernel themselves.
  for (const WaitSource& source : {keyboard, link}) {
    if (source.seen != nullptr) source.seen->forget();
  }
  int timeout = smaller(keyboard.timeoutMs, link.timeoutMs);
  if (keyboard.fd < 0 && link.fd < 0 && timeout < 0) return WaitOutcome::NothingCanAnswer;
  // After a SIGHUP nothing is worth waiting for: the caller's line or the
  // sysop's terminal is gone. But the signal may have come after the sources
  // last looked (the link taking the line for empty until this sleep, an
  // Enter having come meanwhile): the first wait since it comes back at once,
  // so that they look again and take what came before it, and only the next
  // one says nothing can answer.
  if (hangupSignalled()) {
    if (hangUpTold_) return WaitOutcome::NothingCanAnswer;
    hangUpTold_ = true;
    return outcome();
  }
  // The door's limit on waiting is no reason to wait: it only cuts the sleep.
  timeout = smaller(timeout, limitMs);

  // Forget descriptors the sources no longer report.
  std::erase_if(hungUp_, [&](int fd) { return fd != keyboard.fd && fd != link.fd; });

  struct pollfd fds[3];
  nfds_t n = 0;
  bool leftOut = false;
  for (int fd : {keyboard.fd, link.fd}) {
    if (fd < 0 || (n > 0 && fds[0].fd == fd)) continue;
    if (stillHungUp(fd)) {
      leftOut = true;
      continue;
    }
    // POLLRDHUP: a socket whose far end shut down its sending side.
    fds[n++] = {fd, POLLIN | POLLRDHUP, 0};
  }
  nfds_t sources = n;
  if (wakeFd_ >= 0) fds[n++] = {wakeFd_, POLLIN, 0};
  if (leftOut) timeout = smaller(timeout, HUNG_UP_RECHECK_MS);

  ++polls_;
  int ready = poll(fds, n, timeout);
  // A SIGHUP that woke this sleep (or came meanwhile) is told by its return:
  // the sources look next, before any other wait.
  if (hangupSignalled()) hangUpTold_ = true;
  if (ready < 0 && errno == EINTR) return outcome();  // a signal came; the sources look for themselves
  // A sleep the system refuses (a seccomp profile, say) would come back at
  // once every time: the door would spin and never see an answer come.
  if (ready < 0) return WaitOutcome::NothingCanAnswer;
  // What poll saw on each source's descriptor (nothing, after a timeout).
  for (const WaitSource& source : {keyboard, link}) {
    if (source.seen == nullptr) continue;
    for (nfds_t i = 0; i < sources; ++i) {
      if (fds[i].fd == source.fd) source.seen->tell(fds[i].revents);
    }
  }
  if (ready == 0) return outcome();

  for (nfds_t i = 0; i < sources; ++i) {
    short ev = fds[i].revents;
    if ((ev & HANG_UP_EVENTS) != 0 && (ev & POLLIN) == 0) hungUp_.push_back(fds[i].fd);
  }
  if (wakeFd_ >= 0 && fds[sources].revents != 0) drain(wakeFd_);
  return outcome();
}

// Both counts are looked at, so that neither is left to report a second time.
WaitOutcome PosixWaiter::outcome() {
  const bool resized = resizes_.takeNew();
  const bool continued = continues_.takeNew();
  return resized || continued ? WaitOutcome::Resized : WaitOutcome::Woken;
}

}  // namespace lorvane
