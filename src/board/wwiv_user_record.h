// WWIV's user records, pure: the layout of user.lst, the bits a display
// mode sets and clears, which drop-file lines find the caller's record, and
// whether a record is the caller's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "board/board_record.h"
#include "dropfile/drop_file.h"

namespace lorvane::wwiv {

/// The file of records in the data directory.
inline constexpr std::string_view USER_FILE_NAME = "user.lst";
/// Every record's size; record N starts at N x RECORD_SIZE, and record 0 is
/// no user.
inline constexpr std::size_t RECORD_SIZE = 1024;

/// Fields of a record, by their offset in it.
inline constexpr std::size_t NAME_OFFSET = 0;  ///< the alias, upper case, NUL-terminated
inline constexpr std::size_t NAME_SIZE = 31;
inline constexpr std::size_t INACT_OFFSET = 576;
inline constexpr std::uint8_t INACT_DELETED = 0x01;
inline constexpr std::size_t SYSSTATUS_OFFSET = 800;  ///< 32 bits, little-endian
inline constexpr std::size_t SYSSTATUS_SIZE = 4;

/// The sysstatus bits a display mode touches.
inline constexpr std::uint32_t STATUS_ANSI = 0x1;
inline constexpr std::uint32_t STATUS_COLOR = 0x2;
inline constexpr std::uint32_t STATUS_EXTRA_COLOR = 0x100;
inline constexpr std::uint32_t STATUS_FULL_SCREEN_READER = 0x8000;

/// The drop-file lines WWIV writes that find the caller's record.
inline constexpr int DROP_LINE_USER_NUMBER = 26;
inline constexpr int DROP_LINE_DATA_DIRECTORY = 33;  ///< absolute, no trailing slash
inline constexpr int DROP_LINE_ALIAS = 36;

/// `found` with the bits of `mode` changed as WWIV's own prompts change
/// them, every other bit kept: colour graphics sets ANSI, colour and extra
/// colour; mono text clears ANSI, colour and the full-screen reader.
std::uint32_t sysstatusFor(DisplayMode mode, std::uint32_t found);

/// The 32-bit little-endian value at `bytes` (4 bytes), and back.
std::uint32_t readLittleEndian32(const unsigned char* bytes);
void writeLittleEndian32(std::uint32_t value, unsigned char* bytes);

/// Drop-file line 26 as a user number: decimal digits alone (at most 9),
/// 1 or more; nullopt for anything else (0 is the placeholder, no user).
std::optional<std::uint32_t> userNumberFrom(std::string_view line);

/// Whether the record's name (its 31 bytes up to the first NUL) equals
/// `alias` without regard to ASCII case; an empty name is nobody's.
bool nameIs(std::string_view record, std::string_view alias);

/// Why `record` (RECORD_SIZE bytes) may not be changed for the caller
/// whose alias is `alias`, as a notice's reason (the record named `where`);
/// empty when it may.
std::string refusalOf(std::string_view record, std::string_view alias, std::string_view where);

/// The offset of record `number`'s sysstatus in the file.
constexpr std::uint64_t sysstatusOffsetOf(std::uint32_t number) {
  return std::uint64_t{number} * RECORD_SIZE + SYSSTATUS_OFFSET;
}

}  // namespace lorvane::wwiv
