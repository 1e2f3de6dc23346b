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

// Names in the directory; the caller's step tells how a refusal to open it
// reads. A read of the directory that fails once it is open is a read error,
// as one of the file would be (while saving, the write step reads the same
// way): never "File not found" or "Too many files".
std::vector<std::string> listDirectory(const std::string& directory, Step step,
                                       PosixDropFileStore::ReadDirectory readDirectory) {
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) fail(errno, step);
  const Step readStep = step == Step::LoadOpen ? Step::LoadRead : Step::SaveWrite;
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    struct dirent* entry = readDirectory(dir);
    if (entry == nullptr) break;
    names.emplace_back(entry->d_name);
  }
  int err = errno;
  ::closedir(dir);
  if (err != 0) fail(err, readStep);
  return names;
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

PosixDropFileStore::PosixDropFileStore(std::string path, ReadDirectory readDirectory)
    : readDirectory_(readDirectory) {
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
  std::string name = chooseDropFileName(listDirectory(directory_, step, readDirectory_));
  return name.empty() ? std::string() : joinPath(directory_, name);
}

void PosixDropFileStore::readDropFile(const std::function<bool(std::string_view)>& take) {
  std::string path = locate(Step::LoadOpen);
  foundNone_ = path.empty();
  if (foundNone_) fail(ENOENT, Step::LoadOpen);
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

std::string PosixDropFileStore::directoryWithoutDropFile() const {
  if (!foundNone_) return {};
  if (directory_.starts_with('/')) return directory_;
  // A working directory that cannot be named (removed, or too deep) leaves
  // the path as it was given.
  std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
  if (cwd == nullptr) return directory_;
  if (directory_ == ".") return cwd.get();
  return joinPath(cwd.get(), directory_);
}

std::string noDropFileLine(std::string_view directory) {
  std::string line = "lorvane: no DOOR.SYS (in any case) in ";
  line += directory;
  line += " (name the drop file with --drop-file PATH)\n";
  return line;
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

  replaceFileContent(target, exists ? &old : nullptr, content);
}

}  // namespace lorvane
