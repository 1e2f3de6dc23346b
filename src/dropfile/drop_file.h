// The DOOR.SYS drop file held in memory as exactly 52 byte-string lines, and
// the settings of the caller's line that it gives.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <variant>

#include "link/serial_link.h"
#include "runtime/door_failure.h"
#include "runtime/text.h"

namespace lorvane {

inline constexpr int DROP_FILE_LINES = 52;
inline constexpr int DROP_LINE_PORT = 1;
inline constexpr int DROP_LINE_RATE = 2;
inline constexpr int DROP_LINE_DATA_BITS = 3;
inline constexpr int DROP_LINE_DISPLAY_MODE = 20;
inline constexpr int DROP_LINE_MONO_FLAG = 39;
inline constexpr std::string_view DROP_FILE_READ_NAME = "door.sys";
inline constexpr std::string_view DROP_FILE_WRITE_NAME = "Door.Sys";
/// The most bytes of a drop file that are read, NUL bytes counted: 52 lines
/// of TEXT_MAX bytes, each with CR LF. A file without NUL bytes never needs
/// more; one whose 52 lines have not all ended within them (a huge sparse or
/// NUL-filled file) is refused as too short.
inline constexpr std::size_t DROP_FILE_READ_MAX =
    static_cast<std::size_t>(DROP_FILE_LINES) * (TEXT_MAX + CRLF.size());

/// Lines 1 to 52, each without its line end.
class DropFile {
 public:
  /// Line i, 1 <= i <= 52.
  const Text& line(int i) const;
  /// Replaces line i, 1 <= i <= 52.
  void setLine(int i, Text text);

 private:
  std::array<Text, DROP_FILE_LINES> lines_{};
};

/// Where the drop file's bytes live: read in order until the reading rules
/// have what they need, replaced whole.
class DropFileStore {
 public:
  virtual ~DropFileStore() = default;
  /// Hands the bytes of "door.sys" to `take` from the start, piece by piece,
  /// until `take` returns false or the file ends. Throws DoorFailure ("File
  /// not found", "Permission denied", "Path/File access error", ...), and
  /// lets what `take` throws pass.
  virtual void readDropFile(const std::function<bool(std::string_view)>& take) = 0;
  /// Replaces the file's content with `content`, never losing the old file
  /// on failure. Throws DoorFailure ("Disk full", "Too many files", ...).
  virtual void writeDropFile(std::string_view content) = 0;
};

/// The reading rules fed the file's bytes in order, piece by piece, so that
/// reading stops as soon as the rules can use nothing more and memory stays
/// within 52 lines of at most TEXT_MAX bytes whatever the file holds.
///
/// A file with no CR among its first TEXT_MAX + 1 bytes (NUL bytes not
/// counted, up to its end or Ctrl-Z or DROP_FILE_READ_MAX) reads the line
/// feed as the line end; meeting a CR afterwards, before line 52 has ended,
/// is "Out of string space", as the first line read by CR would be.
///
/// No more than the first DROP_FILE_READ_MAX bytes are read, NUL bytes
/// counted: a file whose 52nd line has not ended within them (by its line end
/// or a Ctrl-Z) is "Input past end of file", whatever follows.
class DropFileParser {
 public:
  /// Takes the next bytes. False once the rules can use nothing more (line 52
  /// ended, or a Ctrl-Z): the rest need not be read. Throws DoorFailure "Out
  /// of string space" for a line past TEXT_MAX, "Input past end of file" for
  /// bytes past DROP_FILE_READ_MAX while line 52 has not ended.
  bool take(std::string_view bytes);
  /// At the end of the file, or once take() said no more: the 52 lines.
  /// Throws DoorFailure "Input past end of file" when the file ended where a
  /// line should begin, "Out of string space" as take() does.
  DropFile finish();

 private:
  enum class Ends { Undecided, CarriageReturn, LineFeed };
  void feed(std::string_view bytes);
  void keep(std::string_view more);
  void endLine();
  void readByLineFeeds();

  DropFile lines_;
  std::size_t taken_ = 0;  // bytes taken, NUL bytes included
  int count_ = 0;          // lines complete
  Text line_;              // the line being read
  Ends ends_ = Ends::Undecided;
  bool started_ = false;            // a byte of the current line has come
  bool afterKeptLineFeed_ = false;  // the line so far ends in a kept LF
  bool skipLineFeed_ = false;       // a CR ended the last line: an LF next is part of its end
  bool marked_ = false;             // a Ctrl-Z came
};

/// The reading rules on a whole file in memory, as DropFileParser reads it.
/// Throws DoorFailure "Input past end of file" when the file ends where a line
/// should begin (or line 52 has not ended within DROP_FILE_READ_MAX bytes),
/// "Out of string space" for a line past TEXT_MAX.
DropFile parseDropFile(std::string_view bytes);

/// The written form: each of the 52 lines followed by CR LF, nothing else.
Text formatDropFile(const DropFile& dropFile);

/// Reads and parses the drop file from `store`.
DropFile loadDropFile(DropFileStore& store);

/// A load of the drop file as it came out: the file, or the failure it
/// ended with, kept to be reported at the door's own moment.
using DropFileLoad = std::variant<DropFile, DoorFailure>;

/// loadDropFile, its DoorFailure kept in place of thrown.
DropFileLoad tryLoadDropFile(DropFileStore& store);

/// The file the load gave; throws the failure the load ended with.
const DropFile& loadedDropFile(const DropFileLoad& load);

/// Writes the 52 lines to `store` in the written form.
void saveDropFile(const DropFile& dropFile, DropFileStore& store);

/// The port that a drop file's line 1 names: its upper-cased copy compared
/// whole with COM1, COM1:, COM2, COM2:; anything else is 0.
PortNumber portFrom(const Text& line);

/// The port the loaded file's line 1 names; 0 (no caller's line) when the
/// load failed.
PortNumber portOf(const DropFileLoad& load);

/// Port from line 1 (upper-cased copy compared whole with COM1, COM1:, COM2,
/// COM2:), then data bits from line 3, then rate from line 2. Throws
/// DoorFailure "Overflow" / "Type mismatch" from number reading.
LinkSettings linkSettingsFrom(const DropFile& dropFile);

}  // namespace lorvane
