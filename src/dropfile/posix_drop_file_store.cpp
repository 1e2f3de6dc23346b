#include "dropfile/posix_drop_file_store.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "dropfile/drop_file_errors.h"
#include "runtime/door_failure.h"
#include "runtime/emergency.h"
#include "runtime/posix_fd.h"
#include "runtime/signals.h"

namespace lorvane {
namespace {

constexpr const char* LOAD_PLACE = "loadDropFile";
constexpr const char* SAVE_PLACE = "saveDropFile";
constexpr int MAX_LINK_HOPS = 40;
constexpr int TEMP_FILE_TRIES = 16;
constexpr std::size_t READ_CHUNK = 64 * 1024;
constexpr std::size_t MIN_READ = 512;
constexpr std::string_view TEMP_PREFIX = ".lorvane-";
constexpr std::size_t TEMP_RANDOM = 6;  // the XXXXXX that mkostemp fills

using Step = DropFileStep;

[[noreturn]] void fail(int err, Step step) {
  bool loading = step == Step::LoadOpen || step == Step::LoadRead;
  throw DoorFailure(dropFileMessage(err, step), loading ? LOAD_PLACE : SAVE_PLACE);
}

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string joinPath(const std::string& directory, const std::string& name) {
  if (directory.empty()) return name;
  if (directory.back() == '/') return directory + name;
  return directory + "/" + name;
}

std::string directoryOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Holds the stop signals back while it lives; one that arrives meanwhile is
// delivered when the old mask is put back.
class StopSignalsHeld {
 public:
  StopSignalsHeld() {
    const sigset_t held = stopSignals();
    sigprocmask(SIG_BLOCK, &held, &old_);
  }
  StopSignalsHeld(const StopSignalsHeld&) = delete;
  StopSignalsHeld& operator=(const StopSignalsHeld&) = delete;
  ~StopSignalsHeld() { sigprocmask(SIG_SETMASK, &old_, nullptr); }

 private:
  sigset_t old_{};
};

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
      struct stat st {};
      if (::fstat(fd, &st) != 0) return;
      if (st.st_nlink == 0) continue;  // removed by a cleaner before the lock was ours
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
  ~TempFile() {
    if (!lock_) return;
    fd_.reset();
    if (!renamed_) ::unlink(path_.c_str());
    lock_.reset();
    emergencySetTempFile(nullptr);
  }

  int fd() const { return fd_ ? fd_->get() : -1; }
  const std::string& path() const { return path_; }
  Descriptor& descriptor() { return *fd_; }
  // The file now stands under the old one's name: nothing left to remove.
  void markRenamed() {
    renamed_ = true;
    emergencySetTempFile(nullptr);
  }

 private:
  std::string path_;
  std::unique_ptr<Descriptor> fd_;
  std::unique_ptr<Descriptor> lock_;
  bool renamed_ = false;
};

// All of `content`, across short writes and interruptions.
// The whole content, or the failure of the write that stopped it.
void writeContent(int fd, std::string_view content) {
  if (writeFully(fd, content, -1) != WriteOutcome::Written) fail(errno, Step::SaveWrite);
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

// The path a symbolic link leads to, hop by hop, ending at the first path that
// is not a link (existing or not), as open() would follow it.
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

mode_t newFileMode() {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return static_cast<mode_t>(0666 & ~mask);
}

// The new file takes the old one's owner (where the door may set it) and mode.
void takeOwnerAndMode(int fd, const struct stat* old) {
  if (old == nullptr) {
    if (::fchmod(fd, newFileMode()) != 0) fail(errno, Step::SaveWrite);
    return;
  }
  if (::fchown(fd, old->st_uid, old->st_gid) != 0 && errno == EPERM) {
    // Not the owner: the group alone may still be ours to give.
    (void)::fchown(fd, static_cast<uid_t>(-1), old->st_gid);
  }
  if (::fchmod(fd, old->st_mode & 07777) != 0) fail(errno, Step::SaveWrite);
}

// Where the directory refuses new files or the rename: the old content is
// emptied and the new written over it, the one way left to change the file.
void rewriteInPlace(const std::string& target, std::string_view content) {
  int fd = ::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) fail(errno, Step::SaveOpen);
  Descriptor file(fd);
  writeContent(file.get(), content);
  flushAndClose(file);
}

// Names in the directory; the caller's step tells how a refusal reads.
std::vector<std::string> listDirectory(const std::string& directory, Step step) {
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) fail(errno, step);
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    struct dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    names.emplace_back(entry->d_name);
  }
  int err = errno;
  ::closedir(dir);
  if (err != 0) fail(err, step);
  return names;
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

// Only a regular file is a drop file. Anything else but a directory (a FIFO,
// a device, a socket) reads as a device, as the system itself says of a socket.
void refuseUnlessRegular(const struct stat& st, Step step) {
  if (S_ISDIR(st.st_mode)) fail(EISDIR, step);
  if (!S_ISREG(st.st_mode)) fail(ENXIO, step);
}

}  // namespace

std::string chooseDropFileName(const std::vector<std::string>& names) {
  std::vector<std::string> matching;
  for (const std::string& name : names) {
    if (equalsIgnoringAsciiCase(name, DROP_FILE_READ_NAME)) matching.push_back(name);
  }
  for (std::string_view preferred : {std::string_view("door.sys"), std::string_view("DOOR.SYS")}) {
    if (std::find(matching.begin(), matching.end(), preferred) != matching.end()) {
      return std::string(preferred);
    }
  }
  if (matching.empty()) return {};
  return *std::min_element(matching.begin(), matching.end());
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

PosixDropFileStore::PosixDropFileStore(std::string path) {
  struct stat st {};
  // Built as a string and moved in: GCC 12 at -O3 takes the assignment of a
  // char pointer to an empty string for an overlapping copy and warns.
  if (path.empty()) path = std::string(".");
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    directory_ = std::move(path);
  } else {
    file_ = std::move(path);
  }
}

std::string PosixDropFileStore::locate(Step step) const {
  if (!file_.empty()) return file_;
  std::string name = chooseDropFileName(listDirectory(directory_, step));
  return name.empty() ? std::string() : joinPath(directory_, name);
}

void PosixDropFileStore::readDropFile(const std::function<bool(std::string_view)>& take) {
  std::string path = locate(Step::LoadOpen);
  if (path.empty()) fail(ENOENT, Step::LoadOpen);
  // Looked at before it is opened: a device is never opened (that can raise
  // a modem's lines), and the open cannot wait for a FIFO's writer.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) fail(errno, Step::LoadOpen);
  refuseUnlessRegular(st, Step::LoadOpen);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) fail(errno, Step::LoadOpen);
  Descriptor file(fd);
  if (::fstat(file.get(), &st) != 0) fail(errno, Step::LoadRead);
  refuseUnlessRegular(st, Step::LoadOpen);  // the name may lead elsewhere by now

  // A buffer the size of the file and one byte more (so that the end shows
  // on the second read), at most one chunk, and left unfilled: only the
  // bytes read into it are touched, so a typical drop file costs the process
  // a page or two and not a whole chunk of zeros.
  const auto fileSize = static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 0);
  const std::size_t size = std::clamp<std::size_t>(fileSize + 1, MIN_READ, READ_CHUNK);
  const auto buffer = std::make_unique_for_overwrite<char[]>(size);
  for (;;) {
    ssize_t n = ::read(file.get(), buffer.get(), size);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno, Step::LoadRead);
    }
    if (n == 0) return;
    if (!take(std::string_view(buffer.get(), static_cast<std::size_t>(n)))) return;
  }
}

void PosixDropFileStore::writeDropFile(std::string_view content) {
  StopSignalsHeld held;

  std::string entry = locate(Step::SaveOpen);
  if (entry.empty()) entry = joinPath(directory_, std::string(DROP_FILE_WRITE_NAME));
  std::string target = followLinks(entry);

  struct stat old {};
  bool exists = ::stat(target.c_str(), &old) == 0;
  if (!exists && errno != ENOENT) fail(errno, Step::SaveOpen);
  if (exists) {
    refuseUnlessRegular(old, Step::SaveOpen);
    // Refused before anything is written, as the system would refuse this
    // user (root passes the permission bits).
    if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) fail(errno, Step::SaveOpen);
  }

  std::string directory = directoryOf(target);
  removeLeftovers(directory, exists ? &old : nullptr);
  TempFile temp(directory);
  if (temp.fd() < 0) {
    int err = errno;
    if (exists && (err == EACCES || err == EPERM || err == EROFS)) {
      rewriteInPlace(target, content);
      return;
    }
    fail(err, Step::SaveCreate);
  }
  takeOwnerAndMode(temp.fd(), exists ? &old : nullptr);
  writeContent(temp.fd(), content);
  flushAndClose(temp.descriptor());
  if (::rename(temp.path().c_str(), target.c_str()) != 0) {
    int err = errno;
    // A sticky directory refuses to replace another user's file; the file
    // itself, writable, can still be rewritten where it stands.
    if (exists && (err == EPERM || err == EACCES)) {
      rewriteInPlace(target, content);
      return;
    }
    fail(err, Step::SaveWrite);
  }
  temp.markRenamed();
  flushDirectory(directory);
}

}  // namespace lorvane
