// What the door sends, spelled out once for the tests and the benchmarks.
#pragma once

#include <string>
#include <string_view>

namespace lorvane::testing {

/// The line end the door sends the caller, and writes in the drop file and
/// the report.
inline const std::string CR_LF = "\r\n";

/// The failure report's fixed part up to the place: "\r\n<message> in module
/// LORVN02  at address ".
std::string reportOf(std::string_view message);

/// One pass of the menu as the caller receives it: a blank line, the banner,
/// the menu and the prompt (no line end after it).
std::string callerMenuPass();

}  // namespace lorvane::testing
