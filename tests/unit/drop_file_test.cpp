/*
 * Checks how a door's drop file is read, written and turned into link settings. Helpers build byte
 * strings of numbered lines with one part altered, the parser splits them into lines, and each
 * test compares those lines, the text written back, or the message of the DoorFailure raised. The
 * same bytes are also fed to DropFileParser in pieces through take and then finish, which has to
 * agree with a single pass. Expected values follow from the "Li" numbering, so a line shifted by
 * one shows up at once. The count 52 stands both as a literal and as DROP_FILE_LINES, and the two
 * have to stay equal.
 */
#include "dropfile/drop_file.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/door_failure.h"
#include "support/failure_of.h"

namespace lorvane {
namespace {

using namespace std::string_literals;

// "Li", the text of line i in the files made here.
std::string numbered(int i) {
  std::string text = "L";
  text += std::to_string(i);
  return text;
}

// Lines "L1", "L2", ... "Ln", each followed by `end` (the last by `lastEnd`).
std::string numberedLines(int n, const std::string& end, const std::string& lastEnd) {
  std::string out;
  for (int i = 1; i <= n; ++i) out += numbered(i) + (i == n ? lastEnd : end);
  return out;
}
std::string numberedLines(int n, const std::string& end) { return numberedLines(n, end, end); }

// The message of the DoorFailure that parsing raises, or nullopt.
std::optional<std::string> parseFailure(const std::string& bytes) {
  // A parse that succeeds gives nullopt, which equals no string, so comparing this result with a
  // message also fails when nothing was raised.
  return testing::failureOf([&bytes] { parseDropFile(bytes); });
}

// {what, the file's bytes, lines expected to differ from "Li" (by number)}.
struct ReadCase {
  const char* what;
  std::string bytes;
  std::vector<std::pair<int, std::string>> lines;
};

// Lines not listed in the case have to read as "Li", so a fault that spills into a neighbouring
// line is caught too. A failed ASSERT_NO_THROW leaves only this helper, and the caller's loop goes
// on to the next case.
void expectLines(const ReadCase& c) {
  SCOPED_TRACE(c.what);
  DropFile d;
  ASSERT_NO_THROW(d = parseDropFile(c.bytes));
  for (int i = 1; i <= DROP_FILE_LINES; ++i) {
    std::string want = numbered(i);
    for (const auto& [n, text] : c.lines) {
      if (n == i) want = text;
    }
    EXPECT_EQ(d.line(i), want) << "line " << i;
  }
}

// A file of "Li" lines ending in `end` in which the bytes of lines `first` to
// `first + count - 1` (their line ends included) are replaced by `raw`.
std::string replacing(int first, int count, const std::string& raw, const std::string& end = "\r\n") {
  return numberedLines(first - 1, end) + raw +
         numberedLines(DROP_FILE_LINES, end).substr(numberedLines(first + count - 1, end).size());
}

// `n` LF-ended lines of 1000 bytes each, no CR among them.
std::string longLineFeedLines(int n) {
  // Each line takes 1001 bytes with its LF, so 40 of them make 40040 bytes. The cases that use
  // them need that total to exceed TEXT_MAX + 1 while the count of lines stays under 52.
  std::string out;
  for (int i = 0; i < n; ++i) out += std::string(1000, 'w') + "\n";
  return out;
}

// A CR LF file of 52 lines whose line 5, line end included, is `raw`.
std::string withLine5(const std::string& raw) { return replacing(5, 1, raw); }

TEST(DropFileRead, LineEnds) {
  const std::vector<ReadCase> cases = {
      {"CR LF", numberedLines(52, "\r\n"), {}},
      {"CR alone", numberedLines(52, "\r"), {}},
      {"CR and CR LF mixed", replacing(27, 2, "L27\r\nL28\r\n", "\r"), {}},
      {"empty lines between CRs", replacing(5, 2, "\r\r"), {{5, ""}, {6, ""}}},
      {"LF inside a line is kept", withLine5("a\nb\r\n"), {{5, "a\nb"}}},
      {"LF at the start of a line is kept", withLine5("\nb\r\n"), {{5, "\nb"}}},
      {"CR right after a kept LF stays", withLine5("a\n\rb\r\n"), {{5, "a\n\rb"}}},
      {"CR after a run of kept LFs stays", withLine5("a\n\n\n\rb\r\n"), {{5, "a\n\n\n\rb"}}},
      {"the second CR after a kept LF ends the line", withLine5("a\n\r\r\n"), {{5, "a\n\r"}}},
      {"kept LF, kept CR, LF again, CR again",
       withLine5("a\n\r\n\rb\r\n"), {{5, "a\n\r\n\rb"}}},
      {"LF CR at the very start of the file stays in line 1",
       "\n\r" + numberedLines(52, "\r\n"), {{1, "\n\rL1"}}},
      {"blanks at both ends are kept", withLine5("  x \t \r\n"), {{5, "  x \t "}}},
      {"bytes from 128 up are kept", withLine5("\x80\xff\xb0\r\n"), {{5, "\x80\xff\xb0"}}},
      {"last line without a line end", numberedLines(52, "\r\n", ""), {}},
      {"60 lines: what follows line 52 plays no part", numberedLines(60, "\r\n"), {}},
      {"line 52 empty, then its CR LF", numberedLines(51, "\r\n") + "\r\n", {{52, ""}}},
  };
  for (const auto& c : cases) expectLines(c);
}

// Boards on Linux end lines with LF alone; such a file (no CR before its end)
// reads with LF as the line end. One CR anywhere before the end brings back
// the CR rules for the whole file.
TEST(DropFileRead, LineFeedOnlyFiles) {
  const std::vector<ReadCase> cases = {
      {"LF alone", numberedLines(52, "\n"), {}},
      {"LF alone, last line without one", numberedLines(52, "\n", ""), {}},
      {"LF alone, 60 lines", numberedLines(60, "\n"), {}},
      {"LF alone, empty lines", replacing(5, 2, "\n\n", "\n"), {{5, ""}, {6, ""}}},
      {"LF alone, NUL dropped", replacing(5, 1, "\0a\0\n"s, "\n"), {{5, "a"}}},
      {"LF alone, NUL where a line begins", replacing(5, 1, "\0\0L5\n"s, "\n"), {}},
      {"LF alone, a CR after the Ctrl-Z does not count",
       numberedLines(52, "\n") + "\x1a\r\n", {}},
      {"LF alone, Ctrl-Z inside line 52", numberedLines(52, "\n", "xyz\x1aq\n"), {{52, "L52xyz"}}},
      // Whether a CR comes is judged on what line 1 can hold by the CR rules;
      // a file without one there is read by LF, and no further than line 52.
      {"LF alone, a CR past the first TEXT_MAX + 1 bytes and after line 52",
       numberedLines(52, "\n") + std::string(1 << 20, '\n') + "\r", {}},
  };
  for (const auto& c : cases) expectLines(c);

  EXPECT_EQ(parseFailure(numberedLines(51, "\n")), "Input past end of file");
  EXPECT_EQ(parseFailure(numberedLines(51, "\n", "\n\x1a") + "L52\n"), "Input past end of file");
  // One CR and the file reads by the CR rules: line 1 takes everything up to it.
  std::string oneCr = numberedLines(52, "\n") + "\r";
  // By the CR rules all 52 LF lines up to the CR are one single line, and no second line follows.
  EXPECT_EQ(parseFailure(oneCr), "Input past end of file");
  EXPECT_EQ(parseFailure(replacing(10, 1, "L10\r\n", "\n")), "Input past end of file");
}

TEST(DropFileRead, NulBytesAreDroppedEverywhere) {
  // The s suffix is needed on literals that hold a NUL: without it the string would be built from
  // a char pointer and end at the first NUL. The case between a kept LF and a CR shows that a
  // dropped NUL also leaves the parser's memory of the previous byte alone.
  const std::vector<ReadCase> cases = {
      {"inside a line", withLine5("C\0O\0M\0\r\n"s), {{5, "COM"}}},
      {"a line of NULs alone is empty", withLine5("\0\0\r\n"s), {{5, ""}}},
      {"between CR and LF: still one line end", withLine5("x\r\0\0\n"s), {{5, "x"}}},
      {"between a kept LF and a CR: the CR still stays", withLine5("a\n\0\rb\r\n"s), {{5, "a\n\rb"}}},
      {"at the start of the file", "\0\0"s + numberedLines(52, "\r\n"), {}},
      {"after line 52", numberedLines(52, "\r\n") + "\0\0"s, {}},
      {"do not count toward the line's size",
       withLine5(std::string(TEXT_MAX, 'n') + std::string(40, '\0') + "\r\n"),
       {{5, std::string(TEXT_MAX, 'n')}}},
  };
  for (const auto& c : cases) expectLines(c);
  // NULs where line 52 should begin are no line.
  EXPECT_EQ(parseFailure(numberedLines(51, "\r\n") + "\0\0\0"s), "Input past end of file");
}

TEST(DropFileRead, CtrlZMarksTheEnd) {
  const std::vector<ReadCase> loads = {
      {"after line 52's line end", numberedLines(52, "\r\n") + "\x1a", {}},
      {"after line 52's line end, more lines behind it",
       numberedLines(52, "\r\n") + "\x1a" + "junk\r\n", {}},
      {"between line 52's CR and LF", numberedLines(52, "\r\n", "\r\x1a\n"), {}},
      {"inside line 52 cuts it short", numberedLines(52, "\r\n", "abc\x1a" "def\r\n"), {{52, "L52abc"}}},
      {"at once after line 52's text", numberedLines(52, "\r\n", "\x1a"), {}},
  };
  for (const auto& c : loads) expectLines(c);

  struct Fails {
    const char* what;
    std::string bytes;
  };
  const std::vector<Fails> fails = {
      {"at the start of line 1", "\x1a" + numberedLines(52, "\r\n")},
      {"at the start of line 30", numberedLines(29, "\r\n") + "\x1a" + numberedLines(52, "\r\n")},
      {"at the start of line 52", numberedLines(51, "\r\n") + "\x1a" "L52\r\n"},
      {"inside line 1", "L\x1a" "1\r\n" + numberedLines(52, "\r\n")},
      {"inside line 51", numberedLines(50, "\r\n") + "L5\x1a" "1\r\nL52\r\n"},
      {"hides every CR: then it is LF-only, still too short",
       numberedLines(10, "\n") + "\x1a" + numberedLines(52, "\r\n")},
  };
  for (const auto& c : fails) {
    EXPECT_EQ(parseFailure(c.bytes), "Input past end of file") << c.what;
  }
}

TEST(DropFileRead, ExactlyFiftyTwoLines) {
  struct Case {
    const char* what;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"empty file", ""},
      {"51 lines", numberedLines(51, "\r\n")},
      {"51 lines, CR alone", numberedLines(51, "\r")},
      {"51 lines, the last without a line end", numberedLines(51, "\r\n", "")},
      {"one line", "COM1:\r\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseFailure(c.bytes), "Input past end of file") << c.what;
  }
  // The loop above already demands that an empty file fails, so this block adds only the place,
  // which is "loadDropFile" even when parseDropFile is called directly.
  try {
    parseDropFile("");
  } catch (const DoorFailure& f) {
    EXPECT_EQ(f.place(), "loadDropFile");
  }
}

TEST(DropFileRead, LinesHoldAtMostTextMax) {
  // The limit is on the text kept in a line; the CR LF that ends it is not counted, while kept LFs
  // and CRs are.
  std::string longest(TEXT_MAX, 'x');
  expectLines({"a line of TEXT_MAX bytes", withLine5(longest + "\r\n"), {{5, longest}}});
  expectLines({"a line of TEXT_MAX bytes, kept LFs included",
               withLine5(std::string(TEXT_MAX - 3, 'x') + "\n\ny\r\n"),
               {{5, std::string(TEXT_MAX - 3, 'x') + "\n\ny"}}});
  expectLines({"a huge line after line 52 is never read",
               numberedLines(52, "\r\n") + std::string(1 << 20, 'x'), {}});

  struct Case {
    const char* what;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"one byte over", withLine5(longest + "x\r\n")},
      {"over by a kept LF", withLine5(longest + "\n\r\n")},
      {"over by a kept CR", withLine5(std::string(TEXT_MAX - 1, 'x') + "\n\r\r\n")},
      {"a 1 MiB line 1", std::string(1 << 20, 'x') + "\r\n" + numberedLines(52, "\r\n")},
      {"a 1 MiB line 52 without a line end", numberedLines(51, "\r\n") + std::string(1 << 20, 'x')},
      {"LFs filling line 1, then a CR that stays in it", std::string(TEXT_MAX, '\n') + "\r"},
      {"a CR past the first TEXT_MAX + 1 bytes of an LF-only file, before line 52 ends",
       longLineFeedLines(40) + "\r" + numberedLines(52, "\n")},
      {"a 1 MiB line, LF-only file", numberedLines(3, "\n") + std::string(1 << 20, 'x') + "\n" +
           numberedLines(52, "\n")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseFailure(c.bytes), "Out of string space") << c.what;
  }
}

// What a parser fed `file` in pieces of `piece` bytes gives: the lines, or
// the failure's message after "!".
std::vector<std::string> readInPieces(const std::string& file, std::size_t piece) {
  // When take returns false the parser wants no more, and the rest of the file is left unread
  // before finish hands over the lines. An empty file skips the loop, so finish alone decides. The
  // "!" keeps a failure from looking like a line.
  DropFileParser parser;
  try {
    for (std::size_t at = 0; at < file.size(); at += piece) {
      if (!parser.take(std::string_view(file).substr(at, piece))) break;
    }
    DropFile d = parser.finish();
    std::vector<std::string> lines;
    for (int i = 1; i <= DROP_FILE_LINES; ++i) lines.push_back(d.line(i));
    return lines;
  } catch (const DoorFailure& f) {
    return {"!" + f.message()};
  }
}

TEST(DropFileRead, PieceByPieceReadsAsWhole) {
  // These files hold sequences whose meaning depends on earlier bytes, such as CR then LF, LF then
  // CR, or a NUL between them. The parser has to carry that state from one take to the next.
  const std::vector<std::string> files = {
      numberedLines(52, "\r\n"),
      numberedLines(52, "\r"),
      numberedLines(52, "\n"),
      numberedLines(52, "\n", ""),
      numberedLines(51, "\r\n"),
      withLine5("a\n\r\n\rb\r\n"),
      withLine5("x\r\0\0\n"s),
      "\0"s + withLine5("a\0b\r\n"s),
      numberedLines(51, "\r\n") + "L52\n\n",
      numberedLines(52, "\n", "xyz\x1aq\n"),
      numberedLines(52, "\n") + "\r",
      withLine5(std::string(TEXT_MAX, 'x') + "\r\n"),
      withLine5(std::string(TEXT_MAX, 'x') + "x\r\n"),
      std::string(TEXT_MAX, '\n') + "\r",
      longLineFeedLines(40) + "\r" + numberedLines(52, "\n"),
      longLineFeedLines(40) + numberedLines(52, "\n"),
  };
  for (std::size_t f = 0; f < files.size(); ++f) {
    // A piece one byte longer than the file hands it over in a single take, also when the file is
    // empty. Only agreement is checked here, not which lines come out.
    const auto whole = readInPieces(files[f], files[f].size() + 1);
    // Pieces of one byte split each CR LF pair across two calls.
    for (std::size_t piece : {1u, 2u, 7u, 4096u}) {
      EXPECT_EQ(readInPieces(files[f], piece), whole) << "file " << f << ", pieces of " << piece;
    }
  }
}

// Fed a file that never ends, the parser says "no more" (or fails) after a
// bounded number of bytes, so a huge or endless file costs little memory.
TEST(DropFileRead, StopsAsSoonAsTheRulesHaveEnough) {
  constexpr std::size_t PIECE = 4096;
  // A cap for the test's own loop: a parser that kept asking would stop here at 64 MiB and fail
  // the assertion instead of running on.
  constexpr std::size_t NEVER = 64 << 20;
  struct Case {
    const char* what;
    std::string start;
    char then;                   // repeated without end after `start`
    std::string outcome;         // "" loads; else the failure
    std::size_t mostRead;        // bytes handed over at most
  };
  const std::size_t line1 = TEXT_MAX + 1 + PIECE;
  const std::vector<Case> cases = {
      {"line 52 ended, bytes after it", numberedLines(52, "\r\n"), 'x', "", 0},
      {"line 52 ended by CR alone: its LF is not waited for", numberedLines(52, "\r"), '\n', "", 0},
      // With no CR yet, line 1 by the CR rules is still being read.
      {"line 52 of an LF-only file ended", numberedLines(52, "\n"), '\n', "", line1},
      {"a Ctrl-Z", numberedLines(10, "\r\n") + "\x1a", 'z', "Input past end of file", 0},
      {"one endless line", "", 'x', "Out of string space", line1},
      {"endless LFs: LF-only, 52 empty lines", "", '\n', "", line1},
      {"an endless line 5 of a CR LF file", numberedLines(4, "\r\n"), 'y', "Out of string space", line1},
      {"an endless line 11 of an LF-only file", numberedLines(10, "\n"), 'q', "Out of string space",
       line1},
      // NUL bytes are dropped, so only the bound on the bytes read ends these.
      {"endless NULs: too short", "", '\0', "Input past end of file", DROP_FILE_READ_MAX},
      {"endless NULs inside line 5", numberedLines(4, "\r\n") + "L5", '\0', "Input past end of file",
       DROP_FILE_READ_MAX},
      {"endless NULs after line 51 of an LF-only file", numberedLines(51, "\n"), '\0',
       "Input past end of file", DROP_FILE_READ_MAX},
      {"endless NULs after line 52 of an LF-only file", numberedLines(52, "\n"), '\0', "",
       DROP_FILE_READ_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DropFileParser parser;
    std::string outcome;
    std::size_t read = c.start.size();
    // Both take and finish are inside the try, since a failure may come from either. `read` grows
    // only after a take has returned, so a piece whose take throws is not counted.
    try {
      bool more = parser.take(c.start);
      const std::string piece(PIECE, c.then);
      while (more && read < NEVER) {
        more = parser.take(piece);
        read += piece.size();
      }
      ASSERT_FALSE(more) << "still asking for more after " << read << " bytes";
      parser.finish();
    } catch (const DoorFailure& f) {
      outcome = f.message();
    }
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_LE(read, c.start.size() + c.mostRead);
  }
}

// No more than DROP_FILE_READ_MAX bytes are read, NUL bytes counted: the
// largest file that holds no NUL reads as before, and one whose 52 lines have
// not all ended within them is too short, whatever follows. Read in pieces,
// each file gives what it gives read whole.
TEST(DropFileRead, NoMoreIsReadThanTheLargestFileHolds) {
  const std::string longest(TEXT_MAX, 'x');
  std::string fullest;
  for (int i = 1; i <= DROP_FILE_LINES; ++i) fullest += longest + "\r\n";
  // Ties the constant to its meaning, 52 * (TEXT_MAX + 2): full lines, each with CR LF. The cases
  // below place bytes relative to this bound and would miss it otherwise.
  ASSERT_EQ(fullest.size(), DROP_FILE_READ_MAX);
  // Lines 1 to 51, then "L52" and NULs, so that what comes next is the last
  // byte within the bound.
  const std::string before52 = numberedLines(51, "\r\n") + "L52";
  const std::string nulsToTheBound(DROP_FILE_READ_MAX - before52.size() - 1, '\0');
  const std::string toTheBound = before52 + nulsToTheBound;
  const std::string pastTheBound = toTheBound + '\0';
  const std::string nulsPast(DROP_FILE_READ_MAX, '\0');
  struct Case {
    const char* what;
    std::string bytes;
    std::string outcome;  // "" loads
    std::string line52;   // when it loads
  };
  const std::vector<Case> cases = {
      {"52 lines of TEXT_MAX bytes with CR LF: the largest file", fullest, "", longest},
      {"the same, line 52 without its line end", fullest.substr(0, fullest.size() - 2), "", longest},
      {"the same, line 52 a byte longer", fullest.substr(0, fullest.size() - 2) + "x\r\n",
       "Out of string space", ""},
      {"line 52 unterminated, the file's end exactly at the bound", toTheBound + '\0', "", "L52"},
      {"line 52's CR the last byte within the bound", toTheBound + "\r\n", "", "L52"},
      {"line 52's CR the first byte past it", pastTheBound + "\r\n", "Input past end of file", ""},
      {"a Ctrl-Z the last byte within the bound", toTheBound + "\x1a", "", "L52"},
      {"a Ctrl-Z the first byte past it", pastTheBound + "\x1a", "Input past end of file", ""},
      {"NULs within the bound, then a line too long",
       numberedLines(4, "\r\n") + std::string(DROP_FILE_READ_MAX / 2, '\0') + longest + "x\r\n",
       "Out of string space", ""},
      {"NULs past the bound, then a line too long",
       numberedLines(4, "\r\n") + nulsPast + longest + "x\r\n", "Input past end of file", ""},
      {"an LF-only file, then NULs past the bound: its lines all came", numberedLines(52, "\n") + nulsPast,
       "", "L52"},
      {"an LF-only file whose line 52 comes past the bound", numberedLines(51, "\n") + nulsPast + "L52\n",
       "Input past end of file", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string outcome;
    try {
      const DropFile d = parseDropFile(c.bytes);
      if (c.outcome.empty()) {
        EXPECT_EQ(d.line(52), c.line52);
      }
    } catch (const DoorFailure& f) {
      outcome = f.message();
    }
    EXPECT_EQ(outcome, c.outcome);
    const auto whole = readInPieces(c.bytes, c.bytes.size() + 1);
    for (std::size_t piece : {7u, 4096u, 65536u}) {
      EXPECT_EQ(readInPieces(c.bytes, piece), whole) << "pieces of " << piece;
    }
  }
}

TEST(DropFileWrite, EachLineWithCrLfAndNothingElse) {
  // A new DropFile holds 52 empty lines, so its written form is 104 bytes of line ends.
  DropFile empty;
  std::string crlf52;
  for (int i = 0; i < DROP_FILE_LINES; ++i) crlf52 += "\r\n";
  EXPECT_EQ(formatDropFile(empty), crlf52);

  struct Case {
    const char* what;
    std::string read;
    std::string written;
  };
  std::string canonical = numberedLines(52, "\r\n");
  const std::vector<Case> cases = {
      {"CR LF, 52 lines: byte for byte", canonical, canonical},
      {"blanks, kept LFs and CRs, high bytes: byte for byte",
       withLine5("  a\n\r b\t\xff \r\n"), withLine5("  a\n\r b\t\xff \r\n")},
      {"CR alone becomes CR LF", numberedLines(52, "\r"), canonical},
      {"LF alone becomes CR LF", numberedLines(52, "\n"), canonical},
      {"a last line gets its CR LF", numberedLines(52, "\r\n", ""), canonical},
      {"lines after 52 are gone", numberedLines(60, "\r\n"), canonical},
      {"Ctrl-Z and what follows are gone", canonical + "\x1a" "more\r\n", canonical},
      {"NULs are gone", "\0"s + withLine5("a\0b\r\n"s), withLine5("ab\r\n")},
      {"line feeds that end the file end the last line",
       numberedLines(51, "\r\n") + "L52\n\n", canonical},
      {"a kept LF CR inside the last line stays", numberedLines(51, "\r\n") + "L52\n\rx\n",
       numberedLines(51, "\r\n") + "L52\n\rx\r\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatDropFile(parseDropFile(c.read)), c.written) << c.what;
  }
}

TEST(DropFileWrite, RewritesAreStable) {
  // Whatever a file held, its written form reads back to the same lines and
  // writes back byte for byte: no line may grow from one run to the next.
  const std::vector<std::string> reads = {
      numberedLines(51, "\r\n") + "L52\n",
      numberedLines(51, "\r\n") + "L52\n\r\n",
      withLine5("a\n\rb\r\n"),
      numberedLines(52, "\n"),
  };
  for (const auto& read : reads) {
    const std::string once = formatDropFile(parseDropFile(read));
    EXPECT_EQ(formatDropFile(parseDropFile(once)), once) << read;
  }
}

TEST(DropFileWrite, ChangingLines20And39ChangesOnlyThem) {
  std::string read = numberedLines(52, "\r\n");
  DropFile d = parseDropFile(read);
  d.setLine(DROP_LINE_DISPLAY_MODE, "NG");
  d.setLine(DROP_LINE_MONO_FLAG, "Y");
  std::string want = replacing(39, 1, "Y\r\n");
  want = want.substr(0, numberedLines(19, "\r\n").size()) + "NG\r\n" +
         want.substr(numberedLines(20, "\r\n").size());
  EXPECT_EQ(formatDropFile(d), want);
}

TEST(DropFileLines, OnlyOneTo52) {
  // Line numbers start at 1, and reading and setting refuse the same numbers, 0 and 53 being the
  // nearest on either side.
  DropFile d;
  d.setLine(1, "first");
  d.setLine(52, "last");
  EXPECT_EQ(d.line(1), "first");
  EXPECT_EQ(d.line(52), "last");
  for (int bad : {0, 53, -1}) {
    EXPECT_THROW(d.line(bad), std::out_of_range) << bad;
    EXPECT_THROW(d.setLine(bad, "x"), std::out_of_range) << bad;
  }
}

// A drop file of 52 lines with the given first three.
DropFile withLinkLines(const std::string& port, const std::string& rate, const std::string& dataBits) {
  // The other 49 lines stay empty. Setting lines directly goes around the parser, so a line can
  // hold bytes that reading would drop, such as the NUL in "COM1\0".
  DropFile d;
  d.setLine(DROP_LINE_PORT, port);
  d.setLine(DROP_LINE_RATE, rate);
  d.setLine(DROP_LINE_DATA_BITS, dataBits);
  return d;
}

TEST(LinkSettings, PortFromTheWholeLineUpperCased) {
  struct Case {
    std::string line;
    PortNumber port;
  };
  // A port is recognised only if the whole line is COM1 or COM2 in any case, with at most one
  // colon; blanks are not trimmed. Everything else gives port 0 and no failure. "\xc3" stands
  // apart from "COM1" because C is a hex digit and would join the escape.
  const std::vector<Case> cases = {
      {"COM1", 1}, {"COM1:", 1}, {"com1", 1}, {"cOm1:", 1},
      {"COM2", 2}, {"COM2:", 2}, {"com2:", 2}, {"Com2", 2},
      {"COM1 ", 0}, {" COM1", 0}, {"COM1:2400", 0}, {"COM1::", 0}, {"COM3", 0},
      {"COM0:", 0}, {"", 0}, {"COM", 0}, {"COM1\n", 0}, {"COM1\0"s, 0},
      {"\xc3" "COM1", 0}, {"COM\xb9", 0},
  };
  for (const auto& c : cases) {
    DropFile d = withLinkLines(c.line, "2400", "8");
    EXPECT_EQ(linkSettingsFrom(d).port, c.port) << "line 1 '" << c.line << "'";
    EXPECT_EQ(d.line(DROP_LINE_PORT), c.line) << "line 1 is left as read";
  }
}

TEST(LinkSettings, RateAndDataBits) {
  struct Case {
    std::string rate;
    std::string dataBits;
    std::int32_t wantRate;
    std::int16_t wantBits;
  };
  // Halves round to the even neighbour: 2400.5 gives 2400 but 2401.5 gives 2402, and 7.5 gives 8
  // but 6.5 gives 6. Text that does not start with a number gives 0. The lowest rate is written as
  // -2147483647 - 1 because 2147483648 does not fit in a 32-bit int before the minus is applied.
  const std::vector<Case> cases = {
      {"2400", "8", 2400, 8},
      {"", "", 0, 0},
      {"fast", "eight", 0, 0},
      {"2400.5", "7.5", 2400, 8},
      {"2401.5", "6.5", 2402, 6},
      {" 38400", " 7", 38400, 7},
      {"2147483647", "32767", 2147483647, 32767},
      {"-2147483648", "-32768", -2147483647 - 1, -32768},
  };
  for (const auto& c : cases) {
    LinkSettings s = linkSettingsFrom(withLinkLines("COM1", c.rate, c.dataBits));
    EXPECT_EQ(s.rate, c.wantRate) << "line 2 '" << c.rate << "'";
    EXPECT_EQ(s.dataBits, c.wantBits) << "line 3 '" << c.dataBits << "'";
  }
}

TEST(LinkSettings, LineThreeFailsBeforeLineTwoIsRead) {
  struct Case {
    std::string rate;
    std::string dataBits;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"2400", "32768", "Overflow"},
      {"2400", "32767.5", "Overflow"},
      {"2147483647.5", "8", "Overflow"},
      {"2147483648", "8", "Overflow"},
      {"1E400", "8", "Overflow"},
      // Both lines bad, each in its own way: line 3's failure is the one seen.
      {"70000%", "40000", "Overflow"},
      {"1E400", "70000%", "Type mismatch"},
  };
  for (const auto& c : cases) {
    try {
      linkSettingsFrom(withLinkLines("COM1", c.rate, c.dataBits));
      ADD_FAILURE() << "no failure for line 2 '" << c.rate << "', line 3 '" << c.dataBits << "'";
    } catch (const DoorFailure& f) {
      EXPECT_EQ(f.message(), c.message) << "line 2 '" << c.rate << "', line 3 '" << c.dataBits << "'";
    }
  }
}

TEST(LinkSettings, FromATypicalFile) {
  // Here the lines pass through the parser first, and the three swapped lines show that each
  // setting comes from its own line.
  std::string bytes = replacing(1, 3, "COM2:\r\n19200\r\n8\r\n");
  LinkSettings s = linkSettingsFrom(parseDropFile(bytes));
  EXPECT_EQ(s.port, 2);
  EXPECT_EQ(s.rate, 19200);
  EXPECT_EQ(s.dataBits, 8);
}

// Loading and saving go through the store whole.
class RecordingStore : public DropFileStore {
 public:
  explicit RecordingStore(std::string bytes) : bytes_(std::move(bytes)) {}
  // The file is one piece, so the answer of `take` has nothing left to stop.
  void readDropFile(const std::function<bool(std::string_view)>& take) override { take(bytes_); }
  // The view is copied into a string of its own, since its bytes need not outlive the call.
  // Written content does not replace bytes_, so a later load still gives the original file.
  void writeDropFile(std::string_view content) override { written.emplace_back(content); }
  std::vector<std::string> written;

 private:
  std::string bytes_;
};

TEST(DropFileStoreUse, LoadParsesAndSaveWritesTheWrittenForm) {
  // The store holds LF line ends and has to receive CR LF, which shows that saving formats the
  // lines and does not pass the loaded bytes through. It also has to happen in a single write.
  RecordingStore store(numberedLines(52, "\n"));
  DropFile d = loadDropFile(store);
  EXPECT_EQ(d.line(52), "L52");
  saveDropFile(d, store);
  ASSERT_EQ(store.written.size(), 1u);
  EXPECT_EQ(store.written[0], numberedLines(52, "\r\n"));

  // A failure while parsing has to reach the caller of loadDropFile, not end as a partly filled
  // DropFile.
  RecordingStore shortStore(numberedLines(51, "\r\n"));
  EXPECT_THROW(loadDropFile(shortStore), DoorFailure);
}

}  // namespace
}  // namespace lorvane
