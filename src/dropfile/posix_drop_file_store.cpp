#include "dropfile/posix_drop_file_store.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "dropfile/drop_file_errors.h"
#include "dropfile/posix_replace.h"
#include "runtime/door_failure.h"
#include "runtime/posix_fd.h"
#include "runtime/signals.h"

namespace lorvane {
namespace {

constexpr const char* LOAD_PLACE = "loadDropFile";
constexpr const char* SAVE_PLACE = "saveDropFile";
constexpr std::size_t READ_CHUNK = 64 * 1024;
constexpr std::size_t MIN_READ = 512;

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

// Names in the directory (read again from its start); the caller's step
// tells how a refusal reads. A read of the directory that fails is a read
// error, as one of the file would be (while saving, the write step reads
// the same way): never "File not found" or "Too many files".
std::vector<std::string> listDirectory(DIR* dir, bool again, Step step,
                                       PosixDropFileStore::ReadDirectory readDirectory) {
  if (again) ::rewinddir(dir);
  const Step readStep = step == Step::LoadOpen ? Step::LoadRead : Step::SaveWrite;
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    struct dirent* entry = readDirectory(dir);
    if (entry == nullptr) break;
    names.emplace_back(entry->d_name);
  }
  if (errno != 0) fail(errno, readStep);
  return names;
}

std::string directoryOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Only a regular file is a drop file. Anything else but a directory (a FIFO,
// a device, a socket) reads as a device, as the system itself says of a socket.
void refuseUnlessRegular(const struct stat& st, Step step) {
  if (S_ISDIR(st.st_mode)) fail(EISDIR, step);
  if (!S_ISREG(st.st_mode)) fail(ENXIO, step);
}

}  // namespace

std::vector<std::string> dropFileCandidates(const std::vector<std::string>& names) {
  std::vector<std::string> matching;
  for (const std::string& name : names) {
    if (equalsIgnoringAsciiCase(name, DROP_FILE_READ_NAME)) matching.push_back(name);
  }
  auto rank = [](const std::string& name) { return name == "door.sys" ? 0 : name == "DOOR.SYS" ? 1 : 2; };
  std::sort(matching.begin(), matching.end(), [&](const std::string& a, const std::string& b) {
    return rank(a) != rank(b) ? rank(a) < rank(b) : a < b;
  });
  return matching;
}

std::string chooseDropFileName(const std::vector<std::string>& names) {
  std::vector<std::string> candidates = dropFileCandidates(names);
  return candidates.empty() ? std::string() : candidates.front();
}

PosixDropFileStore::PosixDropFileStore(std::string path, ReadDirectory readDirectory)
    : readDirectory_(readDirectory), path_(std::move(path)) {
  // Built as a string and moved in: GCC 12 at -O3 takes the assignment of a
  // char pointer to an empty string for an overlapping copy and warns.
  if (path_.empty()) path_ = std::string(".");
}

PosixDropFileStore::~PosixDropFileStore() {
  if (listing_ != nullptr) ::closedir(listing_);
}

// The directory the drop file is looked for in, opened the first time and
// kept: the node directory, or the directory of the file's own path.
int PosixDropFileStore::directory(Step step) {
  if (listing_ != nullptr) return ::dirfd(listing_);
  if (pathOnly_) return pathOnly_->get();
  listing_ = ::opendir(path_.c_str());
  if (listing_ != nullptr) return ::dirfd(listing_);
  if (errno != ENOTDIR && errno != ENOENT) fail(errno, step);
  // The file's own path: its directory, opened to be read (its leftovers
  // are looked for there) or, where it may only be searched, as a path.
  const std::size_t slash = path_.rfind('/');
  fileName_ = slash == std::string::npos ? path_ : path_.substr(slash + 1);
  if (fileName_.empty()) fileName_ = ".";
  const std::string parent = directoryOf(path_);
  listing_ = ::opendir(parent.c_str());
  if (listing_ != nullptr) return ::dirfd(listing_);
  if (errno == EACCES) {
    int fd = ::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
      pathOnly_ = std::make_unique<Descriptor>(fd);
      return fd;
    }
  }
  fail(errno, step);
}

// The temporary names in the directory `dir` (the kept one, or one a link
// led to); none where it cannot be read.
std::vector<std::string> PosixDropFileStore::leftoversIn(int dir) {
  std::vector<std::string> names;
  DIR* listing = nullptr;
  if (listing_ != nullptr && dir == ::dirfd(listing_)) {
    if (listed_) ::rewinddir(listing_);
    listed_ = true;
    listing = listing_;
  } else {
    int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return names;
    listing = ::fdopendir(fd);
    if (listing == nullptr) {
      ::close(fd);
      return names;
    }
  }
  while (struct dirent* entry = ::readdir(listing)) {
    if (isRewriteTempName(entry->d_name)) names.emplace_back(entry->d_name);
  }
  if (listing != listing_) ::closedir(listing);
  return names;
}

// The drop file as it stands now: the entry chosen, followed through
// trusted links. A node directory without one gives a place without a name.
DropFilePlace PosixDropFileStore::find(Step step) {
  refusal_.clear();
  const int dir = directory(step);
  leftovers_.clear();
  leftoversSeen_ = false;
  if (!fileName_.empty()) return followTrustedLinks(dir, fileName_, step, refusal_);
  const std::vector<std::string> names = listDirectory(listing_, listed_, step, readDirectory_);
  listed_ = true;
  for (const std::string& name : names) {
    if (isRewriteTempName(name)) leftovers_.push_back(name);
  }
  leftoversSeen_ = true;
  const std::vector<std::string> candidates = dropFileCandidates(names);
  if (candidates.empty()) {
    DropFilePlace none;
    none.directory = dir;
    return none;
  }
  std::string chosen = candidates.front();
  if (candidates.size() > 1) {
    // In a directory others may write, a file of another user is not the
    // board's: among several, only a trusted owner's counts.
    chosen.clear();
    for (const std::string& name : candidates) {
      struct stat st {};
      if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && trustedOwner(st.st_uid, dir)) {
        chosen = name;
        break;
      }
    }
    if (chosen.empty()) {
      refusal_ = "several names for DOOR.SYS, none of them the board's, the door's user's or root's; none read";
      fail(EACCES, step);
    }
  }
  return followTrustedLinks(dir, chosen, step, refusal_);
}

void PosixDropFileStore::readDropFile(const std::function<bool(std::string_view)>& take) {
  loaded_.reset();
  foundNone_ = false;
  DropFilePlace place = find(Step::LoadOpen);
  foundNone_ = place.name.empty();
  if (!place.exists) fail(ENOENT, Step::LoadOpen);
  // Looked at before it is opened: a device is never opened (that can raise
  // a modem's lines), and the open cannot wait for a FIFO's writer.
  refuseUnlessRegular(place.found, Step::LoadOpen);
  int fd = ::openat(place.directory, place.name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) fail(errno, Step::LoadOpen);
  Descriptor file(fd);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) fail(errno, Step::LoadRead);
  refuseUnlessRegular(st, Step::LoadOpen);
  if (!sameInode(st, place.found)) fail(EACCES, Step::LoadOpen);  // swapped as it was opened
  place.found = st;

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
    if (n == 0 || !take(std::string_view(buffer.get(), static_cast<std::size_t>(n)))) break;
  }
  loaded_ = std::move(place);
}

std::string PosixDropFileStore::directoryWithoutDropFile() const {
  if (!foundNone_) return {};
  return wholePath();
}

std::string PosixDropFileStore::wholePath() const {
  if (path_.starts_with('/')) return path_;
  // A working directory that cannot be named (removed, or too deep) leaves
  // the path as it was given.
  std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
  if (cwd == nullptr) return path_;
  if (path_ == ".") return cwd.get();
  return joinPath(cwd.get(), path_);
}

std::string noDropFileLine(std::string_view directory) {
  std::string line = "lorvane: no DOOR.SYS (in any case) in ";
  line += directory;
  line += " (name the drop file with --drop-file PATH)\n";
  return line;
}

std::string PosixDropFileStore::failureNote() const {
  const std::string searched = directoryWithoutDropFile();
  if (!searched.empty()) return noDropFileLine(searched);
  if (refusal_.empty()) return {};
  return "lorvane: " + refusal_ + " (in " + wholePath() + ")\n";
}

// Whether the door may write the file `name` in `dir`, as the system would
// decide: root passes the permission bits. Where the check itself is refused
// (EPERM or ENOSYS: a seccomp profile that does not know faccessat2), a
// test open for writing decides, which no write follows.
bool mayWrite(int dir, const std::string& name) {
  if (::faccessat(dir, name.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) == 0) return true;
  if (errno != EPERM && errno != ENOSYS) return false;
  int fd = ::openat(dir, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

void PosixDropFileStore::writeDropFile(std::string_view content) {
  StopSignalsHeld held;

  DropFilePlace place;
  if (loaded_) {
    place = *loaded_;
    refusal_.clear();
  } else {
    // No load before it: the file is found as a load would find it.
    place = find(Step::SaveOpen);
    if (place.name.empty()) place.name = std::string(DROP_FILE_WRITE_NAME);
    if (place.exists) refuseUnlessRegular(place.found, Step::SaveOpen);
  }

  RewriteTarget target;
  target.directory = place.directory;
  target.name = place.name;
  if (leftoversSeen_ && place.directory == directory(Step::SaveOpen)) {
    target.leftovers = leftovers_;
  } else {
    target.leftovers = leftoversIn(place.directory);
  }
  std::optional<Descriptor> old;
  struct stat now {};
  if (place.exists) {
    // The file there now must be the one found: one swapped in meanwhile (a
    // link, another file) is not the board's, and is left alone.
    int fd = ::openat(place.directory, place.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 && errno == EACCES) {
      fd = ::openat(place.directory, place.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0 && errno != ENOENT && errno != ELOOP) fail(errno, Step::SaveOpen);
    old.emplace(fd);
    if (fd < 0 || ::fstat(fd, &now) != 0 || !sameInode(now, place.found)) {
      refusal_ = "DOOR.SYS was replaced while the door waited for the answer; the file there now is left alone, "
                 "nothing written";
      fail(EACCES, Step::SaveOpen);
    }
    refuseUnlessRegular(now, Step::SaveOpen);
    // Refused before anything is written, as the system would refuse this
    // user (root passes the permission bits).
    if (!mayWrite(place.directory, place.name)) fail(errno, Step::SaveOpen);
    target.old = &now;
    target.oldFile = old->get();
  }
  const struct stat written = replaceFileContent(target, content);
  leftovers_.clear();  // gone, or not the door's to remove
  // A later answer's save replaces what this one put there.
  if (loaded_) loaded_->found = written;
}

}  // namespace lorvane
