// Faults on the real binary: the drop file on a full disk, under limits, with
// permissions and names that refuse it; callers who hang up part-way, flood
// the line or type every byte value; drop files of garbage; a local run with
// nothing to read. Each test fails if the door lost data, hung, spun or died.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "door/door_driver.h"
#include "door/drop_file.h"
#include "e2e/fault_tools.h"
#include "e2e/harness.h"
#include "runtime/door_failure.h"

namespace lorvane::e2e {
namespace {

using Clock = std::chrono::steady_clock;
const std::string CR_LF = "\r\n";
constexpr uid_t NOBODY = 65534;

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

class Faults : public ::testing::Test {
 protected:
  void SetUp() override { ::signal(SIGPIPE, SIG_IGN); }
  const std::vector<std::string> lines = sampleLines("COM0:");
  const std::string oldFile = joinCrLf(lines);
  const std::string newFile = afterAnswer(lines, 2);
};

// ---- The drop file on a disk that refuses ----------------------------------

// A tmpfs mounted over `dir` in a mount namespace of this test process alone
// (the door, its child, shares it), unmounted at the end.
class SmallDisk {
 public:
  SmallDisk(const std::string& dir, const std::string& options) : dir_(dir) {
    if (::geteuid() != 0) {
      why_ = "mounting a small disk needs root";
      return;
    }
    static bool unshared = false;
    if (!unshared) {
      if (::unshare(CLONE_NEWNS) != 0 ||
          ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        why_ = std::string("no private mount namespace: ") + std::strerror(errno);
        return;
      }
      unshared = true;
    }
    if (::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      why_ = std::string("mount tmpfs: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  const std::string& why() const { return why_; }

  // Writes `name` until the disk has no block left.
  static void fill(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'f');
    for (size_t size = block.size(); size > 0;) {
      if (::write(fd, block.data(), size) < 0) size /= 2;
    }
    ::close(fd);
  }

 private:
  std::string dir_;
  std::string why_;
  bool mounted_ = false;
};

struct SmallDiskCase {
  const char* name;
  const char* options;
  bool fillBlocks;  // no data block left (the inodes left are then many)
  std::string_view message;
};

class FullDisk : public Faults, public ::testing::WithParamInterface<SmallDiskCase> {};

TEST_P(FullDisk, RewriteFailsAndTheOldFileStaysByteForByte) {
  const SmallDiskCase& c = GetParam();
  NodeDir node;
  SmallDisk disk(node.path(), c.options);
  if (!disk.why().empty()) GTEST_SKIP() << disk.why();
  node.write("DOOR.SYS", oldFile);
  std::vector<std::string> before = {"DOOR.SYS"};
  if (c.fillBlocks) {
    SmallDisk::fill(node.file("filler"));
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
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Faults, FileSizeLimitIsADiskFull) {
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

// ---- Permissions, names and links ------------------------------------------

class AsNobody : public Faults {
 protected:
  void SetUp() override {
    Faults::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "running the door as another user needs root";
  }
};

TEST_F(AsNobody, ReadOnlyDropFileIsRefusedBeforeAnythingIsWritten) {
  NodeDir node;
  node.write("DOOR.SYS", oldFile);
  ASSERT_EQ(::chmod(node.file("DOOR.SYS").c_str(), 0444), 0);
  // The directory is the user's, so only the file's own bits refuse.
  ASSERT_EQ(::chown(node.path().c_str(), NOBODY, NOBODY), 0);
  ASSERT_EQ(::chmod(node.path().c_str(), 0755), 0);
  DoorOptions o;
  o.beforeExec = becomeNobody;
  Ended e = runLocal(node, "2\r", o);
  ASSERT_TRUE(endedCleanly(e));
  EXPECT_NE(e.local.find(reportOf(failure::PATH_FILE_ACCESS)), std::string::npos) << e.local;
  EXPECT_EQ(node.read("DOOR.SYS"), oldFile);
  EXPECT_EQ(node.entries(), std::vector<std::string>{"DOOR.SYS"});
  struct stat st = statOf(node.file("DOOR.SYS"));
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0444u);
}

TEST_F(AsNobody, DirectoryThatRefusesNewFilesGetsTheFileRewrittenInPlace) {
  NodeDir node;
  node.write("DOOR.SYS", oldFile);
  ASSERT_EQ(::chown(node.file("DOOR.SYS").c_str(), NOBODY, NOBODY), 0);
  ASSERT_EQ(::chmod(node.file("DOOR.SYS").c_str(), 0640), 0);
  ASSERT_EQ(::chmod(node.path().c_str(), 0555), 0);  // root's, no new names
  const ino_t inode = statOf(node.file("DOOR.SYS")).st_ino;
  DoorOptions o;
  o.beforeExec = becomeNobody;
  Ended e = runLocal(node, "2\r", o);
  ASSERT_TRUE(endedCleanly(e));
  EXPECT_EQ(e.local.find(" in module LORVN02 "), std::string::npos) << e.local;
  EXPECT_EQ(node.read("DOOR.SYS"), newFile);
  EXPECT_EQ(node.entries(), std::vector<std::string>{"DOOR.SYS"});
  struct stat st = statOf(node.file("DOOR.SYS"));
  EXPECT_EQ(st.st_ino, inode);
  EXPECT_EQ(st.st_uid, NOBODY);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// Drop-file entries that cannot be loaded: reported, and left as they are.
struct LoadRefusal {
  const char* name;
  void (*make)(const NodeDir&);
  std::string_view message;
};

class LoadRefusals : public Faults, public ::testing::WithParamInterface<LoadRefusal> {};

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
                    failure::PATH_FILE_ACCESS}),
    [](const auto& info) { return std::string(info.param.name); });

// A drop file reached through links: the file at the end is rewritten, with
// its mode, and every link stays the link it was.
struct LinkCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> links;  // name -> target; the first is DOOR.SYS
};

class LinkedDropFile : public Faults, public ::testing::WithParamInterface<LinkCase> {};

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
    [](const auto& info) { return std::string(info.param.name); });

// With few file descriptors the door fails at the load ("File not found") or
// at the save ("Too many files"), or has enough; it never loses the file. The
// caller is on a device, which holds one descriptor more during the save than
// during the load, so some limit lets the load through and fails the save.
TEST_F(Faults, TooManyOpenFilesNeverLosesTheFile) {
  const auto comLines = sampleLines("COM1:");
  const std::string comOld = joinCrLf(comLines);
  std::map<int, std::string> outcome;
  for (int limitFds = 3; limitFds <= 16; ++limitFds) {
    SCOPED_TRACE("RLIMIT_NOFILE " + std::to_string(limitFds));
    NodeDir node;
    node.write("DOOR.SYS", comOld);
    Pty caller = Pty::open();
    DoorOptions o;
    o.env["LORVANE_COM1"] = caller.slaveName;
    o.beforeExec = [limitFds] {
      noCoreFiles();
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
  std::string seen;
  for (auto& [n, what] : outcome) seen += std::to_string(n) + ":" + what + " ";
  EXPECT_EQ(outcome.begin()->second, "load") << seen;
  EXPECT_EQ(outcome.rbegin()->second, "done") << seen;
  EXPECT_TRUE(std::any_of(outcome.begin(), outcome.end(), [](auto& o) { return o.second == "save"; }))
      << seen;
  // Once a limit is enough for a step, every larger one is too.
  std::string order;
  for (auto& [n, what] : outcome) {
    if (order.empty() || order.back() != what[0]) order += what[0];
  }
  EXPECT_EQ(order, "lsd") << seen;
}

// ---- A caller who hangs up part-way ------------------------------------------

TEST_F(Faults, CallerHangingUpWhileTheMenuIsBeingSentFreesTheNode) {
  // The caller's side takes nothing: the door's first send cannot go out.
  Call call(false);
  ASSERT_EQ(::tcflow(call.device.slave, TCOOFF), 0);
  // Wait until the door holds the port and sleeps in its send.
  bool held = false;
  for (int i = 0; i < 200 && !held; ++i) {
    std::this_thread::sleep_for(50ms);
    held = holdsOpen(call.door->pid(), call.device.slaveName) && sleeping(call.door->pid());
  }
  ASSERT_TRUE(held) << "the door never opened the port";
  std::this_thread::sleep_for(200ms);
  ASSERT_FALSE(call.door->wait(0ms).has_value()) << "the door ended before the caller left";
  pollfd p{call.device.master, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 0), 0) << "the menu went out although the line was stopped";

  call.hangUp();
  Ended e = finish(*call.door);
  ASSERT_TRUE(endedCleanly(e)) << "the door kept the node after the caller hung up mid-menu";
  EXPECT_EQ(e.local.substr(e.local.size() - std::min<size_t>(e.local.size(), 36)),
            std::string(CARRIER_LOST_MESSAGE) + CR_LF);
  EXPECT_EQ(call.node.read("DOOR.SYS"), call.oldFile);
  EXPECT_EQ(call.node.entries(), std::vector<std::string>{"DOOR.SYS"});
}

class HangUpAfterAnswer : public Faults, public ::testing::WithParamInterface<bool> {};

TEST_P(HangUpAfterAnswer, EndsCleanlyWithTheFileOldOrNewAndWhole) {
  Call call(GetParam());
  ASSERT_TRUE(call.waitFor(MENU_PROMPT)) << call.seen;
  call.type("2");
  ASSERT_TRUE(call.waitFor(std::string(MENU_PROMPT) + "2"));
  call.type("\r");
  call.hangUp();
  Ended e = finish(*call.door);
  ASSERT_TRUE(endedCleanly(e));
  const std::string now = call.node.read("DOOR.SYS");
  EXPECT_TRUE(now == call.oldFile || now == call.newFile()) << "a drop file neither old nor new:\n"
                                                            << now;
  EXPECT_EQ(call.node.entries(), std::vector<std::string>{"DOOR.SYS"});
}

INSTANTIATE_TEST_SUITE_P(Door, HangUpAfterAnswer, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "caller_on_stdio" : "caller_on_device"; });

// ---- A caller who floods the line --------------------------------------------

// Any byte but the carriage return, so only the storage for texts can end it.
unsigned char anyButCarriageReturn(std::mt19937& rng) {
  unsigned char b;
  do b = static_cast<unsigned char>(rng()); while (b == '\r');
  return b;
}

TEST_F(Faults, FloodOfMixedBytesEndsWithOutOfStringSpace) {
  Call call(false);
  ASSERT_TRUE(call.waitFor(MENU_PROMPT));
  std::mt19937 rng(6);
  Flood f = flood(call.device.master, call.door->pid(), 30s, rng, anyButCarriageReturn);
  ASSERT_TRUE(f.doorEnded) << "the door took 30 s of flood without its storage running out";
  Ended e = finish(*call.door);
  ASSERT_TRUE(endedCleanly(e));
  EXPECT_NE(e.local.find(reportOf(failure::OUT_OF_STRING_SPACE)), std::string::npos);
  EXPECT_LE(f.echoed.size(), TEXT_MAX + 4096) << "echoed far past the storage for texts";
  EXPECT_LE(f.rssPeakKiB - f.rssAtStartKiB, MEMORY_GROWTH_BOUND_KIB);
  EXPECT_EQ(call.node.read("DOOR.SYS"), call.oldFile);
  EXPECT_EQ(call.node.entries(), std::vector<std::string>{"DOOR.SYS"});
}

// ---- Every byte value as an answer -------------------------------------------

// "2", then every byte from 255 down to 0 but the carriage return, each its
// own chunk: 8 comes after 32 and so erases it.
std::vector<unsigned char> everyByte() {
  std::vector<unsigned char> keys = {'2'};
  for (int b = 255; b >= 0; --b) {
    if (b != '\r') keys.push_back(static_cast<unsigned char>(b));
  }
  return keys;
}

// What the reader's rules keep of one-byte chunks, and the echoes at the two
// ends (the local erase is 29, 32, 29 and a line end on the plain stream).
struct Kept {
  std::string answer, caller, local;
  void key(unsigned char b) {
    if (b == 8) {
      if (answer.empty()) return;
      answer.pop_back();
      caller += '\b';
      local += "\x1d\x20\x1d\r\n";
    } else if (b >= 32) {
      char u = static_cast<char>(b >= 'a' && b <= 'z' ? b - 32 : b);
      answer += u;
      caller += u;
      local += u;
    }
  }
};

TEST_F(Faults, EveryByteValueTypedAtTheLocalKeyboard) {
  Call call(false);
  ASSERT_TRUE(call.waitFor(MENU_PROMPT));
  Kept kept;
  std::string keys;
  for (unsigned char b : everyByte()) {
    keys += static_cast<char>(b);
    kept.key(b);
  }
  typeAhead(*call.door, keys + "\r");  // a pipe's keys come one per cycle
  Ended e = finish(*call.door);
  ASSERT_TRUE(endedCleanly(e));
  readFor(call.device.master, call.seen, 200ms);
  EXPECT_EQ(call.seen, CR_LF + callerMenuPass() + kept.caller + CR_LF + CR_LF);
  EXPECT_EQ(e.local, CR_LF + callerMenuPass() + CR_LF + kept.local + CR_LF + CR_LF);
  EXPECT_EQ(call.node.read("DOOR.SYS"), call.newFile()) << "the answer reads as 2";
}

TEST_F(Faults, EveryByteValueFromTheCallerEachItsOwnChunk) {
  Call call(false);
  ASSERT_TRUE(call.waitFor(MENU_PROMPT));
  Kept kept;
  std::string expected = call.seen;
  auto echoed = [&](std::chrono::milliseconds timeout) {
    readUntil(call.device.master, call.seen, expected, timeout);
    return call.seen == expected;
  };
  for (unsigned char b : everyByte()) {
    std::string before = kept.caller;
    kept.key(b);
    call.type(std::string(1, static_cast<char>(b)));
    expected += kept.caller.substr(before.size());
    if (kept.caller != before) {
      ASSERT_TRUE(echoed(LONG_WAIT)) << "byte " << int(b);
      continue;
    }
    // Nothing echoes for this byte. Show it was judged on its own: a 'Z' sent
    // once the door has read it must echo (a 'Z' caught in the same chunk is
    // dropped with it and sent again), and is then erased.
    for (int i = 0; i < 100 && unread(call.device.slave) > 0; ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(20ms);
    expected += "Z";
    bool shown = false;
    for (int tries = 0; tries < 5 && !shown; ++tries) {
      call.type("Z");
      shown = echoed(2s);
      ASSERT_EQ(call.seen, expected.substr(0, call.seen.size())) << "byte " << int(b) << " echoed";
    }
    ASSERT_TRUE(shown) << "byte " << int(b);
    kept.key('Z');
    kept.key(8);
    call.type("\b");
    expected += "\b";
    ASSERT_TRUE(echoed(LONG_WAIT)) << "byte " << int(b);
  }
  call.type("\r");
  Ended e = finish(*call.door);
  ASSERT_TRUE(endedCleanly(e));
  readFor(call.device.master, call.seen, 200ms);
  EXPECT_EQ(call.seen, expected + CR_LF + CR_LF);
  EXPECT_EQ(e.local, CR_LF + callerMenuPass() + CR_LF + kept.local + CR_LF + CR_LF);
  EXPECT_EQ(call.node.read("DOOR.SYS"), call.newFile()) << "the answer reads as 2";
}

// ---- Drop files that are huge or garbage -------------------------------------

struct HugeCase {
  const char* name;
  std::string (*bytes)();
  std::string_view message;  // empty: loads, and the answer 2 is written
  std::string (*written)();
};

std::vector<std::string> withLine(int number, std::string text) {
  auto lines = sampleLines("COM0:");
  lines[static_cast<size_t>(number - 1)] = std::move(text);
  return lines;
}

const std::string MEBIBYTE(1 << 20, 'x');

class HugeDropFiles : public Faults, public ::testing::WithParamInterface<HugeCase> {};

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
                 [] { return joinCrLf(sampleLines("COM0:")) + MEBIBYTE; }, "",
                 [] { return afterAnswer(sampleLines("COM0:"), 2); }}),
    [](const auto& info) { return std::string(info.param.name); });

// Random drop files: pure noise, and line-shaped noise with number-like lines
// 2 and 3. The door must agree with the reading rules: the same failure, or a
// run whose rewrite (after the answer 3) loads back to the same 52 lines.
std::string noise(std::mt19937& rng) {
  std::string s(rng() % 6000, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

std::string lineShaped(std::mt19937& rng) {
  static const char* numbers[] = {"38400", "8", "", " 12 ", "1E5", "2400.5", "&H10", "&O17", "32768",
                                  "-5", "1.5%", "7!", "99999999999", "1D308", "1E400", "x",
                                  "&HFFFF", "  +3.0  ", "2147483648", "0.5#"};
  std::string s;
  const int count = 48 + static_cast<int>(rng() % 9);
  for (int i = 1; i <= count; ++i) {
    std::string line;
    if (i == 1) {
      line = rng() % 8 ? "COM0:" : "com3";
    } else if (i == 2 || i == 3) {
      line = numbers[rng() % (sizeof numbers / sizeof *numbers)];
    } else {
      size_t size = rng() % 40;
      for (size_t k = 0; k < size; ++k) {
        unsigned r = rng() % 100;
        char c = static_cast<char>(r < 80 ? 32 + rng() % 95 : rng());
        if (c == '\r' || (c == '\x1a' && rng() % 4)) c = '.';
        line += c;
      }
    }
    unsigned end = rng() % 10;
    s += line + (end < 6 ? "\r\n" : end < 9 ? "\r" : "\n");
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

class RandomDropFiles : public Faults, public ::testing::WithParamInterface<int> {};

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
