// System calls per echoed key and per run (counted by strace -c), and the
// time from a caller's hang-up to the program's exit.
#include <poll.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "probe_door.h"
#include "probe_measures.h"

namespace probe {
namespace {

// The count stays at -1 until a summary has been read, so a failed run is not taken for one that
// made no calls.
struct Counted {
  std::int64_t calls = -1;
  std::string error;
};

// One run of `binary` on `road` under strace: the prompt, `keys` keys typed
// ("1" and backspace in turn, each waited for as its echo), then Enter.
Counted countRun(const std::string& strace, const std::string& binary, Road road, long keys) {
  char path[] = "/tmp/lorvane-strace-XXXXXX";
  // mkstemp creates the file, which makes the name this run's own. strace opens it again by name
  // through -o, so the descriptor is not kept.
  int fd = ::mkstemp(path);
  if (fd < 0) return {-1, "mkstemp failed"};
  ::close(fd);
  Counted c;
  {
    // -f follows threads and child processes, and -o keeps the summary out of the program's fd 2.
    // strace writes its -c table at the end of the trace, so the run must finish before the file
    // is read.
    DoorRun run(binary, road, nullptr, {strace, "-f", "-qq", "-c", "-o", path});
    if (!run.waitPrompt()) {
      c.error = whyNoPrompt(run);
    } else {
      // What is typed before the program waits for the answer may be thrown
      // away: give it time to get there.
      std::this_thread::sleep_for(150ms);
      for (long i = 0; i < keys && c.error.empty(); ++i) {
        const char byte = (i % 2 == 0) ? '1' : '\b';
        // The size is taken before the write, so an echo that arrives at once still counts as new.
        // Waiting for it keeps the keys apart: several sent together could be taken in by one
        // read, and the calls per key would come out too low.
        const std::size_t before = run.caller.seen.size();
        writeAll(run.callerInput(), std::string_view(&byte, 1));
        if (!pumpUntil(run.streams(), [&] { return run.caller.seen.size() > before; }, 5s)) {
          c.error = "no echo within 5 s";
        }
      }
      writeAll(run.callerInput(), "\r");
      if (!run.finish(10s)) c.error = "did not end after Enter";
    }
  }
  if (c.error.empty()) {
    c.calls = straceTotalCalls(path);
    if (c.calls < 0) c.error = "no strace summary";
  }
  ::unlink(path);
  return c;
}

}  // namespace

int measureSyscalls(const Args& args) {
  const std::string strace = arg(args, "strace", "");
  const long keys = argInt(args, "keys", 200);
  struct Subject {
    const char* name;
    std::string binary;
    Road road;
    bool keys;  // echoes keys (the trivial program reads one byte and ends)
  };
  const Subject subjects[] = {{"caller_pty", arg(args, "door", ""), Road::CallerPty, true},
                              {"device", arg(args, "door", ""), Road::Device, true},
                              {"bare_echo", arg(args, "echo", ""), Road::CallerPty, true},
                              {"trivial", arg(args, "trivial", ""), Road::CallerPty, false}};
  for (const Subject& s : subjects) {
    Json j;
    j.text("measure", "syscalls").text("subject", s.name);
    if (strace.empty() || s.binary.empty()) {
      j.boolean("ok", false).text("error", strace.empty() ? "no strace" : "no program");
      emit(j);
      continue;
    }
    // The run without keys holds the calls of start-up, menu and exit. Subtracting it from the run
    // with keys leaves the keys' share: 150 and 1350 calls with 200 keys give (1350 - 150) / 200 =
    // 6 per key.
    Counted plain = countRun(strace, s.binary, s.road, 0);
    Counted typed = s.keys && plain.error.empty() ? countRun(strace, s.binary, s.road, keys)
                                                  : Counted{};
    // A failed plain run takes precedence, because the typed run is then skipped and its Counted
    // holds only the defaults.
    std::string error = !plain.error.empty() ? plain.error : s.keys ? typed.error : "";
    j.integer("per_run", plain.calls);
    if (s.keys && error.empty()) {
      j.integer("keys", keys).num(
          "per_key", static_cast<double>(typed.calls - plain.calls) / static_cast<double>(keys));
    }
    j.boolean("ok", error.empty());
    if (!error.empty()) j.text("error", error);
    emit(j);
  }
  return 0;
}

int measureHangup(const Args& args) {
  const long reps = argInt(args, "reps", 30);
  struct Subject {
    const char* name;
    std::string binary;
    Road road;
  };
  const Subject subjects[] = {{"caller_pty", arg(args, "door", ""), Road::CallerPty},
                              {"device", arg(args, "door", ""), Road::Device},
                              {"trivial", arg(args, "trivial", ""), Road::CallerPty}};
  for (const Subject& s : subjects) {
    std::vector<double> us;
    std::string error;
    bool allZero = true;
    for (long i = 0; i < reps && error.empty(); ++i) {
      // A hang-up ends the program, so every repetition starts a new one. The first error stops
      // the repetitions, and the times gathered until then are still reported.
      DoorRun run(s.binary, s.road);
      if (!run.waitPrompt()) {
        error = whyNoPrompt(run);
        break;
      }
      std::this_thread::sleep_for(50ms);  // asleep, waiting for the answer
      // A pidfd becomes readable when its process ends, so poll() wakes at the exit itself without
      // reaping the process. It is opened before the clock starts, which keeps its cost out of the
      // time.
      const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, run.pid(), 0));
      if (pidfd < 0) {
        error = "pidfd_open failed";
        break;
      }
      const std::int64_t t0 = nowNs();
      run.hangUp();
      pollfd p{pidfd, POLLIN, 0};
      const int ready = ::poll(&p, 1, 2000);
      const std::int64_t t1 = nowNs();
      ::close(pidfd);
      if (ready != 1) {
        error = "still running 2 s after the hang-up";
        break;
      }
      us.push_back(static_cast<double>(t1 - t0) / 1e3);
      // The process is reaped only after the clock has stopped. An exit status other than zero
      // shows in exit_zero but does not make the measure fail.
      auto ended = run.finish(2s);
      if (!ended || !exitedZero(ended->status)) allZero = false;
    }
    Json j;
    j.text("measure", "hangup").text("subject", s.name);
    j.integer("reps", static_cast<std::int64_t>(us.size()))
        .num("median_us", quantile(us, 0.5))
        .num("max_us", quantile(us, 1.0))
        .boolean("exit_zero", allZero);
    j.boolean("ok", error.empty() && !us.empty());
    if (!error.empty()) j.text("error", error);
    emit(j);
  }
  return 0;
}

}  // namespace probe
