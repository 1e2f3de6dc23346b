/*
 * Builds drop files as vectors of lines, which the helpers change by line number, counted from 1,
 * before joinCrLf turns them into the file's bytes.
 */
#include "support/drop_file_lines.h"

#include <utility>

#include "dropfile/drop_file.h"

namespace lorvane::testing {

std::vector<std::string> sampleLines(std::string_view port) {
  std::vector<std::string> lines = {
      std::string(port), "38400", "8", "1", "38400", "Y", "N", "Y", "Y", "Test Caller",
      "Testtown, OR", "503-555-0100", "503-555-0101", "", "30", "12", "12/21/26", "3600",
      "60", "GR", "24", "N", "1,2,3", "1", "12/31/99", "7", "Z", "0", "0", "0", "9999",
      "01/01/70", "/bbs/main/", "/bbs/gen/", "Test Sysop", "Tester", "00:00", "Y", "N",
      "Y", "7", "0", "12/21/26", "21:30", "20:15", "32768", "0", "0", "0",
      "  a comment with blanks  ", "0", "0"};
  return lines;
}

std::string joinCrLf(const std::vector<std::string>& lines) {
  std::string s;
  // The last line gets its CR LF too, and an empty line, such as the sample's 14th, becomes a bare
  // CR LF.
  for (const auto& l : lines) s += l + "\r\n";
  return s;
}

std::string sampleFile(std::string_view port) { return joinCrLf(sampleLines(port)); }

std::vector<std::string> sampleWithLine(std::string_view port, int number, std::string text) {
  auto lines = sampleLines(port);
  lines.at(static_cast<size_t>(number - 1)) = std::move(text);
  return lines;
}

std::vector<std::string> numberedLines(std::string_view tag) {
  std::vector<std::string> lines;
  for (int i = 1; i <= DROP_FILE_LINES; ++i) lines.push_back(std::string(tag) + std::to_string(i));
  return lines;
}

std::vector<std::string> withLines(std::vector<std::string> lines,
                                   const std::map<int, std::string_view>& changes) {
  for (const auto& [number, text] : changes) lines.at(static_cast<size_t>(number - 1)) = text;
  return lines;
}

std::string afterAnswer(std::vector<std::string> lines, int answer) {
  return joinCrLf(withLines(std::move(lines), {{20, answer == 1 ? "GR" : "NG"},
                                                {39, answer == 1 ? "N" : "Y"}}));
}

}  // namespace lorvane::testing
