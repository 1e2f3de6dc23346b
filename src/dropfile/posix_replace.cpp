#include "dropfile/posix_replace.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <linux/fs.h>
#include <memory>
#include <optional>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <unistd.h>
#include <utility>

#include "dropfile/drop_file.h"
#include "dropfile/drop_file_errors.h"
#include "dropfile/posix_file_identity.h"
#include "runtime/door_failure.h"
#include "runtime/emergency.h"
#include "runtime/posix_fd.h"

namespace lorvane {
namespace {

constexpr const char* SAVE_PLACE = "saveDropFile";
constexpr int TEMP_FILE_TRIES = 16;
constexpr std::string_view TEMP_PREFIX = ".lorvane-";
constexpr std::size_t TEMP_RANDOM = 6;
constexpr std::string_view TEMP_LETTERS = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

using Step = DropFileStep;

[[noreturn]] void fail(int err, Step step) { throw DoorFailure(dropFileMessage(err, step), SAVE_PLACE); }

// A temporary name not easily guessed, so that another user cannot take
// the names before the door does.
std::string tempName() {
  unsigned char random[TEMP_RANDOM] = {};
  if (::getrandom(random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random)) {
    auto now = static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count());
    now ^= static_cast<unsigned long long>(::getpid()) << 20;
    for (unsigned char& r : random) {
      r = static_cast<unsigned char>(now);
      now = now * 6364136223846793005ULL + 1442695040888963407ULL;
    }
  }
  std::string name(TEMP_PREFIX);
  for (unsigned char r : random) name += TEMP_LETTERS[r % TEMP_LETTERS.size()];
  return name;
}

// A new file in `directory` under a unique name, removed again unless it was
// renamed into place; named to the emergency ends so a crash removes it too.
// It is locked (flock) while it lives, so that another door cleaning up the
// leftovers of killed rewrites leaves it alone.
class TempFile {
 public:
  // Creates the file (mode 0600); on failure fd() is -1 and errno is kept.
  explicit TempFile(int directory) : directory_(directory) {
    for (int tries = 0; tries < TEMP_FILE_TRIES; ++tries) {
      name_ = tempName();
      int fd = ::openat(directory_, name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                        0600);
      if (fd < 0) {
        if (errno == EEXIST) continue;
        return;
      }
      auto file = std::make_unique<Descriptor>(fd);
      int locked = 0;
      do {
        locked = ::flock(fd, LOCK_EX | LOCK_NB);
      } while (locked != 0 && errno == EINTR);
      if (locked != 0 && errno == EWOULDBLOCK) continue;  // a cleaner took it: it goes
      // Where the file system has no flock, no cleaner can take the lock
      // either, so the file is safe unlocked.
      if (::fstat(fd, &stat_) != 0) return;
      if (stat_.st_nlink == 0) continue;  // removed by a cleaner before the lock was ours
      // The lock stays with this second descriptor until the file is in
      // place, while the first is closed (and its error seen) before the rename.
      int lockFd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
      if (lockFd < 0) {
        int err = errno;
        file.reset();
        ::unlinkat(directory_, name_.c_str(), 0);
        errno = err;
        return;
      }
      fd_ = std::move(file);
      lock_ = std::make_unique<Descriptor>(lockFd);
      emergencySetTempFile(name_.c_str(), directory_);
      return;
    }
    errno = EAGAIN;
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() { discard(); }

  int fd() const { return fd_ ? fd_->get() : -1; }
  const std::string& name() const { return name_; }
  // What fstat said of the new file.
  const struct stat& stat() const { return stat_; }
  Descriptor& descriptor() { return *fd_; }
  // The file now stands under the old one's name: nothing left to remove.
  void markRenamed() {
    renamed_ = true;
    emergencySetTempFile(nullptr);
  }
  // Closes and removes the file unless it was renamed into place.
  void discard() {
    if (!lock_) return;
    fd_.reset();
    if (!renamed_) ::unlinkat(directory_, name_.c_str(), 0);
    lock_.reset();
    emergencySetTempFile(nullptr);
  }

 private:
  int directory_;
  std::string name_;
  struct stat stat_ {};
  std::unique_ptr<Descriptor> fd_;
  std::unique_ptr<Descriptor> lock_;
  bool renamed_ = false;
};

// The whole content, or the failure of the write that stopped it.
void writeContent(int fd, std::string_view content) {
  if (writeFully(fd, content, -1, WriteWay::Plain) != WriteOutcome::Written) fail(errno, Step::SaveWrite);
}

// `bytes` written at `offset`; false with errno set (ENOSPC for a write that
// took nothing) when they could not all be.
bool writeAt(int fd, std::string_view bytes, off_t offset) {
  while (!bytes.empty()) {
    ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
    offset += n;
  }
  return true;
}

void flush(int fd) {
  if (::fsync(fd) != 0 && errno != EINVAL) fail(errno, Step::SaveWrite);
}

void flushAndClose(Descriptor& fd) {
  flush(fd.get());
  if (!fd.close()) fail(errno, Step::SaveWrite);
}

// Flushes the directory so the rename itself is on disk. A directory that
// cannot be flushed (open only as a path, or a file system that does not
// flush directories) is left as it is: the file is already in place.
void flushDirectory(int directory) {
  if (::fsync(directory) != 0 && errno != EINVAL && errno != EROFS && errno != EBADF) fail(errno, Step::SaveWrite);
}

mode_t newFileMode() {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return static_cast<mode_t>(0666 & ~mask);
}

// The old file's bytes, when it may be read and is no larger than a drop
// file can be; nullopt otherwise.
std::optional<std::string> oldContent(int fd, off_t size) {
  if (size < 0 || static_cast<std::size_t>(size) > 2 * DROP_FILE_READ_MAX) return std::nullopt;
  std::string bytes(static_cast<std::size_t>(size), '\0');
  std::size_t have = 0;
  while (have < bytes.size()) {
    ssize_t n = ::pread(fd, bytes.data() + have, bytes.size() - have, static_cast<off_t>(have));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    have += static_cast<std::size_t>(n);
  }
  return bytes;
}

// The one way left to change a file whose identity a new file could not
// take over: the new content written over the old where it stands. The room
// for the new length comes first, taken without changing the length (and,
// where the file system cannot reserve it, by the part past the old end,
// written first); only then are old bytes overwritten, and only those that
// differ, in one write; the file is shortened, if at all, last.
void rewriteInPlace(const RewriteTarget& target, std::string_view content) {
  int fd = ::openat(target.directory, target.name.c_str(), O_RDWR | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  const bool readable = fd >= 0;
  if (fd < 0 && errno == EACCES) {
    fd = ::openat(target.directory, target.name.c_str(), O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  }
  if (fd < 0) fail(errno, Step::SaveOpen);
  Descriptor file(fd);
  struct stat now {};
  if (::fstat(fd, &now) != 0) fail(errno, Step::SaveOpen);
  // Swapped since it was looked at: the file there now is left alone.
  if (!S_ISREG(now.st_mode) || target.old == nullptr || !sameInode(now, *target.old)) fail(EACCES, Step::SaveOpen);

  const auto oldSize = static_cast<std::size_t>(now.st_size);
  const std::size_t newSize = content.size();
  const std::optional<std::string> old = readable ? oldContent(fd, now.st_size) : std::nullopt;
  if (newSize > 0 && ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(newSize)) != 0 &&
      errno != EOPNOTSUPP && errno != ENOSYS && errno != EINVAL && errno != ENODEV) {
    fail(errno, Step::SaveWrite);
  }
  bool written = false;
  if (newSize > oldSize) {
    if (!writeAt(fd, content.substr(oldSize), static_cast<off_t>(oldSize))) {
      int err = errno;
      (void)!::ftruncate(fd, static_cast<off_t>(oldSize));
      fail(err, Step::SaveWrite);
    }
    written = true;
  }
  std::string_view head = content.substr(0, std::min(oldSize, newSize));
  std::size_t from = 0;
  std::size_t to = head.size();
  if (old) {
    while (from < to && head[from] == (*old)[from]) ++from;
    while (to > from && head[to - 1] == (*old)[to - 1]) --to;
  }
  if (from < to) {
    if (!writeAt(fd, head.substr(from, to - from), static_cast<off_t>(from))) fail(errno, Step::SaveWrite);
    written = true;
  }
  if (written) flush(fd);
  if (newSize < oldSize) {
    if (::ftruncate(fd, static_cast<off_t>(newSize)) != 0) fail(errno, Step::SaveWrite);
    flush(fd);
  }
  if (!file.close()) fail(errno, Step::SaveWrite);
}

// A leftover of a rewrite that was killed before its rename is removed when
// it is a regular file of the door's own user that nobody holds locked (a
// door still writing holds it until its file is in place). The name is
// removed only while it still denotes the file locked, and never when it is
// the drop file itself (`keep`), whatever its name.
void removeLeftover(int directory, const std::string& name, const struct stat* keep) {
  int fd = ::openat(directory, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return;
  Descriptor file(fd);
  struct stat held {};
  if (::fstat(fd, &held) != 0 || !S_ISREG(held.st_mode) || held.st_uid != ::geteuid()) return;
  if (keep != nullptr && sameInode(held, *keep)) return;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return;
  struct stat now {};
  if (::fstatat(directory, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !sameInode(now, held)) return;
  ::unlinkat(directory, name.c_str(), 0);
}

// Whether a rename can put a new file where the old one stands. Refused: a
// directory that takes no new file or no name that long beside it (the
// temporary file), one that refuses the rename (a sticky directory and
// another user's file), a mount point (a file bind-mounted over the name)
// and another file system.
bool renameRefused(int err) {
  return err == EACCES || err == EPERM || err == EROFS || err == ENAMETOOLONG || err == EBUSY || err == EXDEV;
}

// A directory that takes new names but lets none go (chattr +a): a
// temporary file there could be neither renamed nor removed.
bool appendOnly(int directory) {
  int flags = 0;
  return ::ioctl(directory, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_APPEND_FL) != 0;
}

// The new file put under the name: over the old one, or, where there was
// none, only while there still is none.
int renameIntoPlace(const TempFile& temp, const RewriteTarget& target) {
  if (target.old != nullptr) {
    return ::renameat(target.directory, temp.name().c_str(), target.directory, target.name.c_str());
  }
  int done = ::renameat2(target.directory, temp.name().c_str(), target.directory, target.name.c_str(),
                         RENAME_NOREPLACE);
  if (done != 0 && (errno == EINVAL || errno == ENOSYS)) {
    // A file system without the flag: looked at just before.
    struct stat st {};
    if (::fstatat(target.directory, target.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      errno = EEXIST;
      return -1;
    }
    done = ::renameat(target.directory, temp.name().c_str(), target.directory, target.name.c_str());
  }
  return done;
}

}  // namespace

struct stat replaceFileContent(const RewriteTarget& target, std::string_view content) {
  for (const std::string& name : target.leftovers) removeLeftover(target.directory, name, target.old);
  // A second link would keep the old content under its other name.
  if (target.old != nullptr && (target.old->st_nlink > 1 || appendOnly(target.directory))) {
    rewriteInPlace(target, content);
    return *target.old;
  }
  TempFile temp(target.directory);
  if (temp.fd() < 0) {
    int err = errno;
    if (target.old != nullptr && renameRefused(err)) {
      rewriteInPlace(target, content);
      return *target.old;
    }
    fail(err, Step::SaveCreate);
  }
  // The content before the identity: a write by an ordinary user clears the
  // set-ID bits and a file capability that the identity may bring.
  writeContent(temp.fd(), content);
  if (target.old == nullptr) {
    if (::fchmod(temp.fd(), newFileMode()) != 0) fail(errno, Step::SaveWrite);
  } else if (!giveIdentity(temp.fd(), temp.stat(), target.oldFile, *target.old)) {
    temp.discard();
    rewriteInPlace(target, content);
    return *target.old;
  }
  flushAndClose(temp.descriptor());
  if (renameIntoPlace(temp, target) != 0) {
    int err = errno;
    if (target.old != nullptr && renameRefused(err)) {
      temp.discard();
      rewriteInPlace(target, content);
      return *target.old;
    }
    fail(err, Step::SaveWrite);
  }
  temp.markRenamed();
  flushDirectory(target.directory);
  return temp.stat();
}

std::string joinPath(const std::string& directory, const std::string& name) {
  if (directory.empty()) return name;
  if (directory.back() == '/') return directory + name;
  return directory + "/" + name;
}

bool isRewriteTempName(std::string_view name) {
  if (name.size() != TEMP_PREFIX.size() + TEMP_RANDOM || name.substr(0, TEMP_PREFIX.size()) != TEMP_PREFIX) {
    return false;
  }
  for (char c : name.substr(TEMP_PREFIX.size())) {
    bool letterOrDigit = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!letterOrDigit) return false;
  }
  return true;
}

}  // namespace lorvane
