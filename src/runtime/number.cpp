// Text to number: the decimal form (blanks ignored, 18 significant digits,
// correctly rounded to binary64) and the "&H"/"&O" radix form with its 16-bit
// reading; then the type mark that may follow either. And the two roundings.
#include "runtime/number.h"

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <system_error>

#include "runtime/door_failure.h"

namespace lorvane {
namespace {

constexpr std::string_view READ_PLACE = "readNumber";

// Bytes looked at, counted from the first byte of the number.
constexpr std::size_t NUMBER_REACH = 255;
// Significant digits of the mantissa that count.
constexpr int KEPT_DIGITS = 18;
// The exponent's digits saturate here: far past any binary64 magnitude, far
// below any overflow of the sums it takes part in.
constexpr long EXPONENT_CAP = 100000;

constexpr int NO_BYTE = -1;

bool isBlank(int byte) { return byte == ' ' || byte == '\t' || byte == '\n' || byte == '\r'; }
bool isDigit(int byte) { return byte >= '0' && byte <= '9'; }
int upper(int byte) { return (byte >= 'a' && byte <= 'z') ? byte - ('a' - 'A') : byte; }

[[noreturn]] void fail(std::string_view message) { throw DoorFailure(message, READ_PLACE); }

// Walks the bytes of one number; in the decimal form it steps over blanks
// before every byte it shows, so the byte that ends the number is the first
// byte after any blanks.
class Cursor {
 public:
  Cursor(std::string_view bytes, bool skipBlanks) : bytes_(bytes), skipBlanks_(skipBlanks) {}

  int peek() {
    if (skipBlanks_) {
      while (pos_ < bytes_.size() && isBlank(byteAt(pos_))) ++pos_;
    }
    return pos_ < bytes_.size() ? byteAt(pos_) : NO_BYTE;
  }
  void take() { ++pos_; }

 private:
  int byteAt(std::size_t i) const { return static_cast<unsigned char>(bytes_[i]); }

  std::string_view bytes_;
  std::size_t pos_ = 0;
  bool skipBlanks_;
};

// What a type mark demands of a number written as a whole number.
bool fitsMark(double value, int mark) {
  if (mark == '%') return value >= -32768.0 && value <= 32767.0;
  return value >= -2147483648.0 && value <= 2147483647.0;
}

// The kept digits times ten to `exponent`, correctly rounded to binary64.
// Throws "Overflow" when the result reaches the largest finite value.
double scaledMagnitude(std::uint64_t kept, int keptCount, long exponent) {
  // kept lies in [10^(keptCount-1), 10^keptCount), so the value lies in
  // [10^order, 10^(order+1)).
  const long order = keptCount - 1 + exponent;
  if (order > 308) fail(failure::OVERFLOW);
  if (order < -325) return 0.0;  // below half the smallest subnormal

#if FLT_EVAL_METHOD == 0
  // Both factors exact and one correctly rounded operation: already the
  // correctly rounded result.
  static constexpr double EXACT_POWERS[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                            1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                            1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  constexpr std::uint64_t EXACT_INTEGERS = std::uint64_t{1} << 53;
  if (kept <= EXACT_INTEGERS && exponent >= -22 && exponent <= 22) {
    const double digits = static_cast<double>(kept);
    const auto power = EXACT_POWERS[static_cast<std::size_t>(exponent < 0 ? -exponent : exponent)];
    // At most 2^53 * 10^22: far below DBL_MAX.
    return exponent < 0 ? digits / power : digits * power;
  }
#endif
  // "<digits>e<exponent>" (at most 18 digits, "e", a sign, 7 digits) through
  // from_chars, which is locale-free and correctly rounded.
  char text[40];
  char* const digitsEnd = std::to_chars(text, text + 24, kept).ptr;
  *digitsEnd = 'e';
  char* const textEnd = std::to_chars(digitsEnd + 1, text + sizeof text, exponent).ptr;
  double magnitude = 0.0;
  const auto read = std::from_chars(text, textEnd, magnitude, std::chars_format::scientific);
  if (read.ec == std::errc::result_out_of_range) {
    if (order > 0) fail(failure::OVERFLOW);
    return 0.0;
  }
  if (!(magnitude < DBL_MAX)) fail(failure::OVERFLOW);
  return magnitude;
}

double readDecimal(std::string_view bytes) {
  Cursor at(bytes, true);

  bool negative = false;
  if (at.peek() == '+' || at.peek() == '-') {
    negative = at.peek() == '-';
    at.take();
  }

  // Mantissa: the value is kept * 10^scale.
  std::uint64_t kept = 0;
  int keptCount = 0;
  long scale = 0;
  bool anyDigit = false;
  bool point = false;
  for (;;) {
    const int byte = at.peek();
    if (byte == '.' && !point) {
      point = true;
    } else if (isDigit(byte)) {
      anyDigit = true;
      const int digit = byte - '0';
      if (keptCount == 0 && digit == 0) {
        if (point) --scale;  // a leading zero is no significant digit
      } else if (keptCount < KEPT_DIGITS) {
        kept = kept * 10 + static_cast<std::uint64_t>(digit);
        ++keptCount;
        if (point) --scale;
      } else if (!point) {
        ++scale;  // past the kept digits: still raises the magnitude
      }
    } else {
      break;
    }
    at.take();
  }

  // Exponent: a letter, an optional sign, digits. A letter alone means 0.
  bool exponentWritten = false;
  long exponent = 0;
  if (upper(at.peek()) == 'E' || upper(at.peek()) == 'D') {
    exponentWritten = true;
    at.take();
    bool exponentNegative = false;
    if (at.peek() == '+' || at.peek() == '-') {
      exponentNegative = at.peek() == '-';
      at.take();
    }
    while (isDigit(at.peek())) {
      exponent = std::min(exponent * 10 + (at.peek() - '0'), EXPONENT_CAP);
      at.take();
    }
    if (exponentNegative) exponent = -exponent;
  }

  const int mark = at.peek();
  double value = 0.0;
  if (keptCount > 0) {
    value = scaledMagnitude(kept, keptCount, scale + exponent);
  }
  if (negative && anyDigit) value = -value;

  if (mark == '%' || mark == '&') {
    if (!anyDigit || point || exponentWritten || !fitsMark(value, mark)) fail(failure::TYPE_MISMATCH);
  }
  return value;
}

// `bytes` begins just after the "&".
double readRadix(std::string_view bytes) {
  Cursor at(bytes, false);

  int base = 8;
  if (upper(at.peek()) == 'H') {
    base = 16;
    at.take();
  } else if (upper(at.peek()) == 'O') {
    at.take();
  }

  bool negative = false;
  if (at.peek() == '+' || at.peek() == '-') {
    negative = at.peek() == '-';
    at.take();
  }

  // Digits past 32 bits keep the low 32 bits and mark the number too wide.
  constexpr std::uint64_t LOW_32 = 0xFFFF'FFFFu;
  std::uint64_t digits = 0;
  bool anyDigit = false;
  bool tooWide = false;
  for (;;) {
    const int byte = upper(at.peek());
    int digit = -1;
    if (isDigit(byte)) digit = byte - '0';
    if (base == 16 && byte >= 'A' && byte <= 'F') digit = byte - 'A' + 10;
    if (digit < 0 || digit >= base) break;
    anyDigit = true;
    digits = digits * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
    if (digits > LOW_32) {
      tooWide = true;
      digits &= LOW_32;
    }
    at.take();
  }

  const int mark = at.peek();
  if ((mark == '%' || mark == '&') && (!anyDigit || tooWide)) fail(failure::TYPE_MISMATCH);

  if (mark == '&') {
    // The digits' own value with its sign, no 16-bit reading.
    const double value = negative ? -static_cast<double>(digits) : static_cast<double>(digits);
    if (!fitsMark(value, mark)) fail(failure::TYPE_MISMATCH);
    return value;
  }

  // The sign negates in 32 bits; then 0..65535 reads as 16-bit two's
  // complement, anything else as 32-bit two's complement.
  const std::uint64_t bits = negative ? ((LOW_32 + 1 - digits) & LOW_32) : digits;
  const std::int64_t signedBits = static_cast<std::int64_t>(bits);
  std::int64_t reading = 0;
  if (bits <= 0xFFFF) {
    reading = bits >= 0x8000 ? signedBits - 0x1'0000 : signedBits;
  } else {
    reading = bits >= 0x8000'0000u ? signedBits - 0x1'0000'0000 : signedBits;
  }
  const double value = static_cast<double>(reading);
  if (mark == '%' && !fitsMark(value, mark)) fail(failure::TYPE_MISMATCH);
  return value;
}

// Nearest integer, halves to the even one, without the floating-point
// rounding mode.
double roundHalfEven(double value) {
  const double magnitude = std::fabs(value);
  double whole = std::floor(magnitude);
  const double fraction = magnitude - whole;  // exact for a non-negative value
  if (fraction > 0.5 || (fraction == 0.5 && std::fmod(whole, 2.0) != 0.0)) whole += 1.0;
  return std::signbit(value) ? -whole : whole;
}

}  // namespace

double readNumber(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size() && (text[start] == ' ' || text[start] == '\t' || text[start] == '\n')) {
    ++start;
  }
  const std::string_view number = text.substr(start, NUMBER_REACH);
  if (!number.empty() && number.front() == '&') return readRadix(number.substr(1));
  return readDecimal(number);
}

std::optional<double> tryReadNumber(std::string_view text) {
  try {
    return readNumber(text);
  } catch (const DoorFailure&) {
    return std::nullopt;
  }
}

std::int16_t roundToInt16(double value) {
  const double rounded = roundHalfEven(value);
  // NaN fails every comparison and lands here too.
  if (!(rounded >= -32768.0 && rounded <= 32767.0)) {
    throw DoorFailure(failure::OVERFLOW, "roundToInt16");
  }
  return static_cast<std::int16_t>(rounded);
}

std::int32_t roundToInt32(double value) {
  const double rounded = roundHalfEven(value);
  if (!(rounded >= -2147483648.0 && rounded <= 2147483647.0)) {
    throw DoorFailure(failure::OVERFLOW, "roundToInt32");
  }
  return static_cast<std::int32_t>(rounded);
}

}  // namespace lorvane
