/*
 * Runs applyChoice on a fake door and checks what a typed answer does to the drop file, the door's
 * output and the board's record. The answer is read as a number and rounded to 16 bits: 0 changes
 * nothing, 1 and 2 set the display lines, and other numbers ask for the menu again. The order of
 * effects matters: an unreadable answer fails first, then the line end is sent, then the drop file
 * is saved, and only then is the mode recorded.
 */
#include "door/mode_choice.h"

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "runtime/door_failure.h"
#include "support/door_fakes.h"
#include "support/drop_file_lines.h"

namespace lorvane {
namespace {

using testing::FakeDoor;
using Events = std::vector<std::string>;

// Text that differs from line to line, so a line set, moved or lost by mistake shows in the
// comparison.
Text placeholder(int i) { return "line " + std::to_string(i); }

// A drop file whose every line names itself.
DropFile sampleDropFile() {
  DropFile dropFile;
  for (int i = 1; i <= DROP_FILE_LINES; ++i) dropFile.setLine(i, placeholder(i));
  return dropFile;
}

// The written form of sampleDropFile with lines 20 and 39 as given.
Text writtenForm(std::string_view line20, std::string_view line39) {
  // Compared whole with what the store received, so the other lines must come through unchanged
  // too.
  return testing::joinCrLf(testing::withLines(
      testing::numberedLines(), {{DROP_LINE_DISPLAY_MODE, line20}, {DROP_LINE_MONO_FLAG, line39}}));
}

// An empty mode does not mean that nothing is written: for "3" the file is saved with both lines
// as they were, and menuAgain becomes 1.
struct ChoiceCase {
  const char* answer;
  std::optional<DisplayModeLines> mode;  // lines 20 and 39 set, or left
  bool written;
  std::int16_t menuAgain;
  const char* recorded;  // in the board's record after the save, or nullptr
  friend void PrintTo(const ChoiceCase& c, std::ostream* os) { *os << '\'' << c.answer << '\''; }
};

class Decision : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(Decision, AsTheTableSays) {
  const ChoiceCase& c = GetParam();
  FakeDoor door;
  door.openWatchingCarrier();
  DoorState state;
  state.dropFile = sampleDropFile();
  state.answer = c.answer;

  applyChoice(door.parts, state);

  const Text line20 = c.mode ? Text(c.mode->displayMode) : placeholder(20);
  const Text line39 = c.mode ? Text(c.mode->monoFlag) : placeholder(39);
  EXPECT_EQ(state.dropFile.line(DROP_LINE_DISPLAY_MODE), line20);
  EXPECT_EQ(state.dropFile.line(DROP_LINE_MONO_FLAG), line39);
  EXPECT_EQ(state.menuAgain, c.menuAgain);
  EXPECT_EQ(door.trace.output(), (Events{"send \r\n", "line"}));
  // The record follows the save; a row without a mode that is written saves but records nothing.
  const Events recorded = c.recorded ? Events{"save", std::string("record ") + c.recorded} : Events{"save"};
  if (c.written) {
    EXPECT_EQ(door.trace.only({"save", "record"}), recorded);
    EXPECT_EQ(door.store.writes, 1);
    EXPECT_EQ(door.store.content, writtenForm(line20, line39));
  } else {
    EXPECT_EQ(door.store.writes, 0);
    EXPECT_EQ(door.trace.only({"save", "record"}), Events{});
  }
}

// Halves round to even: 0.5 becomes 0 and writes nothing, while 1.5 and 2.5 both become 2. Blanks
// inside a number are skipped, so "1 2" is 12 and not a choice.
INSTANTIATE_TEST_SUITE_P(
    ModeChoice, Decision,
    ::testing::Values(ChoiceCase{"", std::nullopt, false, 0, nullptr},  // Enter alone
                      ChoiceCase{"X", std::nullopt, false, 0, nullptr},
                      ChoiceCase{"0.5", std::nullopt, false, 0, nullptr},
                      ChoiceCase{"-0.4", std::nullopt, false, 0, nullptr},
                      ChoiceCase{"1", COLOR_GRAPHICS_LINES, true, 0, "color"},
                      ChoiceCase{"0.51", COLOR_GRAPHICS_LINES, true, 0, "color"},
                      ChoiceCase{"&H1", COLOR_GRAPHICS_LINES, true, 0, "color"},
                      ChoiceCase{"2", MONO_TEXT_LINES, true, 0, "mono"},
                      ChoiceCase{"1.5", MONO_TEXT_LINES, true, 0, "mono"},
                      ChoiceCase{"2.5", MONO_TEXT_LINES, true, 0, "mono"},
                      ChoiceCase{"3", std::nullopt, true, 1, nullptr},
                      ChoiceCase{"1 2", std::nullopt, true, 1, nullptr},
                      ChoiceCase{"32767", std::nullopt, true, 1, nullptr},
                      ChoiceCase{"-1", std::nullopt, true, 1, nullptr},
                      ChoiceCase{"-32768", std::nullopt, true, 1, nullptr}),
    [](const auto& row) {
      std::string name = "Answer";
      // GoogleTest wants names of letters, digits and underscores, without duplicates. "1.5" at
      // index 8 becomes Answer1_5_8; the index keeps answers apart that look alike once their
      // punctuation is replaced.
      for (char ch : std::string(row.param.answer)) {
        name += std::isalnum(static_cast<unsigned char>(ch)) ? std::string(1, ch) : "_";
      }
      return name + "_" + std::to_string(row.index);
    });

TEST(ModeChoice, OneReplacesWhatTheBoardLeft) {
  FakeDoor door;
  door.openWatchingCarrier();
  DoorState state;
  state.dropFile = sampleDropFile();
  // With NG and Y already there, both lines must be overwritten by the choice of 1.
  state.dropFile.setLine(DROP_LINE_DISPLAY_MODE, "NG");
  state.dropFile.setLine(DROP_LINE_MONO_FLAG, "Y");
  state.answer = "1";
  applyChoice(door.parts, state);
  EXPECT_EQ(door.store.content, writtenForm("GR", "N"));
}

struct UnreadableCase {
  const char* answer;
  const char* message;
  friend void PrintTo(const UnreadableCase& c, std::ostream* os) { *os << '\'' << c.answer << '\''; }
};

class UnreadableAnswer : public ::testing::TestWithParam<UnreadableCase> {};

TEST_P(UnreadableAnswer, FailsBeforeAnythingIsSentOrWritten) {
  FakeDoor door;
  door.openWatchingCarrier();
  DoorState state;
  state.dropFile = sampleDropFile();
  state.answer = GetParam().answer;
  try {
    applyChoice(door.parts, state);
    FAIL() << "answer '" << GetParam().answer << "' was taken";
  } catch (const DoorFailure& f) {
    EXPECT_EQ(f.message(), GetParam().message);
  }
  // The whole trace is compared, so neither the line end nor a save may come before the failure.
  EXPECT_EQ(door.trace.events, Events{});
  EXPECT_EQ(state.dropFile.line(DROP_LINE_DISPLAY_MODE), placeholder(20));
  EXPECT_EQ(state.menuAgain, 0);
}

// 32768 reads as a number but is one past the 16-bit range; "1.5%" fails earlier, in the reading,
// since the % mark wants a whole number.
INSTANTIATE_TEST_SUITE_P(ModeChoice, UnreadableAnswer,
                         ::testing::Values(UnreadableCase{"32768", "Overflow"},
                                           UnreadableCase{"1E5", "Overflow"},
                                           UnreadableCase{"1.5%", "Type mismatch"}));

TEST(ModeChoice, SaveFailureComesAfterTheLinesAreSet) {
  FakeDoor door;
  door.openWatchingCarrier();
  door.store.failWrite = std::string(failure::DISK_FULL);
  DoorState state;
  state.dropFile = sampleDropFile();
  state.answer = "2";
  try {
    applyChoice(door.parts, state);
    FAIL() << "a failed save came back";
  } catch (const DoorFailure& f) {
    EXPECT_EQ(f.message(), "Disk full");
  }
  EXPECT_EQ(door.trace.output(), (Events{"send \r\n", "line"}));
  EXPECT_EQ(door.trace.only({"save", "record"}), Events{"save"}) << "recorded without the drop file";
  // The failed save does not undo the change in memory: the line keeps its new value.
  EXPECT_EQ(state.dropFile.line(DROP_LINE_DISPLAY_MODE), "NG");
}

}  // namespace
}  // namespace lorvane
