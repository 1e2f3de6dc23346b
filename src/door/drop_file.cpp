#include "door/drop_file.h"

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>

#include "runtime/door_failure.h"
#include "runtime/number.h"

namespace lorvane {
namespace {

constexpr char CR = '\r';
constexpr char LF = '\n';
constexpr char NUL = '\0';
constexpr char CTRL_Z = '\x1a';
constexpr const char* LOAD_PLACE = "loadDropFile";

std::size_t slot(int i) {
  if (i < 1 || i > DROP_FILE_LINES) {
    throw std::out_of_range("drop file line " + std::to_string(i) + " is not in 1..52");
  }
  return static_cast<std::size_t>(i - 1);
}

// Walks the bytes of a drop file up to its end mark (the first Ctrl-Z, or the
// real end), passing over NUL bytes as if they were not there.
class LineReader {
 public:
  // `lineFeedEnds`: the file has no carriage return, so a line feed ends a line.
  LineReader(std::string_view bytes, bool lineFeedEnds)
      : bytes_(bytes), lineFeedEnds_(lineFeedEnds) {}

  bool atEnd() {
    skipNul();
    return pos_ >= bytes_.size();
  }

  // One line, without its line end; the end of the bytes also ends a line.
  Text readLine() {
    Text line;
    bool afterKeptLineFeed = false;
    for (;;) {
      // A run of ordinary bytes, looked at no further than one byte past what
      // the line can still hold: that byte fails the room check.
      std::size_t start = pos_;
      std::size_t stop = std::min(bytes_.size(), pos_ + (TEXT_MAX - line.size()) + 1);
      while (pos_ < stop && !special(bytes_[pos_])) ++pos_;
      if (pos_ > start) {
        append(line, bytes_.substr(start, pos_ - start));
        afterKeptLineFeed = false;
      }
      if (pos_ >= bytes_.size()) {
        // Line feeds that the file ends with are the last line's end, as a
        // board that ends lines with LF alone writes them. Kept, they would
        // be written back as LF CR LF and read back longer, so the line
        // would grow at every rewrite.
        if (afterKeptLineFeed) {
          while (!line.empty() && line.back() == LF) line.pop_back();
        }
        return line;
      }
      char c = bytes_[pos_++];
      if (c == NUL) continue;
      if (lineFeedEnds_) return line;  // c is LF: there is no CR in this file
      if (c == LF) {
        append(line, std::string_view(&LF, 1));
        afterKeptLineFeed = true;
      } else if (afterKeptLineFeed) {
        // A CR right after a kept LF (or a run of them) stays in the line.
        append(line, std::string_view(&CR, 1));
        afterKeptLineFeed = false;
      } else {
        skipNul();
        if (pos_ < bytes_.size() && bytes_[pos_] == LF) ++pos_;
        return line;
      }
    }
  }

 private:
  static bool special(char c) { return c == CR || c == LF || c == NUL; }

  static void append(Text& line, std::string_view more) {
    ensureTextRoom(line.size() + more.size(), LOAD_PLACE);
    line.append(more);
  }

  void skipNul() {
    while (pos_ < bytes_.size() && bytes_[pos_] == NUL) ++pos_;
  }

  std::string_view bytes_;
  bool lineFeedEnds_;
  std::size_t pos_ = 0;
};

}  // namespace

PortNumber portFrom(const Text& line) {
  Text name = line;
  upperCaseAscii(name);
  if (name == "COM1" || name == "COM1:") return 1;
  if (name == "COM2" || name == "COM2:") return 2;
  return 0;
}

const Text& DropFile::line(int i) const { return lines_[slot(i)]; }

void DropFile::setLine(int i, Text text) { lines_[slot(i)] = std::move(text); }

DropFile parseDropFile(std::string_view bytes) {
  std::size_t mark = bytes.find(CTRL_Z);
  if (mark != std::string_view::npos) bytes = bytes.substr(0, mark);
  // Boards on Linux write DOOR.SYS with line feeds alone; read as CR-ended
  // lines such a file would be one long line, so there LF ends the line.
  bool lineFeedEnds = bytes.find(CR) == std::string_view::npos;

  LineReader reader(bytes, lineFeedEnds);
  DropFile dropFile;
  for (int i = 1; i <= DROP_FILE_LINES; ++i) {
    if (reader.atEnd()) throw DoorFailure(failure::INPUT_PAST_END, LOAD_PLACE);
    dropFile.setLine(i, reader.readLine());
  }
  return dropFile;
}

Text formatDropFile(const DropFile& dropFile) {
  std::size_t size = 0;
  for (int i = 1; i <= DROP_FILE_LINES; ++i) size += dropFile.line(i).size() + CRLF.size();
  Text out;
  out.reserve(size);
  for (int i = 1; i <= DROP_FILE_LINES; ++i) {
    out += dropFile.line(i);
    out += CRLF;
  }
  return out;
}

DropFile loadDropFile(DropFileStore& store) { return parseDropFile(store.readDropFile()); }

void saveDropFile(const DropFile& dropFile, DropFileStore& store) {
  store.writeDropFile(formatDropFile(dropFile));
}

LinkSettings linkSettingsFrom(const DropFile& dropFile) {
  LinkSettings settings;
  settings.port = portFrom(dropFile.line(DROP_LINE_PORT));
  // Line 3 before line 2: with both unreadable, line 3's failure is reported.
  settings.dataBits = roundToInt16(readNumber(dropFile.line(DROP_LINE_DATA_BITS)));
  settings.rate = roundToInt32(readNumber(dropFile.line(DROP_LINE_RATE)));
  return settings;
}

}  // namespace lorvane
