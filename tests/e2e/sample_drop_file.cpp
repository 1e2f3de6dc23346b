/*
 * Builds the text of the sample drop file: sampleLines() gives the lines in file order, with the
 * caller's port first, and joinCrLf() puts them together.
 */
#include "e2e/sample_drop_file.h"

namespace lorvane::e2e {

std::vector<std::string> sampleLines(std::string_view port) {
  // Position gives the line number, so an entry added or removed shifts those after it.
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
  for (const auto& l : lines) s += l + "\r\n";
  return s;
}

}  // namespace lorvane::e2e
