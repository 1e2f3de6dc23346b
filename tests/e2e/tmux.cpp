/*
 * Drives a terminal session by running the tmux program once per operation and reading what it
 * prints. Both constructors go through start(), which makes the directory, opens the session and
 * notes the pane's process; later calls address the same server through the socket path that run()
 * puts before their arguments. The screen is not cached: rows() captures it anew, and
 * waitForText(), screen() and the cursor calls ask tmux each time.
 */
#include "e2e/tmux.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "e2e/harness.h"
#include "e2e/outside_programs.h"

extern char** environ;

namespace lorvane::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs a program with the test's environment, less anything of an outer tmux
// or terminal and with a UTF-8 locale; returns what it wrote on standard
// output and standard error, its exit status in *status.
std::string runProgram(const std::vector<std::string>& args, int* status) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string var = *e;
    // Without "=", the TMUX prefix also takes TMUX_PANE; with it, "TERM=" leaves names such as
    // TERMINFO in place.
    if (var.rfind("TMUX", 0) == 0 || var.rfind("TERM=", 0) == 0 || var.rfind("LC_", 0) == 0 ||
        var.rfind("LANG=", 0) == 0) {
      continue;
    }
    env.push_back(var);
  }
  env.push_back("TERM=xterm-256color");
  env.push_back("LC_ALL=C.UTF-8");
  testing::Launch launch;
  launch.argv = args;
  launch.argv[0] = findProgram(args[0]);
  launch.environment = env;
  launch.newSession = false;
  // Close-on-exec: a tmux server started here must not keep our end open.
  Pipe out = Pipe::open();
  launch.fd1 = launch.fd2 = out.write;
  // Stays -1 when the program is not found, so available() and started_ come out false.
  if (status != nullptr) *status = -1;
  if (launch.argv[0].empty()) return "";
  const pid_t pid = testing::launch(launch);
  // While the parent holds a write end, the loop below can never read end of file.
  out.closeWrite();
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(out.read, buffer, sizeof buffer)) != 0;) {
    if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
    else if (errno != EINTR) break;
  }
  int st = -1;
  ::waitpid(pid, &st, 0);
  // The raw wait status: 0 only for a normal exit with code 0, while exit code 1 arrives as 256.
  if (status != nullptr) *status = st;
  return text;
}

}  // namespace

bool Tmux::available() {
  int status = -1;
  runProgram({"tmux", "-V"}, &status);
  return status == 0;
}

Tmux::Tmux(const std::string& command, int columns, int rows) {
  start({"TERM=xterm-256color; export TERM; " + command}, columns, rows);
}

Tmux::Tmux(const std::vector<std::string>& argv, int columns, int rows) { start(argv, columns, rows); }

void Tmux::start(std::vector<std::string> command, int columns, int rows) {
  // A socket in a directory of our own: tmux leaves -L sockets behind in /tmp.
  char dir[] = "/tmp/lorvane-tmux.XXXXXX";
  if (::mkdtemp(dir) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = dir;
  socket_ = dir_ + "/socket";
  std::vector<std::string> args = {"new-session", "-d", "-s", "test", "-x", std::to_string(columns),
                                   "-y", std::to_string(rows)};
  // The pane's command must come last in new-session's arguments; the lone ";" after it starts the
  // next tmux command.
  args.insert(args.end(), command.begin(), command.end());
  // In the same call, so a command that ends at once still leaves its pane.
  args.insert(args.end(), {";", "set-option", "-g", "remain-on-exit", "on"});
  int status = -1;
  startLog_ = run(args, &status);
  started_ = status == 0;
  // atoi stops at the line end; output without digits gives 0, which the destructor skips.
  if (started_) panePid_ = std::atoi(query("#{pane_pid}").c_str());
}

Tmux::~Tmux() {
  run({"kill-server"});
  if (panePid_ > 0) {
    eventually([&] { return !processRunning(panePid_); }, 2s, 20ms);
    if (processRunning(panePid_)) ::kill(panePid_, SIGKILL);
  }
  ::unlink(socket_.c_str());
  ::rmdir(dir_.c_str());
}

std::string Tmux::run(std::vector<std::string> args, int* status) {
  args.insert(args.begin(), {"tmux", "-u", "-S", socket_, "-f", "/dev/null"});
  return runProgram(args, status);
}

void Tmux::sendKeys(const std::vector<std::string>& keys) {
  std::vector<std::string> args = {"send-keys", "-t", "test"};
  args.insert(args.end(), keys.begin(), keys.end());
  run(args);
}

bool Tmux::resize(int columns, int rows) {
  int status = -1;
  run({"resize-window", "-t", "test", "-x", std::to_string(columns), "-y", std::to_string(rows)},
      &status);
  return status == 0;
}

std::string Tmux::query(const std::string& format, int* status) {
  return run({"display-message", "-p", "-t", "test", format}, status);
}

std::vector<std::string> Tmux::rows() {
  std::string text = run({"capture-pane", "-p", "-t", "test"});
  std::vector<std::string> lines;
  size_t start = 0;
  // Empty rows are kept, so index i is screen row i + 1: "a  \n\nb\n" gives "a", "" and "b".
  for (size_t at; (at = text.find('\n', start)) != std::string::npos; start = at + 1) {
    std::string line = text.substr(start, at - start);
    while (!line.empty() && line.back() == ' ') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// tmux counts from 0, so "4\n" becomes 5.
int Tmux::cursorRow() { return std::atoi(query("#{cursor_y}").c_str()) + 1; }
int Tmux::cursorColumn() { return std::atoi(query("#{cursor_x}").c_str()) + 1; }

bool Tmux::waitForText(const std::string& text, std::chrono::milliseconds timeout) {
  return eventually(
      [&] {
        // Each row is searched alone and already trimmed, so text that wraps onto a second row, or
        // ends in a blank at the row's end, is not found.
        for (const auto& r : rows()) {
          if (r.find(text) != std::string::npos) return true;
        }
        return false;
      },
      timeout);
}

std::string Tmux::screen() {
  std::string s;
  for (const auto& r : rows()) s += r + "\n";
  return s;
}

}  // namespace lorvane::e2e
