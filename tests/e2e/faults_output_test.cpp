// What the door writes to stops moving, on the real binary: a caller's pipe,
// socket or terminal that takes nothing more, a system log that stops
// reading, a machine without /proc, a sleep the system refuses. Each test
// fails if the door kept the node, or lost a report the sysop could have had.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <stddef.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "e2e/fault_tools.h"
#include "e2e/harness.h"
#include "runtime/posix_program_ends.h"
#include "runtime/program_ends.h"
#include "support/case_name.h"
#include "support/child_process.h"

namespace lorvane::e2e {
namespace {

// The exit code a door's process gives when what the test asked of its
// start (a mount namespace, a seccomp filter) cannot be had here.
constexpr int CANNOT_HERE = 125;

bool cannotHere(const Ended& e) {
  return e.ended && WIFEXITED(e.status) && WEXITSTATUS(e.status) == CANNOT_HERE;
}

// Writes `value` to the file `path`; plain system calls only.
bool writeFile(const char* path, const char* value) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::size_t n = 0;
  while (value[n] != '\0') ++n;
  const bool done = ::write(fd, value, n) == static_cast<ssize_t>(n);
  return ::close(fd) == 0 && done;
}

// "N N 1": the id mapped to itself in a user namespace.
std::string selfMap(unsigned id) {
  const std::string s = std::to_string(id);
  return s + " " + s + " 1";
}

// Before exec: a mount namespace of the door's own (inside a user namespace
// of its own where the test is not root), then `mounts`; exits CANNOT_HERE
// where any of it fails.
std::function<void()> inAMountNamespace(std::function<bool()> mounts) {
  const bool root = ::geteuid() == 0;
  const std::string uidMap = selfMap(::getuid());
  const std::string gidMap = selfMap(::getgid());
  return [=] {
    noCoreFiles();
    if (root) {
      if (::unshare(CLONE_NEWNS) != 0) ::_exit(CANNOT_HERE);
    } else if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0 ||
               !writeFile("/proc/self/setgroups", "deny") ||
               !writeFile("/proc/self/uid_map", uidMap.c_str()) ||
               !writeFile("/proc/self/gid_map", gidMap.c_str())) {
      ::_exit(CANNOT_HERE);
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 || !mounts()) {
      ::_exit(CANNOT_HERE);
    }
  };
}

// /proc hidden under an empty file system, as in a chroot without it.
bool hideProc() { return ::mount("none", "/proc", "tmpfs", 0, nullptr) == 0; }

// The address sanitizer's run-time reads /proc itself (the stack's bounds,
// the leak check): a build with it cannot run without /proc.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool RUNS_WITHOUT_PROC = false;
#else
constexpr bool RUNS_WITHOUT_PROC = true;
#endif
constexpr const char* NEEDS_PROC = "a build with the address sanitizer needs /proc";

// /dev a file system holding only "log", the socket at `path`.
std::function<bool()> logSocketAt(const std::string& path) {
  return [path] {
    if (::mount("none", "/dev", "tmpfs", 0, nullptr) != 0) return false;
    const int mountPoint = ::open("/dev/log", O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    return mountPoint >= 0 && ::close(mountPoint) == 0 &&
           ::mount(path.c_str(), "/dev/log", nullptr, MS_BIND, nullptr) == 0;
  };
}

sockaddr_un addressOf(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long");
  path.copy(address.sun_path, path.size());
  return address;
}

int boundSocket(int type, const std::string& path) {
  const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  const sockaddr_un address = addressOf(path);
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("cannot bind " + path);
  }
  return fd;
}

// Sends datagrams to `path` until its queue takes no more.
void fillDatagramQueue(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const sockaddr_un address = addressOf(path);
  ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  const std::string filler(100, 'f');
  int sent = 0;
  while (::send(fd, filler.data(), filler.size(), 0) > 0) ++sent;
  ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << std::strerror(errno);
  ASSERT_GT(sent, 0);
  ::close(fd);
}

// Connects to the listening `path` until its queue of connections is full;
// the connections stay open while the returned descriptors do.
std::vector<int> fillBacklog(const std::string& path) {
  std::vector<int> held;
  const sockaddr_un address = addressOf(path);
  for (;;) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      EXPECT_EQ(errno, EAGAIN) << std::strerror(errno);
      ::close(fd);
      return held;
    }
    held.push_back(fd);
  }
}

// ---- The system log --------------------------------------------------------

// A failure report while /dev/log is a log socket of the test's own: one that
// reads, one whose queue is full, a stream socket that listens, one whose
// queue of connections is full. The report reaches standard output (a local
// run with no drop file) or standard error (the caller on stdio, drop-file
// line 3 too large), always before the log line; the door never waits for a
// log that cannot take it.
enum class Log { Reads, Full, StreamReads, StreamBacklogFull };

struct LogCase {
  const char* name;
  Log log;
  bool callerOnStdio;
};

void PrintTo(const LogCase& c, std::ostream* os) { *os << c.name; }

class SystemLog : public FaultTest, public ::testing::WithParamInterface<LogCase> {};

TEST_P(SystemLog, TakesTheLineAfterTheReportOrDropsItAtOnce) {
  const LogCase& c = GetParam();
  NodeDir node;
  NodeDir logDir;
  const std::string path = logDir.file("log");
  const bool stream = c.log == Log::StreamReads || c.log == Log::StreamBacklogFull;
  const int log = boundSocket(stream ? SOCK_STREAM : SOCK_DGRAM, path);
  std::vector<int> held;
  if (stream) {
    ASSERT_EQ(::listen(log, 0), 0);
  }
  if (c.log == Log::Full) fillDatagramQueue(path);
  if (c.log == Log::StreamBacklogFull) held = fillBacklog(path);
  if (c.callerOnStdio) node.write("DOOR.SYS", joinCrLf(sampleWithLine("COM1:", 3, "32768")));
  DoorOptions o;
  o.road = Road::Pipes;
  // Where the log reads, the report's own output starts full: the log line
  // must not come while the report waits for it.
  const bool reportWaits = c.log == Log::Reads;
  Pipe full = Pipe::open();
  if (reportWaits && !c.callerOnStdio) {
    ASSERT_EQ(::fcntl(full.write, F_SETFL, O_NONBLOCK), 0);
    while (::write(full.write, "f", 1) > 0) {
    }
    ASSERT_EQ(::fcntl(full.write, F_SETFL, 0), 0);
    o.fd1 = full.write;
  }
  o.beforeExec = [start = inAMountNamespace(logSocketAt(path)), fill = reportWaits && c.callerOnStdio] {
    start();
    if (!fill) return;
    const int flags = ::fcntl(2, F_GETFL);
    if (::fcntl(2, F_SETFL, flags | O_NONBLOCK) != 0) ::_exit(CANNOT_HERE);
    while (::write(2, "f", 1) > 0) {
    }
    if (::fcntl(2, F_SETFL, flags) != 0) ::_exit(CANNOT_HERE);
  };
  Door door(node, o);
  full.closeWrite();
  const std::string message = c.callerOnStdio ? "Overflow in module LORVN02  at address "
                                              : "File not found in module LORVN02  at address ";

  std::string logged;
  std::string reported;
  if (reportWaits) {
    if (!waitUntilAsleep(door.pid())) {
      const Ended e = finish(door);
      if (cannotHere(e)) GTEST_SKIP() << "no mount namespace of the door's own can be made here";
      FAIL() << "the door never waited for its report's output";
    }
    char b;
    EXPECT_EQ(::recv(log, &b, 1, MSG_DONTWAIT | MSG_PEEK), -1) << "the log line came before the report";
    ASSERT_TRUE(readUntil(c.callerOnStdio ? door.errors() : full.read, reported, message));
    ASSERT_TRUE(readUntil(log, logged, message)) << logged;
  }
  const Ended e = finish(door);
  if (cannotHere(e)) GTEST_SKIP() << "no mount namespace of the door's own can be made here";
  ASSERT_TRUE(endedCleanly(e)) << "a log that cannot take the line held the door";
  if (!reportWaits) reported = c.callerOnStdio ? e.errors : e.local;
  EXPECT_NE(reported.find(message), std::string::npos) << "the report was lost: " << reported;
  if (c.log == Log::StreamReads) {
    const int connection = ::accept4(log, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(connection, 0);
    readFor(connection, logged, 200ms);  // the door has ended: its line waits already
    ::close(connection);
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(logged.back(), '\0') << "a line on a stream ends with a NUL";
  }
  if (c.log == Log::Reads || c.log == Log::StreamReads) {
    EXPECT_EQ(logged.rfind("<11>", 0), 0u) << logged;
    EXPECT_NE(logged.find("lorvane[" + std::to_string(door.pid()) + "]: " + message), std::string::npos)
        << logged;
  }
  for (int fd : held) ::close(fd);
  ::close(log);
}

INSTANTIATE_TEST_SUITE_P(
    Door, SystemLog,
    ::testing::Values(LogCase{"datagram_read_local", Log::Reads, false},
                      LogCase{"datagram_read_caller_on_stdio", Log::Reads, true},
                      LogCase{"datagram_queue_full_local", Log::Full, false},
                      LogCase{"datagram_queue_full_caller_on_stdio", Log::Full, true},
                      LogCase{"stream_read", Log::StreamReads, false},
                      LogCase{"stream_backlog_full_local", Log::StreamBacklogFull, false},
                      LogCase{"stream_backlog_full_caller_on_stdio", Log::StreamBacklogFull, true}),
    testing::CaseName());

// ---- The caller's output stops moving ------------------------------------------

// The caller's line takes nothing from the start, so the door's first send
// waits: on stdio pipes (the pipe full), a stdio socket (its send buffer
// full), a pty on stdio or as COM1's device (output stopped), with and
// without /proc. The inactivity limit or the time left ends the door as a
// silent caller's (file untouched, exit 0, nothing said), and a hang-up ends
// it as one.
enum class Stall { Pipe, Socket, PtyStdio, PtyDevice };
enum class End { Idle, TimeLeft, HangUp };

struct StallCase {
  const char* name;
  Stall stall;
  bool noProc;
  End end;
};

void PrintTo(const StallCase& c, std::ostream* os) { *os << c.name; }

class OutputStops : public FaultTest, public ::testing::WithParamInterface<StallCase> {};

TEST_P(OutputStops, EndsAtTheLimitOrTheHangUp) {
  const StallCase& c = GetParam();
  if (c.noProc && !RUNS_WITHOUT_PROC) GTEST_SKIP() << NEEDS_PROC;
  NodeDir node;
  Pty device = Pty::open();
  // Two seconds left in the call, or the inactivity limit at one second.
  const std::vector<std::string> dropLines =
      c.end == End::TimeLeft ? sampleWithLine("COM1:", 18, "2") : sampleLines("COM1:");
  node.write("DOOR.SYS", joinCrLf(dropLines));
  DoorOptions o;
  if (c.end == End::Idle) o.env["LORVANE_IDLE_SECONDS"] = "1";
  std::function<void()> start = noCoreFiles;
  if (c.noProc) start = inAMountNamespace(hideProc);
  Pipe full = Pipe::open();
  switch (c.stall) {
    case Stall::Pipe: {
      // Filled up to its last byte, and handed over blocking, as a board does.
      ASSERT_EQ(::fcntl(full.write, F_SETFL, O_NONBLOCK), 0);
      const std::string filler(4096, 'f');
      while (::write(full.write, filler.data(), filler.size()) > 0) {
      }
      while (::write(full.write, "f", 1) > 0) {
      }
      ASSERT_EQ(::fcntl(full.write, F_SETFL, 0), 0);
      o.road = Road::Pipes;
      o.fd1 = full.write;
      break;
    }
    case Stall::Socket:
      o.road = Road::Socket;
      // Filled from the door's own end before it starts, then handed over
      // blocking, as a board does.
      o.beforeExec = [start] {
        start();
        const int smallest = 1;
        const int flags = ::fcntl(1, F_GETFL);
        if (::setsockopt(1, SOL_SOCKET, SO_SNDBUF, &smallest, sizeof smallest) != 0 ||
            ::fcntl(1, F_SETFL, flags | O_NONBLOCK) != 0) {
          ::_exit(CANNOT_HERE);
        }
        const char filler[64] = {'f'};
        while (::write(1, filler, sizeof filler) > 0) {
        }
        if (::fcntl(1, F_SETFL, flags) != 0) ::_exit(CANNOT_HERE);
      };
      break;
    case Stall::PtyStdio:
      o.road = Road::PtyStdio;
      o.beforeExec = [start] {
        start();
        if (::tcflow(1, TCOOFF) != 0) ::_exit(CANNOT_HERE);
      };
      break;
    case Stall::PtyDevice:
      o.road = Road::Pipes;
      o.env["LORVANE_COM1"] = device.slaveName;
      ASSERT_EQ(::tcflow(device.slave, TCOOFF), 0);
      break;
  }
  if (!o.beforeExec) o.beforeExec = start;
  Door door(node, o);
  full.closeWrite();
  // Where no mount namespace can be made (an emulator as an ordinary user),
  // the child ends at once, before the door runs; that end is told apart
  // below, and any other end before the hang-up is a fault.
  bool endedBeforeTheHangUp = false;
  if (c.end == End::HangUp) {
    ASSERT_TRUE(eventually([&] { return !processRunning(door.pid()) || sleeping(door.pid()); }));
    endedBeforeTheHangUp = !processRunning(door.pid());
    if (!endedBeforeTheHangUp) {
      ASSERT_TRUE(waitUntilAsleep(door.pid()));
      ASSERT_FALSE(door.wait(0ms).has_value()) << "the door ended before the caller left";
      if (c.stall == Stall::PtyDevice) {
        device.closeMaster();
      } else {
        door.hangUp();
      }
    }
  }
  // Its end is waited for without reading what it sent, which would let
  // its output move again.
  eventually([&] { return !processRunning(door.pid()); });
  const Ended e = finish(door);
  if (cannotHere(e)) GTEST_SKIP() << "no mount namespace of the door's own can be made here";
  ASSERT_FALSE(endedBeforeTheHangUp) << "the door ended before the caller left";
  ASSERT_TRUE(endedCleanly(e)) << "output that stopped moving held the node";
  EXPECT_EQ(node.read("DOOR.SYS"), joinCrLf(dropLines));
  EXPECT_EQ(node.entries(), std::vector<std::string>{"DOOR.SYS"});
  if (c.end != End::HangUp) {
    EXPECT_EQ(e.errors, "");
  }
  // The output really stood still: the prompt never went out.
  // (On a socket or a pty on stdio the door's output is what finish read.)
  std::string sent = e.local;
  if (c.stall == Stall::PtyDevice) ::tcflow(device.slave, TCOON);
  if (c.stall == Stall::Pipe) readFor(full.read, sent, 100ms);
  if (c.stall == Stall::PtyDevice) readFor(device.master, sent, 100ms);
  EXPECT_EQ(sent.find(MENU_PROMPT), std::string::npos) << "the caller's output never stopped";
}

INSTANTIATE_TEST_SUITE_P(
    Door, OutputStops,
    ::testing::Values(StallCase{"pipe_idle", Stall::Pipe, false, End::Idle},
                      StallCase{"pipe_time_left", Stall::Pipe, false, End::TimeLeft},
                      StallCase{"pipe_hang_up", Stall::Pipe, false, End::HangUp},
                      StallCase{"socket_idle", Stall::Socket, false, End::Idle},
                      StallCase{"socket_hang_up", Stall::Socket, false, End::HangUp},
                      StallCase{"pty_stdio_idle", Stall::PtyStdio, false, End::Idle},
                      StallCase{"pty_device_idle", Stall::PtyDevice, false, End::Idle},
                      StallCase{"no_proc_pipe_idle", Stall::Pipe, true, End::Idle},
                      StallCase{"no_proc_pipe_hang_up", Stall::Pipe, true, End::HangUp},
                      StallCase{"no_proc_pty_stdio_idle", Stall::PtyStdio, true, End::Idle}),
    testing::CaseName());

// The sysop's side on standard output, a pipe that is full and takes
// nothing, on a machine without /proc (the pipe cannot be opened again not
// blocking): the plain stream waits for it a while and then leaves it out,
// so the Enter typed at the keyboard still ends the door.
TEST_F(FaultTest, AFullLocalPipeWithoutProcStillLetsTheDoorEnd) {
  if (!RUNS_WITHOUT_PROC) GTEST_SKIP() << NEEDS_PROC;
  NodeDir node;
  node.write("DOOR.SYS", oldFile);
  Pipe full = Pipe::open();
  ASSERT_EQ(::fcntl(full.write, F_SETFL, O_NONBLOCK), 0);
  while (::write(full.write, "f", 1) > 0) {
  }
  ASSERT_EQ(::fcntl(full.write, F_SETFL, 0), 0);
  DoorOptions o;
  o.road = Road::Pipes;
  o.fd1 = full.write;
  o.beforeExec = inAMountNamespace(hideProc);
  Door door(node, o);
  full.closeWrite();
  typeAhead(door, "\r");
  const Ended e = finish(door, 3 * LONG_WAIT);
  if (cannotHere(e)) GTEST_SKIP() << "no mount namespace of the door's own can be made here";
  ASSERT_TRUE(endedCleanly(e)) << "a full pipe held the door in a write";
  EXPECT_EQ(node.read("DOOR.SYS"), oldFile);
}

// Standard error a pipe that is full and handed over blocking (a board's
// log nobody reads): each line the door says there waits a while at most,
// then the door goes on to its end. The caller's device cannot be opened
// (said once there), neither end can answer (said there), or a failure is
// reported there on a machine without /proc.
enum class Said { CannotOpenDevice, NothingCanAnswer, ReportWithoutProc };

struct SaidCase {
  const char* name;
  Said said;
};

void PrintTo(const SaidCase& c, std::ostream* os) { *os << c.name; }

class FullStandardError : public FaultTest, public ::testing::WithParamInterface<SaidCase> {};

TEST_P(FullStandardError, HoldsTheDoorAWhileAtMost) {
  const SaidCase& c = GetParam();
  if (c.said == Said::ReportWithoutProc && !RUNS_WITHOUT_PROC) GTEST_SKIP() << NEEDS_PROC;
  NodeDir node;
  const std::vector<std::string> dropLines =
      c.said == Said::ReportWithoutProc ? sampleWithLine("COM1:", 3, "32768") : sampleLines("COM1:");
  node.write("DOOR.SYS", joinCrLf(dropLines));
  DoorOptions o;
  o.road = Road::Pipes;
  if (c.said == Said::CannotOpenDevice) o.env["LORVANE_COM1"] = node.file("no-such-device");
  o.closeStdin = c.said == Said::NothingCanAnswer;
  std::function<void()> start = noCoreFiles;
  if (c.said == Said::ReportWithoutProc) start = inAMountNamespace(hideProc);
  // Filled from the door's own end, then left blocking again.
  o.beforeExec = [start] {
    start();
    const int flags = ::fcntl(2, F_GETFL);
    if (::fcntl(2, F_SETFL, flags | O_NONBLOCK) != 0) ::_exit(CANNOT_HERE);
    while (::write(2, "f", 1) > 0) {
    }
    if (::fcntl(2, F_SETFL, flags) != 0) ::_exit(CANNOT_HERE);
  };
  Door door(node, o);
  if (c.said == Said::CannotOpenDevice) typeAhead(door, "\r");
  const Ended e = finish(door, 3 * LONG_WAIT);
  if (cannotHere(e)) GTEST_SKIP() << "no mount namespace of the door's own can be made here";
  ASSERT_TRUE(endedCleanly(e)) << "a full standard error held the door";
  EXPECT_EQ(node.read("DOOR.SYS"), joinCrLf(dropLines));
}

INSTANTIATE_TEST_SUITE_P(Door, FullStandardError,
                         ::testing::Values(SaidCase{"device_cannot_be_opened", Said::CannotOpenDevice},
                                           SaidCase{"nothing_can_answer", Said::NothingCanAnswer},
                                           SaidCase{"report_without_proc", Said::ReportWithoutProc}),
                         testing::CaseName());

// ---- A sleep the system refuses -----------------------------------------------

// Before exec: poll and ppoll fail with EPERM from then on, as under a
// seccomp profile that refuses them; exits CANNOT_HERE where no filter can be
// set (or the build is for another machine than the one that runs it).
void refusePoll() {
#if defined(__x86_64__)
  constexpr unsigned ARCH = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr unsigned ARCH = AUDIT_ARCH_AARCH64;
#elif defined(__arm__)
  constexpr unsigned ARCH = AUDIT_ARCH_ARM;
#else
  constexpr unsigned ARCH = 0;
#endif
#ifdef __NR_poll
  constexpr unsigned POLL = __NR_poll;
#else
  constexpr unsigned POLL = __NR_ppoll;
#endif
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ARCH, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, POLL, 1, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_ppoll, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  if (ARCH == 0 || ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    ::_exit(CANNOT_HERE);
  }
  if (::poll(nullptr, 0, 0) == 0 || errno != EPERM) ::_exit(CANNOT_HERE);
}

// With every sleep refused the door can never wait for an answer: it ends
// at once as nothing can answer (its line on standard error, the file
// untouched), on each road, instead of spinning until its limit.
class PollRefused : public FaultTest, public ::testing::WithParamInterface<Road> {};

TEST_P(PollRefused, EndsAsNothingCanAnswer) {
  if (testing::underEmulation()) GTEST_SKIP() << "a seccomp filter would hold the emulator's own calls";
  NodeDir node;
  const std::vector<std::string> dropLines = sampleLines(GetParam() == Road::Pipes ? "COM0:" : "COM1:");
  node.write("DOOR.SYS", joinCrLf(dropLines));
  DoorOptions o;
  o.road = GetParam();
  o.beforeExec = [] {
    noCoreFiles();
    refusePoll();
  };
  Door door(node, o);
  const Ended e = finish(door);
  if (cannotHere(e)) GTEST_SKIP() << "no seccomp filter can be set here";
  ASSERT_TRUE(endedCleanly(e)) << "the door spun instead of ending";
  EXPECT_NE(e.errors.find(NOTHING_CAN_ANSWER), std::string::npos) << e.errors;
  EXPECT_EQ(node.read("DOOR.SYS"), joinCrLf(dropLines));
}

INSTANTIATE_TEST_SUITE_P(Door, PollRefused, ::testing::Values(Road::Pipes, Road::Socket, Road::PtyStdio),
                         [](const auto& row) {
                           switch (row.param) {
                             case Road::Pipes: return "local_on_pipes";
                             case Road::Socket: return "caller_on_a_socket";
                             case Road::PtyStdio: break;
                           }
                           return "caller_on_a_pty";
                         });

}  // namespace
}  // namespace lorvane::e2e
