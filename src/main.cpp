// lorvane, the display-mode door: puts the Linux parts together and runs the
// door. Everything else lives in the library.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <unistd.h>

#include "door/answer_limits.h"
#include "door/door_driver.h"
#include "dropfile/drop_file.h"
#include "dropfile/posix_drop_file_store.h"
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

  // How long the door waits for a key or a byte: at the prompt, and at a
  // failure report's key wait.
  const std::int64_t idleLimitMs = idleLimitMsFrom(environment(IDLE_SECONDS_VARIABLE));

  PosixProgramEnds::Setup endsSetup;
  endsSetup.callerOnStdio = stdio;
  endsSetup.keyWaitLimitMs = idleLimitMs;
  PosixProgramEnds ends(endsSetup);
  ends.noteStart();

  // Declared in this order so that, as any end unwinds back here, the
  // caller's port (opened last, by the door) is put back first and the
  // keyboard's terminal last: where COM1's device is the sysop's own
  // terminal, each then puts back what it found, and the terminal ends as
  // it was before the keyboard took it.
  std::unique_ptr<LocalDisplay> screen = makeLocalDisplay(STDOUT_FILENO, stdio);
  std::unique_ptr<Keyboard> keyboard = makeKeyboard(STDIN_FILENO, stdio);
  std::unique_ptr<SerialLink> link = makeSerialLink(road);
  PosixWaiter waiter(signalWakeFd());
  DoorParts parts{*link, *screen, *keyboard, waiter, store};

  try {
    runDoor(parts, load, idleLimitMs);
  } catch (const ProgramEnd&) {
  } catch (const DoorFailure& failure) {
    // A node directory without a drop file, or a drop file refused on ground
    // another user may write: the report alone does not say where the door
    // looked or what it refused. A refusal goes to the system log as well.
    const std::string note = store.failureNote();
    if (store.refused()) logToSystem(std::string_view(note).substr(0, note.size() - 1));
    ends.report(failure, note);
  }
  return EXIT_CODE;
}
