// The settings of one terminal: saved as found, changed, set again after a
// stop, and put back at every end (a signal's emergency end too).
#pragma once

#include <termios.h>

#include "runtime/signals.h"
#include "runtime/tty_exact_rate.h"

namespace lorvane {

/// Whether the door is in front on the terminal on `fd`. A door in a
/// background process group of its controlling terminal (started with &)
/// leaves the terminal's settings and its keys to the shell in front:
/// settings changed from behind would stay the shell's (a shell's fg keeps
/// those it finds and puts them back when the door ends), and a read from
/// behind stops the door. A descriptor that is not the door's controlling
/// terminal counts as in front.
bool ttyInForeground(int fd);

/// How often a door left behind the shell looks again whether it has come to
/// the foreground (a shell's fg also wakes it, by SIGCONT).
inline constexpr int FOREGROUND_LOOK_MS = 500;

/// What a guard does beyond saving, changing and putting back.
struct TtyGuarding {
  /// Saves and puts back the exact speeds too (termios2), where the driver
  /// has them: a rate outside the C library's table would otherwise come
  /// back as another.
  bool exactSpeeds = false;
  /// take and applyAgain leave the terminal as the shell has it while the
  /// door is behind the shell in front of it (see ttyInForeground).
  bool leaveToShellBehind = false;
};

/// Guard for the settings of the terminal on one descriptor. save notes them
/// as found; the first change that takes also registers them for a signal's
/// emergency end (its one slot, forgotten once they are put back); restore,
/// or the destructor, puts them back when something was changed. After a
/// SIGCONT (a shell may have put its own settings on the terminal while the
/// door was stopped) followContinue sets the ones in force again.
class TtySettings {
 public:
  /// A change made to the settings as found, such as a raw mode.
  using Edit = void (*)(struct termios&);

  /// Nothing is read nor changed yet; SIGCONTs are counted from here.
  explicit TtySettings(int fd, TtyGuarding guarding = {});
  ~TtySettings() { restore(); }
  TtySettings(const TtySettings&) = delete;
  TtySettings& operator=(const TtySettings&) = delete;

  /// Reads the settings as found; false (nothing read) when the descriptor
  /// is no terminal. Before any change, or after restore.
  bool save();
  /// The settings as the last save found them.
  const struct termios& found() const { return found_; }
  /// HUPCL stays off in what is put back: closing a line with it on hangs up
  /// the caller. After save, before the first change.
  void putBackWithoutHangupOnClose();

  /// Sets `want` now; true when it took. Kept as the settings in force.
  bool apply(const struct termios& want);
  /// Takes the terminal: behind the shell (with leaveToShellBehind) nothing
  /// is touched and behind() tells it; in front, the first time the settings
  /// found (read anew when none were saved or after a wait behind the shell)
  /// with `edit` made to them, later the settings in force again. True when
  /// the settings were set.
  bool take(Edit edit);
  /// Whether the last look found the door behind the shell.
  bool behind() const { return behind_; }
  /// Reads back what holds now as the settings in force: a driver may have
  /// taken only part of a change, or a rate set apart from termios.
  void noteInForce();

  /// True once for each time one or more SIGCONTs came since the last look.
  bool continuedSinceLook() { return continues_.takeNew(); }
  /// Sets the settings in force again, if something was changed; with
  /// leaveToShellBehind only from in front (behind() tells).
  void applyAgain();
  /// applyAgain after a SIGCONT since the last look.
  void followContinue() {
    if (continuedSinceLook()) applyAgain();
  }

  /// Puts back the settings as found (as putBackWithoutHangupOnClose left
  /// them) if something was changed, and forgets the emergency slot; once.
  void restore();

 private:
  bool setInForce();
  int rememberForEmergency() const;

  int fd_;
  TtyGuarding guarding_;
  bool saved_ = false;
  bool changed_ = false;
  bool behind_ = false;
  struct termios found_ {};
  struct termios putBack_ {};
  ExactTtySettings putBackExact_;  // with exactSpeeds, where the driver has them
  struct termios inForce_ {};
  ExactTtySettings inForceExact_;  // read back by noteInForce with exactSpeeds
  SignalsSeen continues_{continueSignals};
  int slot_ = -1;
};

}  // namespace lorvane
