/*
 * Keeps a pty line busy for a set time and measures how the door at its far end bears it. Each
 * turn of the loop checks that the door still runs, samples its memory, empties what has come back
 * and offers the line more bytes. Both descriptors are non-blocking meanwhile, so a full or silent
 * line cannot hold up the loop, and they are set blocking again at the end.
 */
#include "support/flood.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "support/proc.h"

namespace lorvane::testing {

Flood flood(int master, pid_t door, std::chrono::milliseconds duration, std::mt19937& rng,
            unsigned char (*next)(std::mt19937&), std::size_t maxBurst,
            std::chrono::milliseconds pause, int localStream) {
  using Clock = std::chrono::steady_clock;
  Flood f;
  f.rssAtStartKiB = f.rssPeakKiB = residentKiB(door).value_or(0);
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  if (localStream >= 0) ::fcntl(localStream, F_SETFL, ::fcntl(localStream, F_GETFL) | O_NONBLOCK);
  auto end = Clock::now() + duration;
  std::string burst;
  while (Clock::now() < end) {
    siginfo_t info{};
    // WNOWAIT leaves an ended door waitable, so its exit status can still be collected afterwards.
    // While it runs, the call succeeds and si_pid stays 0.
    if (::waitid(P_PID, static_cast<id_t>(door), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
        info.si_pid != 0) {
      f.doorEnded = true;
      break;
    }
    if (auto rss = residentKiB(door)) f.rssPeakKiB = std::max(f.rssPeakKiB, *rss);
    char buf[4096];
    for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;) f.echoed.append(buf, static_cast<size_t>(n));
    if (localStream >= 0) {
      for (ssize_t n; (n = ::read(localStream, buf, sizeof buf)) > 0;) f.local.append(buf, static_cast<size_t>(n));
    }
    // A partly taken burst is offered again from its first untaken byte before new bytes are
    // drawn.
    if (burst.empty()) {
      // With maxBurst 256 the remainder is 0 to 255, so the size is 1 to 256; maxBurst must not be
      // 0.
      size_t size = 1 + rng() % maxBurst;
      for (size_t i = 0; i < size; ++i) burst += static_cast<char>(next(rng));
    }
    ssize_t n = ::write(master, burst.data(), burst.size());
    if (n > 0) {
      burst.erase(0, static_cast<size_t>(n));
      f.sent += static_cast<size_t>(n);
    }
    if (pause.count() > 0) {
      std::this_thread::sleep_for(pause);
    } else {
      // Until the line takes more or the echo comes back.
      pollfd p{master, POLLIN | POLLOUT, 0};
      ::poll(&p, 1, 10);
    }
  }
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) & ~O_NONBLOCK);
  if (localStream >= 0) ::fcntl(localStream, F_SETFL, ::fcntl(localStream, F_GETFL) & ~O_NONBLOCK);
  return f;
}

}  // namespace lorvane::testing
