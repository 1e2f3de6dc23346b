// A private tmux server for tests that look at what a terminal shows.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace lorvane::e2e {

class Tmux {
 public:
  /// A detached session of `columns` x `rows` running `command` under sh,
  /// with TERM=xterm-256color.
  Tmux(const std::string& command, int columns = 80, int rows = 25);
  /// The same, running the program `argv` directly.
  Tmux(const std::vector<std::string>& argv, int columns, int rows);
  /// Kills the server, and the pane's program with it (SIGKILL after 2 s).
  ~Tmux();
  Tmux(const Tmux&) = delete;
  Tmux& operator=(const Tmux&) = delete;

  static bool available();
  /// Whether the session started; startLog() says what tmux said if not.
  bool started() const { return started_; }
  const std::string& startLog() const { return startLog_; }
  /// tmux send-keys with the given key names ("C-c", "BSpace", "Enter", "2").
  void sendKeys(const std::vector<std::string>& keys);
  /// Resizes the window (and so the pane, which gets SIGWINCH); true when
  /// tmux took it.
  bool resize(int columns, int rows);
  /// The visible rows, trailing blanks trimmed.
  std::vector<std::string> rows();
  /// The cursor, counted from 1.
  int cursorRow();
  int cursorColumn();
  /// A tmux format (such as "#{pane_title}") expanded for the pane, with its
  /// line end; the exit status of tmux in *status.
  std::string query(const std::string& format, int* status = nullptr);
  /// Waits until some visible row contains `text`.
  bool waitForText(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::string screen();  // the rows, each ended with '\n'

 private:
  void start(std::vector<std::string> command, int columns, int rows);
  std::string run(std::vector<std::string> args, int* status = nullptr);
  std::string dir_;
  std::string socket_;
  pid_t panePid_ = -1;
  bool started_ = false;
  std::string startLog_;
};

}  // namespace lorvane::e2e
