/*
 * Lets a test act as another user, compare a directory tree before and after, and have one system
 * call fail on demand. inChild runs a body in a forked process and brings its report back through
 * a pipe. becomeUser and refuseSystemCall change the calling process for good, so they belong
 * inside such a body. treeRecord walks the tree through record, which gathers the lines in one
 * shared vector.
 */
#include "support/hostile_ground.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <exception>

#include "runtime/door_failure.h"

namespace lorvane::testing {
namespace {

#if defined(__x86_64__)
constexpr unsigned int THIS_ARCH = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned int THIS_ARCH = AUDIT_ARCH_AARCH64;
#elif defined(__arm__)
constexpr unsigned int THIS_ARCH = AUDIT_ARCH_ARM;
#elif defined(__i386__)
constexpr unsigned int THIS_ARCH = AUDIT_ARCH_I386;
#else
// Makes refuseSystemCall give up before it installs anything.
constexpr unsigned int THIS_ARCH = 0;
#endif

std::string fileBytes(int dirFd, const char* name) {
  // O_NONBLOCK keeps the open from waiting if the name has meanwhile become a FIFO; O_NOFOLLOW
  // refuses a symbolic link.
  int fd = ::openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::string("<unreadable: ") + std::strerror(errno) + ">";
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

void record(int dirFd, const std::string& path, const char* name, std::vector<std::string>& lines) {
  struct stat st {};
  if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  // Type and mode are printed in decimal: a regular file has type 32768, and mode 0644 reads 420.
  std::string line = path + " type " + std::to_string(st.st_mode & S_IFMT) + " owner " +
                     std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + " mode " +
                     std::to_string(st.st_mode & 07777) + " inode " + std::to_string(st.st_ino) +
                     " links " + std::to_string(st.st_nlink);
  if (S_ISLNK(st.st_mode)) {
    char target[4096];
    ssize_t n = ::readlinkat(dirFd, name, target, sizeof target);
    // readlinkat adds no terminating zero, so the length comes from n; a failure (-1) gives an
    // empty target.
    line += " -> " + std::string(target, static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
  } else if (S_ISREG(st.st_mode)) {
    line += " bytes [" + fileBytes(dirFd, name) + "]";
  }
  lines.push_back(line);
  if (!S_ISDIR(st.st_mode)) return;
  int fd = ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  // On success the stream owns fd and closedir closes it; only a failure leaves it to be closed
  // here.
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return;
  }
  while (struct dirent* e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    // Entries are reached through the open directory's descriptor; the joined path is only the
    // label in the line.
    record(::dirfd(dir), path + "/" + e->d_name, e->d_name, lines);
  }
  ::closedir(dir);
}

}  // namespace

std::string inChild(const std::function<std::string()>& body) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return std::string("pipe: ") + std::strerror(errno);
  pid_t pid = ::fork();
  if (pid < 0) return std::string("fork: ") + std::strerror(errno);
  if (pid == 0) {
    ::close(pipeFds[0]);
    std::string report;
    // An exception that got past here would unwind into the child's copy of the test program.
    try {
      report = body();
    } catch (const DoorFailure& f) {
      report = "unexpected failure: " + f.message();
    } catch (const std::exception& e) {
      report = std::string("exception: ") + e.what();
    }
    (void)!::write(pipeFds[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  // The pipe is read to its end before waitpid: a child blocked on a full pipe could not exit. The
  // end comes only because the parent has closed its own write end.
  std::string report;
  char buf[512];
  ssize_t n;
  while ((n = ::read(pipeFds[0], buf, sizeof buf)) > 0) report.append(buf, static_cast<std::size_t>(n));
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by signal 9 gives "child died, status 9", and whatever it had reported is
  // dropped.
  if (!WIFEXITED(status)) return "child died, status " + std::to_string(status);
  return report;
}

std::string becomeUser(uid_t uid, gid_t gid, const std::vector<gid_t>& more) {
  // The user changes last, since setgroups and setgid need the privilege that setuid gives up. An
  // empty `more` clears the supplementary groups.
  if (::setgroups(more.size(), more.data()) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
    return "SKIP: cannot become uid " + std::to_string(uid) + ": " + std::strerror(errno);
  }
  return "";
}

std::string treeRecord(const std::string& root) {
  std::vector<std::string> lines;
  record(AT_FDCWD, root, root.c_str(), lines);
  // readdir promises no order, so unsorted records of an unchanged tree could differ.
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

std::string refuseSystemCall(long number, int err) {
  if (THIS_ARCH == 0) return "no seccomp architecture known for this build";
  // The architecture is checked first because call numbers differ between architectures. A
  // mismatch there skips three instructions and another call number skips one, both landing on
  // ALLOW; a match falls through to the errno return.
  struct sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, THIS_ARCH, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned int>(number), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned int>(err) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog program {};
  program.len = static_cast<unsigned short>(sizeof code / sizeof code[0]);
  program.filter = code;
  // Without CAP_SYS_ADMIN the kernel accepts a filter only once this is set, so it also works
  // after becomeUser.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return std::string("no_new_privs: ") + std::strerror(errno);
  if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0) {
    return std::string("seccomp: ") + std::strerror(errno);
  }
  return "";
}

}  // namespace lorvane::testing
