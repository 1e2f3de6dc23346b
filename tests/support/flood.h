// A caller who floods the line: bytes into a pty master in bursts, the echo
// read meanwhile, the door's memory noted.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <random>
#include <string>

namespace lorvane::testing {

/// How far the door's resident memory may grow under a flood.
inline constexpr long MEMORY_GROWTH_BOUND_KIB = 48 * 1024;

struct Flood {
  std::string echoed;  // what the caller got meanwhile
  std::string local;   // what the door's local stream gave meanwhile, when it was read
  std::size_t sent = 0;  // bytes the line took
  long rssAtStartKiB = 0;
  long rssPeakKiB = 0;
  bool doorEnded = false;
};

/// Writes bytes from `next` into `master` in bursts of 1 to `maxBurst` bytes,
/// `pause` apart (0: as fast as the line takes them), reading the echo
/// meanwhile and noting the door's memory, until `duration` passes or the
/// door (a child of this process) ends. With `localStream` (the test's end of
/// the door's standard output) that is read meanwhile too, as a board's log
/// would be, so the door never waits for it.
Flood flood(int master, pid_t door, std::chrono::milliseconds duration, std::mt19937& rng,
            unsigned char (*next)(std::mt19937&), std::size_t maxBurst = 256,
            std::chrono::milliseconds pause = std::chrono::milliseconds(1), int localStream = -1);

}  // namespace lorvane::testing
