// A WWIV data directory's user.lst for the tests, laid out from the board's
// documented facts (records of 1024 bytes, record 0 empty, the alias at 0,
// the inact byte at 576, sysstatus at 800 in little-endian) rather than from
// the door's own constants, and the DOOR.SYS lines that name its caller.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lorvane::testing {

/// The caller's record number and alias in wwivUserFile.
inline constexpr std::uint32_t WWIV_CALLER = 2;
inline constexpr std::string_view WWIV_CALLER_ALIAS = "CALLER ONE";
/// The neighbours' sysstatus: ANSI and the full-screen reader set, colour
/// and extra colour clear, so that a stray set and a stray clear both show.
inline constexpr std::uint32_t WWIV_NEIGHBOUR_STATUS = 0xa5a58001;

/// user.lst of `records` records (at least 4): 0 empty, 1 "SYSOP", 2 the
/// caller with `callerStatus`, 3 and on other users; the neighbours with
/// WWIV_NEIGHBOUR_STATUS, every byte after a name's NUL a pattern that
/// differs from record to record.
std::string wwivUserFile(std::uint32_t callerStatus, std::uint32_t records = 4);

/// Record `number`'s sysstatus in `file`.
std::uint32_t wwivStatusOf(std::string_view file, std::uint32_t number);

/// `file` with one byte of record `number` at `offset` set to `value`.
std::string wwivWithByte(std::string file, std::uint32_t number, std::size_t offset,
                         unsigned char value);

/// `file` with record `number`'s sysstatus set to `status`.
std::string wwivWithStatus(std::string file, std::uint32_t number, std::uint32_t status);

/// `lines` (52 drop-file lines) naming the caller as WWIV does: line 26
/// `number`, line 33 `dataDirectory`, line 36 `alias`.
std::vector<std::string> wwivDropLines(std::vector<std::string> lines,
                                       std::string_view dataDirectory,
                                       std::string_view number = "2",
                                       std::string_view alias = WWIV_CALLER_ALIAS);

}  // namespace lorvane::testing
