// Terminal settings to start a door with, and what changed in them.
#pragma once

#include <termios.h>

#include <optional>
#include <string>

namespace lorvane::testing {

/// Each field of two terminal settings that differs ("c_lflag 0x8a3b != 0xa30"),
/// or "" when they are the same in every field, each c_cc entry and the rates.
std::string termiosDifference(const struct termios& before, const struct termios& after);

/// Settings unlike both a pty's defaults and raw mode, so that anything the
/// door fails to put back shows: 1200 bit/s, cooked, echo, signals, XON/XOFF,
/// odd VMIN and VTIME; HUPCL and CLOCAL off (the door leaves HUPCL off).
struct termios unusualSettings(struct termios from);

/// unusualSettings made on a pty's defaults (`given`, to set on a pty) and
/// what a pty keeps of them when they are set (`kept`, read back from a
/// scratch pty, since a pty keeps only some of what it is given): what a door
/// started on them must leave. Nothing when the scratch pty refuses them.
struct PtySettings {
  struct termios given;
  struct termios kept;
};
std::optional<PtySettings> unusualSettingsAsAPtyKeepsThem();

/// Under an emulator that lacks the ioctls for exact rates (qemu-user has no
/// TCGETS2 or TCSETS2), why a test of them cannot run; "" where it can. On
/// the machine itself it is always "": there a refusal is a fault to see.
std::string whyNoExactRates();

}  // namespace lorvane::testing
