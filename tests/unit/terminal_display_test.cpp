// The local side on Linux: which one the factory picks, the terminal's size,
// one write per operation, and a terminal that goes away.
#include "screen/plain_display.h"
#include "screen/terminal_display.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "screen/local_screen.h"
#include "screen/screen_renderer.h"
#include "support/fd_io.h"

namespace lorvane {
namespace {

TEST(MakeLocalDisplay, PicksNullTerminalOrPlain) {
  const testing::Pty pty = testing::Pty::open(100, 30);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);

  // With the caller on stdio nothing reaches the descriptor: a mark written
  // to it after the display's own writes comes first.
  for (int fd : {pty.slave, fds[1]}) {
    auto none = makeLocalDisplay(fd, true);
    none->screenClear();
    none->screenWriteLine("seen");
    testing::writeAll(fd, "!");
    std::string got;
    ASSERT_TRUE(testing::readUntil(fd == pty.slave ? pty.master : fds[0], got, "!"));
    EXPECT_EQ(got, "!") << "the local side was written with the caller on stdio";
  }

  auto onTerminal = makeLocalDisplay(pty.slave, false);
  auto* terminal = dynamic_cast<TerminalDisplay*>(onTerminal.get());
  ASSERT_NE(terminal, nullptr);
  EXPECT_EQ(terminal->screen().width(), 100);
  EXPECT_EQ(terminal->screen().rows(), 30);

  auto onPipe = makeLocalDisplay(fds[1], false);
  EXPECT_NE(dynamic_cast<PlainDisplay*>(onPipe.get()), nullptr);
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(TerminalDisplay, UnknownSizeIsEightyByTwentyFive) {
  const testing::Pty pty = testing::Pty::open(0, 0);
  TerminalDisplay display(pty.slave);
  EXPECT_EQ(display.screen().width(), 80);
  EXPECT_EQ(display.screen().rows(), 25);

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  TerminalDisplay notATerminal(fds[1]);
  EXPECT_EQ(notATerminal.screen().width(), 80);
  EXPECT_EQ(notATerminal.screen().rows(), 25);
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(TerminalDisplay, OneWritePerOperationCarryingTheFrame) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
  TerminalDisplay display(fds[0], 20, 6);
  LocalScreen mirror(20, 6);
  ScreenRenderer renderer(mirror);

  auto nextMessage = [&]() {
    char buffer[65536];
    const ssize_t n = ::recv(fds[1], buffer, sizeof buffer, MSG_DONTWAIT);
    return n < 0 ? std::string("(none)") : std::string(buffer, static_cast<std::size_t>(n));
  };
  auto expectFrame = [&]() {
    const std::string want = renderer.frame(mirror, mirror.takeChanges());
    EXPECT_EQ(nextMessage(), want.empty() ? "(none)" : want);
    EXPECT_EQ(nextMessage(), "(none)");  // and nothing more
  };

  display.screenClear();
  mirror.screenClear();
  expectFrame();
  display.screenWriteLine("Choose Display Mode");
  mirror.screenWriteLine("Choose Display Mode");
  expectFrame();
  display.screenWrite(std::string(300, 'y'));
  mirror.screenWrite(std::string(300, 'y'));
  expectFrame();
  display.screenWrite("");  // nothing changes: nothing is written
  mirror.screenWrite("");
  expectFrame();
  ::close(fds[0]);
  ::close(fds[1]);
}

// A terminal that took nothing for a while (a stalled session) has a frame
// dropped; the next frame draws the whole picture, not only what changed.
TEST(TerminalDisplay, AfterADroppedFrameTheNextDrawsItAll) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
  ASSERT_EQ(::fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
  TerminalDisplay display(fds[0], 20, 6);
  LocalScreen mirror(20, 6);
  ScreenRenderer renderer(mirror);

  display.screenWriteLine("HELLO");
  mirror.screenWriteLine("HELLO");
  renderer.frame(mirror, mirror.takeChanges());

  // The terminal stops taking output.
  const std::string filler(512, 'f');
  while (::send(fds[0], filler.data(), filler.size(), MSG_DONTWAIT) > 0) {
  }
  while (::send(fds[0], "f", 1, MSG_DONTWAIT) > 0) {
  }
  display.screenWriteLine("WORLD");  // dropped
  mirror.screenWriteLine("WORLD");
  renderer.frame(mirror, mirror.takeChanges());

  // It takes output again: everything queued so far is read away.
  char buffer[65536];
  while (::recv(fds[1], buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
  }
  display.screenWrite("!");
  mirror.screenWrite("!");
  renderer.invalidate();
  const std::string whole = renderer.frame(mirror, mirror.takeChanges());
  ASSERT_NE(whole.find("HELLO"), std::string::npos);
  ASSERT_NE(whole.find("WORLD"), std::string::npos);
  const ssize_t n = ::recv(fds[1], buffer, sizeof buffer, MSG_DONTWAIT);
  ASSERT_GT(n, 0) << "nothing drawn after the terminal took output again";
  EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(n)), whole);
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(TerminalDisplay, ATerminalThatClosedEndsOutputQuietly) {
  testing::Pty pty = testing::Pty::open(80, 25);
  TerminalDisplay display(pty.slave);
  display.screenWriteLine("before");
  pty.closeMaster();  // writes on the slave now fail with EIO
  for (int i = 0; i < 1000; ++i) display.screenWriteLine("after " + std::to_string(i));
  display.screenClear();
  EXPECT_EQ(display.screen().cursorRow(), 1);  // the model goes on
}

}  // namespace
}  // namespace lorvane
