// The drawn local screen in a real terminal: the same operations go to the
// screen model and, through build/tools/screen_feed, to a tmux pane of the
// same size; the pane's rows and cursor must be the model's, each byte shown
// as its CP437 glyph.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "door/cp437.h"
#include "door/local_screen.h"

extern char** environ;

namespace lorvane {
namespace {

using namespace std::chrono_literals;

struct Op {
  char kind;  // 'C', 'W' or 'L'
  std::string text;
};
Op W(std::string t) { return {'W', std::move(t)}; }
Op L(std::string t) { return {'L', std::move(t)}; }
Op C() { return {'C', {}}; }

// Runs a program, returns its standard output; exit status in *status.
std::string run(const std::vector<std::string>& args, int* status = nullptr) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string var = *e;
    if (var.rfind("TMUX", 0) == 0 || var.rfind("TERM=", 0) == 0 || var.rfind("LC_", 0) == 0 ||
        var.rfind("LANG=", 0) == 0) {
      continue;
    }
    env.push_back(var);
  }
  env.push_back("TERM=xterm-256color");
  env.push_back("LC_ALL=C.UTF-8");
  std::vector<char*> argv, envp;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};  // a tmux server must not keep our end open
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", 0, 0);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  if (spawned == 0) {
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(out[0], buffer, sizeof buffer)) != 0) {
      if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(out[0]);
  int st = -1;
  if (spawned == 0) ::waitpid(pid, &st, 0);
  if (status != nullptr) *status = spawned == 0 ? st : -1;
  return text;
}

bool haveTmux() {
  int status = -1;
  run({"tmux", "-V"}, &status);
  return status == 0;
}

std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// A tmux server of its own with one pane running screen_feed on a script.
class TmuxPane {
 public:
  TmuxPane(int width, int rows, const std::vector<Op>& ops) {
    static int serial = 0;
    const std::string id = std::to_string(::getpid()) + "-" + std::to_string(++serial);
    title_ = "screen-feed-done-" + id;
    char dirTemplate[] = "/tmp/lorvane-screen-XXXXXX";
    dir_ = ::mkdtemp(dirTemplate);
    socket_ = dir_ + "/tmux";  // a server of its own, gone with the directory
    script_ = dir_ + "/script";
    std::ofstream file(script_);
    for (const Op& op : ops) file << op.kind << (op.kind == 'C' ? "" : " " + hex(op.text)) << "\n";
    file.close();
    const std::string command =
        "exec '" + std::string(LORVANE_TOOLS_DIR) + "/screen_feed' '" + script_ + "' '" + title_ + "'";
    int status = -1;
    tmux({"new-session", "-d", "-x", std::to_string(width), "-y", std::to_string(rows), "-s", "feed", command},
         &status);
    started_ = status == 0;
  }
  ~TmuxPane() {
    tmux({"kill-server"});
    std::remove(script_.c_str());
    std::remove(socket_.c_str());
    ::rmdir(dir_.c_str());
  }

  bool started() const { return started_; }

  /// Waits until the pane has taken in every byte the feed wrote.
  bool waitDone() {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = -1;
      const std::string title = tmux({"display-message", "-p", "-t", "feed", "#{pane_title}"}, &status);
      if (status != 0) return false;  // the server or the pane is gone
      if (title == title_ + "\n") return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  std::string size() { return tmux({"display-message", "-p", "-t", "feed", "#{pane_width}x#{pane_height}"}); }
  std::vector<std::string> rows() { return linesOf(tmux({"capture-pane", "-p", "-t", "feed"})); }
  std::string cursor() { return tmux({"display-message", "-p", "-t", "feed", "#{cursor_x} #{cursor_y}"}); }

 private:
  std::string tmux(std::vector<std::string> args, int* status = nullptr) {
    args.insert(args.begin(), {"tmux", "-u", "-S", socket_, "-f", "/dev/null"});
    return run(args, status);
  }

  std::string socket_, title_, dir_, script_;
  bool started_ = false;
};

// The model's rows as the pane shows them: glyphs, trailing blanks dropped.
std::vector<std::string> modelRows(const LocalScreen& screen) {
  std::vector<std::string> rows;
  for (int r = 1; r <= screen.rows(); ++r) {
    std::string row;
    for (int c = 1; c <= screen.width(); ++c) row += cp437Utf8(screen.cell(r, c));
    row.erase(row.find_last_not_of(' ') + 1);
    rows.push_back(row);
  }
  while (!rows.empty() && rows.back().empty()) rows.pop_back();
  return rows;
}

void expectPaneShowsModel(int width, int rows, const std::vector<Op>& ops) {
  if (!haveTmux()) GTEST_SKIP() << "tmux is not installed";
  LocalScreen screen(width, rows);
  for (const Op& op : ops) {
    if (op.kind == 'C') screen.screenClear();
    else if (op.kind == 'W') screen.screenWrite(op.text);
    else screen.screenWriteLine(op.text);
  }
  TmuxPane pane(width, rows, ops);
  ASSERT_TRUE(pane.started()) << "tmux did not start a session";
  ASSERT_TRUE(pane.waitDone()) << "the feed did not finish (30 s) or its pane went away";
  ASSERT_EQ(pane.size(), std::to_string(width) + "x" + std::to_string(rows) + "\n");
  EXPECT_EQ(pane.rows(), modelRows(screen));
  const int column = std::min(screen.cursorColumn(), screen.width());
  EXPECT_EQ(pane.cursor(), std::to_string(column - 1) + " " + std::to_string(screen.cursorRow() - 1) + "\n");
}

std::string rep(std::size_t n, char c) { return std::string(n, c); }

TEST(ScreenInTmux, PlainLines) {
  expectPaneShowsModel(80, 25, {C(), L(""), L(""), L("  LORVANE display mode door"), L(""), W("Choose Display Mode"),
                                L("")});
}

TEST(ScreenInTmux, WrapAtTheEightyFirstColumn) {
  expectPaneShowsModel(80, 25, {C(), W(rep(81, 'x')), L(""), L(rep(80, '=')), W("next"), W(rep(77, '.')),
                                W("abcd"), W(rep(76, '-'))});
}

TEST(ScreenInTmux, ScrollAtTheBottomOfTheTextArea) {
  std::vector<Op> ops = {C()};
  for (int i = 1; i <= 30; ++i) ops.push_back(L("line " + std::to_string(i)));
  ops.push_back(W(rep(200, '#')));
  expectPaneShowsModel(80, 25, ops);
}

TEST(ScreenInTmux, LeftBlankLeftErases) {
  expectPaneShowsModel(80, 25, {C(), W("Your choice: "), W("1"), W("2"), W("3"), W("\x1d \x1d"), W("\x1d \x1d"),
                                W("7"), L(""), W("12"), L("\x1d \x1d"), L("\x1d \x1d")});
}

TEST(ScreenInTmux, Cp437Glyphs) {
  expectPaneShowsModel(80, 25, {C(), L("\x01\x02\x03\x04\x05\x06 \x08 \x0e\x0f\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1a\x1b \x7f"),
                                L("\xc9\xcd\xcd\xbb \xb0\xb1\xb2\xdb\xdc\xdd\xde\xdf \x80\x81\x82\x9b\x9c\x9d\x9e\x9f"),
                                L("\xc8\xcd\xcd\xbc \xe0\xe1\xe2\xe3\xe4\xe5\xe6\xe7\xe8\xe9\xea\xeb\xec\xed\xee\xef"),
                                L(std::string("a\0b \xf0\xf1\xf2\xf3\xf4\xf5\xf6\xf7\xf8\xf9\xfa\xfb\xfc\xfd\xfe", 20))});
}

TEST(ScreenInTmux, ManyFrames) {
  std::vector<Op> ops = {C(), L("first"), W("\t|tab"), L(""), W("\v"), W("FIRST"), W("\a")};
  for (int i = 0; i < 40; ++i) ops.push_back(i % 3 == 0 ? W(rep(static_cast<std::size_t>(i * 3), 'a' + i % 26))
                                                        : L("frame " + std::to_string(i)));
  ops.push_back(W("\x1e\x1e\x1c\x1c" "up"));
  ops.push_back(C());
  ops.push_back(W("after the clear"));
  ops.push_back(W(rep(80 - 15, '!')));  // ends past the last column
  expectPaneShowsModel(80, 25, ops);
}

std::vector<Op> randomOps(unsigned seed, int width) {
  std::mt19937 rng(seed);
  const std::string shown = std::string("abcXYZ 0\xdb\xb1\xc4\x01\x03\x08\x7f");
  const std::string controls = "\a\t\n\v\f\r\x1c\x1d\x1e\x1f";
  std::vector<Op> ops;
  for (int i = 0; i < 150; ++i) {
    if (rng() % 40 == 0) {
      ops.push_back(C());
      continue;
    }
    std::string text(rng() % static_cast<unsigned>(width + 6), ' ');
    for (char& ch : text) ch = rng() % 6 == 0 ? controls[rng() % controls.size()] : shown[rng() % shown.size()];
    ops.push_back(rng() % 3 == 0 ? L(text) : W(text));
  }
  return ops;
}

TEST(ScreenInTmux, RandomOperationsAtSeveralSizes) {
  expectPaneShowsModel(80, 25, randomOps(1, 80));
  expectPaneShowsModel(20, 6, randomOps(2, 20));
  expectPaneShowsModel(7, 2, randomOps(3, 7));
}

}  // namespace
}  // namespace lorvane
