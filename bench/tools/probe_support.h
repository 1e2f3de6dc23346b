// What the measuring program needs around a running door: starting a program
// on given descriptors and timing its exec, reading what it sends, and how it
// ended (wait4); the ptys, pipes, node directories and /proc readers come
// from the test support library.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/drop_file_lines.h"
#include "support/fd_io.h"
#include "support/launcher.h"
#include "support/node_dir.h"
#include "support/proc.h"

namespace probe {

/// Monotonic clock in nanoseconds, the same clock in every process.
std::int64_t nowNs();

/// Ends the measuring program with a message (a fault of the bench itself).
[[noreturn]] void die(const std::string& what);

using lorvane::testing::joinCrLf;
using lorvane::testing::Pipe;
using lorvane::testing::Pty;
using lorvane::testing::sampleLines;
using lorvane::testing::writeAll;
using lorvane::testing::exitedZero;
using lorvane::testing::privateKiB;
using lorvane::testing::ProcSample;
using lorvane::testing::sampleProcess;
using lorvane::testing::statusKiB;

/// A node directory below $TMPDIR (or /tmp) holding the sample DOOR.SYS for
/// `port`; removed with its contents.
class NodeDir : public lorvane::testing::NodeDir {
 public:
  explicit NodeDir(std::string_view port);
  /// The DOOR.SYS it was made with.
  const std::string& original() const { return original_; }

 private:
  std::string original_;
};

/// How to start a program: its descriptors 0, 1 and 2, its directory and the
/// variables added to a clean environment.
struct Launch {
  std::string binary;
  /// Run in front of `binary` (a tracer and its options); empty: none.
  std::vector<std::string> wrapper;
  std::string directory;
  std::map<std::string, std::string> env;
  int fd0 = -1;
  int fd1 = -1;
  int fd2 = -1;
  /// Made the child's controlling terminal (in a session of its own); -1: none.
  int controllingTerminal = -1;
};

struct Started {
  pid_t pid = -1;
  std::int64_t execNs = 0;  ///< nowNs() in the child right before execve
};

/// Forks and execs; the child's signal dispositions and mask are the defaults.
Started start(const Launch& launch);

/// A stream the probe reads: what a program sends on one descriptor.
struct Stream {
  int fd = -1;
  std::string seen;
  bool ended = false;
  std::int64_t lastByteNs = 0;  ///< when the last read that gave bytes returned
};

/// Reads what is there on every stream that has not ended, waiting up to
/// `timeoutMs` for the first bytes. True when any bytes came.
bool pump(const std::vector<Stream*>& streams, int timeoutMs);
/// Pumps until `done()` holds (true) or `timeout` passes (false).
bool pumpUntil(const std::vector<Stream*>& streams, const std::function<bool()>& done,
               std::chrono::milliseconds timeout);
/// Pumps until nothing has come for `quiet`, or `limit` passes.
void pumpQuiet(const std::vector<Stream*>& streams, std::chrono::milliseconds quiet,
               std::chrono::milliseconds limit);
/// The number of system calls in the "total" row of an `strace -c` summary
/// file; -1 when there is none.
std::int64_t straceTotalCalls(const std::string& path);

/// How a child ended, with the CPU it used (user + system, from wait4).
struct Ended {
  int status = 0;
  std::int64_t cpuUs = 0;
};
/// Waits for `pid` while pumping `streams`; nullopt when `timeout` passes.
std::optional<Ended> reap(pid_t pid, const std::vector<Stream*>& streams,
                          std::chrono::milliseconds timeout);
/// Kills and reaps a child that is still running.
void killAndReap(pid_t pid);

/// Sorted copy's value at fraction `q` (0.5 the median) of `values`.
double quantile(std::vector<double> values, double q);

/// One flat JSON object, printed as a line.
class Json {
 public:
  Json& num(const std::string& key, double value);
  Json& integer(const std::string& key, std::int64_t value);
  Json& boolean(const std::string& key, bool value);
  Json& text(const std::string& key, std::string_view value);
  std::string str() const;

 private:
  std::string body_;
  void key(const std::string& k);
};

}  // namespace probe
