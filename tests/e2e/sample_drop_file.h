// The drop file the end-to-end tests and the benchmarks run the door on.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace lorvane::e2e {

/// 52 drop-file lines as a board leaves them; `port` is line 1, the rest is a
/// typical board's content (line 2 "38400", line 3 "8", line 20 "GR", line 39
/// "N", line 50 with blanks at both ends).
std::vector<std::string> sampleLines(std::string_view port);

/// The lines, each followed by CR LF.
std::string joinCrLf(const std::vector<std::string>& lines);

}  // namespace lorvane::e2e
