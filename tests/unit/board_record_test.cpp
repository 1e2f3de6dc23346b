// The board's record, pure: which board LORVANE_BOARD names, and WWIV's
// rules for the caller's record (the bits, the user number, the name, the
// deleted mark).
#include "board/board_record.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "board/wwiv_user_record.h"
#include "support/case_name.h"
#include "support/wwiv_users.h"

namespace lorvane {
namespace {

using testing::WWIV_CALLER;
using testing::wwivUserFile;
using testing::wwivWithByte;

struct SettingCase {
  const char* name;
  std::string_view value;
  Board board;
  bool notice;
  // GoogleTest finds this friend through argument-dependent lookup, so a failing case shows its
  // name rather than a dump of the struct's bytes. The other case structs here do the same.
  friend void PrintTo(const SettingCase& c, std::ostream* os) { *os << c.name; }
};

class BoardSettingOf : public ::testing::TestWithParam<SettingCase> {};

TEST_P(BoardSettingOf, ChoosesTheBoardOrSaysWhichAreKnown) {
  const SettingCase& c = GetParam();
  const BoardSetting setting = boardSettingFrom(c.value);
  EXPECT_EQ(setting.board, c.board);
  if (c.notice) {
    // The value is expected in its escaped form, so the control_bytes case looks for w\x1b[2J\x0a
    // in the notice. shownBytes has its own test below, with literal text, because this check
    // leans on it.
    EXPECT_NE(setting.notice.find("LORVANE_BOARD='" + shownBytes(c.value) + "'"), std::string::npos)
        << setting.notice;
    EXPECT_NE(setting.notice.find("(known: wwiv)"), std::string::npos) << setting.notice;
  } else {
    // An unset value and a known board both stay silent; a notice comes only when a value was
    // given and not recognised.
    EXPECT_EQ(setting.notice, "");
  }
}

// The match is exact: upper case or one trailing blank is enough to end with Board::None and a
// notice.
INSTANTIATE_TEST_SUITE_P(
    Board, BoardSettingOf,
    ::testing::Values(SettingCase{"unset_or_empty", "", Board::None, false},
                      SettingCase{"wwiv", "wwiv", Board::Wwiv, false},
                      SettingCase{"upper_case", "WWIV", Board::None, true},
                      SettingCase{"with_a_blank", "wwiv ", Board::None, true},
                      SettingCase{"another_board", "mystic", Board::None, true},
                      SettingCase{"control_bytes", std::string_view("w\x1b[2J\n", 6), Board::None,
                                  true}),
    testing::CaseName());

TEST(Board, NoticesShowNoControlBytes) {
  // The length 10 is passed because the input holds a NUL, where a plain literal would be cut
  // short. The backslash is escaped too, as \x5c, so an escape in the output can't be confused
  // with the same characters typed in the value.
  EXPECT_EQ(shownBytes(std::string_view("a\x1b[2J\\\n\0\xff~", 10)),
            "a\\x1b[2J\\x5c\\x0a\\x00\\xff~");
}

// ---- WWIV: the bits -------------------------------------------------------

struct StatusCase {
  const char* name;
  DisplayMode mode;
  std::uint32_t found;
  std::uint32_t wanted;
  friend void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }
};

class SysstatusFor : public ::testing::TestWithParam<StatusCase> {};

TEST_P(SysstatusFor, ChangesOnlyTheModesBits) {
  const StatusCase& c = GetParam();
  EXPECT_EQ(wwiv::sysstatusFor(c.mode, c.found), c.wanted) << std::hex << c.found;
}

constexpr auto COLOR = DisplayMode::ColorGraphics;
constexpr auto MONO = DisplayMode::MonoText;

// Color sets 0x103 and leaves the other bits: 0x8020 becomes 0x8123. Mono clears 0x8003 and sets
// nothing: 0x8123 becomes 0x120. The two are not inverses, since mono leaves 0x100 set and clears
// 0x8000, which color never touches.
INSTANTIATE_TEST_SUITE_P(
    Wwiv, SysstatusFor,
    ::testing::Values(StatusCase{"color_from_none", COLOR, 0x0, 0x103},
                      StatusCase{"color_keeps_the_reader_and_messages", COLOR, 0x8020, 0x8123},
                      StatusCase{"color_keeps_every_neighbour", COLOR, 0xfffffefc, 0xffffffff},
                      StatusCase{"color_already", COLOR, 0x103, 0x103},
                      StatusCase{"mono_from_all", MONO, 0xffffffff, 0xffff7ffc},
                      StatusCase{"mono_keeps_extra_colour_and_messages", MONO, 0x8123, 0x120},
                      StatusCase{"mono_already", MONO, 0x4, 0x4}),
    testing::CaseName());

TEST(Wwiv, LittleEndianBothWays) {
  // Lowest byte first gives 0x5aa58001. Bytes 0x80 and 0xa5 have their top bit set, so a read that
  // sign-extended them would spoil the higher bytes.
  const unsigned char bytes[4] = {0x01, 0x80, 0xa5, 0x5a};
  EXPECT_EQ(wwiv::readLittleEndian32(bytes), 0x5aa58001u);
  unsigned char back[4] = {};
  wwiv::writeLittleEndian32(0x5aa58001u, back);
  // Wrapped in strings of length 4 because comparing the arrays themselves would compare
  // addresses.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(back), 4),
            std::string(reinterpret_cast<const char*>(bytes), 4));
}

// ---- WWIV: the record of the caller --------------------------------------

struct NumberCase {
  const char* name;
  std::string_view line;
  std::optional<std::uint32_t> number;
  friend void PrintTo(const NumberCase& c, std::ostream* os) { *os << c.name; }
};

class UserNumberFrom : public ::testing::TestWithParam<NumberCase> {};

TEST_P(UserNumberFrom, DigitsAloneAndNotTheEmptyRecord) {
  EXPECT_EQ(wwiv::userNumberFrom(GetParam().line), GetParam().number);
}

// Nine digits is the longest number taken, which keeps the result well inside 32 bits; 1000000000
// is refused although it would fit. Signs, blanks and trailing letters refuse the whole line
// instead of being skipped.
INSTANTIATE_TEST_SUITE_P(Wwiv, UserNumberFrom,
                         ::testing::Values(NumberCase{"one", "1", 1},
                                           NumberCase{"leading_zeros", "007", 7},
                                           NumberCase{"nine_digits", "999999999", 999999999},
                                           NumberCase{"ten_digits", "1000000000", std::nullopt},
                                           NumberCase{"zero", "0", std::nullopt},
                                           NumberCase{"empty", "", std::nullopt},
                                           NumberCase{"sign", "+2", std::nullopt},
                                           NumberCase{"blank", " 2", std::nullopt},
                                           NumberCase{"trailing", "2x", std::nullopt},
                                           NumberCase{"negative", "-2", std::nullopt}),
                         testing::CaseName());

struct NameCase {
  const char* name;
  std::string field;  // the record's first 31 bytes
  std::string alias;
  bool matches;
  friend void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }
};

// Builds the 31-byte name field: the name, a NUL, then filler that is deliberately not zero, so a
// comparison running past the NUL fails. field("AB", 'Z') is AB, NUL and 28 Zs. A name must not
// exceed 31 bytes, or the field grows; at exactly 31 there is no NUL.
std::string field(std::string_view name, char after = 'Q') {
  std::string f(31, after);
  f.replace(0, name.size(), name);
  if (name.size() < 31) f[name.size()] = '\0';
  return f;
}

class NameIs : public ::testing::TestWithParam<NameCase> {};

TEST_P(NameIs, UpToTheNulWithAsciiCaseIgnored) {
  const NameCase& c = GetParam();
  // Zeros fill the rest, so nameIs gets a whole 1024-byte record.
  std::string record = c.field + std::string(1024 - 31, '\0');
  EXPECT_EQ(wwiv::nameIs(record, c.alias), c.matches);
}

// 0xc9 and 0xe9 differ by 0x20, just as ASCII letter cases do, so folding by that bit alone would
// wrongly match them. An empty field and an empty alias are equal, yet must not match, or a caller
// without a name would fit a nameless record.
INSTANTIATE_TEST_SUITE_P(
    Wwiv, NameIs,
    ::testing::Values(NameCase{"same", field("CALLER ONE"), "CALLER ONE", true},
                      NameCase{"mixed_case", field("CALLER ONE"), "Caller One", true},
                      NameCase{"bytes_after_the_nul_ignored", field("AB", 'Z'), "ab", true},
                      NameCase{"a_prefix", field("CALLER ONE"), "CALLER", false},
                      NameCase{"longer", field("CALLER"), "CALLER ONE", false},
                      NameCase{"trailing_blank", field("CALLER"), "CALLER ", false},
                      NameCase{"no_case_beyond_ascii", field("\xc9MILE"), "\xe9mile", false},
                      NameCase{"all_31_bytes_no_nul", std::string(31, 'A'), std::string(31, 'a'),
                               true},
                      NameCase{"empty_is_nobody", field(""), "", false}),
    testing::CaseName());

TEST(Wwiv, RefusesAnotherNameAndADeletedRecordButNotAnInactiveOne) {
  const std::string file = wwivUserFile(0);
  // Cuts the caller's record out of the file by its number times 1024. The result is a view into
  // f, so use it within the same expression when f is a temporary.
  auto recordOf = [](const std::string& f) {
    return std::string_view(f).substr(WWIV_CALLER * 1024, 1024);
  };
  // An empty string means the record is accepted.
  EXPECT_EQ(wwiv::refusalOf(recordOf(file), "caller one", "record 2"), "");
  EXPECT_EQ(wwiv::refusalOf(recordOf(wwivWithByte(file, WWIV_CALLER, 576, 0x02)), "caller one",
                            "record 2"),
            "");
  // Only bit 0x01 of byte 576 refuses: 0x02 alone passed above, and 0x03 adds that bit.
  EXPECT_EQ(wwiv::refusalOf(recordOf(wwivWithByte(file, WWIV_CALLER, 576, 0x03)), "caller one",
                            "record 2"),
            "record 2 is deleted");
  EXPECT_EQ(wwiv::refusalOf(recordOf(file), "SYSOP", "record 2"),
            "record 2 is named 'CALLER ONE', not DOOR.SYS line 36's 'SYSOP'");
}

}  // namespace
}  // namespace lorvane
