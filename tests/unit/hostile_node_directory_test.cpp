// A node directory that other local users may write (sticky 1777, or
// group-shared 2775): what they plant or swap there never steers the door's
// reads and writes to anything outside it, and the door's own rules (which
// entry is the drop file, which link it follows) hold against them.
#include "dropfile/posix_drop_file_store.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "runtime/door_failure.h"
#include "support/hostile_ground.h"

namespace lorvane {
namespace {

namespace fs = std::filesystem;
using testing::BOARD_USER;
using testing::NOBODY;
using testing::OTHER_USER;
using testing::SHARED_GROUP;

const std::string BOARDS_FILE = "the board's drop file\r\n";
const std::string NEW_CONTENT = "the answer\r\n";
const std::string SECRET = "the door user's private file\n";
const std::string PLANTED = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOther other@elsewhere\n";

// A child's report: "" passes, "SKIP: why" skips, anything else fails.
#define EXPECT_CHILD_OK(report)                                   \
  do {                                                            \
    const std::string r_ = (report);                              \
    if (r_.rfind("SKIP: ", 0) == 0) GTEST_SKIP() << r_.substr(6); \
    EXPECT_EQ(r_, "");                                            \
  } while (0)

std::string readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW);
  if (fd < 0) return std::string("<cannot open: ") + std::strerror(errno) + ">";
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// Makes a file owned by `owner` (group SHARED_GROUP) with `mode`; "" or why not.
std::string makeFile(const std::string& path, const std::string& bytes, uid_t owner, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return path + ": " + std::strerror(errno);
  bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  ok = ::fchown(fd, owner, SHARED_GROUP) == 0 && ok;
  ok = ::fchmod(fd, mode) == 0 && ok;
  ::close(fd);
  return ok ? "" : path + ": " + std::strerror(errno);
}

std::string makeLink(const std::string& target, const std::string& path, uid_t owner) {
  if (::symlink(target.c_str(), path.c_str()) != 0 ||
      ::lchown(path.c_str(), owner, SHARED_GROUP) != 0) {
    return path + ": " + std::strerror(errno);
  }
  return "";
}

// The message of the DoorFailure that `step` raises; "" when it raises none.
std::string failureOf(const std::function<void()>& step) {
  try {
    step();
  } catch (const DoorFailure& f) {
    return f.message();
  }
  return "";
}

std::string readAll(DropFileStore& store) {
  std::string all;
  store.readDropFile([&all](std::string_view bytes) {
    all.append(bytes);
    return true;
  });
  return all;
}

// The process (root) acts with the effective user and groups of `uid` while
// this lives, and as root again afterwards, so that one store can load as
// the door, let another user act, and save.
class ActingAs {
 public:
  explicit ActingAs(uid_t uid) : uid_(uid) {
    if (uid_ == 0) return;
    const gid_t groups[] = {SHARED_GROUP};
    ok_ = ::setgroups(1, groups) == 0 && ::setegid(uid_) == 0 && ::seteuid(uid_) == 0;
  }
  ~ActingAs() {
    if (uid_ == 0) return;
    (void)!::seteuid(0);
    (void)!::setegid(0);
    (void)!::setgroups(0, nullptr);
  }
  ActingAs(const ActingAs&) = delete;
  ActingAs& operator=(const ActingAs&) = delete;
  bool ok() const { return ok_; }

 private:
  uid_t uid_;
  bool ok_ = true;
};

class HostileNodeDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "other users' files in the node directory need root";
    char tmpl[] = "/tmp/lorvane-hostile-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  }
  void TearDown() override {
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }

  // A fresh node directory (the board's, with `mode`) holding the board's
  // DOOR.SYS, and beside it the door's user's private directory (0700) with
  // a private file and a file that merely bears a temporary file's name.
  void makeGround(mode_t mode, uid_t door) {
    std::error_code ec;
    fs::remove_all(node(), ec);
    fs::remove_all(privateDir(), ec);
    ASSERT_EQ(::mkdir(node().c_str(), 0700), 0);
    ASSERT_EQ(::chown(node().c_str(), BOARD_USER, SHARED_GROUP), 0);
    ASSERT_EQ(::chmod(node().c_str(), mode), 0);
    ASSERT_EQ(makeFile(node() + "/DOOR.SYS", BOARDS_FILE, BOARD_USER, 0664), "");
    ASSERT_EQ(::mkdir(privateDir().c_str(), 0700), 0);
    ASSERT_EQ(::chown(privateDir().c_str(), door, door), 0);
    ASSERT_EQ(makeFile(privateDir() + "/secret", SECRET, door, 0600), "");
    ASSERT_EQ(makeFile(privateDir() + "/.lorvane-AbC123", "unrelated", door, 0600), "");
  }

  // Runs `act` as the other user, in a child of its own.
  static std::string asOther(const std::function<std::string()>& act) {
    return testing::inChild([&]() -> std::string {
      if (std::string why = testing::becomeUser(OTHER_USER, OTHER_USER, {SHARED_GROUP}); !why.empty()) return why;
      return act();
    });
  }

  std::string node() const { return root_ + "/node"; }
  std::string privateDir() const { return root_ + "/private"; }

  std::string root_;
};

// What the other user does, and what must come of it.
struct Hostile {
  const char* what;
  mode_t directoryMode;
  // Before the door starts, and while it waits for the answer (between the
  // load and the save); as the other user. "" or what failed.
  std::function<std::string(const std::string& node, const std::string& secretDir)> before;
  std::function<std::string(const std::string& node, const std::string& secretDir)> whileWaiting;
  bool loadsTheBoardsFile;  // else the load is refused: "Path/File access error"
  std::string saveFailure;  // "" when the save succeeds
  // The node directory afterwards; "" when it is as it must be.
  std::function<std::string(const std::string& node)> check;
};

std::string nothing(const std::string&, const std::string&) { return ""; }

std::string expectBytes(const std::string& path, const std::string& bytes) {
  const std::string now = readFile(path);
  return now == bytes ? "" : path + " holds [" + now + "]";
}

std::string expectLink(const std::string& path, const std::string& target) {
  std::error_code ec;
  const std::string now = fs::read_symlink(path, ec).string();
  return now == target ? "" : path + " is no link to " + target + " (" + now + ")";
}

TEST_F(HostileNodeDirectory, NothingOutsideIsWrittenCreatedOrRemovedAtAnotherUsersSaySo) {
  const std::vector<Hostile> cases = {
      {"sticky: a link to the door user's private file planted beside the board's file", 01777,
       [](const std::string& n, const std::string& s) { return makeLink(s + "/secret", n + "/door.sys", OTHER_USER); },
       nothing, true, "",
       [](const std::string& n) {
         std::string why = expectBytes(n + "/DOOR.SYS", NEW_CONTENT);
         return why.empty() ? expectLink(n + "/door.sys", fs::path(n).parent_path().string() + "/private/secret")
                            : why;
       }},
      {"group-shared: the board's file swapped for a link to the private file while the door waits", 02775,
       nothing,
       [](const std::string& n, const std::string& s) {
         if (::unlink((n + "/DOOR.SYS").c_str()) != 0) return std::string("unlink: ") + std::strerror(errno);
         return makeLink(s + "/secret", n + "/DOOR.SYS", OTHER_USER);
       },
       true, "Path/File access error",
       [](const std::string& n) {
         return expectLink(n + "/DOOR.SYS", fs::path(n).parent_path().string() + "/private/secret");
       }},
      {"group-shared: a file of the other user beside the board's, then a dangling link", 02775,
       [](const std::string& n, const std::string&) {
         return makeFile(n + "/door.sys", PLANTED, OTHER_USER, 0644);
       },
       [](const std::string& n, const std::string& s) {
         if (::unlink((n + "/door.sys").c_str()) != 0) return std::string("unlink: ") + std::strerror(errno);
         return makeLink(s + "/authorized_keys", n + "/door.sys", OTHER_USER);
       },
       true, "",
       [](const std::string& n) { return expectBytes(n + "/DOOR.SYS", NEW_CONTENT); }},
      {"group-shared: the board's file swapped for the other user's own while the door waits", 02775,
       nothing,
       [](const std::string& n, const std::string&) {
         std::string why = makeFile(n + "/planted", PLANTED, OTHER_USER, 0666);
         if (why.empty() && ::rename((n + "/planted").c_str(), (n + "/DOOR.SYS").c_str()) != 0) {
           why = std::string("rename: ") + std::strerror(errno);
         }
         return why;
       },
       true, "Path/File access error",
       [](const std::string& n) { return expectBytes(n + "/DOOR.SYS", PLANTED); }},
      {"group-shared: the board's file replaced by the other user's link before the door starts", 02775,
       [](const std::string& n, const std::string& s) {
         if (::unlink((n + "/DOOR.SYS").c_str()) != 0) return std::string("unlink: ") + std::strerror(errno);
         return makeLink(s + "/secret", n + "/DOOR.SYS", OTHER_USER);
       },
       nothing, false, "Path/File access error",
       [](const std::string& n) {
         return expectLink(n + "/DOOR.SYS", fs::path(n).parent_path().string() + "/private/secret");
       }},
  };
  for (uid_t door : {uid_t{0}, BOARD_USER}) {
    for (const Hostile& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (door == 0 ? ", the door as root" : ", the door as the board's user"));
      makeGround(c.directoryMode, door);
      // Leftovers of the other user's own making: a file under a temporary
      // name, and such a name linked to the private directory's file.
      ASSERT_EQ(asOther([&] {
                  std::string why = makeFile(node() + "/.lorvane-Oth001", "the other user's", OTHER_USER, 0644);
                  if (why.empty()) {
                    why = makeLink(privateDir() + "/.lorvane-AbC123", node() + "/.lorvane-Lnk001", OTHER_USER);
                  }
                  if (why.empty()) why = c.before(node(), privateDir());
                  return why;
                }),
                "");
      const std::string outside = testing::treeRecord(privateDir());
      EXPECT_CHILD_OK(testing::inChild([&]() -> std::string {
        PosixDropFileStore store(node());
        std::string loaded;
        std::string loadFailure;
        {
          ActingAs acting(door);
          if (!acting.ok()) return "SKIP: cannot act as the door's user";
          loadFailure = failureOf([&] { loaded = readAll(store); });
        }
        if (c.loadsTheBoardsFile && (loadFailure != "" || loaded != BOARDS_FILE)) {
          return "loaded [" + loaded + "], failure [" + loadFailure + "]";
        }
        if (!c.loadsTheBoardsFile && loadFailure != "Path/File access error") {
          return "load: [" + loadFailure + "], read [" + loaded + "]";
        }
        if (std::string why = asOther([&] { return c.whileWaiting(node(), privateDir()); }); !why.empty()) {
          return "while waiting: " + why;
        }
        ActingAs acting(door);
        const std::string saveFailure = failureOf([&] { store.writeDropFile(NEW_CONTENT); });
        if (saveFailure != c.saveFailure) return "save: [" + saveFailure + "]";
        return "";
      }));
      EXPECT_EQ(testing::treeRecord(privateDir()), outside);
      EXPECT_EQ(c.check(node()), "");
      EXPECT_EQ(readFile(node() + "/.lorvane-Oth001"), "the other user's");
      EXPECT_EQ(expectLink(node() + "/.lorvane-Lnk001", privateDir() + "/.lorvane-AbC123"), "");
    }
  }
}

// Where several entries match "door.sys", one of another user is never the
// drop file: the door's user's or the directory owner's (or root's) is taken,
// by the usual order among them. None of them: refused, as the door cannot
// tell which is the board's.
TEST_F(HostileNodeDirectory, AMatchingNameOfAnotherUserIsNeverTheDropFile) {
  struct Entry {
    const char* name;
    uid_t owner;
  };
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    std::string chosen;  // "" for refused
  };
  const std::vector<Case> cases = {
      {"the other user's door.sys beside the board's DOOR.SYS", {{"door.sys", OTHER_USER}, {"DOOR.SYS", BOARD_USER}},
       "DOOR.SYS"},
      {"the door user's own beside the other user's", {{"door.sys", OTHER_USER}, {"Door.Sys", NOBODY}}, "Door.Sys"},
      {"root's beside the other user's", {{"DOOR.SYS", OTHER_USER}, {"door.SYS", 0}}, "door.SYS"},
      {"two trusted: the usual order", {{"DOOR.SYS", BOARD_USER}, {"door.sys", NOBODY}, {"Door.Sys", OTHER_USER}},
       "door.sys"},
      {"one entry of the other user alone is read", {{"DOOR.SYS", OTHER_USER}}, "DOOR.SYS"},
      {"two, neither trusted", {{"DOOR.SYS", OTHER_USER}, {"door.sys", OTHER_USER - 1}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    makeGround(02775, NOBODY);
    ASSERT_EQ(::unlink((node() + "/DOOR.SYS").c_str()), 0);
    for (const Entry& e : c.entries) {
      ASSERT_EQ(makeFile(node() + "/" + e.name, std::string("content of ") + e.name, e.owner, 0666), "");
    }
    EXPECT_CHILD_OK(testing::inChild([&]() -> std::string {
      if (std::string why = testing::becomeUser(NOBODY, NOBODY); !why.empty()) return why;
      PosixDropFileStore store(node());
      std::string loaded;
      const std::string failure = failureOf([&] { loaded = readAll(store); });
      if (c.chosen.empty()) return failure == "Path/File access error" ? "" : "load: [" + failure + "]";
      if (loaded != "content of " + c.chosen) return "loaded [" + loaded + "], failure [" + failure + "]";
      return "";
    }));
  }
}

// A symbolic link is followed only where its owner is the door's user, root,
// or the node directory's owner; anyone else's is refused, at the drop
// file's own name and at any step of the way to it, in whatever directory it
// stands (one the other user made, too).
TEST_F(HostileNodeDirectory, OnlyATrustedUsersLinkIsFollowed) {
  struct Case {
    const char* what;
    uid_t linkOwner;          // of DOOR.SYS -> boards/node1.sys (or -> hop/node1.sys)
    std::optional<uid_t> hop;  // a link "hop" -> ../boards in the node directory, its owner
    bool followed;
    // "hop" is instead the other user's directory holding their link: 1 to
    // the file, 2 to its directory.
    int othersDirectory = 0;
  };
  const std::vector<Case> cases = {
      {"the door's user's link", NOBODY, std::nullopt, true},
      {"root's link", 0, std::nullopt, true},
      {"the directory owner's link (the board's own)", BOARD_USER, std::nullopt, true},
      {"another user's link", OTHER_USER, std::nullopt, false},
      {"the board's link through the board's link to a directory", BOARD_USER, BOARD_USER, true},
      {"the board's link through another user's link to a directory", BOARD_USER, OTHER_USER, false},
      {"the board's link into another user's directory, to that user's link", BOARD_USER, OTHER_USER, false, 1},
      {"the board's link into another user's directory, through that user's link", BOARD_USER, OTHER_USER, false,
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    makeGround(02775, NOBODY);
    std::error_code ec;
    fs::remove_all(root_ + "/boards", ec);
    ASSERT_EQ(::mkdir((root_ + "/boards").c_str(), 0755), 0);
    ASSERT_EQ(::chown((root_ + "/boards").c_str(), BOARD_USER, SHARED_GROUP), 0);
    ASSERT_EQ(makeFile(root_ + "/boards/node1.sys", BOARDS_FILE, NOBODY, 0644), "");
    ASSERT_EQ(::unlink((node() + "/DOOR.SYS").c_str()), 0);
    if (c.othersDirectory) {
      ASSERT_EQ(::mkdir((node() + "/hop").c_str(), 0755), 0);
      ASSERT_EQ(::chown((node() + "/hop").c_str(), OTHER_USER, OTHER_USER), 0);
      if (c.othersDirectory == 1) {
        ASSERT_EQ(makeLink("../../boards/node1.sys", node() + "/hop/node1.sys", OTHER_USER), "");
        ASSERT_EQ(makeLink("hop/node1.sys", node() + "/DOOR.SYS", c.linkOwner), "");
      } else {
        ASSERT_EQ(makeLink("../../boards", node() + "/hop/in", OTHER_USER), "");
        ASSERT_EQ(makeLink("hop/in/node1.sys", node() + "/DOOR.SYS", c.linkOwner), "");
      }
    } else if (c.hop) {
      ASSERT_EQ(makeLink("../boards", node() + "/hop", *c.hop), "");
      ASSERT_EQ(makeLink("hop/node1.sys", node() + "/DOOR.SYS", c.linkOwner), "");
    } else {
      ASSERT_EQ(makeLink("../boards/node1.sys", node() + "/DOOR.SYS", c.linkOwner), "");
    }
    const std::string before = testing::treeRecord(root_ + "/boards");
    EXPECT_CHILD_OK(testing::inChild([&]() -> std::string {
      if (std::string why = testing::becomeUser(NOBODY, NOBODY); !why.empty()) return why;
      PosixDropFileStore store(node());
      std::string loaded;
      std::string failure = failureOf([&] { loaded = readAll(store); });
      if (!c.followed) {
        if (failure != "Path/File access error") return "load: [" + failure + "]";
        failure = failureOf([&] { store.writeDropFile(NEW_CONTENT); });
        return failure == "Path/File access error" ? "" : "save: [" + failure + "]";
      }
      if (loaded != BOARDS_FILE) return "loaded [" + loaded + "], failure [" + failure + "]";
      failure = failureOf([&] { store.writeDropFile(NEW_CONTENT); });
      return failure.empty() ? "" : "save: [" + failure + "]";
    }));
    if (c.followed) {
      EXPECT_EQ(readFile(root_ + "/boards/node1.sys"), NEW_CONTENT);
    } else {
      EXPECT_EQ(testing::treeRecord(root_ + "/boards"), before);
    }
  }
}

// A container runtime's seccomp profile that answers a system call it does
// not know with EPERM refuses faccessat2: the permission check before a
// save still decides as the system would, by the file itself.
TEST_F(HostileNodeDirectory, ARefusedAccessCheckDoesNotRefuseTheSave) {
#ifndef SYS_faccessat2
  GTEST_SKIP() << "no faccessat2 here";
#else
  struct Case {
    const char* what;
    uid_t fileOwner;
    mode_t mode;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"the door user's own file", NOBODY, 0644, ""},
      {"a file others may write", BOARD_USER, 0666, ""},
      {"the door user's own read-only file", NOBODY, 0444, "Path/File access error"},
      {"another user's file the door may only read", BOARD_USER, 0644, "Path/File access error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    makeGround(0777, NOBODY);
    ASSERT_EQ(::unlink((node() + "/DOOR.SYS").c_str()), 0);
    ASSERT_EQ(makeFile(node() + "/DOOR.SYS", BOARDS_FILE, c.fileOwner, c.mode), "");
    EXPECT_CHILD_OK(testing::inChild([&]() -> std::string {
      if (std::string why = testing::becomeUser(NOBODY, NOBODY); !why.empty()) return why;
      if (std::string why = testing::refuseSystemCall(SYS_faccessat2, EPERM); !why.empty()) {
        return "SKIP: " + why;
      }
      if (::syscall(SYS_faccessat2, AT_FDCWD, "/", W_OK, 0) == 0 || errno != EPERM) {
        return "SKIP: the filter did not refuse faccessat2";
      }
      PosixDropFileStore store(node());
      if (readAll(store) != BOARDS_FILE) return "could not load it";
      const std::string failure = failureOf([&] { store.writeDropFile(NEW_CONTENT); });
      return failure == c.failure ? "" : "save: [" + failure + "]";
    }));
    EXPECT_EQ(readFile(node() + "/DOOR.SYS"), c.failure.empty() ? NEW_CONTENT : BOARDS_FILE);
  }
#endif
}

}  // namespace
}  // namespace lorvane
