/*
 * Starts the door as a child process on the descriptors a test asks for, keeps the opposite ends
 * and collects what comes back. Door's constructor builds the channels, hands the child's ends to
 * testing::launch and stores its own; waiting, draining and hanging up then work on those stored
 * descriptors, where -1 stands for closed or absent. Call puts a caller's pty and a drop file
 * around a Door, and both have to be ready before the Door is made, since its constructor launches
 * at once.
 */
#include "e2e/harness.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <stdexcept>
#include <utility>

#ifndef LORVANE_BINARY
#define LORVANE_BINARY "lorvane"
#endif

namespace lorvane::e2e {

bool waitUntilTaken(pid_t pid, std::int64_t before, std::size_t bytes, std::chrono::milliseconds timeout) {
  // A kernel that keeps no count leaves the door asleep in poll as all there
  // is to go by.
  if (before < 0) return waitUntilPolling(pid, timeout);
  // With `before` at 100 and 5 bytes typed, the count to reach is 105, so `before` has to be taken
  // ahead of the typing.
  const std::int64_t wanted = before + static_cast<std::int64_t>(bytes);
  return eventually([&] { return testing::bytesRead(pid) >= wanted; }, timeout, 10ms) &&
         waitUntilPolling(pid, timeout);
}

Door::Door(const NodeDir& node, DoorOptions options) {
  testing::Launch launch;
  launch.argv = testing::targetCommand(options.binary.empty() ? LORVANE_BINARY : options.binary);
  launch.argv.insert(launch.argv.end(), options.args.begin(), options.args.end());
  launch.directory = options.workingDirectory.empty() ? node.path() : options.workingDirectory;
  launch.environment = testing::cleanEnvironment(options.env);
  launch.beforeExec = std::move(options.beforeExec);
  Pipe errors = Pipe::open();
  Pty pty;
  Pipe in, out;
  int sockets[2] = {-1, -1};
  launch.fd2 = errors.write;
  if (options.road == Road::PtyStdio) {
    pty = Pty::open(options.columns, options.rows);
    launch.fd0 = launch.fd1 = launch.controllingTerminal = pty.slave;
    if (options.errorsOnPty) launch.fd2 = pty.slave;
  } else if (options.road == Road::Socket) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) {
      throw std::runtime_error("socketpair failed");
    }
    launch.fd0 = launch.fd1 = sockets[1];
    writeAll(sockets[0], options.waitingAtStart);
  } else {
    in = Pipe::open();
    out = Pipe::open();
    launch.fd0 = in.read;
    launch.fd1 = options.fd1 >= 0 ? options.fd1 : out.write;
    // Nothing reads this pipe until the launch below, so the waiting bytes have to fit in its
    // buffer.
    writeAll(in.write, options.waitingAtStart);
  }
  pid_ = testing::launch(launch);
  // The test keeps only its own ends, so the door's exit shows as the end of
  // each stream (EOF on a pipe, EIO on a pty master).
  err_ = std::exchange(errors.read, -1);
  if (options.road == Road::PtyStdio) {
    // One descriptor serves both directions; the destructor and hangUp() compare in_ with out_ so
    // that it is closed just once.
    in_ = out_ = std::exchange(pty.master, -1);
  } else if (options.road == Road::Socket) {
    in_ = out_ = sockets[0];
    ::close(sockets[1]);
  } else {
    in_ = std::exchange(in.write, -1);
    if (options.fd1 < 0) out_ = std::exchange(out.read, -1);
    if (options.closeStdin) testing::closeFd(in_);
  }
}

Door::~Door() {
  // Once reaped, the pid may belong to another process, so only an unreaped child is killed.
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
  }
  if (in_ >= 0) ::close(in_);
  if (out_ >= 0 && out_ != in_) ::close(out_);
  if (err_ >= 0) ::close(err_);
}

bool Door::waitFor(std::string_view needle, std::chrono::milliseconds timeout) {
  return readUntil(out_, stdoutSeen, needle, timeout);
}

std::optional<int> Door::wait(std::chrono::milliseconds timeout) {
  int status = 0;
  const bool ended = eventually(
      [&] {
        // Keep the door's output moving so it never blocks on a full pipe.
        if (out_ >= 0) readFor(out_, stdoutSeen, 0ms);
        return ::waitpid(pid_, &status, WNOHANG) == pid_;
      },
      timeout, 10ms);
  if (!ended) return std::nullopt;
  reaped_ = true;
  return status;
}

std::string Door::drainStdout() {
  // Returns all output since the start, as stdoutSeen accumulates; drainStderr() gives just what
  // its one call reads.
  if (out_ >= 0) readFor(out_, stdoutSeen, 100ms);
  return stdoutSeen;
}

std::string Door::drainStderr() {
  std::string s;
  readFor(err_, s, 100ms);
  return s;
}

void Door::hangUp() {
  if (in_ >= 0) ::close(in_);
  if (out_ == in_) out_ = -1;
  in_ = -1;
}

Call::Call(bool onStdio, bool lineStopped, std::vector<std::string> dropFileLines, bool lineEchoes)
    : stdio(onStdio), lines(std::move(dropFileLines)), oldFile(joinCrLf(lines)) {
  node.write("DOOR.SYS", oldFile);
  DoorOptions o;
  o.road = stdio ? Road::PtyStdio : Road::Pipes;
  if (!stdio) {
    o.env["LORVANE_COM1"] = device.slaveName;
    if (lineStopped) ::tcflow(device.slave, TCOOFF);
    if (!lineEchoes) {
      struct termios t {};
      if (::tcgetattr(device.slave, &t) == 0) {
        // ECHONL can echo newlines even with ECHO off, so both are cleared.
        t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
        ::tcsetattr(device.slave, TCSANOW, &t);
      }
    }
  }
  o.beforeExec = [stopped = stdio && lineStopped] {
    noCoreFiles();
    // On stdio the pty is made inside Door, so the child stops the line itself, through its own fd
    // 1; exit status 125 reports that this failed.
    if (stopped && ::tcflow(1, TCOOFF) != 0) ::_exit(125);
  };
  door = std::make_unique<Door>(node, o);
}

bool Call::waitFor(std::string_view needle, std::chrono::milliseconds timeout) {
  return readUntil(line(), seen, needle, timeout);
}

bool Call::waitForPrompt(std::string_view upTo) {
  // The text comes first: the door may also sleep in poll before the prompt is out.
  return waitFor(upTo) && waitUntilPolling(door->pid());
}

void Call::hangUp() {
  if (stdio) {
    door->hangUp();
  } else {
    device.closeMaster();
  }
}

}  // namespace lorvane::e2e
