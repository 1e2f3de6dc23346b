/*
 * Gives files the properties that their bytes do not show, and reads attributes back, through
 * direct system calls. The setters return an empty string for success and the reason otherwise,
 * whereas makeDeepDirectory returns the path and uses the empty string for failure. BindMount does
 * its work in the constructor, and mounted_ decides whether the destructor has anything to undo.
 */
#include "support/file_identity.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "support/small_disk.h"

namespace lorvane::testing {
namespace {

// The kernel's binary ACL: a version word, then entries of tag, permission
// bits and id, sorted by tag and id.
constexpr std::uint32_t ACL_VERSION = 2;
constexpr std::uint16_t TAG_USER_OBJ = 0x01;
constexpr std::uint16_t TAG_USER = 0x02;
constexpr std::uint16_t TAG_GROUP_OBJ = 0x04;
constexpr std::uint16_t TAG_MASK = 0x10;
constexpr std::uint16_t TAG_OTHER = 0x20;
// Fills the id field of entries that name no particular user or group.
constexpr std::uint32_t NO_ID = 0xffffffffu;

void put(std::string& out, const void* bytes, std::size_t size) {
  out.append(static_cast<const char*>(bytes), size);
}

// Each entry takes 2 + 2 + 4 = 8 bytes, so the five below and the 4-byte version make 44.
void entry(std::string& out, std::uint16_t tag, std::uint16_t perm, std::uint32_t id) {
  put(out, &tag, sizeof tag);
  put(out, &perm, sizeof perm);
  put(out, &id, sizeof id);
}

}  // namespace

std::string giveUserReadWrite(const std::string& path, uid_t uid, bool asDefault) {
  std::string acl;
  put(acl, &ACL_VERSION, sizeof ACL_VERSION);
  entry(acl, TAG_USER_OBJ, 6, NO_ID);
  entry(acl, TAG_USER, 6, static_cast<std::uint32_t>(uid));
  entry(acl, TAG_GROUP_OBJ, 4, NO_ID);
  // The mask caps what the named user gets: with 4 here, the 6 given to `uid` would allow reading
  // only.
  entry(acl, TAG_MASK, 6, NO_ID);
  entry(acl, TAG_OTHER, 4, NO_ID);
  const char* name = asDefault ? "system.posix_acl_default" : "system.posix_acl_access";
  if (::setxattr(path.c_str(), name, acl.data(), acl.size(), 0) != 0) {
    return std::string("setting an ACL: ") + std::strerror(errno);
  }
  return "";
}

std::map<std::string, std::string> extendedAttributes(const std::string& path) {
  std::map<std::string, std::string> out;
  ssize_t size = ::listxattr(path.c_str(), nullptr, 0);
  // No attributes (0) and a failed call (-1) both give an empty map.
  if (size <= 0) return out;
  std::vector<char> names(static_cast<std::size_t>(size));
  size = ::listxattr(path.c_str(), names.data(), names.size());
  // The names lie end to end, each closed by a NUL: for "user.a" and "user.b", `at` goes 0, 7, 14.
  for (ssize_t at = 0; at < size;) {
    std::string name(names.data() + at);
    at += static_cast<ssize_t>(name.size()) + 1;
    ssize_t length = ::getxattr(path.c_str(), name.c_str(), nullptr, 0);
    if (length < 0) continue;
    std::string value(static_cast<std::size_t>(length), '\0');
    length = ::getxattr(path.c_str(), name.c_str(), value.data(), value.size());
    if (length < 0) continue;
    // The value may have shrunk between the two calls, so the second length counts.
    value.resize(static_cast<std::size_t>(length));
    out[name] = value;
  }
  return out;
}

std::string setExtendedAttribute(const std::string& path, const std::string& name, const std::string& value) {
  if (::setxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0) != 0) {
    return "setting " + name + ": " + std::strerror(errno);
  }
  return "";
}

std::string makeDeepDirectory(const std::string& base, std::size_t length) {
  std::string path = base;
  while (path.size() < length) {
    // From a 10-byte base to length 300, room is 289, so 200 are used and the path has 211 bytes;
    // then room is 88 and the path ends at 300. Taking 200 from any room above 255 leaves enough
    // for another name, so room is 0 only when `base` itself is one byte short.
    const std::size_t room = length - path.size() - 1;  // after the slash
    if (room == 0) return "";
    path += "/" + std::string(room > 255 ? 200 : room, 'd');
    if (::mkdir(path.c_str(), 0755) != 0) return "";
  }
  // A base already longer than `length` skips the loop and gives the empty string.
  return path.size() == length ? path : "";
}

BindMount::BindMount(const std::string& source, const std::string& target) : target_(target) {
  if (::geteuid() != 0) {
    why_ = "bind-mounting a file needs root";
    return;
  }
  why_ = privateMountNamespace();
  if (!why_.empty()) return;
  if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    why_ = std::string("bind mount: ") + std::strerror(errno);
    return;
  }
  mounted_ = true;
}

BindMount::~BindMount() {
  // MNT_DETACH takes the mount away even while something still has the file open.
  if (mounted_) ::umount2(target_.c_str(), MNT_DETACH);
}

}  // namespace lorvane::testing
