#include "keyboard/tty_keyboard.h"
#include "support/fd_io.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <string>
#include <termios.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace lorvane {
namespace {

using Clock = std::chrono::steady_clock;

// A pty whose slave stands for the sysop's terminal on standard input; what
// is written to the master is typed on it.
struct Pty : testing::Pty {
  Pty() : testing::Pty(testing::Pty::open()) {}
  void type(std::string_view bytes) const {
    // A failed ASSERT returns from this function alone, so the calling test still runs on.
    ASSERT_EQ(write(master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  struct termios settings() const {
    struct termios t {};
    tcgetattr(slave, &t);
    return t;
  }
};

// Polls as the door does, sleeping on the keyboard's wait source in between,
// until `count` keys came or a generous deadline passed.
std::vector<Text> keysFrom(Keyboard& kb, std::size_t count) {
  std::vector<Text> keys;
  auto deadline = Clock::now() + std::chrono::seconds(10);
  while (keys.size() < count && Clock::now() < deadline) {
    Text k = kb.pollKey();
    if (!k.empty()) {
      keys.push_back(k);
      continue;
    }
    WaitSource s = kb.waitSource();
    // Without this a keyboard that has ended would keep the loop going until the deadline.
    if (s.fd < 0 && s.timeoutMs < 0) break;
    struct pollfd p {s.fd, POLLIN, 0};
    // With no descriptor the count is 0 and poll merely sleeps. A timeout of -1 would block for
    // good, so 100 ms stands in for it and the deadline gets checked again.
    poll(&p, s.fd < 0 ? 0 : 1, s.timeoutMs < 0 ? 100 : s.timeoutMs);
  }
  return keys;
}

// An extended key is two bytes, a NUL and then the code: ext(72) is 0, 72.
Text ext(unsigned char code) { return Text{'\0', static_cast<char>(code)}; }
Text byte(unsigned char b) { return Text(1, static_cast<char>(b)); }

bool sameSettings(const struct termios& a, const struct termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && a.c_cc[VMIN] == b.c_cc[VMIN] && a.c_cc[VTIME] == b.c_cc[VTIME];
}

TEST(TtyKeyboard, RawWhileItLivesAndPutBackAfter) {
  Pty pty;
  ASSERT_GE(pty.slave, 0);
  struct termios found = pty.settings();
  ASSERT_TRUE(found.c_lflag & ICANON) << "a fresh pty is cooked";
  {
    TtyKeyboard kb(pty.slave);
    struct termios raw = pty.settings();
    EXPECT_FALSE(raw.c_lflag & (ICANON | ECHO | ISIG | IEXTEN));
    EXPECT_FALSE(raw.c_iflag & (IXON | ICRNL));
    EXPECT_EQ(raw.c_oflag, found.c_oflag) << "output is the screen's business";
    EXPECT_EQ(raw.c_cflag, found.c_cflag);
  }
  EXPECT_TRUE(sameSettings(pty.settings(), found));
}

TEST(TtyKeyboard, KeysAsAPcGivesThem) {
  Pty pty;
  TtyKeyboard kb(pty.slave);
  // Eighteen bytes make 11 keys: eight single ones, then ESC [ A (Up, 72), ESC [15~ (F5, 63) and
  // ESC x (Alt+X, 45). Bytes such as 3 and 19 arrive as keys because ISIG and IXON are off, and
  // 0x7f, the pty's erase character, becomes 8.
  pty.type("a\x03\x13\x11\x1a\x1c\r\x7f\x1b[A\x1b[15~\x1bx");
  EXPECT_EQ(keysFrom(kb, 11),
            (std::vector<Text>{byte('a'), byte(3), byte(19), byte(17), byte(26), byte(28),
                               byte(13), byte(8), ext(72), ext(63), ext(45)}));
  EXPECT_EQ(kb.pollKey(), "") << "nothing more typed";
}

// Thrown away: the keys the decoder holds (a whole one, and the start of a
// sequence) and those still in the terminal's queue; what is typed after
// comes as ever.
TEST(TtyKeyboard, DiscardThrowsAwayEveryKeyWaiting) {
  Pty pty;
  TtyKeyboard kb(pty.slave);
  pty.type("ab\x1b[");
  EXPECT_EQ(keysFrom(kb, 1), std::vector<Text>{byte('a')});
  pty.type("zz");
  struct pollfd queued {pty.slave, POLLIN, 0};
  ASSERT_EQ(poll(&queued, 1, 5000), 1) << "the keys did not reach the terminal";
  kb.discardKeys();
  pty.type("c");
  EXPECT_EQ(keysFrom(kb, 1), std::vector<Text>{byte('c')});
  EXPECT_EQ(kb.pollKey(), "") << "nothing more typed";
}

// Enter as a line-mode console passes it on: LF, or CR LF in one piece.
TEST(TtyKeyboard, ALoneLineFeedIsEnter) {
  Pty pty;
  TtyKeyboard kb(pty.slave);
  pty.type("2\n3\r\n");
  EXPECT_EQ(keysFrom(kb, 4), (std::vector<Text>{byte('2'), byte(13), byte('3'), byte(13)}));
  EXPECT_EQ(kb.pollKey(), "") << "the LF of CR LF is no second Enter";
}

TEST(TtyKeyboard, TheEraseKeyIsTheTerminals) {
  Pty pty;
  struct termios t = pty.settings();
  // With 8 as the erase character, 0x7f is no longer turned into 8 and comes through as 127.
  t.c_cc[VERASE] = 8;
  tcsetattr(pty.slave, TCSANOW, &t);
  TtyKeyboard kb(pty.slave);
  pty.type("\x08\x7f");
  EXPECT_EQ(keysFrom(kb, 2), (std::vector<Text>{byte(8), byte(127)}));
}

TEST(TtyKeyboard, ALoneEscComesAfterItsWait) {
  Pty pty;
  TtyKeyboard kb(pty.slave);
  pty.type("\x1b");
  // Once the Esc has been read, the keyboard asks to be polled again soon.
  auto deadline = Clock::now() + std::chrono::seconds(10);
  Text k;
  bool sawTimeout = false;
  // An Esc may begin a longer sequence, so it is held back for a while. The loop is written out
  // here, not left to keysFrom, to look at the timeout on each pass before the key comes.
  while (k.empty() && Clock::now() < deadline) {
    k = kb.pollKey();
    WaitSource s = kb.waitSource();
    if (k.empty() && s.timeoutMs >= 0) {
      sawTimeout = true;
      EXPECT_LE(s.timeoutMs, ESC_WAIT_MS);
      EXPECT_EQ(s.fd, pty.slave);
    }
    struct pollfd p {s.fd, POLLIN, 0};
    if (k.empty()) poll(&p, 1, s.timeoutMs < 0 ? 100 : s.timeoutMs);
  }
  EXPECT_TRUE(sawTimeout);
  EXPECT_EQ(k, byte(27));
  EXPECT_EQ(kb.waitSource().timeoutMs, -1);
}

TEST(TtyKeyboard, AHungUpTerminalEndsTheKeys) {
  Pty pty;
  TtyKeyboard kb(pty.slave);
  pty.type("1");
  EXPECT_EQ(keysFrom(kb, 1), std::vector<Text>{byte('1')});
  pty.closeMaster();
  EXPECT_TRUE(keysFrom(kb, 1).empty());
  EXPECT_EQ(kb.waitSource().fd, -1) << "a gone terminal is not polled";
  EXPECT_EQ(kb.waitSource().timeoutMs, -1);
}

struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int p[2];
    if (pipe(p) == 0) {
      r = p[0];
      w = p[1];
    }
  }
  ~Pipe() {
    closeWrite();
    close(r);
  }
  void closeWrite() {
    if (w >= 0) close(w);
    // Marks the end as closed, so that the destructor does not close the same number twice.
    w = -1;
  }
};

TEST(StreamKeyboard, EachByteIsOneKeyUntilTheEnd) {
  Pipe in;
  StreamKeyboard kb(in.r);
  EXPECT_EQ(kb.pollKey(), "");
  EXPECT_EQ(kb.waitSource().fd, in.r);
  // The length is given because the last byte is a NUL, which would otherwise end the string at
  // six bytes.
  std::string typed("2\x1b[A\x7f\r\0", 7);
  ASSERT_EQ(write(in.w, typed.data(), typed.size()), 7);
  in.closeWrite();
  std::vector<Text> want;
  // Nothing is decoded on a stream: ESC [ A stays three keys and 0x7f stays 127.
  for (char c : typed) want.push_back(Text(1, c));
  EXPECT_EQ(keysFrom(kb, 7), want);
  // keysFrom stops at the seventh key, so this further poll lets the keyboard meet the end of the
  // pipe before its wait source is checked.
  EXPECT_EQ(kb.pollKey(), "");
  EXPECT_EQ(kb.waitSource().fd, -1);
}

// A pipe gives LF for the Enter key: a lone LF is Enter, and the LF of a
// CR LF is that same Enter, not a second one.
TEST(StreamKeyboard, ALoneLineFeedIsEnter) {
  Pipe in;
  StreamKeyboard kb(in.r);
  // Six bytes give five keys: the first LF belongs to the CR before it, the second stands alone
  // and is an Enter of its own.
  ASSERT_EQ(write(in.w, "3\r\n\n2\n", 6), 6);
  in.closeWrite();
  EXPECT_EQ(keysFrom(kb, 5),
            (std::vector<Text>{byte('3'), byte(13), byte(13), byte('2'), byte(13)}));
  EXPECT_EQ(kb.pollKey(), "");
}

TEST(StreamKeyboard, LeavesWhatItDoesNotNeedUnread) {
  Pipe in;
  ASSERT_EQ(write(in.w, "2\rrest", 6), 6);
  StreamKeyboard kb(in.r);
  EXPECT_EQ(keysFrom(kb, 2), (std::vector<Text>{byte('2'), byte('\r')}));
  char rest[8] = {};
  // Two of the six bytes were taken as keys, so four remain. Reading ahead after the CR to look
  // for an LF would have swallowed the 'r'.
  EXPECT_EQ(read(in.r, rest, sizeof rest), 4);
  EXPECT_STREQ(rest, "rest");
}

TEST(MakeKeyboard, ChoosesByTheRoadAndTheDescriptor) {
  Pty pty;
  Pipe in;
  auto none = makeKeyboard(pty.slave, true);
  EXPECT_EQ(none->waitSource().fd, -1);
  EXPECT_TRUE(pty.settings().c_lflag & ICANON) << "with the link on stdio the terminal is the link's";

  auto tty = makeKeyboard(pty.slave, false);
  EXPECT_NE(dynamic_cast<TtyKeyboard*>(tty.get()), nullptr);
  EXPECT_FALSE(pty.settings().c_lflag & ICANON);
  tty.reset();

  auto stream = makeKeyboard(in.r, false);
  EXPECT_NE(dynamic_cast<StreamKeyboard*>(stream.get()), nullptr);
}

}  // namespace
}  // namespace lorvane
