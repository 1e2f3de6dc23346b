// Only <asm/termbits.h> here, never <termios.h>: both define struct termios.
#include "runtime/tty_exact_rate.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cstring>

namespace lorvane {

// The header cannot name termios2, so the room in its opaque buffer is checked here, where both
// types are known.
static_assert(sizeof(struct termios2) <= sizeof(ExactTtySettings{}.bytes));

namespace {

struct termios2 load(const ExactTtySettings& settings) {
  struct termios2 t {};
  // Copied rather than cast, since the buffer is plain bytes and not a termios2 object.
  std::memcpy(&t, settings.bytes, sizeof t);
  return t;
}

void store(const struct termios2& t, ExactTtySettings& settings) {
  std::memcpy(settings.bytes, &t, sizeof t);
  settings.size = sizeof t;
}

}  // namespace

bool ttyGetExact(int fd, ExactTtySettings& settings) {
  struct termios2 t {};
  if (ioctl(fd, TCGETS2, &t) != 0) return false;
  store(t, settings);
  return true;
}

bool ttySetExact(int fd, const ExactTtySettings& settings) {
  // Settings never filled have size 0 and are refused here, so their zeroed bytes never reach the
  // terminal.
  if (settings.size != sizeof(struct termios2)) return false;
  struct termios2 t = load(settings);
  return ioctl(fd, TCSETS2, &t) == 0;
}

void ttyExactClearHangupOnClose(ExactTtySettings& settings) {
  if (settings.size != sizeof(struct termios2)) return;
  struct termios2 t = load(settings);
  // With HUPCL set, the last close drops the modem lines; the terminal itself keeps its flag until
  // ttySetExact applies these settings.
  t.c_cflag &= ~static_cast<tcflag_t>(HUPCL);
  store(t, settings);
}

unsigned long ttySetExactRequest() { return TCSETS2; }

std::uint32_t ttySetExactRate(int fd, std::uint32_t rate) {
  struct termios2 t {};
  if (ioctl(fd, TCGETS2, &t) != 0) return 0;
  // The input speed has its own field, CBAUD shifted by IBSHIFT; old bits left in either would mix
  // with BOTHER.
  t.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
  // BOTHER makes the kernel take the numbers in c_ospeed and c_ispeed instead of a coded rate.
  t.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
  t.c_ospeed = rate;
  t.c_ispeed = rate;
  if (ioctl(fd, TCSETS2, &t) != 0) return 0;
  // Read back: a UART driver sets the nearest speed its divisor allows.
  if (ioctl(fd, TCGETS2, &t) != 0) return 0;
  return t.c_ospeed;
}

bool ttyReadSpeeds(int fd, std::uint32_t& output, std::uint32_t& input) {
  struct termios2 t {};
  if (ioctl(fd, TCGETS2, &t) != 0) return false;
  output = t.c_ospeed;
  input = t.c_ispeed;
  return true;
}

}  // namespace lorvane
