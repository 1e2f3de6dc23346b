// The caller's record in a real user.lst: the bits changed in place and
// nothing else of the file, each refusal leaving the file as it was with
// one notice, the way to the file through links, a lock held by the board,
// and where the notices go.
#include "board/posix_wwiv_user_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "board/posix_board_notices.h"
#include "support/case_name.h"
#include "support/drop_file_lines.h"
#include "support/fd_io.h"
#include "support/node_dir.h"
#include "support/wwiv_users.h"

namespace lorvane {
namespace {

using testing::NodeDir;
using testing::WWIV_CALLER;
using testing::wwivDropLines;
using testing::wwivUserFile;
using testing::wwivWithByte;
using testing::wwivWithStatus;

// The owner given to links that must belong to somebody other than the user running the tests.
constexpr uid_t NOBODY = 65534;
// The caller's flags: every bit a mode changes, and neighbouring ones
// (short message waiting 0x20, 0x4, 0x200, 0x10000, the top bit).
constexpr std::uint32_t CALLER_ALL =
    0x1 | 0x2 | 0x100 | 0x8000 | 0x20 | 0x4 | 0x200 | 0x10000 | 0x80000000;
// CALLER_ALL without the four bits a mode may touch (0x1, 0x2, 0x100, 0x8000). The neighbours stay
// set in both values, so a mask that is too wide shows up as a lost bit.
constexpr std::uint32_t CALLER_NONE = 0x20 | 0x4 | 0x200 | 0x10000 | 0x80000000;

// Drop-file lines count from 1 and the vector from 0. A vector with fewer than DROP_FILE_LINES
// entries makes at() throw, and entries beyond that number are ignored.
DropFile dropFileOf(const std::vector<std::string>& lines) {
  DropFile dropFile;
  for (int i = 1; i <= DROP_FILE_LINES; ++i)
    dropFile.setLine(i, lines.at(static_cast<std::size_t>(i - 1)));
  return dropFile;
}

// A data directory (the node directory itself) with user.lst, and the door's
// record of it with its notices caught.
struct Board {
  NodeDir data;
  std::vector<std::string> logged;
  // The order of the members matters: the callback writes to `logged` and `record` is built on
  // `notices`, so each must come after what it uses. The callback holds `this`, so a Board must
  // stay where it was made; a copy's notices would still go to the first one's `logged`.
  BoardNotices notices{
      BoardNotices::Setup{.systemLog = [this](std::string_view l) { logged.emplace_back(l); }}};
  PosixWwivUserFile record{notices};

  explicit Board(std::uint32_t callerStatus = CALLER_ALL) {
    data.write("user.lst", wwivUserFile(callerStatus));
  }
  // The defaults name the caller whose record the tests expect to change. Among the lines given
  // back, 26 is the user number, 33 the data directory and 36 the name, which the refusal cases
  // overwrite one at a time.
  std::vector<std::string> lines(std::string_view number = "2",
                                 std::string_view alias = "Caller One") const {
    return wwivDropLines(testing::sampleLines("COM1:"), data.path(), number, alias);
  }
  void choose(DisplayMode mode, const std::vector<std::string>& dropLines) {
    record.recordDisplayMode(mode, dropFileOf(dropLines));
  }
  void choose(DisplayMode mode) { choose(mode, lines()); }
};

// `found` is the caller's status before the choice and `wanted` the status after it. PrintTo makes
// a failure show the case's name instead of the struct's bytes.
struct ChangeCase {
  const char* name;
  DisplayMode mode;
  std::uint32_t found;
  std::uint32_t wanted;
  friend void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }
};

class CallersRecord : public ::testing::TestWithParam<ChangeCase> {};

TEST_P(CallersRecord, ChangesTheModesBitsAndNoOtherByteOfTheFile) {
  const ChangeCase& c = GetParam();
  Board board(c.found);
  const std::string before = board.data.read("user.lst");
  board.choose(c.mode);
  // The expected file is the old one with only the caller's status replaced, and it is compared
  // whole, so a stray write to another field, another record or the file's length fails too. The
  // empty log shows that a change, or finding nothing to change, is not worth a notice.
  EXPECT_EQ(board.data.read("user.lst"), wwivWithStatus(before, WWIV_CALLER, c.wanted));
  EXPECT_EQ(board.logged, std::vector<std::string>{});
}

// Mono clears 0x8003, that is 0x8000, 0x2 and 0x1, and leaves 0x100 alone: 0x80018327 becomes
// 0x80010324. Colour sets 0x103 and clears nothing: 0x80010224 becomes 0x80010327, and a 0x8000
// found set stays set, which gives the 0x8103 of the third case.
INSTANTIATE_TEST_SUITE_P(
    Wwiv, CallersRecord,
    ::testing::Values(ChangeCase{"mono_clears_ansi_colour_and_the_reader", DisplayMode::MonoText,
                                 CALLER_ALL, CALLER_ALL & ~std::uint32_t{0x8003}},
                      ChangeCase{"colour_sets_ansi_colour_and_extra_colour",
                                 DisplayMode::ColorGraphics, CALLER_NONE, CALLER_NONE | 0x103},
                      ChangeCase{"colour_keeps_the_reader_as_found", DisplayMode::ColorGraphics,
                                 CALLER_NONE | 0x8000, CALLER_NONE | 0x8103},
                      ChangeCase{"mono_already_so", DisplayMode::MonoText, CALLER_NONE,
                                 CALLER_NONE}),
    testing::CaseName());

// ---- Refusals -------------------------------------------------------------

struct RefusalCase {
  const char* name;
  // Damages the board or the drop file's lines for the refusal.
  std::function<void(Board&, std::vector<std::string>&)> damage;
  const char* said;  // part of the notice
  friend void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }
};

class Refusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(Refusal, WritesNothingAndSaysWhy) {
  const RefusalCase& c = GetParam();
  Board board;
  std::vector<std::string> lines = board.lines();
  // The damage comes before the snapshots below, so the file and the directory are compared with
  // their damaged state, not with the board as first built.
  c.damage(board, lines);
  struct stat st {};
  // lstat looks at the entry itself, and only a regular file is read: opening the fifo of one case
  // for reading would wait for a writer.
  const bool regular =
      ::lstat(board.data.file("user.lst").c_str(), &st) == 0 && S_ISREG(st.st_mode);
  const std::string before = regular ? board.data.read("user.lst") : "";
  const std::vector<std::string> entries = board.data.entries();

  board.choose(DisplayMode::MonoText, lines);

  if (regular) {
    EXPECT_EQ(board.data.read("user.lst"), before);
  }
  // The same entries as before means that no helper file was left behind and that a missing
  // user.lst was not created.
  EXPECT_EQ(board.data.entries(), entries);
  ASSERT_EQ(board.logged.size(), 1u);
  EXPECT_TRUE(board.logged[0].starts_with("the caller's WWIV record is left as it was: "))
      << board.logged[0];
  EXPECT_NE(board.logged[0].find(c.said), std::string::npos) << board.logged[0];
  // The notice is also kept, not just logged, so that it can still be shown on standard error at
  // the end.
  EXPECT_EQ(board.notices.kept(), board.logged);
}

// `number` is the drop file's own line number, counted from 1; one beyond the lines makes at()
// throw.
void setLine(std::vector<std::string>& lines, int number, std::string text) {
  lines.at(static_cast<std::size_t>(number - 1)) = std::move(text);
}

// The file holds four records of 1024 bytes, numbered 0 to 3, so user 4 is the first one past the
// end. User 0 is refused as a number although a record lies at that place, and "2a" is refused
// whole rather than read as 2.
INSTANTIATE_TEST_SUITE_P(
    Wwiv, Refusal,
    ::testing::Values(
        RefusalCase{"another_name", [](Board&, auto& l) { setLine(l, 36, "SYSOP"); },
                    "is named 'CALLER ONE', not DOOR.SYS line 36's 'SYSOP'"},
        RefusalCase{"user_zero", [](Board&, auto& l) { setLine(l, 26, "0"); },
                    "line 26 ('0') is no user number"},
        RefusalCase{"not_a_number", [](Board&, auto& l) { setLine(l, 26, "2a"); },
                    "line 26 ('2a')"},
        RefusalCase{"past_the_end", [](Board&, auto& l) { setLine(l, 26, "4"); }, "no record 4 of"},
        RefusalCase{"deleted",
                    [](Board& b, auto&) {
                      b.data.write("user.lst",
                                   wwivWithByte(b.data.read("user.lst"), WWIV_CALLER, 576, 0x01));
                    },
                    "user.lst is deleted"},
        RefusalCase{"relative_directory", [](Board&, auto& l) { setLine(l, 33, "data"); },
                    "line 33 ('data') is not the absolute path"},
        RefusalCase{"empty_directory_line", [](Board&, auto& l) { setLine(l, 33, ""); },
                    "line 33 ('')"},
        RefusalCase{"no_user_file",
                    [](Board& b, auto&) { ::unlink(b.data.file("user.lst").c_str()); },
                    "No such file or directory"},
        RefusalCase{"directory_line_names_a_file",
                    [](Board& b, auto& l) { setLine(l, 33, b.data.file("user.lst")); },
                    "Not a directory"},
        RefusalCase{"not_whole_records",
                    [](Board& b, auto&) {
                      // Ten bytes after four whole records: 4 * 1024 + 10 = 4106, the size the
                      // notice must give.
                      b.data.write("user.lst", b.data.read("user.lst") + "0123456789");
                    },
                    "is not a file of 1024-byte records (4106 bytes)"},
        RefusalCase{"a_directory",
                    [](Board& b, auto&) {
                      ::unlink(b.data.file("user.lst").c_str());
                      ::mkdir(b.data.file("user.lst").c_str(), 0700);
                    },
                    "user.lst is not a regular file"},
        RefusalCase{"a_fifo",
                    [](Board& b, auto&) {
                      ::unlink(b.data.file("user.lst").c_str());
                      ::mkfifo(b.data.file("user.lst").c_str(), 0600);
                    },
                    "user.lst is not a regular file"}),
    testing::CaseName());

TEST(Wwiv, AFileTheDoorMayNotWriteIsRefused) {
  // Root passes over the permission bits, so the write would succeed and there would be no refusal
  // to see.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes a file of mode 0444";
  Board board;
  const std::string before = board.data.read("user.lst");
  ASSERT_EQ(::chmod(board.data.file("user.lst").c_str(), 0444), 0);
  board.choose(DisplayMode::MonoText);
  EXPECT_EQ(board.data.read("user.lst"), before);
  ASSERT_EQ(board.logged.size(), 1u);
  EXPECT_NE(board.logged[0].find("Permission denied"), std::string::npos) << board.logged[0];
}

// The board's own lock, held while the door comes: the door gives up after
// its wait (the test only needs it to come back), writing nothing.
TEST(Wwiv, ALockHeldByTheBoardIsWaitedForAndThenRefused) {
  Board board;
  const std::string before = board.data.read("user.lst");
  // A flock belongs to the open file description, not to the process. The door's own open of the
  // same file therefore meets this lock as it would one held by another process, and no child
  // process is needed.
  const int held = ::open(board.data.file("user.lst").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  board.choose(DisplayMode::MonoText);
  ::close(held);
  EXPECT_EQ(board.data.read("user.lst"), before);
  ASSERT_EQ(board.logged.size(), 1u);
  // The notice names the full wait, so this test takes about a second.
  EXPECT_NE(board.logged[0].find("user.lst stayed locked for 1000 ms"), std::string::npos)
      << board.logged[0];
}

// ---- The way to the file --------------------------------------------------

struct WayCase {
  const char* name;
  // Only root may give a link to another user, so these cases are skipped for everyone else.
  bool needsRoot;
  // Makes the way and gives drop-file line 33.
  std::function<std::string(Board&, NodeDir& other)> make;
  bool followed;
  friend void PrintTo(const WayCase& c, std::ostream* os) { *os << c.name; }
};

class WayToTheFile : public ::testing::TestWithParam<WayCase> {};

// lchown changes the owner of the link itself, where chown would follow it to the target; a group
// of -1 leaves the group as it is. A failed ASSERT returns only from this function, so the test
// has to ask for fatal failures itself.
void link(const std::string& target, const std::string& at, uid_t owner) {
  ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0) << at;
  if (owner != ::geteuid()) {
    ASSERT_EQ(::lchown(at.c_str(), owner, static_cast<gid_t>(-1)), 0) << at;
  }
}

TEST_P(WayToTheFile, FollowsOnlyLinksOfTrustedOwners) {
  const WayCase& c = GetParam();
  if (c.needsRoot && ::geteuid() != 0) GTEST_SKIP() << "a link of another user is made by root";
  Board board(CALLER_ALL);
  NodeDir other;
  const std::string before = board.data.read("user.lst");
  const std::string line33 = c.make(board, other);
  // Without its link the case would test another way than the one it names, so it ends here if
  // making the link failed.
  if (::testing::Test::HasFatalFailure()) return;

  board.choose(DisplayMode::MonoText, wwivDropLines(testing::sampleLines("COM1:"), line33));

  if (c.followed) {
    // A way that is followed must end at the board's own user.lst, so the change is looked for
    // there and not through the link.
    EXPECT_EQ(board.data.read("user.lst"),
              wwivWithStatus(before, WWIV_CALLER, CALLER_ALL & ~std::uint32_t{0x8003}));
    EXPECT_EQ(board.logged, std::vector<std::string>{});
  } else {
    EXPECT_EQ(board.data.read("user.lst"), before);
    ASSERT_EQ(board.logged.size(), 1u);
    EXPECT_NE(board.logged[0].find("a symbolic link of another user"), std::string::npos)
        << board.logged[0];
  }
}

INSTANTIATE_TEST_SUITE_P(
    Wwiv, WayToTheFile,
    ::testing::Values(WayCase{"own_link_to_the_directory", false,
                              [](Board& b, NodeDir& o) {
                                link(b.data.path(), o.file("data"), ::geteuid());
                                return o.file("data");
                              },
                              true},
                      WayCase{"own_relative_link_to_the_file", false,
                              [](Board& b, NodeDir& o) {
                                link("../" + b.data.path().substr(b.data.path().rfind('/') + 1) +
                                         "/user.lst",
                                     o.file("user.lst"), ::geteuid());
                                return o.path() + "/";
                              },
                              true},
                      WayCase{"own_link_on_the_way_then_dotdot", false,
                              [](Board& b, NodeDir& o) {
                                link(b.data.path(), o.file("data"), ::geteuid());
                                // The ".." has to be taken after the link is followed: from the
                                // board's directory it leads to the parent, and the last name
                                // leads back in. Struck out as text against "data", it would leave
                                // the other directory plus the board's name, where nothing exists.
                                return o.file("data") + "/./../" +
                                       b.data.path().substr(b.data.path().rfind('/') + 1);
                              },
                              true},
                      WayCase{"another_users_link_to_the_directory", true,
                              [](Board& b, NodeDir& o) {
                                link(b.data.path(), o.file("data"), NOBODY);
                                return o.file("data");
                              },
                              false},
                      WayCase{"another_users_link_to_the_file", true,
                              [](Board& b, NodeDir& o) {
                                // Here the directory is reached without a link and only the last
                                // step is one, so the check must cover the file's own name as
                                // well.
                                link(b.data.file("user.lst"), o.file("user.lst"), NOBODY);
                                return o.path();
                              },
                              false},
                      WayCase{"link_of_the_directorys_owner", true,
                              [](Board& b, NodeDir& o) {
                                // The link is the same as in another_users_link_to_the_directory;
                                // only the owner of the directory holding it differs, and that
                                // alone turns the refusal into a change. EXPECT is used because
                                // ASSERT cannot stand in a lambda that returns a value.
                                EXPECT_EQ(::chown(o.path().c_str(), NOBODY, static_cast<gid_t>(-1)),
                                          0);
                                link(b.data.path(), o.file("data"), NOBODY);
                                return o.file("data");
                              },
                              true}),
    testing::CaseName());

// ---- Where the notices go -------------------------------------------------

// What a pipe holds now.
std::string waiting(int fd) {
  // Only as many bytes are read as are waiting, so an empty pipe gives "" without blocking. A
  // failed or short read gives "?", which none of the expected texts equals.
  std::string got(static_cast<std::size_t>(testing::unread(fd)), '\0');
  if (!got.empty() && ::read(fd, got.data(), got.size()) != static_cast<ssize_t>(got.size()))
    return "?";
  return got;
}

TEST(BoardNotices, LoggedAtOnceAndOnStandardErrorAtTheEnd) {
  testing::Pipe err = testing::Pipe::open();
  std::vector<std::string> logged;
  BoardNotices notices(BoardNotices::Setup{
      .err = err.write, .systemLog = [&](std::string_view l) { logged.emplace_back(l); }});
  notices.say("one");
  notices.say("two");
  EXPECT_EQ(logged, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(waiting(err.read), "");
  notices.showOnStandardError();
  EXPECT_EQ(waiting(err.read), "lorvane: one\nlorvane: two\n");
  // A second call writes nothing more: what has been shown once is not shown again.
  notices.showOnStandardError();
  EXPECT_EQ(waiting(err.read), "");
}

TEST(BoardNotices, NotOnTheCallersOwnLine) {
  testing::Pipe line = testing::Pipe::open();
  std::vector<std::string> logged;
  // `err` is the same descriptor as `out`, the line the caller sits on, so a notice on standard
  // error would land on the caller's screen. The system log still gets it, and the pipe must stay
  // empty.
  BoardNotices notices(
      BoardNotices::Setup{.in = line.read,
                          .out = line.write,
                          .err = line.write,
                          .callerOnStdio = true,
                          .systemLog = [&](std::string_view l) { logged.emplace_back(l); }});
  notices.say("one");
  notices.showOnStandardError();
  EXPECT_EQ(logged, std::vector<std::string>{"one"});
  EXPECT_EQ(waiting(line.read), "");
}

}  // namespace
}  // namespace lorvane
