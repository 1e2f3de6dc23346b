// Drop files for the tests and the benchmarks: the sample a board leaves,
// its lines joined as the board writes them, and what the door makes of it.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace lorvane::testing {

/// 52 drop-file lines as a board leaves them; `port` is line 1, the rest is a
/// typical board's content (line 2 "38400", line 3 "8", line 20 "GR", line 39
/// "N", line 50 with blanks at both ends).
std::vector<std::string> sampleLines(std::string_view port);

/// The lines, each followed by CR LF.
std::string joinCrLf(const std::vector<std::string>& lines);

/// The sample's bytes: joinCrLf(sampleLines(port)).
std::string sampleFile(std::string_view port);

/// The sample with line `number` (counted from 1) replaced by `text`.
std::vector<std::string> sampleWithLine(std::string_view port, int number, std::string text);

/// The 52 lines of a drop file each naming itself: `tag` and its number
/// ("line 1" ... "line 52").
std::vector<std::string> numberedLines(std::string_view tag = "line ");

/// `lines` with those numbered (from 1) in `changes` replaced.
std::vector<std::string> withLines(std::vector<std::string> lines,
                                   const std::map<int, std::string_view>& changes);

/// The drop file as the door writes it after the answer 1 or 2 (lines 20 and
/// 39 set, everything else of `lines` as it was).
std::string afterAnswer(std::vector<std::string> lines, int answer);

}  // namespace lorvane::testing
