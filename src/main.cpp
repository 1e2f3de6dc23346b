// lorvane, the display-mode door: puts the Linux parts together and runs the
// door. Everything else lives in the library.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <unistd.h>

#include "board/board_record.h"
#include "board/posix_board_notices.h"
#include "board/posix_wwiv_user_file.h"
#include "door/answer_limits.h"
#include "door/door_driver.h"
#include "dropfile/drop_file.h"
#include "dropfile/posix_drop_file_store.h"
#include "keyboard/key_wait.h"
#include "keyboard/tty_keyboard.h"
#include "link/link_rules.h"
#include "link/posix_serial_link.h"
#include "runtime/command_line.h"
#include "runtime/posix_fd.h"
#include "runtime/posix_program_ends.h"
#include "runtime/posix_waiter.h"
#include "runtime/signals.h"
#include "runtime/standard_descriptors.h"
#include "screen/terminal_display.h"

namespace {

using namespace lorvane;

// How a command-line misuse ends, as Linux programs do: not an end of the
// door, which never ran.
constexpr int USAGE_EXIT_CODE = 2;

const char* environment(const char* name) { return std::getenv(name); }

// A variable's value, "" when it is unset.
std::string_view setting(const char* name) {
  const char* value = environment(name);
  return value == nullptr ? std::string_view() : std::string_view(value);
}

// Nothing is done about a write that fails: there is nowhere else to say it.
void say(int fd, std::string_view text) { writeFully(fd, text, -1); }

}  // namespace

int main(int argc, char** argv) {
  openClosedStandardDescriptors();

  const CommandLine command = parseCommandLine(argc, argv);
  switch (command.action) {
    case CommandLine::Action::ShowHelp:
      say(STDOUT_FILENO, usageText());
      return EXIT_CODE;
    case CommandLine::Action::ShowVersion:
      say(STDOUT_FILENO, versionText());
      return EXIT_CODE;
    case CommandLine::Action::Misused:
      say(STDERR_FILENO, command.problem);
      return USAGE_EXIT_CODE;
    case CommandLine::Action::RunDoor:
      break;
  }

  // Before the drop file is loaded: from here on a hang-up or a board's
  // stop is the door's to handle, as it is at every later moment.
  installSignalHandlers();

  PosixDropFileStore store(command.dropFile);
  // The drop file, loaded once, here: its line 1 decides the caller's road,
  // and the road which local screen there is (none when the caller is on
  // stdio), which must be known before the door clears that screen. A load
  // that failed is no caller's line; the door reports the failure once it
  // has cleared the screen.
  const DropFileLoad load = tryLoadDropFile(store);
  const CallerRoad road =
      callerRoadFor(portOf(load), setting("LORVANE_COM1"), setting("LORVANE_COM2"));
  const bool stdio = road.onStdio();
  // COM1's device may be the sysop's own terminal (how a sysop tries the
  // serial road alone): it is then the caller's line and the one screen, and
  // neither the local screen nor the keyboard takes it as well, or the door
  // would draw everything twice and echo each key twice.
  const bool device = road.kind == CallerRoad::Kind::Device;
  const bool screenIsTheLine = device && namesTerminalOf(road.device.c_str(), STDOUT_FILENO);
  const bool keysAreTheLine = device && namesTerminalOf(road.device.c_str(), STDIN_FILENO);

  // How long the door waits for a key or a byte: at the prompt, and at a
  // failure report's key wait.
  const std::int64_t idleLimitMs = idleLimitMsFrom(environment(IDLE_SECONDS_VARIABLE));

  // Where the ends and the board's notices are said: standard error, unless
  // that is the caller's line.
  PosixProgramEnds::Setup endsSetup;
  endsSetup.callerOnStdio = stdio;

  // The board whose own record keeps the choice too, if the sysop named
  // one. What is said about it waits for the end of the door's course.
  BoardNotices notices(endsSetup);
  const BoardSetting boardSetting = boardSettingFrom(setting(BOARD_VARIABLE));
  if (!boardSetting.notice.empty()) notices.say(boardSetting.notice);
  std::unique_ptr<BoardRecord> board = makeBoardRecord(boardSetting.board, notices);

  PosixProgramEnds ends(endsSetup);
  ends.noteStart();

  // Declared in this order so that, as any end unwinds back here, the
  // caller's port (opened last, by the door) is put back first and the
  // keyboard's terminal last.
  std::unique_ptr<LocalDisplay> screen = makeLocalDisplay(STDOUT_FILENO, stdio || screenIsTheLine);
  std::unique_ptr<Keyboard> keyboard = makeKeyboard(STDIN_FILENO, stdio || keysAreTheLine);
  std::unique_ptr<SerialLink> link = makeSerialLink(road);
  PosixWaiter waiter(signalWakeFd());
  DoorParts parts{*link, *screen, *keyboard, waiter, store, *board};

  try {
    runDoor(parts, load, idleLimitMs);
  } catch (const ProgramEnd& end) {
    ends.ended(end);
  } catch (const DoorFailure& failure) {
    // A node directory without a drop file, or a drop file refused on ground
    // another user may write: the report alone does not say where the door
    // looked or what it refused. A refusal goes to the system log as well.
    const std::string note = store.failureNote();
    if (store.refused()) logToSystem(std::string_view(note).substr(0, note.size() - 1));
    // Where the sysop's terminal was the caller's line, the door had no
    // keyboard of its own; the report's key is still the sysop's to give
    // there, so the terminal is read as a keyboard for the wait alone.
    std::unique_ptr<Keyboard> consoleKeys;
    Keyboard* keys = keyboard.get();
    if (keysAreTheLine) {
      consoleKeys = makeKeyboard(STDIN_FILENO, false);
      keys = consoleKeys.get();
    }
    ends.report(failure, note, [&] { waitForAnyKey(*keys, waiter, idleLimitMs); });
  }
  notices.showOnStandardError();
  return EXIT_CODE;
}
