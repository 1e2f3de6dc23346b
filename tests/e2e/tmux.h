// A private tmux server for tests that look at what a terminal shows.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace lorvane::e2e {

class Tmux {
 public:
  /// A detached session of `columns` x `rows` running `command` under sh.
  Tmux(const std::string& command, int columns = 80, int rows = 25);
  ~Tmux();
  Tmux(const Tmux&) = delete;
  Tmux& operator=(const Tmux&) = delete;

  static bool available();
  /// tmux send-keys with the given key names ("C-c", "BSpace", "Enter", "2").
  void sendKeys(const std::vector<std::string>& keys);
  /// The visible rows, trailing blanks trimmed.
  std::vector<std::string> rows();
  /// The cursor, counted from 1.
  int cursorRow();
  int cursorColumn();
  /// Waits until some visible row contains `text`.
  bool waitForText(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::string screen();  // the rows joined with '\n', for messages

 private:
  std::string run(const std::string& args);
  std::string dir_;
  std::string socket_;
};

}  // namespace lorvane::e2e
