/*
 * Builds user.lst as one string of fixed-size records and reads or patches single fields in it by
 * number * RECORD + offset. Each patch takes the file by value and returns the changed copy, so a
 * test can keep the original to compare with.
 */
#include "support/wwiv_users.h"

#include <stdexcept>

namespace lorvane::testing {
namespace {

constexpr std::size_t RECORD = 1024;
constexpr std::size_t STATUS_AT = 800;

std::string record(std::uint32_t number, std::string_view alias, std::uint32_t status) {
  std::string r(RECORD, '\0');
  // The pattern stays within 0x41 to 0x7d, so it never holds a NUL of its own.
  for (std::size_t i = 0; i < RECORD; ++i)
    r[i] = static_cast<char>(0x41 + (i * 7 + number * 13) % 61);
  r.replace(0, alias.size(), alias);
  r[alias.size()] = '\0';
  r[576] = '\0';  // neither deleted nor inactive
  // The string is a single record here, so its index is 0 whatever `number` is.
  return wwivWithStatus(r, 0, status);
}

}  // namespace

std::string wwivUserFile(std::uint32_t callerStatus, std::uint32_t records) {
  if (records < 4) throw std::invalid_argument("wwivUserFile: fewer than 4 records");
  std::string file(RECORD, '\0');
  file += record(1, "SYSOP", WWIV_NEIGHBOUR_STATUS);
  file += record(WWIV_CALLER, WWIV_CALLER_ALIAS, callerStatus);
  for (std::uint32_t n = 3; n < records; ++n) {
    file += record(n, "USER " + std::to_string(n), WWIV_NEIGHBOUR_STATUS);
  }
  return file;
}

std::uint32_t wwivStatusOf(std::string_view file, std::uint32_t number) {
  // Record 2's status starts at 2 * 1024 + 800 = 2848.
  const std::string_view at = file.substr(number * RECORD + STATUS_AT, 4);
  std::uint32_t status = 0;
  for (std::size_t i = 0; i < 4; ++i)
    status |= std::uint32_t{static_cast<unsigned char>(at[i])} << (8 * i);
  return status;
}

std::string wwivWithByte(std::string file, std::uint32_t number, std::size_t offset,
                         unsigned char value) {
  file.at(number * RECORD + offset) = static_cast<char>(value);
  return file;
}

std::string wwivWithStatus(std::string file, std::uint32_t number, std::uint32_t status) {
  // Low byte first: 0xa5a58001 is stored as 01 80 a5 a5.
  for (std::size_t i = 0; i < 4; ++i) {
    file = wwivWithByte(std::move(file), number, STATUS_AT + i,
                        static_cast<unsigned char>(status >> (8 * i)));
  }
  return file;
}

std::vector<std::string> wwivDropLines(std::vector<std::string> lines,
                                       std::string_view dataDirectory, std::string_view number,
                                       std::string_view alias) {
  lines.at(25) = std::string(number);
  lines.at(32) = std::string(dataDirectory);
  lines.at(35) = std::string(alias);
  return lines;
}

}  // namespace lorvane::testing
