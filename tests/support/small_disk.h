// A small file system of a test's own: a tmpfs mounted over a directory in a
// mount namespace private to this process (its children share it).
#pragma once

#include <string>

namespace lorvane::testing {

/// Moves the process into a mount namespace of its own, the first time in
/// each process (a forked child that mounts gets one of its own); "" when it
/// is in one, else why not.
std::string privateMountNamespace();

/// Why / could not be made private in a new mount namespace, from the
/// mount's errno: a chroot's / is no mount point.
std::string whyNoPrivateMount(int error);

class SmallDisk {
 public:
  /// Mounts a tmpfs with `options` (such as "size=64k" or "nr_inodes=8")
  /// over `dir`; on the first use in a process, moves the process into a
  /// mount namespace of its own first. why() says why not, when not.
  SmallDisk(const std::string& dir, const std::string& options);
  /// Unmounts it.
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  /// "" once mounted; else why not (not root, no namespace, mount refused).
  const std::string& why() const { return why_; }

 private:
  std::string dir_;
  std::string why_;
  bool mounted_ = false;
};

}  // namespace lorvane::testing
