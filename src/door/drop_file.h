// The DOOR.SYS drop file held in memory as exactly 52 byte-string lines, and
// the settings of the caller's line that it gives.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "link/serial_link.h"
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

/// What the drop file gives the serial link.
struct LinkSettings {
  PortNumber port = 0;
  std::int16_t dataBits = 0;
  std::int32_t rate = 0;
};

/// Where the drop file's bytes live: read whole, replaced whole.
class DropFileStore {
 public:
  virtual ~DropFileStore() = default;
  /// All bytes of "door.sys". Throws DoorFailure ("File not found",
  /// "Permission denied", "Path/File access error", ...).
  virtual Text readDropFile() = 0;
  /// Replaces the file's content with `content`, never losing the old file
  /// on failure. Throws DoorFailure ("Disk full", "Too many files", ...).
  virtual void writeDropFile(std::string_view content) = 0;
};

/// The reading rules: bytes of a drop file to its 52 lines. Throws DoorFailure
/// "Input past end of file" when the file ends where a line should begin,
/// "Out of string space" for a line past TEXT_MAX.
DropFile parseDropFile(std::string_view bytes);

/// The written form: each of the 52 lines followed by CR LF, nothing else.
Text formatDropFile(const DropFile& dropFile);

/// Reads and parses the drop file from `store`.
DropFile loadDropFile(DropFileStore& store);

/// Writes the 52 lines to `store` in the written form.
void saveDropFile(const DropFile& dropFile, DropFileStore& store);

/// The port that a drop file's line 1 names: its upper-cased copy compared
/// whole with COM1, COM1:, COM2, COM2:; anything else is 0.
PortNumber portFrom(const Text& line);

/// Port from line 1 (upper-cased copy compared whole with COM1, COM1:, COM2,
/// COM2:), then data bits from line 3, then rate from line 2. Throws
/// DoorFailure "Overflow" / "Type mismatch" from number reading.
LinkSettings linkSettingsFrom(const DropFile& dropFile);

}  // namespace lorvane
