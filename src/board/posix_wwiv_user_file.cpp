#include "board/posix_wwiv_user_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <deque>
#include <utility>

#include "board/wwiv_user_record.h"
#include "runtime/posix_fd.h"
#include "runtime/text.h"
#include "runtime/wait.h"

namespace lorvane {
namespace {

using namespace wwiv;

// As the kernel's own limit on links followed in one path.
constexpr int MAX_LINKS_FOLLOWED = 40;
// How often a held lock is tried again while the door waits for it.
constexpr long LOCK_RETRY_MS = 10;

// What ends the step: the reason, said as a notice.
struct Refused {
  std::string reason;
};

[[noreturn]] void refuse(std::string reason) { throw Refused{std::move(reason)}; }

[[noreturn]] void refuseErrno(std::string_view where, int err) {
  refuse(std::string(where) + ": " + std::strerror(err));
}

// The process's root directory. Named through /proc where it is mounted:
// an emulator running the door for another machine (qemu-user with -L)
// maps "/" itself into the target's library tree, where a data directory
// is not.
Descriptor openRoot() {
  Descriptor root(::open("/proc/self/root", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (root.get() >= 0) return root;
  root = Descriptor(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) refuseErrno("/", errno);
  return root;
}

// Opens the file `path` (absolute) for reading and writing, walking it one
// name at a time from the root so that no link is followed unless its
// owner may be trusted with the way: the door's own user, root, or the
// owner of the directory the link is in (who could have put anything there
// anyway). Only a regular file is opened, and never so that opening it
// could wait or make it the controlling terminal. `shown` names it in a
// refusal.
Descriptor openWalking(std::string_view path, std::string_view shown) {
  std::deque<std::string> names = pathNames(path);
  Descriptor dir = openRoot();
  int followed = 0;
  while (!names.empty()) {
    const std::string name = std::move(names.front());
    names.pop_front();
    const bool last = names.empty();
    Descriptor at(::openat(dir.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (at.get() < 0) refuseErrno(shown, errno);
    struct stat st {};
    if (::fstat(at.get(), &st) != 0) refuseErrno(shown, errno);

    if (S_ISLNK(st.st_mode)) {
      if (!trustedOwner(st.st_uid, dir.get())) {
        refuse(std::string(shown) + ": the way goes through '" + shownBytes(name) +
               "', a symbolic link of another user (uid " + std::to_string(st.st_uid) + ")");
      }
      if (++followed > MAX_LINKS_FOLLOWED) refuseErrno(shown, ELOOP);
      std::string target;
      if (!readLinkAt(at.get(), "", target)) refuseErrno(shown, errno);
      std::deque<std::string> rest = pathNames(target);
      rest.insert(rest.end(), names.begin(), names.end());
      names.swap(rest);
      if (target.starts_with('/')) dir = openRoot();
      // A link to a directory that ends the path leaves nothing to open.
      if (names.empty()) refuseErrno(shown, EISDIR);
      continue;
    }
    if (!last) {
      if (!S_ISDIR(st.st_mode)) refuseErrno(shown, ENOTDIR);
      dir = std::move(at);
      continue;
    }
    if (!S_ISREG(st.st_mode)) refuse(std::string(shown) + " is not a regular file");
    Descriptor file(
        ::openat(dir.get(), name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.get() < 0) refuseErrno(shown, errno);
    struct stat opened {};
    if (::fstat(file.get(), &opened) != 0) refuseErrno(shown, errno);
    // The name may lead elsewhere by now.
    if (!sameInode(opened, st)) {
      refuse(std::string(shown) + " was replaced while it was opened");
    }
    return file;
  }
  refuseErrno(shown, EISDIR);
}

void sleepMs(long ms) {
  struct timespec left {};
  left.tv_nsec = ms * 1000000L;
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

// Takes the whole-file lock WWIV takes for each read or write of a record,
// trying again until `waitMs` have passed.
void lockExclusive(int fd, std::int64_t waitMs, std::string_view shown) {
  const std::int64_t endsAtMs = monotonicMs() + waitMs;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) refuseErrno(shown, errno);
    const std::int64_t left = endsAtMs - monotonicMs();
    if (left <= 0) {
      refuse(std::string(shown) + " stayed locked for " + std::to_string(waitMs) + " ms");
    }
    sleepMs(left < LOCK_RETRY_MS ? static_cast<long>(left) : LOCK_RETRY_MS);
  }
}

// Reads exactly `size` bytes at `offset`; false at the end of the file.
bool readAt(int fd, unsigned char* into, std::size_t size, std::uint64_t offset,
            std::string_view shown) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::pread(fd, into + got, size - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) refuseErrno(shown, errno);
    if (n == 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

void record(DisplayMode mode, const DropFile& dropFile, std::int64_t lockWaitMs) {
  const Text& directory = dropFile.line(DROP_LINE_DATA_DIRECTORY);
  if (!directory.starts_with('/') || directory.find('\0') != Text::npos) {
    refuse("DOOR.SYS line 33 ('" + shownBytes(directory) +
           "') is not the absolute path of WWIV's data directory");
  }
  std::string path = directory;
  if (!path.ends_with('/')) path += '/';
  path += USER_FILE_NAME;
  const std::string shown = shownBytes(path);

  const Text& numberLine = dropFile.line(DROP_LINE_USER_NUMBER);
  const std::optional<std::uint32_t> number = userNumberFrom(numberLine);
  if (!number) {
    refuse("DOOR.SYS line 26 ('" + shownBytes(numberLine) + "') is no user number of " + shown);
  }

  const Descriptor file = openWalking(path, shown);
  lockExclusive(file.get(), lockWaitMs, shown);
  // Looked at under the lock: WWIV adds a user at the end under it.
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) refuseErrno(shown, errno);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size % RECORD_SIZE != 0) {
    refuse(shown + " is not a file of " + std::to_string(RECORD_SIZE) + "-byte records (" +
           std::to_string(size) + " bytes)");
  }
  const std::string where = "record " + std::to_string(*number) + " of " + shown;
  unsigned char bytes[RECORD_SIZE];
  const std::uint64_t start = std::uint64_t{*number} * RECORD_SIZE;
  if (start + RECORD_SIZE > size || !readAt(file.get(), bytes, RECORD_SIZE, start, shown)) {
    refuse("no " + where + " (DOOR.SYS line 26): the file holds " +
           std::to_string(size / RECORD_SIZE) + " records");
  }
  const std::string refusal =
      refusalOf(std::string_view(reinterpret_cast<const char*>(bytes), RECORD_SIZE),
                dropFile.line(DROP_LINE_ALIAS), where);
  if (!refusal.empty()) refuse(refusal);

  const std::uint32_t found = readLittleEndian32(bytes + SYSSTATUS_OFFSET);
  const std::uint32_t wanted = sysstatusFor(mode, found);
  if (wanted == found) return;
  unsigned char status[SYSSTATUS_SIZE];
  writeLittleEndian32(wanted, status);
  ssize_t n;
  do {
    n = ::pwrite(file.get(), status, SYSSTATUS_SIZE,
                 static_cast<off_t>(sysstatusOffsetOf(*number)));
  } while (n < 0 && errno == EINTR);
  if (n < 0) refuseErrno(shown, errno);
  if (static_cast<std::size_t>(n) != SYSSTATUS_SIZE) refuseErrno(shown, ENOSPC);
  // The lock goes with the descriptor.
}

}  // namespace

void PosixWwivUserFile::recordDisplayMode(DisplayMode mode, const DropFile& dropFile) {
  try {
    record(mode, dropFile, lockWaitMs_);
  } catch (const Refused& refused) {
    notices_.say("the caller's WWIV record is left as it was: " + refused.reason);
  }
}

std::unique_ptr<BoardRecord> makeBoardRecord(Board board, BoardNotices& notices) {
  switch (board) {
    case Board::Wwiv:
      return std::make_unique<PosixWwivUserFile>(notices);
    case Board::None:
      break;
  }
  return std::make_unique<NoBoardRecord>();
}

}  // namespace lorvane
