/*
 * Starts a child process with a time stamp taken just before its exec, drains its output with
 * poll, reaps it with its CPU use and writes figures as JSON. start() gives the pid that reap() or
 * killAndReap() collects. In between, pump() appends to the caller's Stream objects, and
 * pumpUntil(), pumpQuiet() and reap() are loops around it. No thread runs here, so a child's
 * output is read just while one of these loops is called.
 */
#include "probe_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include <utility>

namespace probe {

std::int64_t nowNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// errno is read here, so call this straight after the failing call, before anything else can
// change it.
void die(const std::string& what) {
  std::fprintf(stderr, "bench_probe: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(2);
}

NodeDir::NodeDir(std::string_view port)
    : lorvane::testing::NodeDir([] {
        const char* base = std::getenv("TMPDIR");
        return std::string(base != nullptr && *base != 0 ? base : "/tmp");
      }()),
      original_(lorvane::testing::sampleFile(port)) {
  write("DOOR.SYS", original_);
}

Started start(const Launch& launch) {
  // The child reports the moment of its execve through this pipe.
  Pipe stamp = Pipe::open();
  lorvane::testing::Launch what;
  // With a wrapper, its first word is the program started, so the pid and the exec time belong to
  // the wrapper.
  what.argv = launch.wrapper;
  what.argv.push_back(launch.binary);
  what.directory = launch.directory;
  what.environment = lorvane::testing::cleanEnvironment(launch.env);
  what.fd0 = launch.fd0;
  what.fd1 = launch.fd1;
  what.fd2 = launch.fd2;
  what.fd3 = stamp.write;
  what.controllingTerminal = launch.controllingTerminal;
  what.beforeExec = [] {
    std::int64_t t = nowNs();
    // _exit skips the exit handlers and stdio buffers copied from the parent, which must not run
    // twice.
    if (::write(3, &t, sizeof t) != sizeof t) ::_exit(125);
  };
  Started s;
  s.pid = lorvane::testing::launch(what);
  // The parent's own write end must go first: while it is open, a child that dies before stamping
  // would leave the read below waiting forever.
  stamp.closeWrite();
  ssize_t n;
  do {
    n = ::read(stamp.read, &s.execNs, sizeof s.execNs);
  } while (n < 0 && errno == EINTR);
  if (n != sizeof s.execNs) s.execNs = 0;
  return s;
}

// fds and open are filled together, so index i names the same stream in both.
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
    // With no stream left to poll, sleeping keeps the loops built on this from spinning.
    if (timeoutMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
    return false;
  }
  int r = ::poll(fds.data(), fds.size(), timeoutMs);
  if (r <= 0) return false;
  bool any = false;
  char buf[65536];
  for (std::size_t i = 0; i < fds.size(); ++i) {
    // A hang-up without POLLIN is read too: read() gives any remaining bytes first, then the end.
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
    // Waits are cut to 50 ms so that a done() that depends on the clock or on a process is asked
    // again even when no bytes come.
    pump(streams, static_cast<int>(std::min<std::int64_t>(left, 50)));
  }
  return true;
}

void pumpQuiet(const std::vector<Stream*>& streams, std::chrono::milliseconds quiet,
               std::chrono::milliseconds limit) {
  const std::int64_t deadline = nowNs() + limit.count() * 1000000;
  while (nowNs() < deadline) {
    // Each pump waits a full quiet period, so the call may pass the limit by up to that much.
    if (!pump(streams, static_cast<int>(quiet.count()))) return;
  }
}

std::int64_t straceTotalCalls(const std::string& path) {
  std::ifstream f(path);
  if (!f) return -1;
  // "100.00    0.000321           2       154        12 total": the calls
  // are the fourth column of the last row.
  std::string row, line;
  while (std::getline(f, line)) {
    if (line.size() >= 6 && line.compare(line.size() - 6, 6, " total") == 0) row = line;
  }
  std::istringstream words(row);
  std::string word;
  for (int column = 1; words >> word; ++column) {
    if (column == 4) return std::strtoll(word.c_str(), nullptr, 10);
  }
  return -1;
}

std::optional<Ended> reap(pid_t pid, const std::vector<Stream*>& streams,
                          std::chrono::milliseconds timeout) {
  const std::int64_t deadline = nowNs() + timeout.count() * 1000000;
  for (;;) {
    int status = 0;
    rusage ru{};
    // WNOHANG lets the loop keep pumping: a child blocked on a full pty or pipe could not exit
    // otherwise. A zero timeout still checks once.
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
  // kill() takes 0 and negative pids as process groups, or as every process it may signal.
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

double quantile(std::vector<double> values, double q) {
  if (values.empty()) return std::nan("");
  std::sort(values.begin(), values.end());
  // The position falls between two sorted values: for 1, 2, 3, 10 and q 0.5 it is 1.5, giving 2 +
  // (3 - 2) * 0.5 = 2.5.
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
  // JSON has no NaN or infinity, so quantile() of no values comes out as null.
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
