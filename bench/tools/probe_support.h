// What the measuring program needs around a running door: ptys, node
// directories, starting a program on given descriptors, reading what it
// sends, and the kernel's own accounts of a process (/proc, wait4).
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

#include "e2e/sample_drop_file.h"

namespace probe {

/// Monotonic clock in nanoseconds, the same clock in every process.
std::int64_t nowNs();

/// Ends the measuring program with a message (a fault of the bench itself).
[[noreturn]] void die(const std::string& what);

/// A pty pair; the probe keeps both ends, the slave is handed to a child.
struct Pty {
  int master = -1;
  int slave = -1;
  std::string slaveName;
  static Pty open(int columns = 80, int rows = 25);
  Pty() = default;
  Pty(Pty&& other) noexcept;
  Pty& operator=(Pty&& other) noexcept;
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;
  ~Pty();
};

/// A pipe whose two ends close with it.
struct Pipe {
  int read = -1;
  int write = -1;
  static Pipe open();
  Pipe() = default;
  Pipe(Pipe&& other) noexcept;
  Pipe& operator=(Pipe&& other) noexcept;
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe();
  void closeRead();
  void closeWrite();
};

using lorvane::e2e::joinCrLf;
using lorvane::e2e::sampleLines;

/// A temporary node directory holding DOOR.SYS; removed with its contents.
class NodeDir {
 public:
  explicit NodeDir(std::string_view port);
  ~NodeDir();
  NodeDir(const NodeDir&) = delete;
  NodeDir& operator=(const NodeDir&) = delete;
  const std::string& path() const { return path_; }
  const std::string& original() const { return original_; }
  /// The bytes of the file `name` in the directory; nullopt when unreadable.
  std::optional<std::string> read(std::string_view name) const;
  /// Names of the entries, sorted.
  std::vector<std::string> entries() const;

 private:
  std::string path_;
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
/// Writes all of `bytes` to a blocking or non-blocking fd.
void writeAll(int fd, std::string_view bytes);

/// The kernel's account of a live process, summed over its threads.
struct ProcSample {
  bool ok = false;
  std::int64_t cpuNs = 0;    ///< time on a CPU (schedstat)
  std::int64_t wakeups = 0;  ///< voluntary + involuntary context switches
};
ProcSample sampleProcess(pid_t pid);
/// Private resident memory (Private_Clean + Private_Dirty) in KiB; -1 unknown.
std::int64_t privateKiB(pid_t pid);
/// A "Name:  N kB" field of /proc/PID/status (RssAnon, VmHWM) in KiB; -1 unknown.
std::int64_t statusKiB(pid_t pid, const std::string& name);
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
bool exitedZero(int status);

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
