#include "dropfile/posix_file_identity.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace lorvane {
namespace {

// Room for the names or the value a file usually has, so that one call
// reads them; more takes a second call that asks for the size.
constexpr std::size_t USUAL_SIZE = 1024;

// What `read(buffer, size)` gives (a list of names or a value), asked first
// with room for the usual and again at the size it needs when that is too
// little. False where it cannot be read, errno set.
template <typename Read>
bool readAll(std::vector<char>& out, Read read) {
  out.resize(USUAL_SIZE);
  for (int tries = 0; tries < 4; ++tries) {
    ssize_t n = read(out.data(), out.size());
    if (n >= 0) {
      out.resize(static_cast<std::size_t>(n));
      return true;
    }
    if (errno != ERANGE) return false;
    n = read(nullptr, 0);  // the size it needs now
    if (n < 0) return false;
    if (n == 0) {
      out.clear();
      return true;
    }
    out.resize(static_cast<std::size_t>(n));
  }
  errno = ERANGE;  // it kept growing between the calls
  return false;
}

// The names of the extended attributes of a file; none where the file
// system keeps none.
template <typename List>
bool listAll(std::vector<char>& out, List list) {
  if (readAll(out, list)) return true;
  out.clear();
  return errno == ENOTSUP;
}

// The names in a list of extended attributes: each ends with a NUL byte.
std::vector<std::string_view> namesIn(const std::vector<char>& list) {
  std::vector<std::string_view> names;
  for (std::size_t at = 0; at < list.size();) {
    std::string_view name(list.data() + at);
    if (!name.empty()) names.push_back(name);
    at += name.size() + 1;
  }
  return names;
}

bool holds(const std::vector<std::string_view>& names, std::string_view name) {
  for (std::string_view n : names) {
    if (n == name) return true;
  }
  return false;
}

// The new file gets every attribute of the old one, the ACL among them
// (copied as the bytes the kernel gives), and loses those the old one lacks,
// such as an ACL that the directory's default ACL gave it when it was made.
// An attribute the new file already holds with the same value stays as it is.
bool copyAttributes(int fd, int oldFd) {
  std::vector<char> oldList;
  std::vector<char> newList;
  if (!listAll(oldList, [&](char* b, std::size_t s) { return ::flistxattr(oldFd, b, s); })) return false;
  if (!listAll(newList, [&](char* b, std::size_t s) { return ::flistxattr(fd, b, s); })) return false;
  const std::vector<std::string_view> oldNames = namesIn(oldList);
  const std::vector<std::string_view> newNames = namesIn(newList);
  std::string name;
  for (std::string_view n : newNames) {
    if (holds(oldNames, n)) continue;
    name.assign(n);
    if (::fremovexattr(fd, name.c_str()) != 0 && errno != ENODATA) return false;
  }
  std::vector<char> value;
  std::vector<char> present;
  for (std::string_view n : oldNames) {
    name.assign(n);
    if (!readAll(value, [&](char* b, std::size_t s) { return ::fgetxattr(oldFd, name.c_str(), b, s); })) {
      if (errno == ENODATA) continue;  // gone from the old file meanwhile
      return false;
    }
    if (holds(newNames, n) &&
        readAll(present, [&](char* b, std::size_t s) { return ::fgetxattr(fd, name.c_str(), b, s); }) &&
        present == value) {
      continue;
    }
    if (::fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) != 0) return false;
  }
  return true;
}

}  // namespace

bool giveIdentity(int fd, const struct stat& now, int oldFd, const struct stat& old) {
  if ((now.st_uid != old.st_uid || now.st_gid != old.st_gid) && ::fchown(fd, old.st_uid, old.st_gid) != 0) {
    return false;
  }
  if (!copyAttributes(fd, oldFd)) return false;
  // Last: the ACL set above brought its own bits, and a change of owner
  // clears the set-user-ID and set-group-ID bits.
  return ::fchmod(fd, old.st_mode & 07777) == 0;
}

}  // namespace lorvane
