#include "dropfile/posix_drop_file_store.h"
#include "dropfile/posix_replace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <grp.h>
#include <map>
#include <optional>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <linux/fs.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

#include "runtime/door_failure.h"
#include "support/drop_file_lines.h"
#include "support/failure_of.h"
#include "support/file_identity.h"
#include "support/hostile_ground.h"
#include "support/small_disk.h"

namespace lorvane {
namespace {

namespace fs = std::filesystem;

constexpr uid_t NOBODY = 65534;

std::string readFile(const std::string& path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return "<cannot open " + path + ": " + std::strerror(errno) + ">";
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

void writeFile(const std::string& path, const std::string& bytes, mode_t mode = 0644) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

using testing::failureOf;

// Every byte the store hands over when the reader takes them all.
Text readAll(DropFileStore& store) {
  Text all;
  store.readDropFile([&all](std::string_view bytes) {
    all.append(bytes);
    return true;
  });
  return all;
}

std::string numberedDropFile(const std::string& tag) {
  return testing::joinCrLf(testing::numberedLines(tag));
}

using testing::inChild;

// In a child: become the unprivileged user (when root), so permission bits hold.
std::string becomeNobody() {
  if (::geteuid() != 0) return "";
  if (::setgroups(0, nullptr) != 0 || ::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0) {
    return std::string("SKIP: cannot become uid 65534: ") + std::strerror(errno);
  }
  return "";
}

#define EXPECT_CHILD_OK(report)                                        \
  do {                                                                 \
    std::string r_ = (report);                                         \
    if (r_.rfind("SKIP: ", 0) == 0) GTEST_SKIP() << r_.substr(6);      \
    EXPECT_EQ(r_, "");                                                 \
  } while (0)

class PosixDropFileStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/lorvane-drop-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);  // reachable for the unprivileged child
    dir_ = root_ + "/node";
    ASSERT_EQ(::mkdir(dir_.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
    oldMask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(oldMask_);
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(root_, ec)) {
      if (e.symlink_status(ec).type() == fs::file_type::directory) ::chmod(e.path().c_str(), 0755);
    }
    fs::remove_all(root_, ec);
  }
  std::string at(const std::string& name) const { return dir_ + "/" + name; }

  std::string root_;
  std::string dir_;
  mode_t oldMask_ = 0;
};

// The names in a node directory, and the one taken for the drop file.
struct NamesCase {
  std::vector<std::string> names;
  std::string chosen;
};

TEST(DropFileName, MatchesWithoutRegardToAsciiCase) {
  const std::vector<NamesCase> cases = {
      {{"DOOR.SYS"}, "DOOR.SYS"},
      {{"dOoR.sYs", "other"}, "dOoR.sYs"},
      {{"Door.Sys", "DOOR.SYS", "door.sys"}, "door.sys"},
      {{"Door.Sys", "DOOR.SYS"}, "DOOR.SYS"},
      {{"door.Sys", "Door.Sys", "DOOR.sys"}, "DOOR.sys"},
      {{"door.sys.bak", "xdoor.sys", "door.sy", "door_sys", "DOOR.SYS ", ".door.sys"}, ""},
      {{"door\xae" "sys", "DOOR.SY\xd3"}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(chooseDropFileName(c.names), c.chosen);
}

TEST_F(PosixDropFileStoreTest, ReadsAndRewritesTheEntryTheBoardWrote) {
  const std::vector<NamesCase> cases = {
      {{"DOOR.SYS"}, "DOOR.SYS"},
      {{"DOOR.SYS", "Door.Sys", "door.sys"}, "door.sys"},
      {{"Door.Sys", "door.Sys"}, "Door.Sys"},
  };
  for (const auto& [names, chosen] : cases) {
    for (const auto& n : names) writeFile(at(n), "content of " + n);
    PosixDropFileStore store(dir_);
    EXPECT_EQ(readAll(store), "content of " + chosen);
    store.writeDropFile("new\r\n");
    for (const auto& n : names) {
      EXPECT_EQ(readFile(at(n)), n == chosen ? "new\r\n" : "content of " + n) << n;
    }
    EXPECT_EQ(namesIn(dir_), names) << "no other entry left behind";
    for (const auto& n : names) ::unlink(at(n).c_str());
  }
}

TEST_F(PosixDropFileStoreTest, MissingFile) {
  PosixDropFileStore store(dir_);
  EXPECT_EQ(failureOf([&] { readAll(store); }), "File not found");
  PosixDropFileStore nowhere(root_ + "/no-such-dir");
  EXPECT_EQ(failureOf([&] { readAll(nowhere); }), "File not found");

  // The rewrite creates "Door.Sys" with ordinary permissions (umask 022 here).
  store.writeDropFile("made\r\n");
  EXPECT_EQ(namesIn(dir_), std::vector<std::string>{"Door.Sys"});
  EXPECT_EQ(readFile(at("Door.Sys")), "made\r\n");
  EXPECT_EQ(modeOf(at("Door.Sys")), 0644u);
}

// A directory whose entries cannot be read through: the first comes, then
// the read fails with `failingErrno` (EOVERFLOW is what a 32-bit readdir
// gives where an entry's offset or inode number passes 32 bits).
int failingErrno = 0;
struct dirent* readOneEntryThenFail(DIR* dir) {
  static DIR* seen = nullptr;
  if (dir != seen) {
    seen = dir;
    return ::readdir(dir);
  }
  seen = nullptr;
  errno = failingErrno;
  return nullptr;
}

TEST_F(PosixDropFileStoreTest, ADirectoryThatCannotBeReadIsNoMissingFile) {
  writeFile(at("DOOR.SYS"), numberedDropFile("old"));
  struct Case {
    int err;
    std::string message;
  };
  for (const Case& c : {Case{EOVERFLOW, "Path/File access error"}, Case{EIO, "Device I/O error"}}) {
    SCOPED_TRACE(std::strerror(c.err));
    failingErrno = c.err;
    PosixDropFileStore store(dir_, readOneEntryThenFail);
    EXPECT_EQ(failureOf([&] { readAll(store); }), c.message);
    EXPECT_EQ(failureOf([&] { store.writeDropFile("new\r\n"); }), c.message);
    EXPECT_EQ(readFile(at("DOOR.SYS")), numberedDropFile("old"));
  }
}

TEST_F(PosixDropFileStoreTest, ReadsTheWholeFile) {
  std::string big(3 << 20, 'x');
  for (size_t i = 0; i < big.size(); i += 4093) big[i] = static_cast<char>(i % 251);
  writeFile(at("DOOR.SYS"), big);
  PosixDropFileStore store(dir_);
  Text bytes = readAll(store);
  EXPECT_EQ(bytes.size(), big.size());
  EXPECT_TRUE(bytes == big);
  writeFile(at("DOOR.SYS"), "");
  EXPECT_EQ(readAll(store), "");
}

TEST_F(PosixDropFileStoreTest, AHugeLineEndsInOutOfStringSpace) {
  writeFile(at("DOOR.SYS"), "COM1:\r\n" + std::string(1 << 20, '7') + "\r\n" + numberedDropFile("L"));
  PosixDropFileStore store(dir_);
  EXPECT_EQ(failureOf([&] { loadDropFile(store); }), "Out of string space");
}

TEST_F(PosixDropFileStoreTest, RoundTripThroughTheFile) {
  // CR LF, 52 lines, blanks and a kept LF: written back byte for byte.
  std::string original = numberedDropFile(" x ");
  original.replace(original.find(" x 7"), 4, " a\nb ");
  writeFile(at("DOOR.SYS"), original);
  PosixDropFileStore store(dir_);
  DropFile d = loadDropFile(store);
  saveDropFile(d, store);
  EXPECT_EQ(readFile(at("DOOR.SYS")), original);
}

TEST_F(PosixDropFileStoreTest, SymbolicLinkIsFollowedAndKept) {
  ASSERT_EQ(::mkdir((root_ + "/boards").c_str(), 0755), 0);
  writeFile(root_ + "/boards/node1.sys", "old\r\n", 0640);
  ASSERT_EQ(::symlink("../boards/node1.sys", at("DOOR.SYS").c_str()), 0);
  PosixDropFileStore store(dir_);
  EXPECT_EQ(readAll(store), "old\r\n");
  store.writeDropFile("new\r\n");

  struct stat st {};
  ASSERT_EQ(::lstat(at("DOOR.SYS").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link itself stays";
  EXPECT_EQ(fs::read_symlink(at("DOOR.SYS")).string(), "../boards/node1.sys");
  EXPECT_EQ(readFile(root_ + "/boards/node1.sys"), "new\r\n");
  EXPECT_EQ(modeOf(root_ + "/boards/node1.sys"), 0640u);
  EXPECT_EQ(namesIn(dir_), std::vector<std::string>{"DOOR.SYS"});
  EXPECT_EQ(namesIn(root_ + "/boards"), std::vector<std::string>{"node1.sys"});

  // A link to a link to a file that is not there yet: the file is made where
  // the links lead.
  ASSERT_EQ(::symlink("node2.sys", (root_ + "/boards/hop").c_str()), 0);
  ASSERT_EQ(::unlink(at("DOOR.SYS").c_str()), 0);
  ASSERT_EQ(::symlink((root_ + "/boards/hop").c_str(), at("DOOR.SYS").c_str()), 0);
  EXPECT_EQ(failureOf([&] { readAll(store); }), "File not found");
  store.writeDropFile("made\r\n");
  EXPECT_EQ(readFile(root_ + "/boards/node2.sys"), "made\r\n");
  EXPECT_TRUE(fs::is_symlink(at("DOOR.SYS")));
  EXPECT_TRUE(fs::is_symlink(root_ + "/boards/hop"));

  // A loop of links is refused.
  ASSERT_EQ(::unlink(at("DOOR.SYS").c_str()), 0);
  ASSERT_EQ(::symlink("DOOR.SYS", at("DOOR.SYS").c_str()), 0);
  EXPECT_EQ(failureOf([&] { store.writeDropFile("x"); }), "Path/File access error");
  EXPECT_EQ(failureOf([&] { readAll(store); }), "Path/File access error");
}

TEST_F(PosixDropFileStoreTest, PermissionBitsAreKept) {
  for (mode_t mode : {0600u, 0640u, 0604u, 0666u, 02664u}) {
    writeFile(at("DOOR.SYS"), "old", mode);
    PosixDropFileStore(dir_).writeDropFile("new");
    EXPECT_EQ(modeOf(at("DOOR.SYS")), mode) << std::oct << mode;
  }
}

// Writing a file clears its set-user-ID bit (and a set-group-ID bit with
// group execute) for a user without the privilege to keep it: the bits are
// given after the content, so the door's own file keeps them.
TEST_F(PosixDropFileStoreTest, SetIdBitsOfTheDoorsOwnFileAreKept) {
  for (mode_t mode : {04755u, 02775u, 06770u}) {
    SCOPED_TRACE(mode);
    EXPECT_CHILD_OK(inChild([&]() -> std::string {
      if (std::string r = becomeNobody(); !r.empty()) return r;
      writeFile(at("DOOR.SYS"), "old", mode);
      if (modeOf(at("DOOR.SYS")) != mode) return "SKIP: the file system refuses these bits";
      PosixDropFileStore(dir_).writeDropFile("new");
      if (mode_t now = modeOf(at("DOOR.SYS")); now != mode) {
        char octal[16];
        std::snprintf(octal, sizeof octal, "%o", static_cast<unsigned>(now));
        return std::string("mode now ") + octal;
      }
      return "";
    }));
    ::unlink(at("DOOR.SYS").c_str());
  }
}

TEST_F(PosixDropFileStoreTest, OwnerIsKept) {
  if (::geteuid() != 0) GTEST_SKIP() << "keeping another user's ownership needs root";
  writeFile(at("DOOR.SYS"), "old", 0640);
  ASSERT_EQ(::chown(at("DOOR.SYS").c_str(), NOBODY, NOBODY), 0);
  PosixDropFileStore(dir_).writeDropFile("new");
  struct stat st {};
  ASSERT_EQ(::stat(at("DOOR.SYS").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, NOBODY);
  EXPECT_EQ(st.st_gid, NOBODY);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(PosixDropFileStoreTest, AFileTheDoorMayNotWriteIsRefusedUntouched) {
  writeFile(at("DOOR.SYS"), "old\r\n", 0444);
  EXPECT_CHILD_OK(inChild([&]() -> std::string {
    if (std::string r = becomeNobody(); !r.empty()) return r;
    PosixDropFileStore store(dir_);
    if (readAll(store) != "old\r\n") return "could not read it";
    auto f = failureOf([&] { store.writeDropFile("new\r\n"); });
    if (f != "Path/File access error") return "failure: " + f.value_or("none");
    return "";
  }));
  EXPECT_EQ(readFile(at("DOOR.SYS")), "old\r\n");
  EXPECT_EQ(namesIn(dir_), std::vector<std::string>{"DOOR.SYS"});
}

TEST_F(PosixDropFileStoreTest, RootWritesAReadOnlyFileAsTheSystemWould) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root passes the permission bits";
  writeFile(at("DOOR.SYS"), "old\r\n", 0444);
  PosixDropFileStore(dir_).writeDropFile("new\r\n");
  EXPECT_EQ(readFile(at("DOOR.SYS")), "new\r\n");
  EXPECT_EQ(modeOf(at("DOOR.SYS")), 0444u);
}

TEST_F(PosixDropFileStoreTest, ADirectoryThatRefusesNewFiles) {
  writeFile(at("DOOR.SYS"), "old old old\r\n", 0666);
  struct stat before {};
  ASSERT_EQ(::stat(at("DOOR.SYS").c_str(), &before), 0);
  ASSERT_EQ(::chmod(dir_.c_str(), 0555), 0);
  std::string bare = root_ + "/bare";
  ASSERT_EQ(::mkdir(bare.c_str(), 0555), 0);
  EXPECT_CHILD_OK(inChild([&]() -> std::string {
    if (std::string r = becomeNobody(); !r.empty()) return r;
    // A writable file there is rewritten in place.
    PosixDropFileStore(dir_).writeDropFile("new\r\n");
    // No file there: none can be made.
    auto f = failureOf([&] { PosixDropFileStore(bare).writeDropFile("x"); });
    if (f != "Path/File access error") return "creating: " + f.value_or("none");
    return "";
  }));
  struct stat after {};
  ASSERT_EQ(::stat(at("DOOR.SYS").c_str(), &after), 0);
  EXPECT_EQ(readFile(at("DOOR.SYS")), "new\r\n");
  EXPECT_EQ(after.st_ino, before.st_ino) << "rewritten in place";
  EXPECT_EQ(namesIn(dir_), std::vector<std::string>{"DOOR.SYS"});
  EXPECT_TRUE(namesIn(bare).empty());
}

// The drop file given by its own path, or by its node directory.
TEST_F(PosixDropFileStoreTest, APathNamesTheFileOrItsNodeDirectory) {
  ASSERT_EQ(::mkdir((root_ + "/boards").c_str(), 0755), 0);
  struct Case {
    const char* what;
    std::vector<std::string> names;  // made in `where`, each holding its own name
    std::string where;
    std::string given;
    std::string chosen;  // the one read and rewritten
  };
  const std::vector<Case> cases = {
      {"the node directory", {"DOOR.SYS", "door.sys"}, dir_, dir_, "door.sys"},
      {"the node directory, with a slash", {"Door.Sys"}, dir_, dir_ + "/", "Door.Sys"},
      {"a file with an odd-case name", {"NoDe7.DrP", "door.sys"}, dir_, at("NoDe7.DrP"), "NoDe7.DrP"},
      {"exactly that name, not the case rule's", {"DOOR.SYS", "door.sys"}, dir_, at("DOOR.SYS"), "DOOR.SYS"},
      {"a file in another directory", {"node1.sys"}, root_ + "/boards", root_ + "/boards/node1.sys",
       "node1.sys"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& n : c.names) writeFile(c.where + "/" + n, "content of " + n);
    PosixDropFileStore store(c.given);
    EXPECT_EQ(readAll(store), "content of " + c.chosen);
    store.writeDropFile("new\r\n");
    for (const auto& n : c.names) {
      EXPECT_EQ(readFile(c.where + "/" + n), n == c.chosen ? "new\r\n" : "content of " + n) << n;
    }
    std::vector<std::string> sorted = c.names;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(namesIn(c.where), sorted) << "the rewrite's temporary file went elsewhere";
    for (const auto& n : c.names) ::unlink((c.where + "/" + n).c_str());
  }
  EXPECT_TRUE(namesIn(dir_).empty());

  // A path that is not there: "File not found"; the rewrite makes that name.
  PosixDropFileStore missing(root_ + "/boards/Node2.Sys");
  EXPECT_EQ(failureOf([&] { readAll(missing); }), "File not found");
  missing.writeDropFile("made\r\n");
  EXPECT_EQ(namesIn(root_ + "/boards"), std::vector<std::string>{"Node2.Sys"});
  EXPECT_EQ(readFile(root_ + "/boards/Node2.Sys"), "made\r\n");

  // A relative path, taken from the working directory.
  EXPECT_CHILD_OK(inChild([&]() -> std::string {
    if (::chdir(root_.c_str()) != 0) return "chdir failed";
    PosixDropFileStore store("boards/Node2.Sys");
    if (readAll(store) != "made\r\n") return "read something else";
    store.writeDropFile("again\r\n");
    return "";
  }));
  EXPECT_EQ(readFile(root_ + "/boards/Node2.Sys"), "again\r\n");
  EXPECT_EQ(namesIn(root_ + "/boards"), std::vector<std::string>{"Node2.Sys"});
}

// A FIFO, a device or a socket under the name is refused at once, without
// blocking and without reading it, and left as it is.
TEST_F(PosixDropFileStoreTest, OnlyARegularFileIsADropFile) {
  struct Case {
    const char* what;
    std::function<bool(const std::string&)> make;
  };
  const std::vector<Case> cases = {
      {"a FIFO nobody writes", [](const std::string& p) { return ::mkfifo(p.c_str(), 0666) == 0; }},
      {"a link to /dev/zero", [](const std::string& p) { return ::symlink("/dev/zero", p.c_str()) == 0; }},
      {"a link to /dev/urandom",
       [](const std::string& p) { return ::symlink("/dev/urandom", p.c_str()) == 0; }},
      {"a link to /dev/null", [](const std::string& p) { return ::symlink("/dev/null", p.c_str()) == 0; }},
      {"a socket",
       [](const std::string& p) {
         int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         struct sockaddr_un addr {};
         addr.sun_family = AF_UNIX;
         if (fd < 0 || p.size() >= sizeof addr.sun_path) return false;
         std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
         bool bound = ::bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) == 0;
         ::close(fd);
         return bound;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = at("DOOR.SYS");
    ASSERT_TRUE(c.make(path)) << std::strerror(errno);
    struct stat before {};
    ASSERT_EQ(::lstat(path.c_str(), &before), 0);
    for (const std::string& given : {dir_, path}) {
      // In a child with an alarm: a door that blocks or reads without end
      // fails here instead of hanging the suite.
      EXPECT_CHILD_OK(inChild([&]() -> std::string {
        ::alarm(10);
        PosixDropFileStore store(given);
        std::size_t read = 0;
        auto loading = failureOf([&] {
          store.readDropFile([&read](std::string_view bytes) {
            read += bytes.size();
            return read < (1u << 20);
          });
        });
        if (loading != "Device unavailable") return "loading: " + loading.value_or("none");
        if (read != 0) return "read " + std::to_string(read) + " bytes of it";
        auto saving = failureOf([&] { store.writeDropFile("new\r\n"); });
        if (saving != "Device unavailable") return "saving: " + saving.value_or("none");
        return "";
      }));
    }
    struct stat after {};
    ASSERT_EQ(::lstat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "replaced";
    EXPECT_EQ(after.st_mode & S_IFMT, before.st_mode & S_IFMT);
    EXPECT_EQ(namesIn(dir_), std::vector<std::string>{"DOOR.SYS"});
    ASSERT_EQ(::unlink(path.c_str()), 0);
  }
}

// In a sticky directory another user's file cannot be replaced by a rename;
// writable, it is rewritten in place.
TEST_F(PosixDropFileStoreTest, AStickyDirectoryGetsAWritableFileRewrittenInPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user's file in a sticky directory needs root";
  writeFile(at("DOOR.SYS"), "old old old\r\n", 0666);
  ASSERT_EQ(::chmod(dir_.c_str(), 01777), 0);
  struct stat before {};
  ASSERT_EQ(::stat(at("DOOR.SYS").c_str(), &before), 0);
  EXPECT_CHILD_OK(inChild([&]() -> std::string {
    if (std::string r = becomeNobody(); !r.empty()) return r;
    auto f = failureOf([&] { PosixDropFileStore(dir_).writeDropFile("new\r\n"); });
    if (f) return "failure: " + *f;
    return "";
  }));
  struct stat after {};
  ASSERT_EQ(::stat(at("DOOR.SYS").c_str(), &after), 0);
  EXPECT_EQ(readFile(at("DOOR.SYS")), "new\r\n");
  EXPECT_EQ(after.st_ino, before.st_ino) << "rewritten in place";
  EXPECT_EQ(after.st_uid, 0u);
  EXPECT_EQ(after.st_mode & 07777, 0666u);
  EXPECT_EQ(namesIn(dir_), std::vector<std::string>{"DOOR.SYS"});
}

// ---- The rewrite keeps the file's identity ----------------------------------

// What a rewrite must keep of the file beyond its bytes.
struct Identity {
  ino_t inode = 0;
  uid_t owner = 0;
  gid_t group = 0;
  mode_t mode = 0;
  nlink_t links = 0;
  std::map<std::string, std::string> attributes;  // the ACL among them
};

Identity identityOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) ADD_FAILURE() << path << ": " << std::strerror(errno);
  return {st.st_ino, st.st_uid, st.st_gid, st.st_mode & 07777, st.st_nlink, testing::extendedAttributes(path)};
}

// The names of the attributes and the sizes of their values.
std::string describe(const std::map<std::string, std::string>& attributes) {
  std::string out;
  for (const auto& [name, value] : attributes) out += name + " (" + std::to_string(value.size()) + " bytes) ";
  return out.empty() ? "none" : out;
}

// All but the inode, which tells whether the file was replaced or rewritten.
void expectSameBesidesTheInode(const Identity& now, const Identity& before) {
  EXPECT_EQ(now.owner, before.owner);
  EXPECT_EQ(now.group, before.group);
  EXPECT_EQ(now.mode, before.mode) << std::oct << now.mode << " for " << before.mode;
  EXPECT_EQ(now.links, before.links);
  EXPECT_TRUE(now.attributes == before.attributes)
      << "now: " << describe(now.attributes) << "; before: " << describe(before.attributes);
}

// Why the file system under `dir` cannot hold an ACL and a user attribute
// on a file, or "" when it can.
std::string whyNoAttributes(const std::string& dir) {
  const std::string probe = dir + "/probe";
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (fd < 0) return std::string("probe: ") + std::strerror(errno);
  ::close(fd);
  std::string why = testing::giveUserReadWrite(probe, NOBODY);
  if (why.empty()) why = testing::setExtendedAttribute(probe, "user.probe", "x");
  ::unlink(probe.c_str());
  return why;
}

// A second hard link (the board's own name for the file) shows the answer
// too: the file is rewritten where it stands.
TEST_F(PosixDropFileStoreTest, AFileWithASecondLinkIsRewrittenWhereItStands) {
  ASSERT_EQ(::mkdir((root_ + "/boards").c_str(), 0755), 0);
  writeFile(at("DOOR.SYS"), "old old old\r\n", 0640);
  ASSERT_EQ(::link(at("DOOR.SYS").c_str(), (root_ + "/boards/node1.sys").c_str()), 0);
  const Identity before = identityOf(at("DOOR.SYS"));
  PosixDropFileStore(dir_).writeDropFile("new\r\n");
  EXPECT_EQ(readFile(at("DOOR.SYS")), "new\r\n");
  EXPECT_EQ(readFile(root_ + "/boards/node1.sys"), "new\r\n");
  const Identity now = identityOf(at("DOOR.SYS"));
  EXPECT_EQ(now.inode, before.inode);
  expectSameBesidesTheInode(now, before);
  EXPECT_EQ(namesIn(dir_), std::vector<std::string>{"DOOR.SYS"});
}

// A file the new one can match in everything is replaced by the rename (the
// save that a crash cannot half-do), and the new file takes all the old one
// had: attributes, ACL, owner (root may give another user's), group and
// mode. An ACL that the directory's default would give a new file, which the
// old one did not have, is not added.
TEST_F(PosixDropFileStoreTest, TheRenamedFileKeepsOwnerModeAclAndAttributes) {
  if (std::string why = whyNoAttributes(dir_); !why.empty()) GTEST_SKIP() << why;
  struct Case {
    const char* what;
    bool acl;
    bool attributes;
    bool directoryDefaultAcl;
    uid_t owner;  // NOBODY: given to that user first (root only)
  };
  const Case cases[] = {
      {"a plain file", false, false, false, 0},
      {"user attributes", false, true, false, 0},
      {"an ACL and a user attribute", true, true, false, 0},
      {"no ACL where the directory's default gives one", false, false, true, 0},
      {"another user's file with an ACL and attributes", true, true, false, NOBODY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.owner == NOBODY && ::geteuid() != 0) continue;  // only root may give it
    writeFile(at("DOOR.SYS"), "old old old\r\n", 0640);
    if (c.owner == NOBODY) {
      ASSERT_EQ(::chown(at("DOOR.SYS").c_str(), NOBODY, NOBODY), 0);
    }
    if (c.acl) {
      ASSERT_EQ(testing::giveUserReadWrite(at("DOOR.SYS"), NOBODY), "");
    }
    if (c.attributes) {
      ASSERT_EQ(testing::setExtendedAttribute(at("DOOR.SYS"), "user.board", "node 1"), "");
      ASSERT_EQ(testing::setExtendedAttribute(at("DOOR.SYS"), "user.empty", ""), "");
      ASSERT_EQ(testing::setExtendedAttribute(at("DOOR.SYS"), "user.big", std::string(3000, 'b')), "");
    }
    if (c.directoryDefaultAcl) {
      ASSERT_EQ(testing::giveUserReadWrite(dir_, NOBODY, true), "");
    }
    const Identity before = identityOf(at("DOOR.SYS"));

    PosixDropFileStore(dir_).writeDropFile("new\r\n");
    EXPECT_EQ(readFile(at("DOOR.SYS")), "new\r\n");
    const Identity now = identityOf(at("DOOR.SYS"));
    EXPECT_NE(now.inode, before.inode) << "not replaced by the rename";
    expectSameBesidesTheInode(now, before);
    EXPECT_EQ(namesIn(dir_), std::vector<std::string>{"DOOR.SYS"});
    ::removexattr(dir_.c_str(), "system.posix_acl_default");
    ::unlink(at("DOOR.SYS").c_str());
  }
}

// Where the new file could not take the old one's owner or group, the door's
// user gets the file rewritten where it stands: all it had stays, and its
// owner can still write it.
TEST_F(PosixDropFileStoreTest, AnOwnerOrGroupTheDoorCannotGiveKeepsTheFileWhereItStands) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user's file and a run as a third needs root";
  constexpr uid_t BOARD = NOBODY - 1;  // the board's user; the door runs as NOBODY
  struct Case {
    const char* what;
    uid_t owner;
    gid_t group;
    mode_t mode;
    bool aclAndAttribute;  // an ACL entry giving the door rw-, a user attribute
  };
  const Case cases[] = {
      {"another user's file that all may write", BOARD, BOARD, 0666, false},
      {"the door's file in a group it is not in", NOBODY, BOARD, 0664, false},
      {"another user's file with an ACL entry for the door and an attribute", BOARD, BOARD, 0644, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile(at("DOOR.SYS"), "old old old\r\n", 0600);
    ASSERT_EQ(::chown(at("DOOR.SYS").c_str(), c.owner, c.group), 0);
    ASSERT_EQ(::chmod(at("DOOR.SYS").c_str(), c.mode), 0);
    if (c.aclAndAttribute) {
      if (std::string why = whyNoAttributes(dir_); !why.empty()) GTEST_SKIP() << why;
      ASSERT_EQ(testing::giveUserReadWrite(at("DOOR.SYS"), NOBODY), "");
      ASSERT_EQ(testing::setExtendedAttribute(at("DOOR.SYS"), "user.board", "node 1"), "");
    }
    const Identity before = identityOf(at("DOOR.SYS"));
    EXPECT_CHILD_OK(inChild([&]() -> std::string {
      if (std::string r = becomeNobody(); !r.empty()) return r;
      auto f = failureOf([&] { PosixDropFileStore(dir_).writeDropFile("new\r\n"); });
      return f ? "failure: " + *f : "";
    }));
    EXPECT_EQ(readFile(at("DOOR.SYS")), "new\r\n");
    const Identity now = identityOf(at("DOOR.SYS"));
    EXPECT_EQ(now.inode, before.inode) << "replaced";
    expectSameBesidesTheInode(now, before);
    EXPECT_EQ(namesIn(dir_), std::vector<std::string>{"DOOR.SYS"});
    EXPECT_CHILD_OK(inChild([&]() -> std::string {
      if (::setgroups(0, nullptr) != 0 || ::setgid(BOARD) != 0 || ::setuid(BOARD) != 0) {
        return std::string("SKIP: cannot become the board's user: ") + std::strerror(errno);
      }
      int fd = ::open(at("DOOR.SYS").c_str(), O_WRONLY);
      if (fd < 0) return std::string("the board cannot write its file: ") + std::strerror(errno);
      ::close(fd);
      return "";
    }));
    ::unlink(at("DOOR.SYS").c_str());
  }
}

// A container's single-file volume: the name is a mount point, which no
// rename may replace; the file is written where it stands.
TEST_F(PosixDropFileStoreTest, ABindMountedFileIsWrittenWhereItStands) {
  writeFile(root_ + "/volume.sys", "old old old\r\n", 0640);
  writeFile(at("DOOR.SYS"), "under the mount\r\n");
  EXPECT_CHILD_OK(inChild([&]() -> std::string {
    testing::BindMount mount(root_ + "/volume.sys", at("DOOR.SYS"));
    if (!mount.why().empty()) return "SKIP: " + mount.why();
    auto f = failureOf([&] { PosixDropFileStore(dir_).writeDropFile("new\r\n"); });
    if (f) return "failure: " + *f;
    if (readFile(at("DOOR.SYS")) != "new\r\n") return "the mounted name reads " + readFile(at("DOOR.SYS"));
    if (namesIn(dir_) != std::vector<std::string>{"DOOR.SYS"}) return "a temporary file was left behind";
    return "";
  }));
  EXPECT_EQ(readFile(root_ + "/volume.sys"), "new\r\n");
  EXPECT_EQ(modeOf(root_ + "/volume.sys"), 0640u);
  EXPECT_EQ(readFile(at("DOOR.SYS")), "under the mount\r\n");
}

// A node directory so deep that no temporary name fits beside the file: the
// file is written where it stands.
TEST_F(PosixDropFileStoreTest, ANodeDirectoryTooDeepForATemporaryNameIsStillSaved) {
  const std::string deep = testing::makeDeepDirectory(root_, 4080);
  ASSERT_FALSE(deep.empty()) << std::strerror(errno);
  writeFile(deep + "/DOOR.SYS", "old old old\r\n", 0640);
  PosixDropFileStore store(deep);
  EXPECT_EQ(failureOf([&] { store.writeDropFile("new\r\n"); }), std::nullopt);
  EXPECT_EQ(readFile(deep + "/DOOR.SYS"), "new\r\n");
  EXPECT_EQ(modeOf(deep + "/DOOR.SYS"), 0640u);
  EXPECT_EQ(namesIn(deep), std::vector<std::string>{"DOOR.SYS"});
}

TEST(RewriteTempName, OnlyTheRewritesOwnPattern) {
  struct Case {
    std::string name;
    bool ours;
  };
  const std::vector<Case> cases = {
      {".lorvane-AbC123", true}, {".lorvane-zzzzzz", true}, {".lorvane-000000", true},
      {".lorvane-AbC12", false}, {".lorvane-AbC1234", false}, {"lorvane-AbC123", false},
      {".lorvane-AbC12!", false}, {".lorvane-AbC.23", false}, {".Lorvane-AbC123", false},
      {"DOOR.SYS", false},       {".lorvane-", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isRewriteTempName(c.name), c.ours) << c.name;
}

// A process that holds an flock on `path` until it is killed, as a door
// does on the temporary file it writes; -1 when it could not take the lock.
pid_t holdLocked(const std::string& path) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    (void)!::write(ready[1], "L", 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char c = 0;
  bool locked = pid > 0 && ::read(ready[0], &c, 1) == 1;
  ::close(ready[0]);
  if (!locked && pid > 0) ::waitpid(pid, nullptr, 0);
  return locked ? pid : -1;
}

void kill9(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// A rewrite removes what killed rewrites left: temporary files of its own
// pattern that nobody holds locked (never locked, or their writer killed).
// One still locked by a living writer, and every other name, stays.
TEST_F(PosixDropFileStoreTest, LeftoversOfKilledRewritesAreRemoved) {
  writeFile(at("DOOR.SYS"), "old\r\n");
  writeFile(at(".lorvane-AbC123"), "half a file");
  writeFile(at(".lorvane-Kill01"), "its writer was killed");
  writeFile(at(".lorvane-Held01"), "being written");
  writeFile(at(".lorvane-short"), "not ours");
  writeFile(at("lorvane-AbC123"), "not ours");
  ASSERT_EQ(::symlink("DOOR.SYS", at(".lorvane-Link01").c_str()), 0);
  ASSERT_EQ(::mkdir(at(".lorvane-Dir001").c_str(), 0755), 0);
  pid_t killed = holdLocked(at(".lorvane-Kill01"));
  ASSERT_GT(killed, 0);
  kill9(killed);
  pid_t writer = holdLocked(at(".lorvane-Held01"));
  ASSERT_GT(writer, 0);

  PosixDropFileStore(dir_).writeDropFile("new\r\n");
  kill9(writer);

  EXPECT_EQ(readFile(at("DOOR.SYS")), "new\r\n");
  EXPECT_EQ(readFile(at(".lorvane-Held01")), "being written");
  const std::vector<std::string> left = {".lorvane-Dir001", ".lorvane-Held01", ".lorvane-Link01",
                                         ".lorvane-short", "DOOR.SYS", "lorvane-AbC123"};
  EXPECT_EQ(namesIn(dir_), left);
}

// A drop file that happens to bear a temporary file's name is the drop file,
// not a leftover: a rewrite that fails keeps it.
TEST_F(PosixDropFileStoreTest, ADropFileUnderATemporaryNameIsNoLeftover) {
  const std::string path = at(".lorvane-Drop01");
  const std::string old = numberedDropFile("old ");
  writeFile(path, old, 0600);
  const std::string content = numberedDropFile("a much longer new line that will not fit ");
  EXPECT_CHILD_OK(inChild([&]() -> std::string {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit {1000, 1000};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return std::string("SKIP: setrlimit: ") + std::strerror(errno);
    auto f = failureOf([&] { PosixDropFileStore(path).writeDropFile(content); });
    if (f != "Disk full") return "failure: " + f.value_or("none");
    return "";
  }));
  EXPECT_EQ(readFile(path), old);
  EXPECT_EQ(namesIn(dir_), std::vector<std::string>{".lorvane-Drop01"});
}

TEST_F(PosixDropFileStoreTest, ADirectoryNamedDoorSys) {
  ASSERT_EQ(::mkdir(at("DOOR.SYS").c_str(), 0755), 0);
  PosixDropFileStore store(dir_);
  EXPECT_EQ(failureOf([&] { readAll(store); }), "Path/File access error");
  EXPECT_EQ(failureOf([&] { store.writeDropFile("x"); }), "Path/File access error");
  EXPECT_TRUE(fs::is_directory(at("DOOR.SYS")));
  EXPECT_EQ(namesIn(dir_), std::vector<std::string>{"DOOR.SYS"});
}

// The signals a board stops a node with are held while the file is rewritten;
// afterwards the mask is as it was, on success and on failure.
TEST_F(PosixDropFileStoreTest, StopSignalsAreHeldOnlyDuringTheRewrite) {
  auto mask = [] {
    sigset_t now;
    sigprocmask(SIG_SETMASK, nullptr, &now);
    std::vector<int> held;
    for (int sig : {SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGUSR1}) {
      if (sigismember(&now, sig)) held.push_back(sig);
    }
    return held;
  };
  std::vector<int> before = mask();
  PosixDropFileStore store(dir_);
  store.writeDropFile("a");
  EXPECT_EQ(mask(), before);
  ASSERT_EQ(::mkdir(at("door.sys").c_str(), 0755), 0);
  EXPECT_TRUE(failureOf([&] { store.writeDropFile("b"); }).has_value());
  EXPECT_EQ(mask(), before);
}

// Runs `body` in a child with a fresh mount namespace and a small tmpfs at
// `mountPoint` mounted with `options` (e.g. "size=64k").
std::string onSmallTmpfs(const std::string& mountPoint, const std::string& options,
                         const std::function<std::string()>& body) {
  return inChild([&]() -> std::string {
    testing::SmallDisk disk(mountPoint, options);
    if (!disk.why().empty()) return "SKIP: " + disk.why();
    return body();
  });
}

// Fills the file system holding `dir`: data until no byte more fits, or new
// files until no inode is left.
std::string fillBytes(const std::string& dir) {
  int fd = ::open((dir + "/filler").c_str(), O_WRONLY | O_CREAT, 0644);
  if (fd < 0) return std::string("filler: ") + std::strerror(errno);
  std::string chunk(4096, 'f');
  while (::write(fd, chunk.data(), chunk.size()) > 0) {}
  while (::write(fd, "f", 1) > 0) {}
  int err = errno;
  ::close(fd);
  return err == ENOSPC ? "" : std::string("filling: ") + std::strerror(err);
}
std::string fillInodes(const std::string& dir) {
  for (int i = 0; i < 100000; ++i) {
    int fd = ::open((dir + "/f" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0) return errno == ENOSPC ? "" : std::string("filling inodes: ") + std::strerror(errno);
    ::close(fd);
  }
  return "inodes never ran out";
}

TEST_F(PosixDropFileStoreTest, AFullFileSystemKeepsTheOldFile) {
  struct Case {
    const char* what;
    const char* options;
    std::string (*fill)(const std::string&);
    const char* message;
  };
  const std::vector<Case> cases = {
      {"no space left for the new content", "size=64k", fillBytes, "Disk full"},
      {"no inode left for a new file", "size=1m,nr_inodes=8", fillInodes, "Too many files"},
  };
  const std::string old = numberedDropFile("old line ");
  const std::string content = numberedDropFile("a longer new line ");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_CHILD_OK(onSmallTmpfs(dir_, c.options, [&]() -> std::string {
      std::string path = at("DOOR.SYS");
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0640);
      if (fd < 0 || ::write(fd, old.data(), old.size()) != static_cast<ssize_t>(old.size())) {
        return "writing the old file failed";
      }
      ::close(fd);
      if (std::string r = c.fill(dir_); !r.empty()) return r;
      const std::vector<std::string> names = namesIn(dir_);
      auto f = failureOf([&] { PosixDropFileStore(dir_).writeDropFile(content); });
      if (f != c.message) return "failure: " + f.value_or("none");
      if (readFile(path) != old) return "the old file changed";
      if (modeOf(path) != 0640) return "the old file's mode changed";
      if (namesIn(dir_) != names) return "a file was left behind";
      return "";
    }));
  }
}

TEST_F(PosixDropFileStoreTest, AReadOnlyFileSystemIsAWriteProtectedDisk) {
  const std::string old = numberedDropFile("L");
  EXPECT_CHILD_OK(onSmallTmpfs(dir_, "size=64k", [&]() -> std::string {
    int fd = ::open(at("door.sys").c_str(), O_WRONLY | O_CREAT, 0644);
    if (fd < 0 || ::write(fd, old.data(), old.size()) != static_cast<ssize_t>(old.size())) {
      return "writing the old file failed";
    }
    ::close(fd);
    if (::mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
      return std::string("SKIP: remounting read-only: ") + std::strerror(errno);
    }
    PosixDropFileStore store(dir_);
    if (readAll(store) != old) return "could not read it";
    auto f = failureOf([&] { store.writeDropFile("new"); });
    if (f != "Permission denied") return "failure: " + f.value_or("none");
    if (readFile(at("door.sys")) != old) return "the old file changed";
    return "";
  }));
}

TEST_F(PosixDropFileStoreTest, AFileSizeLimitIsADiskFull) {
  const std::string old = numberedDropFile("old ");
  writeFile(at("Door.Sys"), old, 0600);
  const std::string content = numberedDropFile("a much longer new line that will not fit ");
  ASSERT_GT(content.size(), 2000u);
  EXPECT_CHILD_OK(inChild([&]() -> std::string {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit {1000, 1000};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return std::string("SKIP: setrlimit: ") + std::strerror(errno);
    auto f = failureOf([&] { PosixDropFileStore(dir_).writeDropFile(content); });
    if (f != "Disk full") return "failure: " + f.value_or("none");
    return "";
  }));
  EXPECT_EQ(readFile(at("Door.Sys")), old);
  EXPECT_EQ(modeOf(at("Door.Sys")), 0600u);
  EXPECT_EQ(namesIn(dir_), std::vector<std::string>{"Door.Sys"});
}

TEST_F(PosixDropFileStoreTest, NoFreeFileHandle) {
  writeFile(at("DOOR.SYS"), "old");
  EXPECT_CHILD_OK(inChild([&]() -> std::string {
    struct rlimit limit {3, 3};  // only 0, 1 and 2; the report pipe is already open
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return std::string("SKIP: setrlimit: ") + std::strerror(errno);
    PosixDropFileStore store(dir_);
    auto loading = failureOf([&] { readAll(store); });
    if (loading != "File not found") return "loading: " + loading.value_or("none");
    auto saving = failureOf([&] { store.writeDropFile("new"); });
    if (saving != "Too many files") return "saving: " + saving.value_or("none");
    return "";
  }));
  EXPECT_EQ(readFile(at("DOOR.SYS")), "old");
}

}  // namespace
}  // namespace lorvane

namespace lorvane {
namespace {

// ---- The rewrite in place ----------------------------------------------------

// 52 lines, each ended by `end`, padded in line 10 to `size` bytes in all.
std::string dropFileOfSize(std::size_t size, const std::string& end) {
  std::vector<std::string> lines = testing::numberedLines("x");
  std::size_t now = 0;
  for (const auto& l : lines) now += l.size() + end.size();
  lines[9] += std::string(size - now, 'p');
  std::string out;
  for (const auto& l : lines) out += l + end;
  return out;
}

// The bytes and the write calls this process has made so far
// (/proc/self/io); nullopt where the kernel does not count them.
std::optional<std::pair<long long, long long>> writesSoFar() {
  std::FILE* f = std::fopen("/proc/self/io", "r");
  if (f == nullptr) return std::nullopt;
  long long bytes = -1;
  long long calls = -1;
  char key[32];
  long long value = 0;
  while (std::fscanf(f, "%31s %lld", key, &value) == 2) {
    if (std::strcmp(key, "wchar:") == 0) bytes = value;
    if (std::strcmp(key, "syscw:") == 0) calls = value;
  }
  std::fclose(f);
  if (bytes < 0 || calls < 0) return std::nullopt;
  return std::make_pair(bytes, calls);
}

// A file with a second hard link is rewritten where it stands: the new
// length is taken first, the old content is never cut before the new is in,
// and where the length stays, only the bytes that differ are written, in
// one write.
TEST_F(PosixDropFileStoreTest, InPlaceTheNewContentGoesInWithoutCuttingTheOldFirst) {
  const std::vector<std::string> lines = testing::numberedLines("line ");
  const std::string gr = testing::joinCrLf(testing::withLines(lines, {{20, "GR"}, {39, "N"}}));
  const std::string ng = testing::joinCrLf(testing::withLines(lines, {{20, "NG"}, {39, "Y"}}));
  const std::size_t first = gr.find("\r\nGR\r\n") + 2;
  const std::size_t span = gr.find("\r\nN\r\n") + 3 - first;  // "GR" to "N", both included
  std::vector<std::string> longer = lines;
  for (int i = 53; i <= 60; ++i) longer.push_back("past line 52, number " + std::to_string(i));
  struct Case {
    const char* what;
    std::string old;
    std::string content;
    std::optional<std::pair<long long, long long>> writes;  // bytes and calls, when they are the point
  };
  const std::vector<Case> cases = {
      {"the same length: only the bytes that differ, in one write", gr, ng,
       std::make_pair(static_cast<long long>(span), 1LL)},
      {"nothing differs: nothing written", ng, ng, std::make_pair(0LL, 0LL)},
      {"a file that grows past a block (LF only to CR LF)", dropFileOfSize(4090, "\n"),
       dropFileOfSize(4142, "\r\n"), std::nullopt},
      {"a file that shrinks (lines past 52 dropped)", testing::joinCrLf(longer), ng, std::nullopt},
  };
  ASSERT_EQ(::mkdir((root_ + "/boards").c_str(), 0755), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile(at("DOOR.SYS"), c.old, 0640);
    ASSERT_EQ(::link(at("DOOR.SYS").c_str(), (root_ + "/boards/node1.sys").c_str()), 0);
    struct stat before {};
    ASSERT_EQ(::stat(at("DOOR.SYS").c_str(), &before), 0);
    EXPECT_CHILD_OK(inChild([&]() -> std::string {
      PosixDropFileStore store(dir_);
      if (readAll(store) != c.old) return "could not load it";
      const auto start = writesSoFar();
      store.writeDropFile(c.content);
      const auto end = writesSoFar();
      if (!c.writes) return "";
      if (!start || !end) return "SKIP: the kernel counts no writes (/proc/self/io)";
      const auto made = std::make_pair(end->first - start->first, end->second - start->second);
      if (made != *c.writes) {
        return "wrote " + std::to_string(made.first) + " bytes in " + std::to_string(made.second) + " calls";
      }
      return "";
    }));
    EXPECT_EQ(readFile(at("DOOR.SYS")), c.content);
    EXPECT_EQ(readFile(root_ + "/boards/node1.sys"), c.content);
    struct stat after {};
    ASSERT_EQ(::stat(at("DOOR.SYS").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_size, static_cast<off_t>(c.content.size()));
    EXPECT_EQ(namesIn(dir_), std::vector<std::string>{"DOOR.SYS"});
    ::unlink(at("DOOR.SYS").c_str());
    ::unlink((root_ + "/boards/node1.sys").c_str());
  }
}

// A full disk or a file-size limit refuses the room the longer content
// needs before any old byte changes: the old file stays whole.
TEST_F(PosixDropFileStoreTest, InPlaceNoRoomForTheNewLengthLeavesTheOldFileWhole) {
  const std::string old = dropFileOfSize(4090, "\n");
  const std::string content = dropFileOfSize(4142, "\r\n");
  struct Case {
    const char* what;
    bool smallDisk;
  };
  for (const Case& c : {Case{"a full disk", true}, Case{"a file-size limit of 4096 bytes", false}}) {
    SCOPED_TRACE(c.what);
    EXPECT_CHILD_OK(inChild([&]() -> std::string {
      std::optional<testing::SmallDisk> disk;
      if (c.smallDisk) {
        disk.emplace(dir_, "size=16k");
        if (!disk->why().empty()) return "SKIP: " + disk->why();
      }
      const std::string path = at("DOOR.SYS");
      writeFile(path, old, 0640);
      if (::link(path.c_str(), at("node1.sys").c_str()) != 0) return "link failed";
      if (c.smallDisk) {
        if (std::string r = fillBytes(dir_); !r.empty()) return r;
      } else {
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit {4096, 4096};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return std::string("SKIP: setrlimit: ") + std::strerror(errno);
      }
      PosixDropFileStore store(dir_);
      if (readAll(store) != old) return "could not load it";
      auto f = failureOf([&] { store.writeDropFile(content); });
      if (f != "Disk full") return "failure: " + f.value_or("none");
      if (readFile(path) != old) return "the old file is now " + std::to_string(readFile(path).size()) + " bytes";
      ::unlink(at("filler").c_str());
      ::unlink(at("node1.sys").c_str());
      ::unlink(path.c_str());
      return "";
    }));
  }
}

// An append-only node directory (chattr +a) takes new names but lets none
// go: a temporary file there could never be removed or renamed, so the
// rewrite goes in place and leaves nothing behind.
TEST_F(PosixDropFileStoreTest, AnAppendOnlyDirectoryGetsTheFileRewrittenInPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a directory append-only needs root";
  writeFile(at("DOOR.SYS"), "old old old\r\n", 0644);
  struct stat before {};
  ASSERT_EQ(::stat(at("DOOR.SYS").c_str(), &before), 0);
  int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  int flags = 0;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
    ::close(fd);
    GTEST_SKIP() << "the file system keeps no inode flags: " << std::strerror(errno);
  }
  const int appendOnly = flags | FS_APPEND_FL;
  if (::ioctl(fd, FS_IOC_SETFLAGS, &appendOnly) != 0) {
    ::close(fd);
    GTEST_SKIP() << "chattr +a refused: " << std::strerror(errno);
  }
  const auto failure = failureOf([&] { PosixDropFileStore(dir_).writeDropFile("new\r\n"); });
  const auto names = namesIn(dir_);
  ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
  ::close(fd);
  EXPECT_EQ(failure, std::nullopt);
  EXPECT_EQ(readFile(at("DOOR.SYS")), "new\r\n");
  struct stat after {};
  ASSERT_EQ(::stat(at("DOOR.SYS").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(names, std::vector<std::string>{"DOOR.SYS"}) << "a temporary file nobody can remove";
}

}  // namespace
}  // namespace lorvane
