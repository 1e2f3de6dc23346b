// Descriptors on Linux: an owner that closes what it holds, the one loop
// that writes a whole text in spite of signals and short writes, and a
// terminal's or pipe's writing end opened again so that it never blocks.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>

namespace lorvane {

/// An open descriptor, closed when its owner goes (-1: none).
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  /// Handed on: the one moved from holds none.
  Descriptor(Descriptor&& other) noexcept;
  Descriptor& operator=(Descriptor&& other) noexcept;
  ~Descriptor();

  int get() const { return fd_; }
  /// Closes now; false (errno set) when the close reports an error.
  bool close();

 private:
  int fd_;
};

/// How long a line the door says on its own (a report, a notice) waits for a
/// descriptor that takes nothing (a terminal or log nobody reads) before it
/// is given up.
inline constexpr int SAID_LINE_WAIT_MS = 5000;

/// How a writeFully ended.
enum class WriteOutcome {
  Written,  // every byte was handed over
  Dropped,  // this time not (the descriptor stayed blocked, the disk is full)
  Closed,   // the far side is gone (EIO, EPIPE, EBADF and the like): give up
};

/// How a write to a descriptor is made so that it never blocks, its own
/// flags (which the board's processes share) left as found.
enum class WriteWay {
  Plain,       // as it is: a descriptor that does not block, a file
  PollFirst,   // a blocking pipe: only when poll says it takes output, and
               // then PIPE_BUF bytes at most, which such a pipe takes whole
  DontWait,    // a socket: send with MSG_DONTWAIT
};

/// The way for `fd`, settled once by what it is and its flags (two system
/// calls): a terminal or another device that blocks is Plain, as is anything
/// that cannot be looked at.
WriteWay writeWayFor(int fd);

/// One write of up to `count` bytes to `fd` the way `way` says: what write()
/// gives, -1 with EAGAIN where the descriptor takes nothing now.
ssize_t writeSome(int fd, WriteWay way, const char* bytes, std::size_t count);

/// Writes all of `bytes` to `fd`, again after EINTR and after short writes;
/// waits in poll() up to `blockedMs` (-1: as long as it takes) each time the
/// descriptor is full. Anything but Written leaves errno at the cause
/// (ENOSPC for a write that took nothing). A closed pipe shows as Closed
/// once SIGPIPE is ignored, as the program does from its start. Without a
/// way given, writeWayFor(fd) is asked first.
WriteOutcome writeFully(int fd, std::string_view bytes, int blockedMs, WriteWay way);
WriteOutcome writeFully(int fd, std::string_view bytes, int blockedMs);

/// The terminal on `fd` opened again for writing, as a description of its own
/// that never blocks (O_NONBLOCK there leaves `fd`'s own flags, which others
/// share, as they are); -1 when `fd` is no terminal or cannot be opened again.
int openTerminalForWriting(int fd);

/// The same for a pipe or FIFO on `fd`: its writing end opened again as a
/// description of its own that never blocks; -1 when `fd` is no pipe, nobody
/// reads it, or it cannot be opened again. A file is never opened again: a
/// description of its own would write at its own offset.
int openPipeForWriting(int fd);

/// The terminal or pipe on `fd` opened again for writing as above (a
/// terminal first); -1 when it is neither or cannot be opened again.
int openForWritingAlone(int fd);

/// True when `path` names the terminal on `fd`: the same device (through
/// any link or /proc/self/fd name), or /dev/tty where `fd` is the process's
/// controlling terminal. False when `fd` is no terminal or `path` names
/// nothing; `path` is looked at, never opened.
bool namesTerminalOf(const char* path, int fd);

/// True when `a` and `b` describe the same file: the same device and inode.
bool sameInode(const struct stat& a, const struct stat& b);

/// True when descriptors `a` and `b` reach the same file: the same device
/// for character devices (a terminal opened under two names is one
/// terminal), otherwise the same inode (a pipe, a socket, a file). False
/// when either cannot be looked at.
bool sameOpenFile(int a, int b);

/// Whether a symbolic link or file of `owner` may steer the door in the open
/// directory `directory`: the door's effective user, root or the directory's
/// owner made it (who could have put anything there anyway).
bool trustedOwner(uid_t owner, int directory);

/// What the symbolic link `name` in the open directory `directory` holds
/// (`name` "" with an O_PATH descriptor of the link itself), into `target`,
/// whatever its length; false with errno set where it cannot be read.
bool readLinkAt(int directory, const char* name, std::string& target);

}  // namespace lorvane
