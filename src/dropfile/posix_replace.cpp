#include "dropfile/posix_replace.h"

#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/file.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "dropfile/drop_file_errors.h"
#include "dropfile/posix_file_identity.h"
#include "runtime/door_failure.h"
#include "runtime/emergency.h"
#include "runtime/posix_fd.h"

namespace lorvane {
namespace {

constexpr const char* SAVE_PLACE = "saveDropFile";
constexpr int MAX_LINK_HOPS = 40;
constexpr int TEMP_FILE_TRIES = 16;
constexpr std::string_view TEMP_PREFIX = ".lorvane-";
constexpr std::size_t TEMP_RANDOM = 6;  // the XXXXXX that mkostemp fills

using Step = DropFileStep;

[[noreturn]] void fail(int err, Step step) { throw DoorFailure(dropFileMessage(err, step), SAVE_PLACE); }

std::string directoryOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// A new file in `directory` under a unique name, removed again unless it was
// renamed into place; named to the emergency ends so a crash removes it too.
// It is locked (flock) while it lives, so that another door cleaning up the
// leftovers of killed rewrites leaves it alone.
class TempFile {
 public:
  // Creates the file (mode 0600); on failure fd() is -1 and errno is kept.
  explicit TempFile(const std::string& directory) {
    for (int tries = 0; tries < TEMP_FILE_TRIES; ++tries) {
      path_ = joinPath(directory, std::string(TEMP_PREFIX) + std::string(TEMP_RANDOM, 'X'));
      int fd = mkostemp(path_.data(), O_CLOEXEC);
      if (fd < 0) return;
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
        ::unlink(path_.c_str());
        errno = err;
        return;
      }
      fd_ = std::move(file);
      lock_ = std::make_unique<Descriptor>(lockFd);
      emergencySetTempFile(path_.c_str());
      return;
    }
    errno = EAGAIN;
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() { discard(); }

  int fd() const { return fd_ ? fd_->get() : -1; }
  const std::string& path() const { return path_; }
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
    if (!renamed_) ::unlink(path_.c_str());
    lock_.reset();
    emergencySetTempFile(nullptr);
  }

 private:
  std::string path_;
  struct stat stat_ {};
  std::unique_ptr<Descriptor> fd_;
  std::unique_ptr<Descriptor> lock_;
  bool renamed_ = false;
};

// The whole content, or the failure of the write that stopped it.
void writeContent(int fd, std::string_view content) {
  if (writeFully(fd, content, -1, WriteWay::Plain) != WriteOutcome::Written) fail(errno, Step::SaveWrite);
}

void flushAndClose(Descriptor& fd) {
  if (::fsync(fd.get()) != 0 && errno != EINVAL) fail(errno, Step::SaveWrite);
  if (!fd.close()) fail(errno, Step::SaveWrite);
}

// Flushes the directory so the rename itself is on disk. A directory that
// cannot be opened or does not support flushing is left as it is: the file
// is already in place.
void flushDirectory(const std::string& directory) {
  int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  Descriptor dir(fd);
  if (::fsync(dir.get()) != 0 && errno != EINVAL && errno != EROFS) fail(errno, Step::SaveWrite);
}

mode_t newFileMode() {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return static_cast<mode_t>(0666 & ~mask);
}

// The one way left to change a file whose identity a new file could not
// take over: the old content is emptied and the new written over it.
void rewriteInPlace(const std::string& target, std::string_view content) {
  int fd = ::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) fail(errno, Step::SaveOpen);
  Descriptor file(fd);
  writeContent(file.get(), content);
  flushAndClose(file);
}

// A leftover of a rewrite that was killed before its rename is removed when
// nobody holds its lock: a door still writing holds it until its file is in
// place. The name is removed only while it still denotes the file locked,
// and never when it is the drop file itself (`keep`), whatever its name.
void removeLeftover(const std::string& path, const struct stat* keep) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return;
  Descriptor file(fd);
  struct stat held {};
  if (::fstat(fd, &held) != 0 || !S_ISREG(held.st_mode)) return;
  if (keep != nullptr && held.st_dev == keep->st_dev && held.st_ino == keep->st_ino) return;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return;
  struct stat now {};
  if (::lstat(path.c_str(), &now) != 0 || now.st_dev != held.st_dev || now.st_ino != held.st_ino) return;
  ::unlink(path.c_str());
}

// Removes what killed rewrites left in `directory`; anything that cannot be
// looked at or removed is left as it is.
void removeLeftovers(const std::string& directory, const struct stat* keep) {
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> names;
  while (struct dirent* entry = ::readdir(dir)) {
    if (isRewriteTempName(entry->d_name)) names.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  for (const std::string& name : names) removeLeftover(joinPath(directory, name), keep);
}

// Whether a rename can put a new file where the old one stands. Refused: a
// directory that takes no new file or no name that long beside it (the
// temporary file), one that refuses the rename (a sticky directory and
// another user's file), a mount point (a file bind-mounted over the name)
// and another file system.
bool renameRefused(int err) {
  return err == EACCES || err == EPERM || err == EROFS || err == ENAMETOOLONG || err == EBUSY || err == EXDEV;
}

}  // namespace

void replaceFileContent(const std::string& target, const struct stat* old, std::string_view content) {
  const std::string directory = directoryOf(target);
  removeLeftovers(directory, old);
  // A second link would keep the old content under its other name.
  if (old != nullptr && old->st_nlink > 1) {
    rewriteInPlace(target, content);
    return;
  }
  TempFile temp(directory);
  if (temp.fd() < 0) {
    int err = errno;
    if (old != nullptr && renameRefused(err)) {
      rewriteInPlace(target, content);
      return;
    }
    fail(err, Step::SaveCreate);
  }
  // The content before the identity: a write by an ordinary user clears the
  // set-ID bits and a file capability that the identity may bring.
  writeContent(temp.fd(), content);
  if (old == nullptr) {
    if (::fchmod(temp.fd(), newFileMode()) != 0) fail(errno, Step::SaveWrite);
  } else if (!giveIdentity(temp.fd(), temp.stat(), target, *old)) {
    temp.discard();
    rewriteInPlace(target, content);
    return;
  }
  flushAndClose(temp.descriptor());
  if (::rename(temp.path().c_str(), target.c_str()) != 0) {
    int err = errno;
    if (old != nullptr && renameRefused(err)) {
      temp.discard();
      rewriteInPlace(target, content);
      return;
    }
    fail(err, Step::SaveWrite);
  }
  temp.markRenamed();
  flushDirectory(directory);
}

std::string followLinks(std::string path) {
  for (int hop = 0; hop < MAX_LINK_HOPS; ++hop) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 256), '\0');
    for (;;) {
      ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
      if (n < 0) fail(errno, Step::SaveOpen);
      if (static_cast<std::size_t>(n) < target.size()) {
        target.resize(static_cast<std::size_t>(n));
        break;
      }
      target.resize(target.size() * 2);
    }
    if (!target.empty() && target.front() == '/') {
      path = target;
    } else {
      std::size_t slash = path.rfind('/');
      path = (slash == std::string::npos) ? target : path.substr(0, slash + 1) + target;
    }
  }
  fail(ELOOP, Step::SaveOpen);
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
