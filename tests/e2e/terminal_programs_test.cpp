// The door with the programs a sysop has on the other end of the line:
// picocom on a pty pair that socat links (the door opens one end as COM1),
// driven in tmux as a person would type; and a TCP caller reaching the door
// that socat runs as a stdio door on a loopback port.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "door/door_driver.h"
#include "e2e/harness.h"

extern char** environ;

namespace lorvane::e2e {
namespace {

using Clock = std::chrono::steady_clock;

/// The full path of `name` on PATH, or "" when it is not installed.
std::string findProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr && *path != '\0' ? path : "/usr/local/bin:/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

/// The test's environment for the programs it starts: no port setting of the
/// door's and no outer tmux, so neither leaks in from the shell that runs the tests.
std::vector<std::string> childEnvironment() {
  std::vector<std::string> env;
  bool haveTerm = false;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (entry.starts_with("LORVANE_COM1=") || entry.starts_with("LORVANE_COM2=") ||
        entry.starts_with("TMUX=") || entry.starts_with("TMUX_PANE=")) {
      continue;
    }
    if (entry.starts_with("TERM=")) {
      if (entry == "TERM=" || entry == "TERM=dumb") continue;
      haveTerm = true;
    }
    env.emplace_back(entry);
  }
  if (!haveTerm) env.emplace_back("TERM=xterm");
  return env;
}

/// Starts `argv` in `cwd` in a process group of its own, standard input
/// /dev/null, standard output and error appended to `logPath`.
pid_t spawn(const std::vector<std::string>& argv, const std::string& cwd,
            const std::string& logPath) {
  std::vector<std::string> envStrings = childEnvironment();
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid != 0) {
    if (pid > 0) ::setpgid(pid, pid);  // also here, so a kill of the group never misses it
    return pid;
  }
  ::setpgid(0, 0);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int s : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGPIPE, SIGTSTP, SIGTTOU}) ::signal(s, SIG_DFL);
  int devNull = ::open("/dev/null", O_RDONLY);
  int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (devNull < 0 || log < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(126);
  ::dup2(devNull, 0);
  ::dup2(log, 1);
  ::dup2(log, 2);
  ::execve(argp[0], argp.data(), envp.data());
  ::_exit(127);
}

/// A program the test started and owns: ended with its process group (SIGTERM,
/// then SIGKILL) when the test is done with it, whether the test passed or not.
class Helper {
 public:
  Helper(const std::vector<std::string>& argv, const std::string& cwd, std::string logPath)
      : log_(std::move(logPath)), pid_(spawn(argv, cwd, log_)) {}
  ~Helper() {
    if (reaped_ || pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    if (!waitExit(2s)) {
      ::kill(-pid_, SIGKILL);
      waitExit(LONG_WAIT);
    }
  }
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;

  /// True once the program has ended (it is then reaped).
  bool waitExit(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (!reaped_) {
      if (::waitpid(pid_, &status_, WNOHANG) == pid_) {
        reaped_ = true;
        break;
      }
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  bool running() { return !waitExit(0ms); }
  /// After waitExit: whether the program exited with status 0.
  bool exitedZero() const { return reaped_ && WIFEXITED(status_) && WEXITSTATUS(status_) == 0; }
  /// What the program wrote to its standard output and error.
  std::string log() const {
    std::string text;
    int fd = ::open(log_.c_str(), O_RDONLY);
    if (fd < 0) return text;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return text;
  }

 private:
  std::string log_;
  pid_t pid_;
  bool reaped_ = false;
  int status_ = 0;
};

/// Runs `argv` to its end; its standard output and error, and whether it exited 0.
std::pair<bool, std::string> runProgram(const std::vector<std::string>& argv,
                                        const std::string& scratchDir) {
  std::string log = scratchDir + "/run.log";
  ::unlink(log.c_str());
  Helper program(argv, scratchDir, log);
  bool ended = program.waitExit(LONG_WAIT);
  return {ended && program.exitedZero(), program.log()};
}

std::string readFileOf(const std::string& path) {
  std::string text;
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return text;
}

/// Waits until `path` exists (a link that a helper makes once it is ready).
bool waitForPath(const std::string& path, Helper& maker) {
  auto deadline = Clock::now() + LONG_WAIT;
  struct stat st;
  while (::stat(path.c_str(), &st) != 0) {
    if (Clock::now() >= deadline || !maker.running()) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

/// A tmux server of the test's own (a private socket in `dir`) with one
/// session running `command` in a pane of a fixed size. The pane stays when the
/// command ends, so the screen can still be read. The server is killed at the end.
class TmuxSession {
 public:
  TmuxSession(std::string tmux, const std::string& dir, int columns, int rows,
              const std::vector<std::string>& command)
      : tmux_(std::move(tmux)), socket_(dir + "/tmux.sock"), dir_(dir) {
    std::vector<std::string> argv = {tmux_, "-S", socket_, "-f", "/dev/null", "new-session",
                                     "-d", "-s", "caller", "-x", std::to_string(columns),
                                     "-y", std::to_string(rows)};
    argv.insert(argv.end(), command.begin(), command.end());
    argv.insert(argv.end(), {";", "set-option", "-g", "remain-on-exit", "on"});
    auto [ok, text] = runProgram(argv, dir_);
    started_ = ok;
    startLog_ = text;
    if (ok) {
      std::istringstream(runProgram({tmux_, "-S", socket_, "display-message", "-p", "-t",
                                     "caller", "#{pane_pid}"},
                                    dir_).second) >> panePid_;
    }
  }
  // The server's end hangs the pane's program up; one that lingers is killed.
  ~TmuxSession() {
    runProgram({tmux_, "-S", socket_, "kill-server"}, dir_);
    if (panePid_ <= 0) return;
    auto deadline = Clock::now() + 2s;
    while (alive(panePid_) && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
    if (alive(panePid_)) ::kill(panePid_, SIGKILL);
  }
  TmuxSession(const TmuxSession&) = delete;
  TmuxSession& operator=(const TmuxSession&) = delete;

  bool started() const { return started_; }
  const std::string& startLog() const { return startLog_; }

  /// The pane's visible rows, one line each, trailing blanks trimmed by tmux.
  std::string screen() const {
    return runProgram({tmux_, "-S", socket_, "capture-pane", "-p", "-t", "caller"}, dir_).second;
  }
  /// Column and row of the cursor, from 0.
  std::pair<int, int> cursor() const {
    std::string text = runProgram(
        {tmux_, "-S", socket_, "display-message", "-p", "-t", "caller", "#{cursor_x} #{cursor_y}"},
        dir_).second;
    std::pair<int, int> at{-1, -1};
    std::istringstream(text) >> at.first >> at.second;
    return at;
  }
  bool waitForScreen(std::string_view needle, std::chrono::milliseconds timeout) const {
    auto deadline = Clock::now() + timeout;
    for (;;) {
      if (screen().find(needle) != std::string::npos) return true;
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(50ms);
    }
  }
  /// One key, as a person presses it (a tmux key name such as "2" or "Enter").
  void press(const std::string& key) const {
    runProgram({tmux_, "-S", socket_, "send-keys", "-t", "caller", key}, dir_);
  }

 private:
  std::string tmux_;
  std::string socket_;
  static bool alive(pid_t pid) {
    std::string stat = readFileOf("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
  }

  std::string dir_;
  pid_t panePid_ = -1;
  bool started_ = false;
  std::string startLog_;
};

/// Types a key when the prompt has been seen, as a person would, and waits
/// for its echo. The door throws away what was typed before its prompt, so a
/// key that lands in that instant is lost; then it is typed again, as a person
/// who sees nothing happen would. The checks of the whole exchange afterwards
/// catch an echo that came twice.
bool typeUntilEchoed(const std::function<void()>& type,
                     const std::function<bool(std::chrono::milliseconds)>& echoed) {
  std::this_thread::sleep_for(300ms);
  for (int attempt = 0; attempt < 3; ++attempt) {
    type();
    if (echoed(3s)) return true;
  }
  return false;
}

/// Everything the caller must receive for one pass and the answer `key`: the
/// start's blank line, the banner, the menu, the prompt, the echo, the mode
/// choice's line end and the last one. The credit and home-board lines are
/// the door's own texts; the rest is spelled out here.
std::string wholeRunFor(char key) {
  std::string bytes = "\r\n\r\nLorvane v1.02 (Lorvn02)\r\n";
  bytes += std::string(BANNER_CREDIT) + "\r\n\r\n";
  bytes += std::string(BANNER_HOME_BOARD) + "\r\n\r\n";
  bytes +=
      "Choose Display Mode\r\n"
      ".\r\n"
      "1 - Color Graphics \r\n"
      "2 - Mono Text \r\n"
      "Enter - No Change\r\n"
      ".\r\n"
      "Mode 1,2 or Enter > ";
  bytes += key;
  bytes += "\r\n\r\n";
  return bytes;
}

/// Bytes for the whole-run check's failure message, control bytes made visible.
std::string visible(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c == '\r') out += "\\r";
    else if (c == '\n') out += "\\n\n";
    else if (c < 32 || c >= 127) out += "\\x" + std::string(1, "0123456789abcdef"[c >> 4]) +
                                        std::string(1, "0123456789abcdef"[c & 15]);
    else out += static_cast<char>(c);
  }
  return out;
}

/// A board's drop file with `port` in line 1, bytes that must pass untouched
/// (a Latin-1 letter, a tab, blanks at both ends), and lines 20 and 39 as given.
std::vector<std::string> boardLines(std::string_view port, std::string line20, std::string line39) {
  std::vector<std::string> lines = sampleLines(port);
  lines[9] = "Caf\xe9 Caller\t";
  lines[19] = std::move(line20);
  lines[38] = std::move(line39);
  return lines;
}

bool waitForFileEnding(const std::string& path, std::string_view ending, std::string& text) {
  auto deadline = Clock::now() + LONG_WAIT;
  for (;;) {
    text = readFileOf(path);
    if (text.ends_with(ending)) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
}

/// The node holds DOOR.SYS alone (no temporary file left, the name kept), and
/// it is `lines`, each ending in CR LF, nothing else.
void expectDropFile(const NodeDir& node, const std::vector<std::string>& lines) {
  EXPECT_EQ(node.entries(), std::vector<std::string>{"DOOR.SYS"});
  std::string bytes = node.read("DOOR.SYS");
  std::vector<std::string> found;
  for (size_t at = 0; at < bytes.size();) {
    size_t end = bytes.find("\r\n", at);
    found.push_back(bytes.substr(at, end == std::string::npos ? end : end - at));
    at = end == std::string::npos ? bytes.size() : end + 2;
  }
  EXPECT_EQ(found, lines);
  EXPECT_TRUE(bytes == joinCrLf(lines)) << "not 52 lines each ending in CR LF:\n" << visible(bytes);
}

class TerminalProgramsTest : public ::testing::Test {
 protected:
  void requirePrograms(std::initializer_list<const char*> names) {
    for (const char* name : names) {
      std::string path = findProgram(name);
      if (path.empty()) {
        missing_ = std::string(name) + " is not installed (scripts/install-deps installs it)";
        return;
      }
      paths_[name] = path;
    }
  }
  std::string path(const char* name) { return paths_[name]; }

  std::string missing_;
  std::map<std::string, std::string> paths_;
  NodeDir node_;     // the node directory: DOOR.SYS and nothing else
  NodeDir scratch_;  // ptys, sockets and logs of the helpers
};

// picocom as the caller on the other end of a pty pair: the door opens its end
// as COM1, the person at picocom sees the menu and answers 2 and Enter.
TEST_F(TerminalProgramsTest, PicocomOnALinkedPtyPairAnswersMonoText) {
  requirePrograms({"socat", "picocom", "tmux"});
  if (!missing_.empty()) GTEST_SKIP() << missing_;

  std::vector<std::string> lines = boardLines("COM1:", "GR", "N");
  node_.write("DOOR.SYS", joinCrLf(lines));
  std::string doorEnd = scratch_.file("door");
  std::string callerEnd = scratch_.file("caller");
  std::string callerLog = scratch_.file("picocom.log");

  Helper socat({path("socat"), "-d", "-d", "pty,raw,echo=0,link=" + doorEnd,
                "pty,raw,echo=0,link=" + callerEnd},
               scratch_.path(), scratch_.file("socat.log"));
  ASSERT_TRUE(waitForPath(doorEnd, socat) && waitForPath(callerEnd, socat))
      << "socat made no pty pair:\n" << socat.log();

  TmuxSession tmux(path("tmux"), scratch_.path(), 100, 30,
                   {path("picocom"), "-q", "-b", "38400", "--logfile", callerLog, callerEnd});
  ASSERT_TRUE(tmux.started()) << tmux.startLog();

  DoorOptions options;
  options.road = Road::Pipes;
  options.env = {{"LORVANE_COM1", doorEnd}};
  Door door(node_, options);

  ASSERT_TRUE(tmux.waitForScreen("Mode 1,2 or Enter >", LONG_WAIT))
      << "the caller never saw the prompt:\n" << tmux.screen();
  ASSERT_TRUE(typeUntilEchoed([&] { tmux.press("2"); },
                              [&](auto wait) { return tmux.waitForScreen("Mode 1,2 or Enter > 2", wait); }))
      << "no echo of 2 at the caller:\n" << tmux.screen();

  std::string seen = tmux.screen();
  EXPECT_NE(seen.find("Lorvane v1.02 (Lorvn02)\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("Choose Display Mode\n.\n1 - Color Graphics\n2 - Mono Text\n"
                      "Enter - No Change\n.\nMode 1,2 or Enter > 2\n"),
            std::string::npos)
      << seen;

  tmux.press("Enter");
  auto status = door.wait();
  ASSERT_TRUE(status.has_value()) << "the door did not end after Enter";
  EXPECT_TRUE(exitedZero(*status));

  // Byte for byte what reached picocom, and where its cursor stands: two rows
  // below the echo, at the start of the row.
  std::string received;
  EXPECT_TRUE(waitForFileEnding(callerLog, "Mode 1,2 or Enter > 2\r\n\r\n", received))
      << visible(received);
  EXPECT_EQ(visible(received), visible(wholeRunFor('2')));
  seen = tmux.screen();
  std::vector<std::string> rows;
  std::istringstream rowStream(seen);
  for (std::string row; std::getline(rowStream, row);) rows.push_back(row);
  int echoRow = -1;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i] == "Mode 1,2 or Enter > 2") echoRow = static_cast<int>(i);
  }
  EXPECT_EQ(tmux.cursor(), std::make_pair(0, echoRow + 2)) << seen;

  std::vector<std::string> expected = lines;
  expected[19] = "NG";
  expected[38] = "Y";
  expectDropFile(node_, expected);
}

/// A free TCP port on the loopback address (free a moment ago).
int freeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = -1;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  if (fd >= 0) ::close(fd);
  return port;
}

/// Connects to 127.0.0.1:`port` once `server` listens; -1 when it never does.
int connectWhenListening(int port, Helper& server) {
  auto deadline = Clock::now() + LONG_WAIT;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  while (Clock::now() < deadline && server.running()) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    ::close(fd);
    std::this_thread::sleep_for(20ms);
  }
  return -1;
}

/// Reads `fd` until the far end closes it; false when `timeout` runs out first.
bool readToEnd(int fd, std::string& into, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 100))) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) into.append(buf, static_cast<size_t>(n));
    else if (n == 0 || (errno != EINTR && errno != EAGAIN)) return true;
  }
}

// The door as a stdio door behind socat on a loopback port, a network caller
// whose terminal sends Enter as CR LF.
TEST_F(TerminalProgramsTest, TcpCallerBehindSocatAnswersColourWithCrLf) {
  requirePrograms({"socat"});
  if (!missing_.empty()) GTEST_SKIP() << missing_;
  std::string binary = LORVANE_BINARY;
  ASSERT_EQ(binary.find_first_of(" ,:!\\'\""), std::string::npos)
      << "socat cannot run a door whose path holds these characters: " << binary;

  std::vector<std::string> lines = boardLines("COM1:", "NG", "Y");
  node_.write("DOOR.SYS", joinCrLf(lines));

  // A port that was free may be taken before socat binds it: then try another.
  std::unique_ptr<Helper> socat;
  int caller = -1;
  for (int attempt = 0; attempt < 3 && caller < 0; ++attempt) {
    int port = freeLoopbackPort();
    ASSERT_GT(port, 0) << "no free loopback port";
    socat = std::make_unique<Helper>(
        std::vector<std::string>{path("socat"),
                                 "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr",
                                 "EXEC:" + binary + ",pty,raw,echo=0"},
        node_.path(), scratch_.file("socat.log"));
    caller = connectWhenListening(port, *socat);
  }
  ASSERT_GE(caller, 0) << "socat never listened:\n" << socat->log();

  std::string received;
  ASSERT_TRUE(readUntil(caller, received, "Mode 1,2 or Enter > "))
      << "the caller never saw the prompt: " << visible(received) << "\n" << socat->log();
  ASSERT_TRUE(typeUntilEchoed([&] { writeAll(caller, "1"); },
                              [&](auto wait) {
                                return readUntil(caller, received, "Mode 1,2 or Enter > 1", wait);
                              }))
      << visible(received);
  writeAll(caller, "\r\n");
  EXPECT_TRUE(readToEnd(caller, received, LONG_WAIT))
      << "the door did not end after CR LF: " << visible(received);
  ::close(caller);
  EXPECT_TRUE(socat->waitExit(LONG_WAIT));

  EXPECT_EQ(visible(received), visible(wholeRunFor('1')));
  EXPECT_EQ(socat->log().find(" in module LORVN02"), std::string::npos) << socat->log();
  std::vector<std::string> expected = lines;
  expected[19] = "GR";
  expected[38] = "N";
  expectDropFile(node_, expected);
}

}  // namespace
}  // namespace lorvane::e2e
