// The local side of the door: the sysop's screen, or a plain byte stream, or
// nothing, behind the three operations the door uses.
#pragma once

#include <string_view>

namespace lorvane {

class LocalDisplay {
 public:
  virtual ~LocalDisplay() = default;
  /// Blanks the whole screen, the bottom row included; cursor to row 1, column 1.
  virtual void screenClear() = 0;
  /// Applies the fit rule, then treats each byte by the byte rules. No line end.
  virtual void screenWrite(std::string_view text) = 0;
  /// As screenWrite, then a line end.
  virtual void screenWriteLine(std::string_view text) = 0;
  /// When the window it is drawn in was resized, or the door went on after a
  /// stop, since it was last drawn, draws the picture again whole; otherwise
  /// does nothing.
  virtual void followResize() {}
};

/// A local side that shows nothing (the caller is on stdio).
class NullDisplay final : public LocalDisplay {
 public:
  void screenClear() override {}
  void screenWrite(std::string_view) override {}
  void screenWriteLine(std::string_view) override {}
};

}  // namespace lorvane
