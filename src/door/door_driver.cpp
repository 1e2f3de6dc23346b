#include "door/door_driver.h"

#include "door/answer_reader.h"
#include "door/mode_choice.h"
#include "door/two_way_console.h"
#include "runtime/program_ends.h"

namespace lorvane {
namespace {

struct MenuStep {
  enum class Kind { Blank, Line, Prompt };
  Kind kind;
  std::string_view text;
};

constexpr MenuStep line(std::string_view text) { return {MenuStep::Kind::Line, text}; }
constexpr MenuStep BLANK{MenuStep::Kind::Blank, {}};

// One pass's writes, in order: the banner, the menu and the prompt.
constexpr std::array<MenuStep, 13> MENU_PASS = {
    BLANK,
    line(BANNER_TITLE),
    line(BANNER_CREDIT),
    BLANK,
    line(BANNER_HOME_BOARD),
    BLANK,
    line(MENU_LINES[0]),
    line(MENU_LINES[1]),
    line(MENU_LINES[2]),
    line(MENU_LINES[3]),
    line(MENU_LINES[4]),
    line(MENU_LINES[5]),
    MenuStep{MenuStep::Kind::Prompt, MENU_PROMPT},
};

}  // namespace

void onCarrierLost(DoorParts& parts) {
  // A second loss while the handler runs is not thrown.
  parts.link.linkEnableCarrierNotice(false);
  parts.screen.screenClear();
  parts.screen.screenWriteLine(CARRIER_LOST_MESSAGE);
  parts.link.linkClose();
  throw ProgramEnd{};
}

void showMenu(DoorParts& parts) {
  for (const MenuStep& step : MENU_PASS) {
    switch (step.kind) {
      case MenuStep::Kind::Blank:
        sayBlank(parts);
        break;
      case MenuStep::Kind::Line:
        sayLine(parts, step.text);
        break;
      case MenuStep::Kind::Prompt:
        // What the caller typed while the banner and menu went out is thrown
        // away here, before the prompt: an answer sent the moment the
        // prompt arrives must not be.
        parts.link.linkFlushInput();
        sayPrompt(parts, step.text);
        break;
    }
  }
}

void leaveDoor(DoorParts& parts) {
  parts.link.linkClose();
  throw ProgramEnd{};
}

namespace {

// The course once the drop file is loaded: the link opened, the menu passes,
// the normal end.
[[noreturn]] void runCourse(DoorParts& parts, DoorState& state, const AnswerLimits& limits) {
  parts.link.linkOpen(state.linkSettings);
  // A line that stops taking output holds the door no longer than a silent
  // caller would.
  parts.link.linkLimitSendWaits(limits.idleMs, callLeftMsAt(limits, parts.waiter.nowMs()));
  // With carrier gone a send drops what the line cannot take, and nothing
  // raises the notice.
  parts.link.linkSetCarrierWatch(CARRIER_WATCH_DROP);
  // A caller who hangs up frees the node. Only with carrier present now:
  // a cable without DCD would otherwise end every run at once.
  if (parts.link.isOpen() && parts.link.carrierPresent()) {
    parts.link.linkEnableCarrierNotice(true);
    parts.link.linkSetCarrierWatch(CARRIER_WATCH_NOTICE);
  }
  sayBlank(parts);

  // The menu loop.
  for (;;) {
    showMenu(parts);
    state.answer = readAnswer(parts, limits);
    applyChoice(parts, state);
    if (state.menuAgain != 1) break;
    state.menuAgain = 0;
  }

  // The normal end. Leaving the notice's mode tells a hang-up the link held
  // back for the bytes that came before it: the door then ends as after one.
  parts.link.linkSetCarrierWatch(CARRIER_WATCH_DROP);
  sayBlank(parts);
  leaveDoor(parts);
}

}  // namespace

void runDoor(DoorParts& parts, const DropFileLoad& load, std::int64_t idleLimitMs) {
  DoorState state;
  AnswerLimits limits{idleLimitMs, parts.waiter.nowMs(), NO_LIMIT};

  // Start-up.
  parts.screen.screenClear();
  state.dropFile = loadedDropFile(load);
  state.linkSettings = linkSettingsFrom(state.dropFile);
  limits.callLeftMs =
      secondsLeftLimitMsFrom(state.dropFile.line(DROP_LINE_SECONDS_LEFT), idleLimitMs);
  // The steps never look for a carrier loss: the link throws it from the
  // call that finds it, and the door gives way here.
  try {
    runCourse(parts, state, limits);
  } catch (const CarrierLost&) {
    onCarrierLost(parts);
  }
}

}  // namespace lorvane
