#include "dropfile/posix_drop_file_place.h"

#include <cerrno>
#include <deque>
#include <fcntl.h>
#include <string_view>
#include <unistd.h>
#include <utility>

#include "runtime/door_failure.h"
#include "runtime/text.h"

namespace lorvane {
namespace {

constexpr int MAX_LINK_HOPS = 40;

using Step = DropFileStep;

[[noreturn]] void fail(int err, Step step) {
  bool loading = step == Step::LoadOpen || step == Step::LoadRead;
  throw DoorFailure(dropFileMessage(err, step), loading ? "loadDropFile" : "saveDropFile");
}

// A link of someone the door may not take orders from.
[[noreturn]] void refuseLink(const std::string& name, const struct stat& st, Step step, std::string& why) {
  why = "a symbolic link of another user (uid " + std::to_string(st.st_uid) + "), " + name + ", not followed";
  fail(EACCES, step);
}

// A walk from the node directory through directories and trusted links. At
// the root it names what it looks at by absolute path, as the kernel (or an
// emulator that keeps a system root of its own) takes such a path.
class Walk {
 public:
  Walk(int start, Step step, std::string& why) : node_(start), current_(start), step_(step), why_(why) {}

  // Goes to the directory `path` leads to from where the walk stands, one
  // component at a time; a component that is a link is followed only when
  // trusted, its target's components taken in its place.
  void intoDirectory(std::string_view path) {
    std::deque<std::string> parts = pathNames(path);
    if (path.starts_with('/')) toRoot();
    while (!parts.empty()) {
      const std::string part = std::move(parts.front());
      parts.pop_front();
      struct stat st {};
      if (!look(part, st)) fail(errno, step_);
      if (S_ISLNK(st.st_mode)) {
        const std::string target = trustedTarget(part, st);
        const std::deque<std::string> more = pathNames(target);
        parts.insert(parts.begin(), more.begin(), more.end());
        if (target.starts_with('/')) toRoot();
        continue;
      }
      if (!S_ISDIR(st.st_mode)) fail(ENOTDIR, step_);
      std::string name;
      const int dir = at(part, name);
      enter(::openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
  }

  // What `part` where the walk stands is (a link itself, not followed);
  // false with errno set where it cannot be looked at.
  bool look(const std::string& part, struct stat& st) const {
    std::string name;
    const int dir = at(part, name);
    return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  }

  // What the link `part` (of which `st` was said) holds, once it is known to
  // be a link the door may follow.
  std::string trustedTarget(const std::string& part, const struct stat& st) {
    if (++hops_ > MAX_LINK_HOPS) fail(ELOOP, step_);
    if (!trustedOwner(st.st_uid, node_)) refuseLink(part, st, step_, why_);
    std::string name;
    const int dir = at(part, name);
    std::string target;
    if (!readLinkAt(dir, name.c_str(), target)) fail(errno, step_);
    return target;
  }

  // The directory reached, open for reading where it may be read (a rewrite
  // flushes it and looks at its flags), else as a path.
  DropFilePlace place(std::string name) {
    DropFilePlace p;
    if (atRoot_) {
      enter(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
    if (held_) {
      int fd = ::openat(current_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd >= 0) held_ = std::make_shared<Descriptor>(fd);
      current_ = held_->get();
    }
    p.directory = current_;
    p.held = held_;
    p.name = std::move(name);
    return p;
  }

 private:
  // The directory to look `part` up in and the name to give it there.
  int at(const std::string& part, std::string& name) const {
    if (atRoot_) {
      name = "/" + part;
      return AT_FDCWD;
    }
    name = part;
    return current_;
  }

  void toRoot() {
    atRoot_ = true;
    held_.reset();
    current_ = -1;
  }

  void enter(int fd) {
    if (fd < 0) fail(errno, step_);
    held_ = std::make_shared<Descriptor>(fd);
    current_ = fd;
    atRoot_ = false;
  }

  int node_;  // the node directory, whose owner's links are trusted
  int current_;
  bool atRoot_ = false;
  std::shared_ptr<Descriptor> held_;
  int hops_ = 0;
  Step step_;
  std::string& why_;
};

}  // namespace

DropFilePlace followTrustedLinks(int directory, std::string name, DropFileStep step, std::string& why) {
  Walk walk(directory, step, why);
  for (;;) {
    struct stat st {};
    if (!walk.look(name, st)) {
      if (errno != ENOENT) fail(errno, step);
      return walk.place(std::move(name));
    }
    if (!S_ISLNK(st.st_mode)) {
      DropFilePlace p = walk.place(std::move(name));
      p.found = st;
      p.exists = true;
      return p;
    }
    const std::string target = walk.trustedTarget(name, st);
    std::size_t slash = target.rfind('/');
    std::string last = slash == std::string::npos ? target : target.substr(slash + 1);
    if (slash != std::string::npos) walk.intoDirectory(std::string_view(target).substr(0, slash + 1));
    // A link to a directory ("..", "boards/"): the directory itself, which
    // the caller refuses as no drop file.
    if (last.empty() || last == "." || last == "..") {
      if (!last.empty() && last != ".") walk.intoDirectory(last);
      last = ".";
    }
    name = std::move(last);
  }
}

}  // namespace lorvane
