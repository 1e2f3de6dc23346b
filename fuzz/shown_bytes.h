// Bytes made readable for a finding's report: printable ASCII as it is,
// every other byte (and the backslash) as \xNN.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

inline std::string shownBytes(std::string_view bytes) {
  std::string out;
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 32 && c < 127 && c != '\\') {
      out.push_back(ch);
    } else {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\x%02x", c);
      out += buffer;
    }
  }
  return out;
}
