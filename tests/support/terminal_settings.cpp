/*
 * Compares terminal settings field by field, and makes settings that stand out from the usual
 * ones. Those are passed through a scratch pty to learn which of them a pty really keeps. It also
 * probes whether an emulator can set an exact line rate.
 */
#include "support/terminal_settings.h"

#include <cstdio>

#include "runtime/tty_exact_rate.h"
#include "support/fd_io.h"
#include "support/launcher.h"

namespace lorvane::testing {
namespace {

std::string hex(unsigned long v) {
  char b[32];
  std::snprintf(b, sizeof b, "0x%lx", v);
  return b;
}

}  // namespace

std::string termiosDifference(const struct termios& a, const struct termios& b) {
  std::string d;
  // Adds only fields that differ: c_cc[6] at 3 and 1 adds "c_cc[6] 0x3 != 0x1; ".
  auto field = [&](const char* name, unsigned long x, unsigned long y) {
    if (x != y) d += std::string(name) + " " + hex(x) + " != " + hex(y) + "; ";
  };
  field("c_iflag", a.c_iflag, b.c_iflag);
  field("c_oflag", a.c_oflag, b.c_oflag);
  field("c_cflag", a.c_cflag, b.c_cflag);
  field("c_lflag", a.c_lflag, b.c_lflag);
  field("c_line", a.c_line, b.c_line);
  for (int i = 0; i < NCCS; ++i) {
    field(("c_cc[" + std::to_string(i) + "]").c_str(), a.c_cc[i], b.c_cc[i]);
  }
  field("ispeed", cfgetispeed(&a), cfgetispeed(&b));
  field("ospeed", cfgetospeed(&a), cfgetospeed(&b));
  return d;
}

struct termios unusualSettings(struct termios t) {
  cfsetispeed(&t, B1200);
  cfsetospeed(&t, B1200);
  t.c_cflag &= ~static_cast<tcflag_t>(HUPCL | CLOCAL);
  t.c_iflag |= IXON | IXOFF | ICRNL | IMAXBEL;
  t.c_oflag |= OPOST | ONLCR;
  t.c_lflag |= ECHO | ICANON | ISIG | IEXTEN | ECHOE | ECHOK;
  // In canonical mode these two do not affect reads, but they are still stored and can be
  // compared.
  t.c_cc[VMIN] = 3;
  t.c_cc[VTIME] = 7;
  t.c_cc[VERASE] = 8;
  return t;
}

std::optional<PtySettings> unusualSettingsAsAPtyKeepsThem() {
  Pty scratch = Pty::open();
  PtySettings s{};
  if (::tcgetattr(scratch.slave, &s.given) != 0) return std::nullopt;
  s.given = unusualSettings(s.given);
  if (::tcsetattr(scratch.slave, TCSANOW, &s.given) != 0) return std::nullopt;
  // tcsetattr reports success if it could make any of the changes, so only reading back shows what
  // was kept.
  if (::tcgetattr(scratch.slave, &s.kept) != 0) return std::nullopt;
  return s;
}

std::string whyNoExactRates() {
  if (!underEmulation()) return "";
  Pty pty = Pty::open();
  // 14400 is not one of the standard B rates, so it needs the exact-rate call; any other result
  // counts as a refusal.
  if (ttySetExactRate(pty.slave, 14400) == 14400u) return "";
  return "the emulator cannot set a rate exactly (no TCGETS2/TCSETS2 ioctl in qemu-user)";
}

}  // namespace lorvane::testing
