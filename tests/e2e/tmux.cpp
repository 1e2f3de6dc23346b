#include "e2e/tmux.h"

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace lorvane::e2e {
namespace {

std::string quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') q += "'\\''";
    else q += c;
  }
  return q + "'";
}

std::string capture(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) throw std::runtime_error("popen failed: " + command);
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

}  // namespace

bool Tmux::available() { return std::system("command -v tmux >/dev/null 2>&1") == 0; }

Tmux::Tmux(const std::string& command, int columns, int rows) {
  // A socket in a directory of our own: tmux leaves -L sockets behind in /tmp.
  char dir[] = "/tmp/lorvane-tmux.XXXXXX";
  if (::mkdtemp(dir) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = dir;
  socket_ = dir_ + "/socket";
  run("-f /dev/null new-session -d -x " + std::to_string(columns) + " -y " + std::to_string(rows) +
      " " + quote("TERM=xterm-256color; export TERM; " + command));
  run("set-option -g remain-on-exit on");
}

Tmux::~Tmux() {
  run("kill-server");
  ::unlink(socket_.c_str());
  ::rmdir(dir_.c_str());
}

std::string Tmux::run(const std::string& args) {
  return capture("tmux -S " + socket_ + " " + args + " 2>/dev/null");
}

void Tmux::sendKeys(const std::vector<std::string>& keys) {
  std::string args = "send-keys -t 0";
  for (const auto& k : keys) args += " " + quote(k);
  run(args);
}

std::vector<std::string> Tmux::rows() {
  std::string text = run("capture-pane -p -t 0");
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t at; (at = text.find('\n', start)) != std::string::npos; start = at + 1) {
    std::string line = text.substr(start, at - start);
    while (!line.empty() && line.back() == ' ') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

int Tmux::cursorRow() { return std::atoi(run("display -p -t 0 '#{cursor_y}'").c_str()) + 1; }
int Tmux::cursorColumn() { return std::atoi(run("display -p -t 0 '#{cursor_x}'").c_str()) + 1; }

bool Tmux::waitForText(const std::string& text, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto& r : rows()) {
      if (r.find(text) != std::string::npos) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::string Tmux::screen() {
  std::string s;
  for (const auto& r : rows()) s += r + "\n";
  return s;
}

}  // namespace lorvane::e2e
