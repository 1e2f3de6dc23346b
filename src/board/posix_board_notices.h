// What the door says about the board's record on Linux: each notice goes
// to the system log when it arises, and to standard error once the door's
// course is over (not while its screen is drawn), never on the caller's
// line. A notice is no failure of the door: the exit code stays as it is.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/posix_program_ends.h"

namespace lorvane {

class BoardNotices {
 public:
  /// The same as the failure report's: the descriptors of standard input,
  /// output and error (other ones for tests), whether the caller is on
  /// standard input and output, and the system log.
  using Setup = PosixProgramEnds::Setup;
  BoardNotices() : BoardNotices(Setup{}) {}
  explicit BoardNotices(Setup setup) : setup_(std::move(setup)) {}

  /// Hands `line` (one line, no line end) to the system log now and keeps
  /// it for standard error.
  void say(std::string line);

  /// The lines kept, each as "lorvane: " and the line and a line feed, on
  /// standard error, unless that is the caller's own line (the caller on
  /// standard input and output, and standard error the same file as one of
  /// them: the system log alone has them then); then forgotten.
  void showOnStandardError();

  const std::vector<std::string>& kept() const { return kept_; }

 private:
  Setup setup_;
  std::vector<std::string> kept_;
};

}  // namespace lorvane
