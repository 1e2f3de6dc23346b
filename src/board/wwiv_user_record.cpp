/*
 * Judges whether a user record is the caller's and works out its changed status bits, from the
 * arguments alone and with no state kept between calls. The name check and the refusal text read
 * the name through one helper, so a mismatch notice shows the very bytes that were compared.
 */
#include "board/wwiv_user_record.h"

namespace lorvane::wwiv {
namespace {

constexpr std::uint32_t COLOR_GRAPHICS_SETS = STATUS_ANSI | STATUS_COLOR | STATUS_EXTRA_COLOR;
constexpr std::uint32_t MONO_TEXT_CLEARS = STATUS_ANSI | STATUS_COLOR | STATUS_FULL_SCREEN_READER;
// Nine digits reach at most 999999999, which fits 32 bits, so the sum in userNumberFrom cannot
// wrap round to another user's number.
constexpr std::size_t MAX_NUMBER_DIGITS = 9;

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The record's name field up to its first NUL.
std::string_view nameOf(std::string_view record) {
  std::string_view field = record.substr(NAME_OFFSET, NAME_SIZE);
  return field.substr(0, field.find('\0'));
}

}  // namespace

std::uint32_t sysstatusFor(DisplayMode mode, std::uint32_t found) {
  switch (mode) {
    case DisplayMode::ColorGraphics:
      return found | COLOR_GRAPHICS_SETS;
    case DisplayMode::MonoText:
      // Extra colour stays set: 0x8103 becomes 0x0100.
      return found & ~MONO_TEXT_CLEARS;
  }
  return found;
}

std::uint32_t readLittleEndian32(const unsigned char* bytes) {
  // Each byte is widened to unsigned first; as a promoted int, 0x80 << 24 would not fit.
  return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
         std::uint32_t{bytes[3]} << 24;
}

void writeLittleEndian32(std::uint32_t value, unsigned char* bytes) {
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
}

std::optional<std::uint32_t> userNumberFrom(std::string_view line) {
  if (line.empty() || line.size() > MAX_NUMBER_DIGITS) return std::nullopt;
  std::uint32_t number = 0;
  for (char c : line) {
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (number == 0) return std::nullopt;
  return number;
}

bool nameIs(std::string_view record, std::string_view alias) {
  const std::string_view name = nameOf(record);
  // Equal sizes keep alias[i] in range below.
  if (name.empty() || name.size() != alias.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (lower(name[i]) != lower(alias[i])) return false;
  }
  return true;
}

std::string refusalOf(std::string_view record, std::string_view alias, std::string_view where) {
  if (!nameIs(record, alias)) {
    return std::string(where) + " is named '" + shownBytes(nameOf(record)) +
           "', not DOOR.SYS line 36's '" + shownBytes(alias) + "'";
  }
  // Unchecked index: the record must reach past INACT_OFFSET.
  if ((static_cast<unsigned char>(record[INACT_OFFSET]) & INACT_DELETED) != 0) {
    return std::string(where) + " is deleted";
  }
  return {};
}

}  // namespace lorvane::wwiv
