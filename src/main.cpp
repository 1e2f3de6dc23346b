// lorvane, the display-mode door: puts the Linux parts together and runs the
// door. Everything else lives in the library.
#include <cstdlib>
#include <unistd.h>

#include "door/door_driver.h"
#include "door/local_side.h"
#include "door/posix_drop_file_store.h"
#include "door/terminal_display.h"
#include "door/tty_keyboard.h"
#include "link/posix_serial_link.h"
#include "runtime/posix_program_ends.h"
#include "runtime/posix_waiter.h"
#include "runtime/signals.h"

namespace {

using namespace lorvane;

const char* environment(const char* name) { return std::getenv(name); }

// For a failure before the link was opened: whether the drop file and the
// environment put the caller on stdio, so that the report and its wait for a
// key stay off the caller's line. Unknown (no readable drop file) is not stdio.
bool callerOnStdioByDropFile(DropFileStore& store) {
  try {
    return callerOnStdio(portFrom(loadDropFile(store).line(DROP_LINE_PORT)), environment);
  } catch (const DoorFailure&) {
    return false;
  }
}

}  // namespace

int main() {
  PosixProgramEnds ends;
  ends.noteStart();

  std::unique_ptr<SerialLink> line = makeSerialLink(environment);
  // Whether the caller is on stdio is known once the link has opened the
  // port the drop file names; the local screen and keyboard are made then.
  LocalSide local([](bool linkIsStdio) {
    return LocalParts{makeLocalDisplay(STDOUT_FILENO, linkIsStdio),
                      makeKeyboard(STDIN_FILENO, linkIsStdio)};
  });
  RoadSensingLink link(*line, local);
  PosixDropFileStore store(".");
  // Nothing left to wait on after a hang-up, or once the sysop's terminal
  // has gone away, means nothing can answer any more: the door ends as a
  // normal end would. Standard input at its end is a keyboard with no keys.
  PosixWaiter waiter(signalWakeFd(), [&ends] {
    if (hangupSignalled() || terminalKeyboardHungUp()) ends.endProgram();
  });

  ends.setLinkIsStdio([&local, &store] {
    if (!local.chosen()) local.choose(callerOnStdioByDropFile(store));
    return local.settle();
  });
  ends.addCleanup([&line] { line->linkClose(); });
  ends.addCleanup([&local] { local.release(); });

  ResizeFollowingWaiter resizeFollowingWaiter(waiter, local.display());

  DoorParts parts{link, local.display(), local.keyboard(), resizeFollowingWaiter, store, ends};
  try {
    runDoor(parts);
  } catch (const DoorFailure& failure) {
    ends.reportFailure(failure);
  }
}
