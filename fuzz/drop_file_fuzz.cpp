// Fuzzes the drop file's reading rules with its written form: whatever loads
// writes back as a file that loads to the same 52 lines and writes back the
// same bytes again; whatever does not load fails only for a missing line or a
// line too long to hold.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "door/drop_file.h"
#include "runtime/door_failure.h"
#include "runtime/text.h"

namespace {

using lorvane::DROP_FILE_LINES;
using lorvane::DropFile;
using lorvane::DoorFailure;
using lorvane::Text;
namespace failure = lorvane::failure;

[[noreturn]] void fail(const char* what, int line = 0) {
  if (line > 0) {
    std::fprintf(stderr, "drop_file_fuzz: %s (line %d)\n", what, line);
  } else {
    std::fprintf(stderr, "drop_file_fuzz: %s\n", what);
  }
  std::abort();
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

  DropFile first;
  try {
    first = lorvane::parseDropFile(bytes);
  } catch (const DoorFailure& f) {
    if (f.message() == failure::INPUT_PAST_END || f.message() == failure::OUT_OF_STRING_SPACE) {
      return 0;
    }
    fail(("a drop file failed to load with \"" + f.message() + "\"").c_str());
  }
  checkLines(first);

  const Text written = lorvane::formatDropFile(first);
  if (written != writtenForm(first)) fail("the written form is not the 52 lines, each with CR LF");
  if (inWrittenForm(bytes) && written != bytes) {
    fail("a file already in the written form did not write back byte for byte");
  }

  DropFile second;
  try {
    second = lorvane::parseDropFile(written);
  } catch (const DoorFailure& f) {
    fail(("the written-back file failed to load with \"" + f.message() + "\"").c_str());
  }
  for (int i = 1; i <= DROP_FILE_LINES; ++i) {
    if (second.line(i) != first.line(i)) fail("the written-back file loads a different line", i);
  }
  if (lorvane::formatDropFile(second) != written) {
    fail("the written-back file writes back different bytes");
  }
  return 0;
}
