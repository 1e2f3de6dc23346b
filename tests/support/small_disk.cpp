/*
 * Checks for root, then for a private namespace, then mounts the tmpfs. The first step that fails
 * leaves its reason in why_ and mounted_ false, so the destructor detaches only a mount that
 * succeeded.
 */
#include "support/small_disk.h"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace lorvane::testing {

std::string whyNoPrivateMount(int error) {
  // Making / private needs / to be a mount point, which a chroot's is not.
  if (error == EINVAL) return "/ is not a mount point: a chroot?";
  return std::strerror(error);
}

std::string privateMountNamespace() {
  // A forked child inherits this value but has another pid, so it unshares again.
  static pid_t unsharedIn = 0;
  if (unsharedIn == ::getpid()) return "";
  if (::unshare(CLONE_NEWNS) != 0) {
    return std::string("no private mount namespace: ") + std::strerror(errno);
  }
  // A new namespace's copy of a shared / still passes mounts on to the old one until it is made
  // private.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("no private mount namespace: ") + whyNoPrivateMount(errno);
  }
  unsharedIn = ::getpid();
  return "";
}

SmallDisk::SmallDisk(const std::string& dir, const std::string& options) : dir_(dir) {
  if (::geteuid() != 0) {
    why_ = "mounting a small disk needs root";
    return;
  }
  why_ = privateMountNamespace();
  if (!why_.empty()) return;
  if (::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    why_ = std::string("mount tmpfs: ") + std::strerror(errno);
    return;
  }
  mounted_ = true;
}

SmallDisk::~SmallDisk() {
  if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
}

}  // namespace lorvane::testing
