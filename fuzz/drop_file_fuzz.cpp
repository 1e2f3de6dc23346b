// Fuzzes the drop file's reading rules with its written form: whatever loads
// writes back as a file that loads to the same 52 lines and writes back the
// same bytes again; whatever does not load fails only for a missing line or a
// line too long to hold. A plain reading of the rules, written here, says
// which lines (or which failure) each file must give; read piece by piece,
// stopping where the reader has enough, it must give the same as read whole.
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "dropfile/drop_file.h"
#include "runtime/door_failure.h"
#include "runtime/text.h"

namespace {

using lorvane::DoorFailure;
using lorvane::DROP_FILE_LINES;
using lorvane::DropFile;
using lorvane::Text;
namespace failure = lorvane::failure;

[[noreturn]] void fail(const std::string& what, int line = 0) {
  if (line > 0) {
    std::fprintf(stderr, "drop_file_fuzz: %s (line %d)\n", what.c_str(), line);
  } else {
    std::fprintf(stderr, "drop_file_fuzz: %s\n", what.c_str());
  }
  std::abort();
}

/// The lines a file must give, or the failure it must end with.
struct Reading {
  std::array<Text, DROP_FILE_LINES> lines;
  std::string_view failure;  // empty: the file loads
  // The last line ended at the end of the file just after line feeds kept in
  // it; reading them as its line end instead is accepted too.
  std::size_t trailingLineFeeds = 0;
};

/// The reading rules, one byte at a time: only the first DROP_FILE_READ_MAX
/// bytes are there, and when the file goes on past them its line 52 must end
/// within them; the file ends at its first Ctrl-Z; NUL bytes are not there; a
/// file with no CR among its first TEXT_MAX + 1 bytes reads LF as the line
/// end, and a CR met before its line 52 has ended is "Out of string space"
/// (its line 1 read by CR would not fit); otherwise a line ends at a CR
/// (taking one LF right after it), and a CR right after a line feed kept in
/// the line stays in it.
Reading plainReading(std::string_view file) {
  Reading r;
  const bool goesOn = file.size() > lorvane::DROP_FILE_READ_MAX;
  file = file.substr(0, lorvane::DROP_FILE_READ_MAX);
  const std::size_t mark = file.find('\x1a');
  const bool cut = goesOn && mark == std::string_view::npos;
  file = file.substr(0, mark);
  Text bytes;
  for (const char c : file) {
    if (c != '\0') bytes.push_back(c);
  }
  const bool lineFeedEnds = bytes.substr(0, lorvane::TEXT_MAX + 1).find('\r') == Text::npos;
  std::size_t at = 0;
  for (int i = 0; i < DROP_FILE_LINES; ++i) {
    if (at >= bytes.size()) {
      r.failure = failure::INPUT_PAST_END;
      return r;
    }
    Text& line = r.lines[static_cast<std::size_t>(i)];
    bool afterKeptLineFeed = false;
    bool ended = false;
    while (at < bytes.size() && !ended) {
      const char c = bytes[at++];
      if (lineFeedEnds && c == '\r') {
        r.failure = failure::OUT_OF_STRING_SPACE;
        return r;
      }
      if (lineFeedEnds && c == '\n') {
        ended = true;
      } else if (c == '\r' && !afterKeptLineFeed) {
        if (at < bytes.size() && bytes[at] == '\n') ++at;
        ended = true;
      } else {
        line.push_back(c);
        afterKeptLineFeed = c == '\n';
      }
    }
    if (line.size() > lorvane::TEXT_MAX) {
      r.failure = failure::OUT_OF_STRING_SPACE;
      return r;
    }
    if (!ended && cut) {
      r.failure = failure::INPUT_PAST_END;
      return r;
    }
    if (!ended && i == DROP_FILE_LINES - 1) {
      const std::size_t lastOther = line.find_last_not_of('\n');
      r.trailingLineFeeds = lastOther == Text::npos ? line.size() : line.size() - lastOther - 1;
    }
  }
  return r;
}

void compareWithPlainReading(std::string_view bytes, const DropFile* loaded,
                             std::string_view failed) {
  const Reading r = plainReading(bytes);
  if (!r.failure.empty() || !failed.empty()) {
    if (r.failure != failed) {
      fail("the file failed with \"" + std::string(failed) + "\" instead of \"" +
           std::string(r.failure) + "\"");
    }
    return;
  }
  for (int i = 1; i <= DROP_FILE_LINES; ++i) {
    const Text& want = r.lines[static_cast<std::size_t>(i - 1)];
    const Text& got = loaded->line(i);
    if (got == want) continue;
    if (i == DROP_FILE_LINES && r.trailingLineFeeds > 0 &&
        got == want.substr(0, want.size() - r.trailingLineFeeds)) {
      continue;
    }
    fail("a line differs from the reading rules", i);
  }
}

/// The written form, built here from the lines: each line, then CR LF.
Text writtenForm(const DropFile& dropFile) {
  Text out;
  for (int i = 1; i <= DROP_FILE_LINES; ++i) {
    out += dropFile.line(i);
    out += "\r\n";
  }
  return out;
}

/// True when `bytes` is already in the written form: 52 lines, each ended by
/// CR LF, holding no CR, LF, NUL or Ctrl-Z. Such a file must write back as it is.
bool inWrittenForm(std::string_view bytes) {
  int lines = 0;
  std::size_t at = 0;
  while (at < bytes.size()) {
    const std::size_t end = bytes.find("\r\n", at);
    if (end == std::string_view::npos) return false;
    for (std::size_t k = at; k < end; ++k) {
      const char c = bytes[k];
      if (c == '\r' || c == '\n' || c == '\0' || c == '\x1a') return false;
    }
    ++lines;
    at = end + 2;
  }
  return lines == DROP_FILE_LINES;
}

/// The lines, or "!" and the failure, of the file fed to the parser in pieces
/// of `piece` bytes, stopping where it says it has enough.
std::vector<Text> inPieces(std::string_view bytes, std::size_t piece) {
  lorvane::DropFileParser parser;
  try {
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      if (!parser.take(bytes.substr(at, piece))) break;
    }
    const DropFile d = parser.finish();
    std::vector<Text> lines;
    for (int i = 1; i <= DROP_FILE_LINES; ++i) lines.push_back(d.line(i));
    return lines;
  } catch (const DoorFailure& f) {
    return {"!" + f.message()};
  }
}

/// Read piece by piece, the file gives what it gives read whole.
void compareWithPieces(std::string_view bytes) {
  const std::vector<Text> whole = inPieces(bytes, bytes.size() + 1);
  const std::size_t piece = bytes.empty() ? 1 : 1 + static_cast<unsigned char>(bytes[0]) % 97;
  if (inPieces(bytes, piece) != whole) fail("read in pieces of " + std::to_string(piece) + " it reads otherwise");
  if (inPieces(bytes, 1) != whole) fail("read a byte at a time it reads otherwise");
}

void checkLines(const DropFile& dropFile) {
  for (int i = 1; i <= DROP_FILE_LINES; ++i) {
    const Text& line = dropFile.line(i);
    if (line.size() > lorvane::TEXT_MAX) fail("a line longer than TEXT_MAX loaded", i);
    if (line.find('\0') != Text::npos) fail("a NUL byte kept in a line", i);
    if (line.find('\x1a') != Text::npos) fail("a byte after the Ctrl-Z mark was read", i);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  compareWithPieces(bytes);

  DropFile first;
  try {
    first = lorvane::parseDropFile(bytes);
  } catch (const DoorFailure& f) {
    if (f.message() != failure::INPUT_PAST_END && f.message() != failure::OUT_OF_STRING_SPACE) {
      fail("a drop file failed to load with \"" + f.message() + "\"");
    }
    compareWithPlainReading(bytes, nullptr, f.message());
    return 0;
  }
  checkLines(first);
  compareWithPlainReading(bytes, &first, {});

  const Text written = lorvane::formatDropFile(first);
  if (written != writtenForm(first)) fail("the written form is not the 52 lines, each with CR LF");
  if (inWrittenForm(bytes) && written != bytes) {
    fail("a file already in the written form did not write back byte for byte");
  }

  DropFile second;
  try {
    second = lorvane::parseDropFile(written);
  } catch (const DoorFailure& f) {
    fail("the written-back file failed to load with \"" + f.message() + "\"");
  }
  for (int i = 1; i <= DROP_FILE_LINES; ++i) {
    if (second.line(i) != first.line(i)) fail("the written-back file loads a different line", i);
  }
  if (lorvane::formatDropFile(second) != written) {
    fail("the written-back file writes back different bytes");
  }
  return 0;
}
