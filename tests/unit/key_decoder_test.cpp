/*
 * Feeds byte strings, stamped with arrival times, to a KeyDecoder and compares the keys it hands
 * back. The tables run through decodeAll, which feeds at one moment and polls once the Esc wait
 * has passed, so only the bytes matter there. The later tests call feed, next and msUntilReady
 * themselves, with made-up times instead of a clock, to pin down when a held sequence is released.
 * An empty Text from next means there is no key yet.
 */
#include "keyboard/key_decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lorvane {
namespace {

// The leading NUL marks an extended key. Length tells the two kinds apart: byte(0) is the NUL key
// itself, one byte long, and so does not end the loop in decodeAll.
Text ext(unsigned char code) { return Text{'\0', static_cast<char>(code)}; }
Text byte(unsigned char b) { return Text(1, static_cast<char>(b)); }

// Every key the decoder gives for `bytes` arriving at once, with enough time
// afterwards for a held Esc to settle.
std::vector<Text> decodeAll(std::string_view bytes, int erase = 127) {
  KeyDecoder d(erase);
  // Fed at 1000 and polled at 1000 + ESC_WAIT_MS, an unfinished sequence is exactly old enough to
  // settle. One millisecond less and next() would hold it back, ending the loop early.
  d.feed(bytes, 1000);
  std::vector<Text> keys;
  for (Text k = d.next(1000 + ESC_WAIT_MS); !k.empty(); k = d.next(1000 + ESC_WAIT_MS)) {
    keys.push_back(k);
  }
  return keys;
}

struct Case {
  const char* name;
  std::string bytes;
  std::vector<Text> keys;
};

void runTable(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(decodeAll(c.bytes), c.keys) << c.name;
  }
}

TEST(KeyDecoder, OrdinaryBytesPassAsTheyAre) {
  runTable({
      {"letters", "aZ5", {byte('a'), byte('Z'), byte('5')}},
      {"enter is 13", "\r", {byte(13)}},
      {"ctrl-c, ctrl-s, ctrl-q", "\x03\x13\x11", {byte(3), byte(19), byte(17)}},
      {"nul", std::string(1, '\0'), {byte(0)}},
      {"high bytes", "\x80\xff\x9b", {byte(0x80), byte(0xff), byte(0x9b)}},
      {"erase byte 127 is backspace", "\x7f", {byte(8)}},
      {"ctrl-h stays 8", "\x08", {byte(8)}},
  });
}

// A line-mode console or a pipe gives LF for the Enter key: a lone LF is
// Enter; the LF of a CR LF is that same Enter and gives no second key.
TEST(KeyDecoder, ALoneLineFeedIsEnter) {
  // Only an LF directly behind a CR is dropped. In "3\r\n2\n" the CR gives 13, its LF nothing, and
  // the last LF, coming after '2', gives 13 again; in "\rx\n" the x parts the pair, so both count.
  runTable({
      {"a lone LF", "\n", {byte(13)}},
      {"a line in line mode", "2\n", {byte('2'), byte(13)}},
      {"CR LF is one Enter", "3\r\n2\n", {byte('3'), byte(13), byte('2'), byte(13)}},
      {"LF LF is two", "\n\n", {byte(13), byte(13)}},
      {"LF CR is two", "\n\r", {byte(13), byte(13)}},
      {"CR, a key, LF", "\rx\n", {byte(13), byte('x'), byte(13)}},
      {"after Esc", "\x1b\n", {byte(27), byte(13)}},
      {"after an arrow", "\x1b[A\n", {ext(scan::UP), byte(13)}},
  });
}

TEST(KeyDecoder, EraseByteFollowsTheTerminal) {
  struct EraseCase {
    const char* name;
    int erase;
    std::string bytes;
    std::vector<Text> keys;
  };
  const EraseCase cases[] = {
      {"ctrl-h", 8, "\x08\x7f", {byte(8), byte(127)}},
      {"none", -1, "\x7f", {byte(127)}},
      {"a printable erase maps nothing", 'h', "h", {byte('h')}},
      // Esc begins the sequences of the cursor and function keys: as the
      // erase byte (stty erase ^[) it would swallow every one of them.
      {"esc maps nothing", 27, "\x1b[A\x1bOP\x1b[3~\x1b", {ext(scan::UP), ext(scan::F1), ext(scan::DEL), byte(27)}},
  };
  for (const EraseCase& c : cases) EXPECT_EQ(decodeAll(c.bytes, c.erase), c.keys) << c.name;
}

TEST(KeyDecoder, CursorAndEditingKeys) {
  // The final byte names an arrow, Home or End, and the first number names a tilde key. What
  // follows the semicolon is dropped: "3;5~" is still Del.
  runTable({
      {"CSI arrows", "\x1b[A\x1b[B\x1b[C\x1b[D",
       {ext(scan::UP), ext(scan::DOWN), ext(scan::RIGHT), ext(scan::LEFT)}},
      {"SS3 arrows", "\x1bOA\x1bOB\x1bOC\x1bOD",
       {ext(scan::UP), ext(scan::DOWN), ext(scan::RIGHT), ext(scan::LEFT)}},
      {"CSI H/F", "\x1b[H\x1b[F", {ext(scan::HOME), ext(scan::END)}},
      {"SS3 H/F", "\x1bOH\x1bOF", {ext(scan::HOME), ext(scan::END)}},
      {"VT220 1~..6~", "\x1b[1~\x1b[2~\x1b[3~\x1b[4~\x1b[5~\x1b[6~",
       {ext(scan::HOME), ext(scan::INS), ext(scan::DEL), ext(scan::END), ext(scan::PGUP),
        ext(scan::PGDN)}},
      {"rxvt 7~ 8~", "\x1b[7~\x1b[8~", {ext(scan::HOME), ext(scan::END)}},
      {"modifiers do not matter", "\x1b[1;5A\x1b[1;2H\x1b[3;5~\x1b[5;3~",
       {ext(scan::UP), ext(scan::HOME), ext(scan::DEL), ext(scan::PGUP)}},
      {"shift-tab", "\x1b[Z", {ext(scan::SHIFT_TAB)}},
  });
}

TEST(KeyDecoder, FunctionKeys) {
  std::vector<Text> f1to12;
  // F1 to F10 are the codes 59 to 68 in a row; F11 and F12 do not follow on but are 133 and 134.
  for (unsigned char k = 59; k <= 68; ++k) f1to12.push_back(ext(k));
  f1to12.push_back(ext(133));
  f1to12.push_back(ext(134));
  auto first = [&](std::size_t n) { return std::vector<Text>(f1to12.begin(), f1to12.begin() + static_cast<long>(n)); };

  // The tilde numbers have gaps at 16 and 22, so no single subtraction gives the code: 15 is F5
  // (63) but 17 is F6 (64).
  runTable({
      {"xterm F1-F4 SS3, F5-F12 tilde",
       "\x1bOP\x1bOQ\x1bOR\x1bOS\x1b[15~\x1b[17~\x1b[18~\x1b[19~\x1b[20~\x1b[21~\x1b[23~\x1b[24~",
       f1to12},
      {"VT220 F1-F5 11~..15~", "\x1b[11~\x1b[12~\x1b[13~\x1b[14~\x1b[15~", first(5)},
      {"linux console F1-F5", "\x1b[[A\x1b[[B\x1b[[C\x1b[[D\x1b[[E", first(5)},
      {"modified F1 and F5", "\x1b[1;2P\x1b[15;5~", {ext(59), ext(63)}},
  });
}

TEST(KeyDecoder, UnknownSequencesAreOneExtendedKey) {
  // The x after a sequence shows where the decoder stopped eating: it must come back as a typed
  // key. In the long row 9 of the 40 ones return, so the cut falls after 33 bytes: Esc, '[' and 31
  // ones.
  runTable({
      {"unknown tilde number", "\x1b[99~x", {ext(scan::UNKNOWN), byte('x')}},
      {"unknown final", "\x1b[5nx", {ext(scan::UNKNOWN), byte('x')}},
      {"unknown SS3 final", "\x1bOjx", {ext(scan::UNKNOWN), byte('x')}},
      {"linux console past F5", "\x1b[[Zx", {ext(scan::UNKNOWN), byte('x')}},
      {"broken off by a control byte", "\x1b[12\r", {ext(scan::UNKNOWN), byte(13)}},
      {"too long without a final", "\x1b[" + std::string(40, '1') + "~",
       // Cut off once it is too long; what follows counts as typed.
       [] {
         std::vector<Text> k{ext(scan::UNKNOWN)};
         for (int i = 0; i < 9; ++i) k.push_back(byte('1'));
         k.push_back(byte('~'));
         return k;
       }()},
  });
}

// The terminal's own replies and reports (a colour query's answer, a version
// string, a mouse click) arrive as keys: each is one extended key, ignored.
TEST(KeyDecoder, TerminalRepliesAreOneExtendedKeyEach) {
  const std::string huge(3000, 'z');
  // An Esc in a string ends it; with a backslash it is the terminator, otherwise it begins the
  // next key. An X10 report instead takes three bytes after the M whatever they are, so in
  // "\xff\x1b[x" the Esc and '[' are data and only x is typed.
  runTable({
      {"OSC ended by ST", "\x1b]11;rgb:0000/0000/0000\x1b\\x", {ext(scan::UNKNOWN), byte('x')}},
      {"OSC ended by BEL", "\x1b]10;rgb:ffff/ffff/ffff\ax", {ext(scan::UNKNOWN), byte('x')}},
      {"DCS ended by ST", "\x1bP>|XTERM(388)\x1b\\x", {ext(scan::UNKNOWN), byte('x')}},
      {"DCS with control and high bytes", "\x1bP1$r0;1m\r\n\x9b\xff\x1b\\x", {ext(scan::UNKNOWN), byte('x')}},
      {"APC ended by ST", "\x1b_Gi=1;OK\x1b\\x", {ext(scan::UNKNOWN), byte('x')}},
      {"a string of any length", "\x1b]52;c;" + huge + "\a2", {ext(scan::UNKNOWN), byte('2')}},
      {"Esc inside a string begins what follows", "\x1b]11;x\x1b[A", {ext(scan::UNKNOWN), ext(scan::UP)}},
      {"two replies back to back", "\x1b]11;a\x1b\\\x1bP>|b\x1b\\", {ext(scan::UNKNOWN), ext(scan::UNKNOWN)}},
      {"X10 mouse report", "\x1b[M !!x", {ext(scan::UNKNOWN), byte('x')}},
      {"X10 report with high and Esc bytes", "\x1b[M\xff\x1b[x", {ext(scan::UNKNOWN), byte('x')}},
      {"SGR mouse report", "\x1b[<0;12;5Mx", {ext(scan::UNKNOWN), byte('x')}},
  });
}

// A reply cut short by silence is one ignored key too; its bare introducer
// is what it was before (Alt-P, or Esc and the byte).
TEST(KeyDecoder, RepliesCutShortBySilence) {
  runTable({
      {"Esc P alone is Alt-P", "\x1bP", {ext(25)}},
      {"Esc ] alone", "\x1b]", {byte(27), byte(']')}},
      {"an OSC never ended", "\x1b]11;rgb", {ext(scan::UNKNOWN)}},
      {"an OSC ended by Esc alone", "\x1b]11;rgb\x1b", {ext(scan::UNKNOWN), byte(27)}},
      {"half a mouse report", "\x1b[M !", {ext(scan::UNKNOWN)}},
  });
  KeyDecoder d;
  d.feed("\x1b]11;rgb:0", 0);
  d.feed("000/0000\x1b\\", ESC_WAIT_MS - 1);  // in two parts, within the wait
  EXPECT_EQ(d.next(1000), ext(scan::UNKNOWN));
  EXPECT_EQ(d.next(1000), "");
}

TEST(KeyDecoder, EscWithLetterOrDigitIsAlt) {
  // Literals are split where the next character is a hex digit, because "\x1ba" would be read as a
  // single escape. Digits run from 120 for '1' to 128 for '9', with '0' last at 129.
  runTable({
      {"alt letters, both cases", "\x1b" "a\x1bZ\x1bq\x1bM",
       {ext(30), ext(44), ext(16), ext(50)}},
      {"alt digits", "\x1b" "1\x1b" "9\x1b" "0", {ext(120), ext(128), ext(129)}},
      {"esc esc is two escapes", "\x1b\x1b", {byte(27), byte(27)}},
      {"esc then punctuation", "\x1b-", {byte(27), byte('-')}},
      {"esc then enter", "\x1b\r", {byte(27), byte(13)}},
  });
}

TEST(KeyDecoder, AltScanCodesCoverEveryLetter) {
  const char* rows[] = {"QWERTYUIOP", "ASDFGHJKL", "ZXCVBNM"};
  const unsigned char starts[] = {16, 30, 44};
  // Codes rise by one along a keyboard row: Q is 16 and P 25, A is 30 and L 38, Z is 44 and M 50.
  // Adding 32 gives the lower-case ASCII letter, which must share the code.
  for (int r = 0; r < 3; ++r) {
    for (int i = 0; rows[r][i] != 0; ++i) {
      unsigned char c = static_cast<unsigned char>(rows[r][i]);
      EXPECT_EQ(altScanCode(c), starts[r] + i) << rows[r][i];
      EXPECT_EQ(altScanCode(static_cast<unsigned char>(c + 32)), starts[r] + i) << rows[r][i];
    }
  }
  EXPECT_EQ(altScanCode('['), scan::UNKNOWN);
}

TEST(KeyDecoder, LoneEscWaitsThenCountsAsEsc) {
  KeyDecoder d;
  d.feed("\x1b", 1000);
  EXPECT_EQ(d.next(1000), "");
  // msUntilReady is the time left for the held Esc, 0 once a key can be taken, and -1 when nothing
  // is held.
  EXPECT_EQ(d.msUntilReady(1000), ESC_WAIT_MS);
  EXPECT_EQ(d.msUntilReady(1030), ESC_WAIT_MS - 30);
  EXPECT_EQ(d.next(1000 + ESC_WAIT_MS - 1), "");
  EXPECT_EQ(d.msUntilReady(5000), 0);
  EXPECT_EQ(d.next(1000 + ESC_WAIT_MS), byte(27));
  EXPECT_EQ(d.next(5000), "");
  EXPECT_EQ(d.msUntilReady(5000), -1);
}

TEST(KeyDecoder, EscOAloneIsAltO) {
  KeyDecoder d;
  d.feed("\x1bO", 0);
  // Esc O may still grow into an SS3 key such as F1, so it is held; after the wait it is Alt with
  // O, 16 + 8 = 24.
  EXPECT_EQ(d.next(10), "");
  EXPECT_EQ(d.next(ESC_WAIT_MS), ext(24));
}

TEST(KeyDecoder, SplitArrivalsJoinWithinTheWait) {
  struct Split {
    const char* name;
    std::vector<std::string> parts;
    Text key;
  };
  const std::vector<Split> splits = {
      {"esc | [A", {"\x1b", "[A"}, ext(scan::UP)},
      {"esc[ | A", {"\x1b[", "A"}, ext(scan::UP)},
      {"byte by byte tilde", {"\x1b", "[", "1", "5", "~"}, ext(63)},
      {"linux console", {"\x1b[", "[", "C"}, ext(61)},
      {"ss3", {"\x1bO", "S"}, ext(62)},
      {"alt", {"\x1b", "x"}, ext(45)},
  };
  // The wait runs from the latest arrival, not from the Esc: the five-part row spans 4 *
  // (ESC_WAIT_MS - 1) from first part to last and must still join.
  for (const Split& s : splits) {
    KeyDecoder d;
    std::int64_t t = 100;
    for (const std::string& p : s.parts) {
      EXPECT_EQ(d.next(t), "") << s.name << ": a key before the sequence is complete";
      d.feed(p, t);
      t += ESC_WAIT_MS - 1;  // each part just inside the wait of the one before
    }
    // Polled one millisecond before the last part's wait runs out, so the key is there because the
    // sequence is complete, not because it timed out.
    EXPECT_EQ(d.next(t), s.key) << s.name;
    EXPECT_EQ(d.next(t + 1000), "") << s.name;
  }
}

TEST(KeyDecoder, ALateRestIsTypedOnItsOwn) {
  KeyDecoder d;
  d.feed("\x1b", 0);
  d.feed("[A", ESC_WAIT_MS);  // no poll came in between: the arrival times decide
  // A gap of exactly ESC_WAIT_MS is already too late, while one millisecond less still joins. The
  // Esc then stands alone and the rest is plain typing.
  EXPECT_EQ(d.next(ESC_WAIT_MS), byte(27));
  EXPECT_EQ(d.next(ESC_WAIT_MS), byte('['));
  EXPECT_EQ(d.next(ESC_WAIT_MS), byte('A'));

  KeyDecoder late;
  late.feed("\x1b[", 0);
  late.feed("A", ESC_WAIT_MS + 5);
  EXPECT_EQ(late.next(ESC_WAIT_MS + 5), ext(scan::UNKNOWN)) << "a cut-off sequence is ignored";
  EXPECT_EQ(late.next(ESC_WAIT_MS + 5), byte('A'));
}

TEST(KeyDecoder, KeysComeOneAtATimeInOrder) {
  KeyDecoder d;
  d.feed("1\x1b[A2\x7f\r", 0);
  EXPECT_EQ(d.msUntilReady(0), 0);
  std::vector<Text> got;
  for (Text k = d.next(0); !k.empty(); k = d.next(0)) got.push_back(k);
  EXPECT_EQ(got, (std::vector<Text>{byte('1'), ext(scan::UP), byte('2'), byte(8), byte(13)}));
  EXPECT_EQ(d.msUntilReady(0), -1);
}

}  // namespace
}  // namespace lorvane
