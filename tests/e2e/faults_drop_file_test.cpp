// Faults of the drop file on the real binary: a full disk, a file-size limit,
// permissions, names and links that refuse it, too few file descriptors, and
// drop files that are huge or garbage. Each test fails if the door lost or
// damaged the file, left a temporary file, or died.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "door/door_driver.h"
#include "dropfile/drop_file.h"
#include "e2e/fault_tools.h"
#include "e2e/harness.h"
#include "runtime/door_failure.h"
#include "support/case_name.h"
#include "support/file_identity.h"
#include "support/hostile_ground.h"
#include "support/small_disk.h"

namespace lorvane::e2e {
namespace {

constexpr uid_t NOBODY = 65534;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool SANITIZED = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif
#else
constexpr bool SANITIZED = false;
#endif

// Runs the door as the unprivileged user (for DoorOptions::beforeExec).
void becomeNobody() {
  if (::setgroups(0, nullptr) != 0 || ::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0) ::_exit(125);
}

void limit(int resource, rlim_t value) {
  struct rlimit r {value, value};
  if (::setrlimit(resource, &r) != 0) ::_exit(125);
}

struct stat statOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) ADD_FAILURE() << path << ": " << std::strerror(errno);
  return st;
}

class DropFileFaults : public FaultTest {};

// ---- The drop file on a disk that refuses ----------------------------------

// Writes `path` until the disk has no block left.
void fillDisk(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const std::string block(4096, 'f');
  for (size_t size = block.size(); size > 0;) {
    if (::write(fd, block.data(), size) < 0) size /= 2;
  }
  ::close(fd);
}

struct SmallDiskCase {
  const char* name;
  const char* options;
  bool fillBlocks;  // no data block left (the inodes left are then many)
  std::string_view message;
  friend void PrintTo(const SmallDiskCase& c, std::ostream* os) { *os << c.name; }
};

class FullDisk : public DropFileFaults, public ::testing::WithParamInterface<SmallDiskCase> {};

TEST_P(FullDisk, RewriteFailsAndTheOldFileStaysByteForByte) {
  const SmallDiskCase& c = GetParam();
  NodeDir node;
  SmallDisk disk(node.path(), c.options);
  if (!disk.why().empty()) GTEST_SKIP() << disk.why();
  node.write("DOOR.SYS", oldFile);
  std::vector<std::string> before = {"DOOR.SYS"};
  if (c.fillBlocks) {
    fillDisk(node.file("filler"));
    before.push_back("filler");
  }
  Ended e = runLocal(node, "2\r");
  ASSERT_TRUE(endedCleanly(e));
  EXPECT_NE(e.local.find(reportOf(c.message)), std::string::npos) << e.local;
  EXPECT_EQ(node.read("DOOR.SYS"), oldFile);
  EXPECT_EQ(node.entries(), before) << "a temporary file was left behind";
}

INSTANTIATE_TEST_SUITE_P(
    Door, FullDisk,
    ::testing::Values(SmallDiskCase{"no_block_left", "size=16k,mode=0755", true, failure::DISK_FULL},
                      SmallDiskCase{"no_inode_left", "size=64k,nr_inodes=2,mode=0755", false,
                                    failure::TOO_MANY_FILES}),
    testing::CaseName());

TEST_F(DropFileFaults, FileSizeLimitIsADiskFull) {
  NodeDir node;
  node.write("DOOR.SYS", oldFile);
  DoorOptions o;
  o.beforeExec = [] { limit(RLIMIT_FSIZE, 64); };
  Ended e = runLocal(node, "2\r", o);
  ASSERT_TRUE(endedCleanly(e)) << "a file-size limit must not kill the door";
  EXPECT_NE(e.local.find(reportOf(failure::DISK_FULL)), std::string::npos) << e.local;
  EXPECT_EQ(node.read("DOOR.SYS"), oldFile);
  EXPECT_EQ(node.entries(), std::vector<std::string>{"DOOR.SYS"});
}

// What a killed rewrite left (its temporary file, unlocked) goes with the
// next rewrite; a name of another pattern stays.
TEST_F(DropFileFaults, ALeftoverOfAKilledRewriteIsRemovedByTheNextOne) {
  NodeDir node;
  node.write("DOOR.SYS", oldFile);
  node.write(".lorvane-Q7x2Lm", oldFile.substr(0, 100));
  node.write(".lorvane-notours", "kept");
  Ended e = runLocal(node, "2\r");
  ASSERT_TRUE(endedCleanly(e));
  EXPECT_EQ(node.read("DOOR.SYS"), newFile);
  EXPECT_EQ(node.entries(), (std::vector<std::string>{".lorvane-notours", "DOOR.SYS"}));
}

// ---- Permissions, names and links ------------------------------------------

// The door run as uid 65534 from a copy in a directory of its own under
// /tmp, since the build may sit where that user cannot reach it (a private
// checkout).
class AsNobody : public DropFileFaults {
 protected:
  void SetUp() override {
    DropFileFaults::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "running the door as another user needs root";
    // The build may sit in a directory only its owner can enter: the door
    // runs from a copy that the other user can reach.
    ASSERT_EQ(::chmod(doorCopy.path().c_str(), 0755), 0);
    std::filesystem::copy_file(LORVANE_BINARY, doorCopy.file("lorvane"));
    ASSERT_EQ(::chmod(doorCopy.file("lorvane").c_str(), 0755), 0);
  }
  // A run of that copy as uid 65534.
  DoorOptions asNobody() const {
    DoorOptions o;
    o.binary = doorCopy.file("lorvane");
    o.beforeExec = becomeNobody;
    return o;
  }
  NodeDir doorCopy;
};

// A read-only DOOR.SYS in the user's own directory, whether another user's
// (whose owner the door could not give a new file) or the user's own (which
// a rename could replace): refused, as the system would refuse this user.
TEST_F(AsNobody, ReadOnlyDropFileIsRefusedBeforeAnythingIsWritten) {
  for (const uid_t owner : {uid_t{0}, NOBODY}) {
    SCOPED_TRACE(owner == 0 ? "another user's file" : "the user's own file");
    NodeDir node;
    node.write("DOOR.SYS", oldFile);
    ASSERT_EQ(::chown(node.file("DOOR.SYS").c_str(), owner, owner), 0);
    ASSERT_EQ(::chmod(node.file("DOOR.SYS").c_str(), 0444), 0);
    // The directory is the user's, so only the file's own bits refuse.
    ASSERT_EQ(::chown(node.path().c_str(), NOBODY, NOBODY), 0);
    ASSERT_EQ(::chmod(node.path().c_str(), 0755), 0);
    const ino_t inode = statOf(node.file("DOOR.SYS")).st_ino;
    DoorOptions o = asNobody();
    Ended e = runLocal(node, "2\r", o);
    ASSERT_TRUE(endedCleanly(e));
    EXPECT_NE(e.local.find(reportOf(failure::PATH_FILE_ACCESS)), std::string::npos) << e.local;
    EXPECT_EQ(node.read("DOOR.SYS"), oldFile);
    EXPECT_EQ(node.entries(), std::vector<std::string>{"DOOR.SYS"});
    struct stat st = statOf(node.file("DOOR.SYS"));
    EXPECT_EQ(st.st_ino, inode) << "the file was replaced";
    EXPECT_EQ(st.st_uid, owner);
    EXPECT_EQ(st.st_mode & 07777, 0444u);
  }
}

// A writable file in a directory that refuses new names, or refuses the
// rename over another user's file (sticky): rewritten where it stands.
TEST_F(AsNobody, DirectoryThatRefusesNewFilesOrTheRenameGetsTheFileRewrittenInPlace) {
  struct Case {
    const char* what;
    uid_t owner;
    mode_t fileMode;
    mode_t directoryMode;  // the directory is root's
  };
  const Case cases[] = {
      {"no new names", NOBODY, 0640, 0555},
      {"sticky, another user's file", 0, 0666, 01777},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NodeDir node;
    node.write("DOOR.SYS", oldFile);
    ASSERT_EQ(::chown(node.file("DOOR.SYS").c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(::chmod(node.file("DOOR.SYS").c_str(), c.fileMode), 0);
    ASSERT_EQ(::chmod(node.path().c_str(), c.directoryMode), 0);
    const ino_t inode = statOf(node.file("DOOR.SYS")).st_ino;
    DoorOptions o = asNobody();
    Ended e = runLocal(node, "2\r", o);
    ASSERT_TRUE(endedCleanly(e));
    EXPECT_EQ(e.local.find(" in module LORVN02 "), std::string::npos) << e.local;
    EXPECT_EQ(node.read("DOOR.SYS"), newFile);
    EXPECT_EQ(node.entries(), std::vector<std::string>{"DOOR.SYS"});
    struct stat st = statOf(node.file("DOOR.SYS"));
    EXPECT_EQ(st.st_ino, inode);
    EXPECT_EQ(st.st_uid, c.owner);
    EXPECT_EQ(st.st_mode & 07777, c.fileMode);
  }
}

// Whether `user` may open `path` for writing, asked in a child of that user.
bool writableAs(uid_t user, const std::string& path) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(user) != 0 || ::setuid(user) != 0) ::_exit(2);
    ::_exit(::open(path.c_str(), O_WRONLY | O_CLOEXEC) >= 0 ? 0 : 1);
  }
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The board's own file shared with the door by an ACL entry, with an
// attribute of its own: after the answer, the owner, group, mode, ACL and
// attribute are as the board left them, and the board can still write it.
TEST_F(AsNobody, AFileSharedByAnAclKeepsOwnerAclAndAttributes) {
  constexpr uid_t BOARD = NOBODY - 1;
  NodeDir node;
  node.write("DOOR.SYS", oldFile);
  const std::string path = node.file("DOOR.SYS");
  ASSERT_EQ(::chown(path.c_str(), BOARD, BOARD), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  if (std::string why = testing::giveUserReadWrite(path, NOBODY); !why.empty()) GTEST_SKIP() << why;
  if (std::string why = testing::setExtendedAttribute(path, "user.board", "node 1"); !why.empty()) {
    GTEST_SKIP() << why;
  }
  ASSERT_EQ(::chmod(node.path().c_str(), 0777), 0);
  const struct stat before = statOf(path);
  const auto attributes = testing::extendedAttributes(path);
  ASSERT_EQ(attributes.size(), 2u);

  DoorOptions o = asNobody();
  Ended e = runLocal(node, "2\r", o);
  ASSERT_TRUE(endedCleanly(e));
  EXPECT_EQ(e.local.find(" in module LORVN02 "), std::string::npos) << e.local;
  EXPECT_EQ(node.read("DOOR.SYS"), newFile);
  const struct stat now = statOf(path);
  EXPECT_EQ(now.st_uid, BOARD);
  EXPECT_EQ(now.st_gid, BOARD);
  EXPECT_EQ(now.st_mode & 07777, before.st_mode & 07777);
  EXPECT_TRUE(testing::extendedAttributes(path) == attributes) << "the ACL or the attribute changed";
  EXPECT_EQ(node.entries(), std::vector<std::string>{"DOOR.SYS"});
  EXPECT_TRUE(writableAs(BOARD, path)) << "the board's user may no longer write its file";
}

// A second hard link (the board's own name for the file): both names show
// the answer.
TEST_F(DropFileFaults, ASecondHardLinkShowsTheAnswerToo) {
  NodeDir node;
  NodeDir board;
  node.write("DOOR.SYS", oldFile);
  ASSERT_EQ(::link(node.file("DOOR.SYS").c_str(), board.file("node1.sys").c_str()), 0);
  Ended e = runLocal(node, "2\r");
  ASSERT_TRUE(endedCleanly(e));
  EXPECT_EQ(e.local.find(" in module LORVN02 "), std::string::npos) << e.local;
  EXPECT_EQ(node.read("DOOR.SYS"), newFile);
  EXPECT_EQ(board.read("node1.sys"), newFile);
  EXPECT_EQ(statOf(node.file("DOOR.SYS")).st_nlink, 2u);
  EXPECT_EQ(node.entries(), std::vector<std::string>{"DOOR.SYS"});
}

// A node directory 4080 bytes long given with --drop-file, where no
// temporary name fits beside the file: the answer is saved all the same.
TEST_F(DropFileFaults, ANodeDirectory4080BytesLongGetsTheAnswer) {
  NodeDir node;
  const std::string deep = testing::makeDeepDirectory(node.path(), 4080);
  ASSERT_FALSE(deep.empty());
  const std::string name = deep.substr(node.path().size() + 1) + "/DOOR.SYS";
  node.write(name, oldFile);
  DoorOptions o;
  o.args = {"--drop-file", deep};
  Ended e = runLocal(node, "2\r", o);
  ASSERT_TRUE(endedCleanly(e));
  EXPECT_EQ(e.local.find(" in module LORVN02 "), std::string::npos) << e.local;
  EXPECT_EQ(node.read(name), newFile);
}

// A bind-mounted DOOR.SYS (a container's single-file volume), which no
// rename may replace: written where it stands.
TEST_F(DropFileFaults, ABindMountedDropFileIsWrittenWhereItStands) {
  NodeDir node;
  NodeDir volume;
  node.write("DOOR.SYS", "");
  volume.write("DOOR.SYS", oldFile);
  testing::BindMount mount(volume.file("DOOR.SYS"), node.file("DOOR.SYS"));
  if (!mount.why().empty()) GTEST_SKIP() << mount.why();
  Ended e = runLocal(node, "2\r");
  ASSERT_TRUE(endedCleanly(e));
  EXPECT_EQ(e.local.find(" in module LORVN02 "), std::string::npos) << e.local;
  EXPECT_EQ(volume.read("DOOR.SYS"), newFile);
  EXPECT_EQ(node.entries(), std::vector<std::string>{"DOOR.SYS"});
}

// Drop-file entries that cannot be loaded: reported, and left as they are.
struct LoadRefusal {
  const char* name;
  void (*make)(const NodeDir&);
  std::string_view message;
  friend void PrintTo(const LoadRefusal& c, std::ostream* os) { *os << c.name; }
};

class LoadRefusals : public DropFileFaults, public ::testing::WithParamInterface<LoadRefusal> {};

TEST_P(LoadRefusals, AreReportedAndLeftAsTheyWere) {
  NodeDir node;
  GetParam().make(node);
  const auto before = node.entries();
  Ended e = runLocal(node, "2\r");
  ASSERT_TRUE(endedCleanly(e));
  EXPECT_NE(e.local.find(reportOf(GetParam().message)), std::string::npos) << e.local;
  EXPECT_EQ(e.local.find(std::string(MENU_PROMPT)), std::string::npos) << "the menu came anyway";
  EXPECT_EQ(node.entries(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Door, LoadRefusals,
    ::testing::Values(
        LoadRefusal{"directory_named_door_sys",
                    [](const NodeDir& n) { ASSERT_EQ(::mkdir(n.file("door.sys").c_str(), 0755), 0); },
                    failure::PATH_FILE_ACCESS},
        LoadRefusal{"link_to_nothing",
                    [](const NodeDir& n) { ASSERT_EQ(::symlink("gone.sys", n.file("DOOR.SYS").c_str()), 0); },
                    failure::FILE_NOT_FOUND},
        LoadRefusal{"link_to_itself",
                    [](const NodeDir& n) { ASSERT_EQ(::symlink("DOOR.SYS", n.file("DOOR.SYS").c_str()), 0); },
                    failure::PATH_FILE_ACCESS},
        // Not a file: refused at once, never read, never waited on.
        LoadRefusal{"fifo_nobody_writes",
                    [](const NodeDir& n) { ASSERT_EQ(::mkfifo(n.file("DOOR.SYS").c_str(), 0666), 0); },
                    failure::DEVICE_UNAVAILABLE},
        LoadRefusal{"link_to_dev_zero",
                    [](const NodeDir& n) { ASSERT_EQ(::symlink("/dev/zero", n.file("DOOR.SYS").c_str()), 0); },
                    failure::DEVICE_UNAVAILABLE},
        LoadRefusal{"link_to_dev_urandom",
                    [](const NodeDir& n) { ASSERT_EQ(::symlink("/dev/urandom", n.file("Door.Sys").c_str()), 0); },
                    failure::DEVICE_UNAVAILABLE}),
    testing::CaseName());

// A drop file reached through links: the file at the end is rewritten, with
// its mode, and every link stays the link it was.
struct LinkCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> links;  // name -> target; the first is DOOR.SYS
  friend void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }
};

class LinkedDropFile : public DropFileFaults, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(LinkedDropFile, TargetIsRewrittenAndTheLinksStay) {
  NodeDir node;
  ASSERT_EQ(::mkdir(node.file("boards").c_str(), 0755), 0);
  node.write("boards/node1.sys", oldFile);
  ASSERT_EQ(::chmod(node.file("boards/node1.sys").c_str(), 0640), 0);
  for (auto [name, target] : GetParam().links) {
    if (target.front() == '@') target = node.path() + "/" + target.substr(1);  // absolute
    ASSERT_EQ(::symlink(target.c_str(), node.file(name).c_str()), 0);
  }
  const auto before = node.entries();
  Ended e = runLocal(node, "2\r");
  ASSERT_TRUE(endedCleanly(e));
  EXPECT_EQ(e.local.find(" in module LORVN02 "), std::string::npos) << e.local;
  EXPECT_EQ(node.read("boards/node1.sys"), newFile);
  EXPECT_EQ(statOf(node.file("boards/node1.sys")).st_mode & 07777, 0640u);
  EXPECT_EQ(node.entries(), before);
  for (auto [name, target] : GetParam().links) {
    if (target.front() == '@') target = node.path() + "/" + target.substr(1);
    EXPECT_TRUE(S_ISLNK(statOf(node.file(name)).st_mode)) << name << " is no longer a link";
    char got[4096] = {};
    EXPECT_EQ(std::string(got, static_cast<size_t>(std::max<ssize_t>(
                                   0, ::readlink(node.file(name).c_str(), got, sizeof got)))),
              target);
  }
  std::vector<std::string> inBoards;
  for (const auto& entry : std::filesystem::directory_iterator(node.file("boards"))) {
    inBoards.push_back(entry.path().filename());
  }
  EXPECT_EQ(inBoards, std::vector<std::string>{"node1.sys"}) << "a temporary file was left behind";
}

INSTANTIATE_TEST_SUITE_P(
    Door, LinkedDropFile,
    ::testing::Values(LinkCase{"relative", {{"DOOR.SYS", "boards/node1.sys"}}},
                      LinkCase{"absolute", {{"DOOR.SYS", "@boards/node1.sys"}}},
                      LinkCase{"two_hops", {{"DOOR.SYS", "hop"}, {"hop", "boards/node1.sys"}}}),
    testing::CaseName());

// With few file descriptors the door fails at the load ("File not found") or
// at the save ("Too many files"), or has enough; it never loses the file. The
// caller is on a device, which holds one descriptor more during the save than
// during the load, so some limit lets the load through and fails the save.
// (A limit of 3 leaves the dynamic loader none: the program cannot start.)
TEST_F(DropFileFaults, TooManyOpenFilesNeverLosesTheFile) {
  if (SANITIZED) {
    GTEST_SKIP() << "the sanitizers' own checks need descriptors (the vptr check probes memory "
                    "through a pipe) and fail first at these limits; the normal build runs this";
  }
  const auto comLines = sampleLines("COM1:");
  const std::string comOld = joinCrLf(comLines);
  std::map<int, std::string> outcome;
  for (int limitFds = 4; limitFds <= 16; ++limitFds) {
    SCOPED_TRACE("RLIMIT_NOFILE " + std::to_string(limitFds));
    NodeDir node;
    node.write("DOOR.SYS", comOld);
    Pty caller = Pty::open();
    DoorOptions o;
    o.env["LORVANE_COM1"] = caller.slaveName;
    o.beforeExec = [limitFds] {
      noCoreFiles();
      // Only fd 0, 1 and 2, as a board starts it, whatever this process holds.
      ::close_range(3, ~0u, 0);
      limit(RLIMIT_NOFILE, static_cast<rlim_t>(limitFds));
    };
    Ended e = runLocal(node, "2\r", o);  // answered at the local keyboard
    ASSERT_TRUE(endedCleanly(e)) << e.local;
    const std::string now = node.read("DOOR.SYS");
    EXPECT_EQ(node.entries(), std::vector<std::string>{"DOOR.SYS"});
    if (e.local.find(reportOf(failure::FILE_NOT_FOUND)) != std::string::npos) {
      outcome[limitFds] = "load";
      EXPECT_EQ(now, comOld);
    } else if (e.local.find(reportOf(failure::TOO_MANY_FILES)) != std::string::npos) {
      outcome[limitFds] = "save";
      EXPECT_EQ(now, comOld);
    } else {
      outcome[limitFds] = "done";
      EXPECT_EQ(e.local.find(" in module LORVN02 "), std::string::npos) << e.local;
      EXPECT_EQ(now, afterAnswer(comLines, 2));
    }
  }
  // Which step runs short depends on which descriptors the door holds at
  // that moment (a limit of 4 leaves no room for its signal pipe, which it
  // then does without), so only the three outcomes are required, each seen.
  std::string seen;
  for (auto& [n, what] : outcome) seen += std::to_string(n) + ":" + what + " ";
  auto some = [&](const char* what) {
    return std::any_of(outcome.begin(), outcome.end(), [&](auto& o) { return o.second == what; });
  };
  EXPECT_TRUE(some("load")) << seen;
  EXPECT_TRUE(some("save")) << seen;
  EXPECT_EQ(outcome.rbegin()->second, "done") << seen;
}

// ---- Drop files that are huge or garbage -------------------------------------

struct HugeCase {
  const char* name;
  std::string (*bytes)();
  std::string_view message;  // empty: loads, and the answer 2 is written
  std::string (*written)();
  friend void PrintTo(const HugeCase& c, std::ostream* os) { *os << c.name; }
};

std::vector<std::string> withLine(int number, std::string text) {
  return sampleWithLine("COM0:", number, std::move(text));
}

const std::string MEBIBYTE(1 << 20, 'x');

class HugeDropFiles : public DropFileFaults, public ::testing::WithParamInterface<HugeCase> {};

TEST_P(HugeDropFiles, FailWithOutOfStringSpaceOrLoadWhole) {
  const HugeCase& c = GetParam();
  NodeDir node;
  const std::string original = c.bytes();
  node.write("DOOR.SYS", original);
  Ended e = runLocal(node, "2\r");
  ASSERT_TRUE(endedCleanly(e));
  if (!c.message.empty()) {
    EXPECT_NE(e.local.find(reportOf(c.message)), std::string::npos) << e.local.substr(0, 300);
    EXPECT_EQ(node.read("DOOR.SYS"), original);
  } else {
    EXPECT_EQ(e.local.find(" in module LORVN02 "), std::string::npos) << e.local;
    EXPECT_EQ(node.read("DOOR.SYS"), c.written());
  }
  EXPECT_EQ(node.entries(), std::vector<std::string>{"DOOR.SYS"});
}

INSTANTIATE_TEST_SUITE_P(
    Door, HugeDropFiles,
    ::testing::Values(
        HugeCase{"first_line_of_a_mebibyte", [] { return joinCrLf(withLine(1, MEBIBYTE)); },
                 failure::OUT_OF_STRING_SPACE, nullptr},
        HugeCase{"last_line_of_a_mebibyte_without_end",
                 [] {
                   auto s = joinCrLf(withLine(52, MEBIBYTE));
                   return s.substr(0, s.size() - 2);
                 },
                 failure::OUT_OF_STRING_SPACE, nullptr},
        HugeCase{"line_of_32768_bytes", [] { return joinCrLf(withLine(10, std::string(32768, 'y'))); },
                 failure::OUT_OF_STRING_SPACE, nullptr},
        HugeCase{"line_of_32767_bytes_is_kept_whole",
                 [] { return joinCrLf(withLine(10, std::string(32767, 'y'))); }, "",
                 [] { return afterAnswer(withLine(10, std::string(32767, 'y')), 2); }},
        HugeCase{"a_mebibyte_after_line_52_is_not_read",
                 [] { return sampleFile("COM0:") + MEBIBYTE; }, "",
                 [] { return afterAnswer(sampleLines("COM0:"), 2); }}),
    testing::CaseName());

// ---- A drop file far larger than any DOOR.SYS --------------------------------

using testing::bytesRead;
using testing::waitUntilEndedUnreaped;

constexpr off_t GIBIBYTE = off_t{1} << 30;

// Makes `path` a sparse file of `size` bytes, all NUL, as a crash or a full
// disk can leave a DOOR.SYS; it takes no room on the disk. The reason when
// the file system cannot hold one (too large, or no sparse files), else "".
std::string makeSparse(const std::string& path, off_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return path + ": " + std::strerror(errno);
  std::string why;
  struct stat st {};
  if (::ftruncate(fd, size) != 0) {
    why = "ftruncate to " + std::to_string(size) + " bytes: " + std::strerror(errno);
  } else if (::fstat(fd, &st) != 0 || st.st_blocks > 2048) {
    why = "the file system keeps no sparse files";
  }
  ::close(fd);
  if (!why.empty()) ::unlink(path.c_str());
  return why;
}

// A 4 GiB DOOR.SYS of NUL bytes is refused as a file too short, and is not
// read to its end: each time it is read (to choose the caller's road, then
// to load it) no more is read than the largest drop file holds and one
// read's worth beyond, so the door's whole reading stays under four times
// that.
TEST_F(DropFileFaults, ASparseFileOfGibibytesIsRefusedAsTooShortWithoutReadingItAll) {
  NodeDir node;
  const std::string why = makeSparse(node.file("DOOR.SYS"), 4 * GIBIBYTE);
  if (!why.empty()) GTEST_SKIP() << why;
  Door door(node, {});
  ASSERT_TRUE(waitUntilEndedUnreaped(door.pid())) << "the door read on";
  const std::int64_t read = bytesRead(door.pid());
  Ended e = finish(door);
  ASSERT_TRUE(endedCleanly(e));
  EXPECT_NE(e.local.find(reportOf(failure::INPUT_PAST_END)), std::string::npos) << e.local;
  if (read < 0) GTEST_SKIP() << "the kernel counts no bytes read (/proc/PID/io)";
  EXPECT_LT(read, static_cast<std::int64_t>(4 * DROP_FILE_READ_MAX)) << "bytes read";
  EXPECT_EQ(statOf(node.file("DOOR.SYS")).st_size, 4 * GIBIBYTE);
  EXPECT_EQ(node.entries(), std::vector<std::string>{"DOOR.SYS"});
}

// A hang-up (SIGHUP) or a board's stop (SIGTERM) that comes while the door
// reads a huge DOOR.SYS of NUL bytes is acted on at once, as at any other
// moment: after a hang-up the door ends with exit code 0, after a stop it is
// killed by SIGTERM. The file is far too large to be read to its end within
// the wait. The door is caught at its first read of the file.
class SignalWhileReadingAHugeDropFile : public DropFileFaults, public ::testing::WithParamInterface<int> {};

TEST_P(SignalWhileReadingAHugeDropFile, IsActedOnAtOnce) {
  const int sig = GetParam();
  NodeDir node;
  const std::string dropFile = node.file("DOOR.SYS");
  const std::string why = makeSparse(dropFile, 64 * GIBIBYTE);
  if (!why.empty()) GTEST_SKIP() << why;
  Gate gate(node);
  DoorOptions o;
  gate.holdAt(o);
  Door door(node, o);
  ASSERT_TRUE(waitUntilAsleep(door.pid()));
  HeldAtSyscall held(door.pid());
  if (!held.ok()) GTEST_SKIP() << held.why();
  gate.open();
  bool reading = false;
  for (int reads = 0; reads < 100 && !reading; ++reads) {
    ASSERT_TRUE(held.runUntil({SYS_read})) << "the door did not read";
    reading = holdsOpen(door.pid(), dropFile);
  }
  ASSERT_TRUE(reading) << "the door did not read its drop file";
  ASSERT_EQ(::kill(door.pid(), sig), 0);
  held.release();

  auto status = door.wait();
  ASSERT_TRUE(status.has_value()) << "the door read on after signal " << sig;
  if (sig == SIGHUP) {
    EXPECT_TRUE(exitedZero(*status)) << *status << "\n" << door.drainStderr();
  } else {
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == sig) << *status;
  }
  EXPECT_EQ(statOf(dropFile).st_size, 64 * GIBIBYTE);
  EXPECT_EQ(node.entries(), (std::vector<std::string>{"DOOR.SYS", "gate"}));
}

INSTANTIATE_TEST_SUITE_P(Door, SignalWhileReadingAHugeDropFile, ::testing::Values(SIGHUP, SIGTERM),
                         [](const auto& row) { return row.param == SIGHUP ? "sighup" : "sigterm"; });

// Random drop files: pure noise, and line-shaped noise with number-like lines
// 2 and 3. The door must agree with the reading rules: the same failure, or a
// run whose rewrite (after the answer 3) loads back to the same 52 lines.
std::string noise(std::mt19937& rng) {
  std::string s(rng() % 6000, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

std::string lineShaped(std::mt19937& rng) {
  // Numbers for lines 2 and 3: the first eight fit both, the rest may not.
  static const char* numbers[] = {"38400", "8", "", " 12 ", "2400.5", "&H10", "&O17", "x",
                                  "1E5", "32768", "-5", "1.5%", "7!", "99999999999", "1D308",
                                  "1E400", "&HFFFF", "  +3.0  ", "2147483648", "0.5#"};
  // Mostly 52 or more lines ended by a carriage return (a few 51); a line
  // feed alone does not end a line, so those come on top.
  const int wanted = 51 + static_cast<int>(rng() % 6);
  std::string s;
  for (int ended = 0; ended < wanted;) {
    std::string line;
    if (ended == 0) {
      line = rng() % 8 ? "COM0:" : "com3";
    } else if (ended == 1 || ended == 2) {
      line = numbers[rng() % (rng() % 4 ? 8 : sizeof numbers / sizeof *numbers)];
    } else {
      size_t size = rng() % 40;
      for (size_t k = 0; k < size; ++k) {
        char c = static_cast<char>(rng() % 100 < 80 ? 32 + rng() % 95 : rng());
        if (c == '\r' || (c == '\x1a' && rng() % 8)) c = '.';
        line += c;
      }
    }
    auto end = static_cast<unsigned>(rng() % 10);
    if (ended < 3 && end >= 9) end = 0;  // lines 1 to 3 end where they are meant to
    s += line + (end < 6 ? "\r\n" : end < 9 ? "\r" : "\n");
    if (end < 9) ++ended;
  }
  return s;
}

// The reading rules' verdict on `bytes`: the failure's message, or "".
std::string verdict(const std::string& bytes) {
  try {
    LinkSettings settings = linkSettingsFrom(parseDropFile(bytes));
    if (settings.port != 0) ADD_FAILURE() << "a generated drop file names a port";
    return "";
  } catch (const DoorFailure& f) {
    return f.message();
  }
}

bool sameLines(const DropFile& a, const DropFile& b) {
  for (int i = 1; i <= DROP_FILE_LINES; ++i) {
    if (a.line(i) != b.line(i)) return false;
  }
  return true;
}

class RandomDropFiles : public DropFileFaults, public ::testing::WithParamInterface<int> {};

TEST_P(RandomDropFiles, FailAsTheRulesSayOrRewriteTheSameLines) {
  std::mt19937 rng(static_cast<std::mt19937::result_type>(GetParam()));
  for (auto make : {noise, lineShaped}) {
    const std::string original = make(rng);
    const std::string expectedFailure = verdict(original);
    NodeDir node;
    node.write("DOOR.SYS", original);
    Ended e = runLocal(node, "3\r\r");  // out of range: written, then the menu again
    ASSERT_TRUE(endedCleanly(e));
    EXPECT_EQ(node.entries(), std::vector<std::string>{"DOOR.SYS"});
    const std::string now = node.read("DOOR.SYS");
    if (!expectedFailure.empty()) {
      EXPECT_NE(e.local.find(reportOf(expectedFailure)), std::string::npos) << e.local.substr(0, 300);
      EXPECT_EQ(now, original);
      continue;
    }
    EXPECT_EQ(e.local.find(" in module LORVN02 "), std::string::npos) << e.local;
    DropFile loaded = parseDropFile(original);
    EXPECT_EQ(now, formatDropFile(loaded));
    EXPECT_TRUE(sameLines(parseDropFile(now), loaded)) << "the rewrite does not load back the same";
  }
}

INSTANTIATE_TEST_SUITE_P(Door, RandomDropFiles, ::testing::Range(1, 13));

}  // namespace
}  // namespace lorvane::e2e

namespace lorvane::e2e {
namespace {

using testing::BOARD_USER;
using testing::OTHER_USER;
using testing::SHARED_GROUP;

// Runs the door as the board's user (for DoorOptions::beforeExec).
void becomeBoardUser() {
  const gid_t groups[] = {SHARED_GROUP};
  if (::setgroups(1, groups) != 0 || ::setgid(BOARD_USER) != 0 || ::setuid(BOARD_USER) != 0) ::_exit(125);
}

// A group-shared node directory (2775, the board's, its group shared with
// another local user) holding the board's DOOR.SYS, and the door user's
// private directory beside it; the door run as root or as the board's user.
class SharedNodeDirectory : public AsNobody, public ::testing::WithParamInterface<uid_t> {
 protected:
  void SetUp() override {
    AsNobody::SetUp();
    if (IsSkipped()) return;
    door_ = GetParam();
    ASSERT_EQ(::chown(node.path().c_str(), BOARD_USER, SHARED_GROUP), 0);
    ASSERT_EQ(::chmod(node.path().c_str(), 02775), 0);
    node.write("DOOR.SYS", oldFile);
    ASSERT_EQ(::chown(node.file("DOOR.SYS").c_str(), BOARD_USER, SHARED_GROUP), 0);
    ASSERT_EQ(::chmod(node.file("DOOR.SYS").c_str(), 0664), 0);
    ASSERT_EQ(::chmod(outside.path().c_str(), 0700), 0);
    ASSERT_EQ(::chown(outside.path().c_str(), door_, door_), 0);
    outside.write("secret", "the door user's private file\n");
    ASSERT_EQ(::chown(outside.file("secret").c_str(), door_, door_), 0);
    ASSERT_EQ(::chmod(outside.file("secret").c_str(), 0600), 0);
  }
  DoorOptions options() const {
    DoorOptions o = asNobody();
    o.beforeExec = door_ == 0 ? std::function<void()>() : becomeBoardUser;
    return o;
  }
  // Does `act` as the other user, in a child of its own; "" or what failed.
  static std::string asOther(const std::function<std::string()>& act) {
    return testing::inChild([&]() -> std::string {
      if (std::string why = testing::becomeUser(OTHER_USER, OTHER_USER, {SHARED_GROUP}); !why.empty()) return why;
      return act();
    });
  }
  std::string linkTo(const std::string& target, const std::string& name) const {
    if (::symlink(target.c_str(), node.file(name).c_str()) == 0) return "";
    return std::string("symlink: ") + std::strerror(errno);
  }

  uid_t door_ = 0;
  NodeDir node;
  NodeDir outside;
};

// While the door waits for the answer, the other user swaps the board's
// DOOR.SYS for a link to the door user's private file: nothing is written,
// the report says "Path/File access error" and the note why, and the link
// stays as the other user left it.
TEST_P(SharedNodeDirectory, ADropFileSwappedForALinkWhileTheDoorWaitsIsLeftAlone) {
  const std::string before = testing::treeRecord(outside.path());
  Door door(node, options());
  ASSERT_TRUE(door.waitFor(MENU_PROMPT));
  ASSERT_TRUE(waitUntilPolling(door.pid()));
  ASSERT_EQ(asOther([&] {
              if (::unlink(node.file("DOOR.SYS").c_str()) != 0) return std::string("unlink: ") + std::strerror(errno);
              return linkTo(outside.file("secret"), "DOOR.SYS");
            }),
            "");
  typeAhead(door, "2\r");
  Ended e = finish(door);
  ASSERT_TRUE(endedCleanly(e));
  EXPECT_NE(e.local.find(reportOf(failure::PATH_FILE_ACCESS)), std::string::npos) << e.local;
  EXPECT_NE(e.errors.find("replaced while the door waited"), std::string::npos) << e.errors;
  EXPECT_EQ(testing::treeRecord(outside.path()), before);
  EXPECT_TRUE(S_ISLNK(statOf(node.file("DOOR.SYS")).st_mode));
  EXPECT_EQ(node.entries(), std::vector<std::string>{"DOOR.SYS"});
}

// The other user's own door.sys beside the board's file, swapped for a
// dangling link into the private directory while the door waits: the board's
// file is the one read and answered, and nothing is created at the link's end.
TEST_P(SharedNodeDirectory, AnotherUsersDropFileBesideTheBoardsIsNeverReadNorFollowed) {
  ASSERT_EQ(asOther([&] {
              const int fd = ::open(node.file("door.sys").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
              const std::string planted = joinCrLf(sampleWithLine("COM0:", 50, "ssh-ed25519 AAAA other@elsewhere"));
              if (fd < 0 || ::write(fd, planted.data(), planted.size()) != static_cast<ssize_t>(planted.size())) {
                return std::string("planting: ") + std::strerror(errno);
              }
              ::close(fd);
              return std::string();
            }),
            "");
  const std::string before = testing::treeRecord(outside.path());
  Door door(node, options());
  ASSERT_TRUE(door.waitFor(MENU_PROMPT));
  ASSERT_TRUE(waitUntilPolling(door.pid()));
  ASSERT_EQ(asOther([&] {
              if (::unlink(node.file("door.sys").c_str()) != 0) return std::string("unlink: ") + std::strerror(errno);
              return linkTo(outside.file("authorized_keys"), "door.sys");
            }),
            "");
  typeAhead(door, "2\r");
  Ended e = finish(door);
  ASSERT_TRUE(endedCleanly(e));
  EXPECT_EQ(e.local.find(" in module LORVN02 "), std::string::npos) << e.local;
  EXPECT_EQ(node.read("DOOR.SYS"), newFile);
  EXPECT_EQ(testing::treeRecord(outside.path()), before);
  EXPECT_EQ(node.entries(), (std::vector<std::string>{"DOOR.SYS", "door.sys"}));
}

INSTANTIATE_TEST_SUITE_P(Door, SharedNodeDirectory, ::testing::Values(uid_t{0}, BOARD_USER),
                         [](const auto& row) { return row.param == 0 ? "door_as_root" : "door_as_the_board"; });

// A container whose seccomp profile answers faccessat2 with EPERM: the save
// goes through as it would anywhere else.
TEST_F(DropFileFaults, ARefusedFaccessat2DoesNotRefuseTheSave) {
#ifndef SYS_faccessat2
  GTEST_SKIP() << "no faccessat2 here";
#else
  const std::string why = testing::inChild([] {
    const std::string r = testing::refuseSystemCall(SYS_faccessat2, EPERM);
    return r.empty() ? r : "SKIP: " + r;
  });
  if (!why.empty()) GTEST_SKIP() << why;
  NodeDir node;
  node.write("DOOR.SYS", oldFile);
  DoorOptions o;
  o.beforeExec = [] {
    if (!testing::refuseSystemCall(SYS_faccessat2, EPERM).empty()) ::_exit(125);
  };
  Ended e = runLocal(node, "2\r", o);
  ASSERT_TRUE(endedCleanly(e));
  EXPECT_EQ(e.local.find(" in module LORVN02 "), std::string::npos) << e.local;
  EXPECT_EQ(node.read("DOOR.SYS"), newFile);
  EXPECT_EQ(node.entries(), std::vector<std::string>{"DOOR.SYS"});
#endif
}

// An append-only node directory (chattr +a): answered, and no temporary
// file left that nobody could remove.
TEST_F(DropFileFaults, AnAppendOnlyNodeDirectoryGetsTheAnswerAndNoLeftover) {
  if (::geteuid() != 0) GTEST_SKIP() << "chattr +a needs root";
  NodeDir node;
  node.write("DOOR.SYS", oldFile);
  const int dir = ::open(node.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  int flags = 0;
  if (::ioctl(dir, FS_IOC_GETFLAGS, &flags) != 0) {
    ::close(dir);
    GTEST_SKIP() << "no inode flags here: " << std::strerror(errno);
  }
  const int appendOnly = flags | FS_APPEND_FL;
  if (::ioctl(dir, FS_IOC_SETFLAGS, &appendOnly) != 0) {
    ::close(dir);
    GTEST_SKIP() << "chattr +a refused: " << std::strerror(errno);
  }
  Ended e = runLocal(node, "2\r");
  const auto entries = node.entries();
  ::ioctl(dir, FS_IOC_SETFLAGS, &flags);
  ::close(dir);
  ASSERT_TRUE(endedCleanly(e));
  EXPECT_EQ(e.local.find(" in module LORVN02 "), std::string::npos) << e.local;
  EXPECT_EQ(node.read("DOOR.SYS"), newFile);
  EXPECT_EQ(entries, std::vector<std::string>{"DOOR.SYS"});
}

// ---- The in-place road: a second hard link keeps the file where it stands ---

// The sample with line 10 padded so that, its lines ended by LF alone, the
// file is `size` bytes.
std::vector<std::string> linesForLfSize(std::size_t size) {
  std::vector<std::string> lines = sampleLines("COM0:");
  std::size_t now = 0;
  for (const auto& l : lines) now += l.size() + 1;
  lines[9] += std::string(size - now, 'p');
  return lines;
}

std::string joinLf(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// A 4090-byte LF-only DOOR.SYS with a second link, answered 2: the CR LF
// rewrite grows past its block. On a full disk the room is refused first
// ("Disk full") and the old file stays whole; with room, both names show the
// answer.
TEST_F(DropFileFaults, InPlaceAFileThatGrowsPastABlock) {
  const std::vector<std::string> lfLines = linesForLfSize(4090);
  const std::string old = joinLf(lfLines);
  ASSERT_EQ(old.size(), 4090u);
  for (bool full : {false, true}) {
    SCOPED_TRACE(full ? "on a full disk" : "with room");
    NodeDir node;
    std::optional<SmallDisk> disk;
    if (full) {
      disk.emplace(node.path(), "size=16k,mode=0755");
      if (!disk->why().empty()) GTEST_SKIP() << disk->why();
    }
    node.write("DOOR.SYS", old);
    ASSERT_EQ(::link(node.file("DOOR.SYS").c_str(), node.file("node1.sys").c_str()), 0);
    const ino_t inode = statOf(node.file("DOOR.SYS")).st_ino;
    if (full) fillDisk(node.file("filler"));
    Ended e = runLocal(node, "2\r");
    ASSERT_TRUE(endedCleanly(e));
    const std::string expected = full ? old : afterAnswer(lfLines, 2);
    if (full) {
      EXPECT_NE(e.local.find(reportOf(failure::DISK_FULL)), std::string::npos) << e.local;
    } else {
      EXPECT_EQ(e.local.find(" in module LORVN02 "), std::string::npos) << e.local;
      EXPECT_GT(expected.size(), 4096u);
    }
    for (const char* name : {"DOOR.SYS", "node1.sys"}) {
      const std::string now = node.read(name);
      EXPECT_TRUE(now == expected) << name << " is " << now.size() << " bytes, not the " << expected.size()
                                   << (full ? " of the old file" : " of the answer");
    }
    EXPECT_EQ(statOf(node.file("DOOR.SYS")).st_ino, inode);
  }
}

}  // namespace
}  // namespace lorvane::e2e
