// Descriptors the tests and the benchmarks hold: pty pairs, pipes, writing
// all of a buffer and reading what comes back. Failures to set one up throw
// std::runtime_error with the system's reason.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace lorvane::testing {

using namespace std::chrono_literals;
/// How long a test waits for something that should come at once.
inline constexpr std::chrono::milliseconds LONG_WAIT = 10s;

/// A pty pair, both ends close-on-exec; the master stays with the test, the
/// slave (or its name) goes to the program under test.
struct Pty {
  int master = -1;
  int slave = -1;
  std::string slaveName;
  /// A new pair whose window is `columns` x `rows`.
  static Pty open(int columns = 80, int rows = 25);
  void closeMaster();
  void closeSlave();
  Pty() = default;
  Pty(Pty&& other) noexcept;
  Pty& operator=(Pty&& other) noexcept;
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;
  ~Pty();
};

/// A pipe whose two ends (close-on-exec) close with it.
struct Pipe {
  int read = -1;
  int write = -1;
  static Pipe open();
  void closeRead();
  void closeWrite();
  Pipe() = default;
  Pipe(Pipe&& other) noexcept;
  Pipe& operator=(Pipe&& other) noexcept;
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe();
};

/// Closes `fd` if it is open and sets it to -1.
void closeFd(int& fd);

/// Writes all of `bytes` to a blocking or non-blocking fd; throws when the
/// write fails (the far end gone, a bad fd).
void writeAll(int fd, std::string_view bytes);

/// Reads from `fd` into `into` until `needle` appears in it, the fd ends, or
/// `timeout` runs out. True when the needle was seen.
bool readUntil(int fd, std::string& into, std::string_view needle,
               std::chrono::milliseconds timeout = LONG_WAIT);
/// Reads whatever arrives on `fd` until it ends or `quiet` passes with nothing.
void readFor(int fd, std::string& into, std::chrono::milliseconds quiet);

/// Bytes waiting in a descriptor's input (a pty's, a pipe's) to be read.
int unread(int fd);

}  // namespace lorvane::testing
