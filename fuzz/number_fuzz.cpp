// Fuzzes readNumber against a reading of the same text made here, from the
// reading rules alone, and the rounding against nearbyint.
//
// The reading here is deliberately plain and separate from number.cpp: it
// walks the bytes once, builds the canonical form of the kept digits (sign,
// at most 18 significant digits, one decimal exponent) and lets strtod round
// that. Where the rules leave a choice open the check accepts each of the
// readings the rules allow, and says so where it does.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/door_failure.h"
#include "runtime/number.h"
#include "shown_bytes.h"

namespace {

using lorvane::DoorFailure;
namespace failure = lorvane::failure;

constexpr std::size_t LOOK_LIMIT = 255;  // bytes looked at from the first of the number
constexpr std::size_t KEPT_DIGITS = 18;  // significant digits that count
constexpr long EXPONENT_CAP = 1000000;   // far past any exponent that can matter

/// What readNumber may do with one text.
struct Expected {
  std::vector<double> values;  // acceptable results (zeros of either sign match)
  bool anyValue = false;       // the rules leave the value open
  bool overflow = false;       // "Overflow" is acceptable
  bool mismatch = false;       // "Type mismatch" is acceptable
  // Bounds every returned value must keep (a "%" or "&" mark), and whether it
  // must then be a whole number.
  double low = -std::numeric_limits<double>::infinity();
  double high = std::numeric_limits<double>::infinity();
  bool whole = false;
  std::string why;  // the reading here, for the report
};

bool leadingBlank(unsigned char c) { return c == ' ' || c == '\t' || c == '\n'; }
bool ignoredInDecimal(unsigned char c) { return leadingBlank(c) || c == '\r'; }
bool decimalDigit(int c) { return c >= '0' && c <= '9'; }

int radixDigit(int c, int base) {
  if (c >= '0' && c <= '7') return c - '0';
  if (base == 8) return -1;
  if (c >= '8' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

void markBounds(Expected& e, int mark) {
  if (mark == '%') {
    e.low = -32768;
    e.high = 32767;
    e.whole = true;
  } else if (mark == '&') {
    e.low = -2147483648.0;
    e.high = 2147483647.0;
    e.whole = true;
  }
}

Expected readDecimal(std::string_view text, std::size_t start) {
  Expected e;
  const std::size_t limit = std::min(text.size(), start + LOOK_LIMIT);
  std::size_t i = start;
  auto peek = [&]() -> int {
    while (i < limit && ignoredInDecimal(static_cast<unsigned char>(text[i]))) ++i;
    return i < limit ? static_cast<unsigned char>(text[i]) : -1;
  };

  bool negative = false;
  int c = peek();
  if (c == '+' || c == '-') {
    negative = c == '-';
    ++i;
  }
  std::string intDigits;
  std::string fracDigits;
  bool point = false;
  for (;;) {
    c = peek();
    if (decimalDigit(c)) {
      (point ? fracDigits : intDigits).push_back(static_cast<char>(c));
      ++i;
    } else if (c == '.' && !point) {
      point = true;
      ++i;
    } else {
      break;
    }
  }
  bool exponentLetter = false;
  bool exponentNegative = false;
  long exponent = 0;
  if (c == 'E' || c == 'e' || c == 'D' || c == 'd') {
    exponentLetter = true;
    ++i;
    c = peek();
    if (c == '+' || c == '-') {
      exponentNegative = c == '-';
      ++i;
    }
    for (;;) {
      c = peek();
      if (!decimalDigit(c)) break;
      exponent = std::min(exponent * 10 + (c - '0'), EXPONENT_CAP);
      ++i;
    }
  }
  const int mark = c;  // -1: the text (or the look limit) ended the number
  const bool mantissaDigits = !intDigits.empty() || !fracDigits.empty();

  // The value from the kept digits.
  double value = 0.0;
  bool overflow = false;
  const std::string all = intDigits + fracDigits;
  const std::size_t first = all.find_first_not_of('0');
  std::string canonical = "0";
  if (first != std::string::npos) {
    const std::string kept = all.substr(first, KEPT_DIGITS);
    const long scale = static_cast<long>(intDigits.size()) - static_cast<long>(first) -
                       static_cast<long>(kept.size()) + (exponentNegative ? -exponent : exponent);
    canonical = (negative ? "-" : "") + kept + "e" + std::to_string(scale);
    value = std::strtod(canonical.c_str(), nullptr);
    overflow = std::fabs(value) >= DBL_MAX;
  }
  e.why = "decimal, canonical " + canonical + ", mark " + std::to_string(mark);

  if (mark == '%' || mark == '&') {
    markBounds(e, mark);
    const bool fits = mantissaDigits && !point && !exponentLetter && !overflow && value >= e.low &&
                      value <= e.high;
    if (fits) {
      e.values.push_back(value);
    } else {
      e.mismatch = true;
      // A number too large to read that also carries a mark it does not fit:
      // either failure may be reported first.
      e.overflow = overflow;
    }
    return e;
  }
  if (overflow) {
    e.overflow = true;
  } else {
    e.values.push_back(value);
  }
  return e;
}

Expected readRadix(std::string_view text, std::size_t start) {
  Expected e;
  std::size_t i = start + 1;  // past "&"
  int base = 8;
  if (i < text.size()) {
    const char c = text[i];
    if (c == 'H' || c == 'h') {
      base = 16;
      ++i;
    } else if (c == 'O' || c == 'o') {
      ++i;
    }
  }
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  std::uint64_t digits = 0;
  bool anyDigit = false;
  bool tooBig = false;
  while (i < text.size()) {
    const int d = radixDigit(static_cast<unsigned char>(text[i]), base);
    if (d < 0) break;
    anyDigit = true;
    digits = digits * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    if (digits > 0xFFFFFFFFu) {
      tooBig = true;
      digits = 0xFFFFFFFFu;  // keeps the loop from wrapping; the value is open now
    }
    ++i;
  }
  const int mark = i < text.size() ? static_cast<unsigned char>(text[i]) : -1;
  e.why = "radix " + std::to_string(base) + ", digits " + std::to_string(digits) +
          (negative ? " negated" : "") + ", mark " + std::to_string(mark);

  // A form that reaches the look limit: whether the limit holds for the
  // radix form at all is open, so neither its value nor its mark is judged.
  if (i - start >= LOOK_LIMIT) {
    e.anyValue = true;
    e.overflow = true;
    e.mismatch = true;
    return e;
  }
  markBounds(e, mark);
  // Digits past 32 bits: the value is open, but a marked success must still
  // keep the mark's bounds.
  if (tooBig) {
    e.anyValue = true;
    e.overflow = true;
    e.mismatch = true;
    return e;
  }
  if (!anyDigit) {
    if (mark == '%' || mark == '&') {
      e.mismatch = true;
    } else {
      e.values.push_back(0.0);
    }
    return e;
  }

  const auto magnitude = static_cast<std::int64_t>(digits);
  if (mark == '&') {
    const std::int64_t signedValue = negative ? -magnitude : magnitude;
    if (signedValue >= INT32_MIN && signedValue <= INT32_MAX) {
      e.values.push_back(static_cast<double>(signedValue));
    } else {
      e.mismatch = true;
    }
    return e;
  }

  // The 16- or 32-bit reading. A negated value whose 32-bit pattern lies in
  // 32768..65535 reads as either, depending on whether the "0 to 65535" test
  // looks at the negated magnitude or at its 32-bit pattern.
  const auto pattern = static_cast<std::uint32_t>(negative ? 0u - digits : digits);
  std::vector<double> readings;
  auto as16or32 = [](std::uint32_t bits) {
    return bits <= 0xFFFFu ? static_cast<double>(static_cast<std::int16_t>(bits))
                           : static_cast<double>(static_cast<std::int32_t>(bits));
  };
  readings.push_back(as16or32(pattern));
  if (negative && pattern >= 0x8000u && pattern <= 0xFFFFu) {
    readings.push_back(static_cast<double>(static_cast<std::int32_t>(pattern)));
  }
  for (const double r : readings) {
    if (mark != '%' || (r >= -32768 && r <= 32767)) {
      e.values.push_back(r);
    } else {
      e.mismatch = true;
    }
  }
  return e;
}

Expected expectedReading(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size() && leadingBlank(static_cast<unsigned char>(text[start]))) ++start;
  if (start < text.size() && text[start] == '&') return readRadix(text, start);
  return readDecimal(text, start);
}

bool sameDouble(double a, double b) {
  if (a == 0.0 && b == 0.0) return true;  // the sign of a zero is not looked at
  std::uint64_t x = 0;
  std::uint64_t y = 0;
  std::memcpy(&x, &a, sizeof x);
  std::memcpy(&y, &b, sizeof y);
  return x == y;
}

[[noreturn]] void fail(std::string_view text, const std::string& what) {
  std::fprintf(stderr, "number_fuzz: \"%s\": %s\n", shownBytes(text).c_str(), what.c_str());
  std::abort();
}

void checkReading(std::string_view text) {
  const Expected e = expectedReading(text);
  double got = 0.0;
  try {
    got = lorvane::readNumber(text);
  } catch (const DoorFailure& f) {
    if (f.message() == failure::OVERFLOW && e.overflow) return;
    if (f.message() == failure::TYPE_MISMATCH && e.mismatch) return;
    fail(text, "readNumber failed with \"" + f.message() + "\"; expected " + e.why);
  }
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.17g", got);
  if (!std::isfinite(got)) fail(text, std::string("readNumber gave ") + buffer);
  if (got < e.low || got > e.high || (e.whole && got != std::nearbyint(got))) {
    fail(text, std::string("marked value out of its bounds: ") + buffer + "; " + e.why);
  }
  if (e.anyValue) return;
  for (const double v : e.values) {
    if (sameDouble(got, v)) return;
  }
  std::string wanted;
  for (const double v : e.values) {
    std::snprintf(buffer, sizeof buffer, " %.17g", v);
    wanted += buffer;
  }
  if (e.overflow) wanted += " Overflow";
  if (e.mismatch) wanted += " \"Type mismatch\"";
  std::snprintf(buffer, sizeof buffer, "%.17g", got);
  fail(text, std::string("readNumber gave ") + buffer + ", expected" + wanted + "; " + e.why);
}

template <typename Int>
void checkRounding(std::string_view text, double value, Int (*round)(double), const char* name) {
  if (!std::isfinite(value)) return;
  const double nearest = std::nearbyint(value);  // default mode: to nearest, ties to even
  const bool inRange = nearest >= static_cast<double>(std::numeric_limits<Int>::min()) &&
                       nearest <= static_cast<double>(std::numeric_limits<Int>::max());
  char buffer[96];
  try {
    const Int got = round(value);
    if (!inRange || static_cast<double>(got) != nearest) {
      std::snprintf(buffer, sizeof buffer, "%s(%.17g) gave %lld", name, value,
                    static_cast<long long>(got));
      fail(text, buffer);
    }
  } catch (const DoorFailure& f) {
    if (inRange || f.message() != failure::OVERFLOW) {
      std::snprintf(buffer, sizeof buffer, "%s(%.17g) failed with ", name, value);
      fail(text, buffer + f.message());
    }
  }
}

void checkBothRoundings(std::string_view text, double value) {
  checkRounding<std::int16_t>(text, value, &lorvane::roundToInt16, "roundToInt16");
  checkRounding<std::int32_t>(text, value, &lorvane::roundToInt32, "roundToInt32");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  checkReading(text);

  // The rounding of what was read, as the door uses it.
  try {
    checkBothRoundings(text, lorvane::readNumber(text));
  } catch (const DoorFailure&) {
    // Failures of the reading itself were judged above.
  }
  // The rounding of any binary64 value: the first eight bytes as one.
  if (size >= sizeof(double)) {
    double raw = 0.0;
    std::memcpy(&raw, data, sizeof raw);
    checkBothRoundings(text, raw);
  }
  return 0;
}
