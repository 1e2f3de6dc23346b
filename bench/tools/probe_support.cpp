#include "probe_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

namespace probe {

std::int64_t nowNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void die(const std::string& what) {
  std::fprintf(stderr, "bench_probe: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(2);
}

namespace {

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

Pty Pty::open(int columns, int rows) {
  Pty p;
  winsize ws{};
  ws.ws_col = static_cast<unsigned short>(columns);
  ws.ws_row = static_cast<unsigned short>(rows);
  char name[256];
  if (::openpty(&p.master, &p.slave, name, nullptr, &ws) != 0) die("openpty");
  p.slaveName = name;
  ::fcntl(p.master, F_SETFD, FD_CLOEXEC);
  ::fcntl(p.slave, F_SETFD, FD_CLOEXEC);
  ::fcntl(p.master, F_SETFL, ::fcntl(p.master, F_GETFL) | O_NONBLOCK);
  return p;
}

Pty::Pty(Pty&& other) noexcept
    : master(std::exchange(other.master, -1)),
      slave(std::exchange(other.slave, -1)),
      slaveName(std::move(other.slaveName)) {}

Pty& Pty::operator=(Pty&& other) noexcept {
  if (this != &other) {
    closeFd(master);
    closeFd(slave);
    master = std::exchange(other.master, -1);
    slave = std::exchange(other.slave, -1);
    slaveName = std::move(other.slaveName);
  }
  return *this;
}

Pty::~Pty() {
  closeFd(slave);
  closeFd(master);
}

Pipe Pipe::open() {
  Pipe p;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) die("pipe");
  p.read = fds[0];
  p.write = fds[1];
  return p;
}

Pipe::Pipe(Pipe&& other) noexcept
    : read(std::exchange(other.read, -1)), write(std::exchange(other.write, -1)) {}

Pipe& Pipe::operator=(Pipe&& other) noexcept {
  if (this != &other) {
    closeRead();
    closeWrite();
    read = std::exchange(other.read, -1);
    write = std::exchange(other.write, -1);
  }
  return *this;
}

Pipe::~Pipe() {
  closeRead();
  closeWrite();
}
void Pipe::closeRead() { closeFd(read); }
void Pipe::closeWrite() { closeFd(write); }

NodeDir::NodeDir(std::string_view port) {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base != nullptr && *base != 0 ? base : "/tmp") +
                     "/lorvane-bench.XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) die("mkdtemp");
  path_ = tmpl;
  original_ = joinCrLf(sampleLines(port));
  std::ofstream f(path_ + "/DOOR.SYS", std::ios::binary);
  f.write(original_.data(), static_cast<std::streamsize>(original_.size()));
  if (!f) die("writing DOOR.SYS");
}

NodeDir::~NodeDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::optional<std::string> NodeDir::read(std::string_view name) const {
  std::ifstream f(path_ + "/" + std::string(name), std::ios::binary);
  if (!f) return std::nullopt;
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

std::vector<std::string> NodeDir::entries() const {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(path_.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

Started start(const Launch& launch) {
  std::vector<std::string> envStrings = {"PATH=/usr/bin:/bin", "TERM=xterm"};
  for (const auto& [k, v] : launch.env) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> words = launch.wrapper;
  words.push_back(launch.binary);
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const std::string binary = words.front();
  // The child reports the moment of its execve through this pipe.
  Pipe stamp = Pipe::open();

  pid_t pid = ::fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    ::setsid();
    if (launch.controllingTerminal >= 0) ::ioctl(launch.controllingTerminal, TIOCSCTTY, 0);
    // Descriptors are moved above 2 first, so that dup2 onto 0..2 never
    // closes one that a later dup2 still needs.
    int fds[3] = {launch.fd0, launch.fd1, launch.fd2};
    for (int& fd : fds) {
      if (fd >= 0 && fd <= 2) fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    }
    for (int i = 0; i < 3; ++i) {
      const int fd = fds[i] >= 0 ? fds[i] : ::open("/dev/null", O_RDWR);
      ::dup2(fd, i);
    }
    // Nothing else of the probe's (or of whatever started it) leaks into the
    // program; the stamp pipe moves to fd 3 and closes on exec.
    ::dup2(stamp.write, 3);
    ::fcntl(3, F_SETFD, FD_CLOEXEC);
    ::close_range(4, ~0U, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s = 1; s < NSIG; ++s) ::signal(s, SIG_DFL);
    if (::chdir(launch.directory.c_str()) != 0) ::_exit(126);
    std::int64_t t = nowNs();
    if (::write(3, &t, sizeof t) != sizeof t) ::_exit(125);
    ::execve(binary.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  stamp.closeWrite();
  Started s;
  s.pid = pid;
  ssize_t n;
  do {
    n = ::read(stamp.read, &s.execNs, sizeof s.execNs);
  } while (n < 0 && errno == EINTR);
  if (n != sizeof s.execNs) s.execNs = 0;
  return s;
}

bool pump(const std::vector<Stream*>& streams, int timeoutMs) {
  std::vector<pollfd> fds;
  std::vector<Stream*> open;
  for (Stream* s : streams) {
    if (s->fd >= 0 && !s->ended) {
      fds.push_back({s->fd, POLLIN, 0});
      open.push_back(s);
    }
  }
  if (fds.empty()) {
    if (timeoutMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
    return false;
  }
  int r = ::poll(fds.data(), fds.size(), timeoutMs);
  if (r <= 0) return false;
  bool any = false;
  char buf[65536];
  for (std::size_t i = 0; i < fds.size(); ++i) {
    if (fds[i].revents == 0) continue;
    ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
    if (n > 0) {
      open[i]->seen.append(buf, static_cast<std::size_t>(n));
      open[i]->lastByteNs = nowNs();
      any = true;
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      open[i]->ended = true;  // end of file, or EIO once a pty's slave is gone
    }
  }
  return any;
}

bool pumpUntil(const std::vector<Stream*>& streams, const std::function<bool()>& done,
               std::chrono::milliseconds timeout) {
  const std::int64_t deadline = nowNs() + timeout.count() * 1000000;
  while (!done()) {
    std::int64_t left = (deadline - nowNs()) / 1000000;
    if (left <= 0) return false;
    pump(streams, static_cast<int>(std::min<std::int64_t>(left, 50)));
  }
  return true;
}

void pumpQuiet(const std::vector<Stream*>& streams, std::chrono::milliseconds quiet,
               std::chrono::milliseconds limit) {
  const std::int64_t deadline = nowNs() + limit.count() * 1000000;
  while (nowNs() < deadline) {
    if (!pump(streams, static_cast<int>(quiet.count()))) return;
  }
}

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 100);
        continue;
      }
      die("write");
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

namespace {

std::optional<std::string> slurp(const std::string& path) {
  std::ifstream f(path);
  if (!f) return std::nullopt;
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

std::int64_t fieldAfter(const std::string& text, const std::string& label) {
  std::size_t at = text.find(label);
  if (at == std::string::npos) return -1;
  return std::strtoll(text.c_str() + at + label.size(), nullptr, 10);
}

}  // namespace

ProcSample sampleProcess(pid_t pid) {
  ProcSample sample;
  const std::string taskDir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(taskDir.c_str());
  if (d == nullptr) return sample;
  sample.ok = true;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string dir = taskDir + "/" + e->d_name;
    auto sched = slurp(dir + "/schedstat");
    auto status = slurp(dir + "/status");
    if (!sched || !status) {
      sample.ok = false;
      continue;
    }
    sample.cpuNs += std::strtoll(sched->c_str(), nullptr, 10);
    std::int64_t vol = fieldAfter(*status, "\nvoluntary_ctxt_switches:");
    std::int64_t invol = fieldAfter(*status, "\nnonvoluntary_ctxt_switches:");
    if (vol < 0 || invol < 0) sample.ok = false;
    sample.wakeups += vol + invol;
  }
  ::closedir(d);
  return sample;
}

std::int64_t privateKiB(pid_t pid) {
  auto rollup = slurp("/proc/" + std::to_string(pid) + "/smaps_rollup");
  if (!rollup) return -1;
  std::int64_t clean = fieldAfter(*rollup, "\nPrivate_Clean:");
  std::int64_t dirty = fieldAfter(*rollup, "\nPrivate_Dirty:");
  if (clean < 0 || dirty < 0) return -1;
  return clean + dirty;
}

std::int64_t statusKiB(pid_t pid, const std::string& name) {
  auto status = slurp("/proc/" + std::to_string(pid) + "/status");
  if (!status) return -1;
  return fieldAfter("\n" + *status, "\n" + name + ":");
}

std::int64_t straceTotalCalls(const std::string& path) {
  auto text = slurp(path);
  if (!text) return -1;
  // "100.00    0.000321           2       154        12 total": the calls
  // are the fourth column.
  std::size_t end = text->rfind(" total");
  if (end == std::string::npos) return -1;
  std::size_t start = text->rfind('\n', end);
  std::string row = text->substr(start == std::string::npos ? 0 : start + 1, end - start);
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < row.size()) {
    while (i < row.size() && row[i] == ' ') ++i;
    std::size_t j = i;
    while (j < row.size() && row[j] != ' ' && row[j] != '\n') ++j;
    if (j > i) words.push_back(row.substr(i, j - i));
    i = j + 1;
  }
  if (words.size() < 4) return -1;
  return std::stoll(words[3]);
}

std::optional<Ended> reap(pid_t pid, const std::vector<Stream*>& streams,
                          std::chrono::milliseconds timeout) {
  const std::int64_t deadline = nowNs() + timeout.count() * 1000000;
  for (;;) {
    int status = 0;
    rusage ru{};
    pid_t r = ::wait4(pid, &status, WNOHANG, &ru);
    if (r == pid) {
      Ended e;
      e.status = status;
      e.cpuUs = (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000000 + ru.ru_utime.tv_usec +
                ru.ru_stime.tv_usec;
      return e;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (nowNs() >= deadline) return std::nullopt;
    pump(streams, 5);
  }
}

void killAndReap(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

bool exitedZero(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

double quantile(std::vector<double> values, double q) {
  if (values.empty()) return std::nan("");
  std::sort(values.begin(), values.end());
  const double at = q * static_cast<double>(values.size() - 1);
  const auto lo = static_cast<std::size_t>(std::floor(at));
  const auto hi = static_cast<std::size_t>(std::ceil(at));
  const double frac = at - static_cast<double>(lo);
  return values[lo] + (values[hi] - values[lo]) * frac;
}

void Json::key(const std::string& k) {
  if (!body_.empty()) body_ += ", ";
  body_ += "\"" + k + "\": ";
}

Json& Json::num(const std::string& k, double value) {
  key(k);
  if (std::isfinite(value)) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.6g", value);
    body_ += buf;
  } else {
    body_ += "null";
  }
  return *this;
}

Json& Json::integer(const std::string& k, std::int64_t value) {
  key(k);
  body_ += std::to_string(value);
  return *this;
}

Json& Json::boolean(const std::string& k, bool value) {
  key(k);
  body_ += value ? "true" : "false";
  return *this;
}

Json& Json::text(const std::string& k, std::string_view value) {
  key(k);
  body_ += '"';
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      body_ += '\\';
      body_ += c;
    } else if (u < 0x20 || u >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", u);
      body_ += buf;
    } else {
      body_ += c;
    }
  }
  body_ += '"';
  return *this;
}

std::string Json::str() const { return "{" + body_ + "}"; }

}  // namespace probe
