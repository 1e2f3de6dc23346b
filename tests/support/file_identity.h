// What makes a file the same file beyond its bytes, for the tests of the
// rewrite: its extended attributes (the ACL among them), a file mounted over
// another, and a directory deep enough that no name beside it fits.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <map>
#include <string>

namespace lorvane::testing {

/// Gives `path` an access ACL (as system.posix_acl_access, in the kernel's
/// binary form): the owner rw-, user `uid` rw-, the owning group r--, the
/// mask rw-, others r--; a directory gets it as its default ACL instead.
/// "" once set; else why not (a file system without ACLs).
std::string giveUserReadWrite(const std::string& path, uid_t uid, bool asDefault = false);

/// Every extended attribute of `path` (the ACL included) by name: name ->
/// value. Those this process may not read are left out.
std::map<std::string, std::string> extendedAttributes(const std::string& path);

/// Sets the extended attribute `name` of `path`; "" once set, else why not.
std::string setExtendedAttribute(const std::string& path, const std::string& name, const std::string& value);

/// Makes the directories of a path exactly `length` bytes long below `base`
/// (components of at most 200 bytes) and returns it; empty when one cannot
/// be made.
std::string makeDeepDirectory(const std::string& base, std::size_t length);

/// The file `source` bind-mounted over the file `target`, as a container's
/// single-file volume; on the first use in a process, the process moves into
/// a mount namespace of its own first (its children share it).
class BindMount {
 public:
  BindMount(const std::string& source, const std::string& target);
  /// Unmounts it.
  ~BindMount();
  BindMount(const BindMount&) = delete;
  BindMount& operator=(const BindMount&) = delete;

  /// "" once mounted; else why not (not root, no namespace, mount refused).
  const std::string& why() const { return why_; }

 private:
  std::string target_;
  std::string why_;
  bool mounted_ = false;
};

}  // namespace lorvane::testing
