#include "dropfile/drop_file.h"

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

bool special(char c) { return c == CR || c == LF || c == NUL; }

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

bool DropFileParser::take(std::string_view bytes) {
  if (marked_ || count_ == DROP_FILE_LINES) return false;
  // Bytes past DROP_FILE_READ_MAX are never looked at: the NUL bytes that
  // the rules drop would otherwise keep a huge file read to its end.
  const bool pastTheBound = bytes.size() > DROP_FILE_READ_MAX - taken_;
  if (pastTheBound) bytes = bytes.substr(0, DROP_FILE_READ_MAX - taken_);
  taken_ += bytes.size();
  std::size_t mark = bytes.find(CTRL_Z);
  if (mark != std::string_view::npos) {
    bytes = bytes.substr(0, mark);
    marked_ = true;
  }
  feed(bytes);
  if (marked_ || count_ == DROP_FILE_LINES) return false;
  if (pastTheBound) {
    // Read as if the file ended at the bound, but a line that the bound cuts
    // is no line: the file is too short.
    if (ends_ == Ends::Undecided) readByLineFeeds();
    if (count_ < DROP_FILE_LINES) throw DoorFailure(failure::INPUT_PAST_END, LOAD_PLACE);
    return false;
  }
  return true;
}

void DropFileParser::feed(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size() && count_ < DROP_FILE_LINES) {
    char c = bytes[pos];
    if (c == NUL) {
      ++pos;
      continue;
    }
    if (skipLineFeed_) {
      skipLineFeed_ = false;
      if (c == LF) {
        ++pos;
        continue;
      }
    }
    started_ = true;
    if (!special(c)) {
      // A run of ordinary bytes, looked at no further than one byte past what
      // the line can still hold: that byte fails the room check.
      std::size_t start = pos;
      std::size_t stop = std::min(bytes.size(), pos + (TEXT_MAX - line_.size()) + 1);
      while (pos < stop && !special(bytes[pos])) ++pos;
      afterKeptLineFeed_ = false;
      keep(bytes.substr(start, pos - start));
      continue;
    }
    ++pos;
    if (ends_ == Ends::LineFeed) {
      if (c == CR) throw DoorFailure(failure::OUT_OF_STRING_SPACE, LOAD_PLACE);
      endLine();
    } else if (c == LF) {
      afterKeptLineFeed_ = true;
      keep(std::string_view(&LF, 1));
    } else if (afterKeptLineFeed_) {
      // A CR right after a kept LF (or a run of them) stays in the line.
      ends_ = Ends::CarriageReturn;
      afterKeptLineFeed_ = false;
      keep(std::string_view(&CR, 1));
    } else {
      ends_ = Ends::CarriageReturn;
      endLine();
      skipLineFeed_ = true;
    }
  }
}

void DropFileParser::keep(std::string_view more) {
  if (line_.size() + more.size() <= TEXT_MAX) {
    line_.append(more);
    return;
  }
  if (ends_ != Ends::Undecided) throw DoorFailure(failure::OUT_OF_STRING_SPACE, LOAD_PLACE);
  // No CR in as much as the first line can hold: a file whose lines end with
  // LF alone, as boards on Linux write DOOR.SYS. Read by CR it would be one
  // line too long to hold, so there LF ends the line.
  line_.append(more);
  readByLineFeeds();
}

void DropFileParser::readByLineFeeds() {
  Text seen = std::move(line_);
  line_.clear();
  started_ = false;
  afterKeptLineFeed_ = false;
  ends_ = Ends::LineFeed;
  feed(seen);
}

void DropFileParser::endLine() {
  lines_.setLine(++count_, std::move(line_));
  line_.clear();
  started_ = false;
  afterKeptLineFeed_ = false;
}

DropFile DropFileParser::finish() {
  // A file that ended before any CR came has lines ended by LF alone.
  if (ends_ == Ends::Undecided) readByLineFeeds();
  if (count_ < DROP_FILE_LINES && started_) {
    // Line feeds that the file ends with are the last line's end, as a board
    // that ends lines with LF alone writes them. Kept, they would be written
    // back as LF CR LF and read back longer, so the line would grow at every
    // rewrite.
    if (afterKeptLineFeed_) {
      while (!line_.empty() && line_.back() == LF) line_.pop_back();
    }
    endLine();
  }
  if (count_ < DROP_FILE_LINES) throw DoorFailure(failure::INPUT_PAST_END, LOAD_PLACE);
  return std::move(lines_);
}

DropFile parseDropFile(std::string_view bytes) {
  DropFileParser parser;
  parser.take(bytes);
  return parser.finish();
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

DropFile loadDropFile(DropFileStore& store) {
  DropFileParser parser;
  store.readDropFile([&parser](std::string_view bytes) { return parser.take(bytes); });
  return parser.finish();
}

DropFileLoad tryLoadDropFile(DropFileStore& store) {
  try {
    return loadDropFile(store);
  } catch (const DoorFailure& failure) {
    return failure;
  }
}

const DropFile& loadedDropFile(const DropFileLoad& load) {
  if (const DoorFailure* failure = std::get_if<DoorFailure>(&load)) throw *failure;
  return std::get<DropFile>(load);
}

void saveDropFile(const DropFile& dropFile, DropFileStore& store) {
  store.writeDropFile(formatDropFile(dropFile));
}

PortNumber portOf(const DropFileLoad& load) {
  const DropFile* dropFile = std::get_if<DropFile>(&load);
  return dropFile == nullptr ? 0 : portFrom(dropFile->line(DROP_LINE_PORT));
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
