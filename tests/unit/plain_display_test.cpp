// The local side as a plain byte stream: the texts as given, CR LF for the
// door's line ends, nothing else, one write per operation.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "screen/plain_display.h"

namespace lorvane {
namespace {

// A socket pair of packets: each write on one end is one message on the other.
struct Packets {
  int fds[2] = {-1, -1};
  Packets() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0); }
  ~Packets() {
    for (int fd : fds) if (fd >= 0) ::close(fd);
  }
  int writer() const { return fds[0]; }
  // Every message waiting, one string each.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::recv(fds[1], buffer, sizeof buffer, MSG_DONTWAIT);
      if (n < 0) break;
      out.emplace_back(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }
};

TEST(PlainDisplay, EachOperationIsOneWriteOfItsBytesAsGiven) {
  Packets packets;
  PlainDisplay display(packets.writer());
  const std::string raw("\0\a\b\t\n\v\f\r\x1b[2J\x1c\x1d\x1e\x1f\xdb\xff", 17);

  display.screenClear();
  display.screenWrite("Choose Display Mode");
  display.screenWriteLine("Choose Display Mode");
  display.screenWriteLine("");
  display.screenWrite("");
  display.screenWrite(std::string(200, 'x'));  // no wrapping line ends
  display.screenWrite(raw);
  display.screenWriteLine(raw);

  const std::vector<std::string> want = {
      "Choose Display Mode", "Choose Display Mode\r\n", "\r\n", std::string(200, 'x'), raw, raw + "\r\n"};
  EXPECT_EQ(packets.messages(), want);
}

TEST(PlainDisplay, AClosedReaderEndsOutputQuietly) {
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);  // as the program runs
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  {
    PlainDisplay display(fds[1]);
    for (int i = 0; i < 1000; ++i) display.screenWriteLine("nobody reads this");
    display.screenWrite("nor this");
  }
  ::close(fds[1]);
  ::sigaction(SIGPIPE, &old, nullptr);
  SUCCEED() << "no crash, no hang";
}

}  // namespace
}  // namespace lorvane
