/*
 * Sets a terminal's modes and puts back those it had, either through restore or through an
 * emergency slot registered before the first change. save fills the records to put back, apply
 * sets new settings, and take, applyAgain and noteInForce work on the ones in force. changed_
 * decides whether restore touches the terminal at all.
 */
#include "runtime/tty_settings.h"

#include <unistd.h>

#include "runtime/emergency.h"

namespace lorvane {

bool ttyInForeground(int fd) {
  const pid_t foreground = tcgetpgrp(fd);  // -1: not the door's controlling terminal
  return foreground < 0 || foreground == getpgrp();
}

TtySettings::TtySettings(int fd, TtyGuarding guarding) : fd_(fd), guarding_(guarding) {}

bool TtySettings::save() {
  struct termios now {};
  if (tcgetattr(fd_, &now) != 0) return false;
  found_ = putBack_ = now;
  putBackExact_ = {};
  if (guarding_.exactSpeeds && !ttyGetExact(fd_, putBackExact_)) putBackExact_ = {};
  saved_ = true;
  return true;
}

void TtySettings::putBackWithoutHangupOnClose() {
  // Cleared in both records, since restore prefers the exact one and falls back to this one.
  putBack_.c_cflag &= ~static_cast<tcflag_t>(HUPCL);
  ttyExactClearHangupOnClose(putBackExact_);
}

int TtySettings::rememberForEmergency() const {
  if (putBackExact_.size != 0) {
    return emergencyRememberIoctl(fd_, ttySetExactRequest(), putBackExact_.bytes, putBackExact_.size);
  }
  return emergencyRememberTermios(fd_, putBack_);
}

bool TtySettings::apply(const struct termios& want) {
  if (!saved_) return false;
  // Remembered before the change, so that a signal right after it still
  // finds what to put back.
  if (slot_ < 0) slot_ = rememberForEmergency();
  inForce_ = want;
  // Exact settings read back earlier belong to the former state; if kept, setInForce would set
  // them instead of `want`.
  inForceExact_ = {};
  const bool took = tcsetattr(fd_, TCSANOW, &want) == 0;
  if (took) {
    changed_ = true;
  } else if (!changed_) {
    // Nothing has taken yet, so nothing needs putting back; after an earlier change the slot must
    // stay.
    emergencyForget(slot_);
    slot_ = -1;
  }
  return took;
}

bool TtySettings::take(Edit edit) {
  const bool waited = behind_;
  behind_ = guarding_.leaveToShellBehind && !ttyInForeground(fd_);
  if (behind_) return false;
  if (changed_) return setInForce();
  // After a wait behind the shell, what goes back at the end is the shell's
  // settings as they are now.
  if ((waited || !saved_) && !save()) return false;
  struct termios want = found_;
  edit(want);
  return apply(want);
}

void TtySettings::noteInForce() {
  if (!saved_) return;
  if (slot_ < 0) slot_ = rememberForEmergency();
  changed_ = true;
  struct termios now {};
  if (tcgetattr(fd_, &now) == 0) inForce_ = now;  // otherwise those last asked for
  if (!(guarding_.exactSpeeds && ttyGetExact(fd_, inForceExact_))) inForceExact_ = {};
}

void TtySettings::applyAgain() {
  behind_ = guarding_.leaveToShellBehind && !ttyInForeground(fd_);
  if (!behind_ && changed_) setInForce();
}

bool TtySettings::setInForce() {
  if (inForceExact_.size != 0 && ttySetExact(fd_, inForceExact_)) return true;
  return tcsetattr(fd_, TCSANOW, &inForce_) == 0;
}

void TtySettings::restore() {
  if (changed_) {
    // Cleared first, so the destructor after an explicit restore does not set the terminal again.
    changed_ = false;
    if (!(putBackExact_.size != 0 && ttySetExact(fd_, putBackExact_))) {
      tcsetattr(fd_, TCSANOW, &putBack_);
    }
  }
  // Forgotten only after the settings are back, so a signal in between still finds them.
  emergencyForget(slot_);
  slot_ = -1;
}

}  // namespace lorvane
