// The door at rest and at its quickest: waiting at the prompt, starting up,
// echoing one byte.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "door/door_driver.h"
#include "probe_door.h"
#include "probe_measures.h"

namespace probe {

std::string arg(const Args& args, const std::string& key, const std::string& fallback) {
  auto it = args.find(key);
  return it == args.end() ? fallback : it->second;
}

// The fallback takes the same road through text as a given value. std::stol throws when the text
// does not begin with a number or the number does not fit a long.
long argInt(const Args& args, const std::string& key, long fallback) {
  return std::stol(arg(args, key, std::to_string(fallback)));
}

// One JSON object a line, flushed at once, so a reader on a pipe gets each result as it is made
// and keeps it if a later measure fails.
void emit(const Json& j) {
  std::printf("%s\n", j.str().c_str());
  std::fflush(stdout);
}

// Waits up to 200 ms more for the program to end. If it does, finish() has reaped it and drained
// its streams, so the last output is part of the message.
std::string whyNoPrompt(DoorRun& run) {
  auto ended = run.finish(200ms);
  std::string why = ended ? "ended before the prompt" : "no prompt in time";
  if (ended) why += " (wait status " + std::to_string(ended->status) + ")";
  if (!run.errors.seen.empty()) why += "; stderr: " + run.errors.seen.substr(0, 200);
  const std::string& got = run.road() == Road::Local ? run.local.seen : run.caller.seen;
  // Keeps at most the last 60 bytes: with 100 received, the text starts at byte 40.
  if (!got.empty()) why += "; last bytes: " + got.substr(got.size() > 60 ? got.size() - 60 : 0);
  return why;
}

int measureWaiting(const Args& args) {
  const std::string door = arg(args, "door", "");
  const std::string trivial = arg(args, "trivial", "");
  const long seconds = argInt(args, "seconds", 5);

  struct Subject {
    std::string name;
    // A DoorRun can be neither copied nor moved, so the vector holds pointers. The streams then
    // keep their addresses when the vector grows, which the list of Stream pointers below relies
    // on.
    std::unique_ptr<DoorRun> run;
    std::string error;
    ProcSample before;
  };
  std::vector<Subject> subjects;
  for (Road road : {Road::CallerPty, Road::CallerPipes, Road::Local, Road::Device}) {
    subjects.push_back({roadName(road), std::make_unique<DoorRun>(door, road), "", {}});
  }
  if (!trivial.empty()) {
    subjects.push_back({"trivial", std::make_unique<DoorRun>(trivial, Road::CallerPty), "", {}});
  }

  std::vector<Stream*> all;
  for (auto& s : subjects) {
    for (Stream* st : s.run->streams()) all.push_back(st);
  }
  // A program whose output has ended counts as settled, so one that dies early does not hold the
  // others up for the full 10 s. The next loop gives it its error.
  pumpUntil(all, [&] {
    for (auto& s : subjects) {
      if (!s.run->promptShown() && !s.run->outputEnded()) return false;
    }
    return true;
  }, 10s);
  for (auto& s : subjects) {
    if (!s.run->promptShown()) s.error = whyNoPrompt(*s.run);
  }
  // Whatever the start left to do (a key decoder's timer, buffered output)
  // settles before the count begins.
  pumpQuiet(all, 300ms, 1s);

  for (auto& s : subjects) {
    // All subjects are watched over the same stretch of time, so the measure takes one period, not
    // one for each subject.
    if (s.error.empty()) s.before = sampleProcess(s.run->pid());
  }
  const std::int64_t t0 = nowNs();
  while (nowNs() - t0 < seconds * 1000000000) pump(all, 100);
  // pump() may wait up to 100 ms past the end of the period, so the time that really passed is
  // reported, not the number of seconds asked for.
  const std::int64_t elapsed = nowNs() - t0;

  for (auto& s : subjects) {
    Json j;
    j.text("measure", "waiting").text("subject", s.name);
    if (s.error.empty()) {
      ProcSample after = sampleProcess(s.run->pid());
      std::int64_t kib = privateKiB(s.run->pid());
      if (!s.before.ok || !after.ok) s.error = "the process ended while it was watched";
      j.num("seconds", static_cast<double>(elapsed) / 1e9)
          .num("cpu_ms", static_cast<double>(after.cpuNs - s.before.cpuNs) / 1e6)
          .integer("wakeups", after.wakeups - s.before.wakeups)
          .integer("private_kib", kib)
          .integer("rss_anon_kib", statusKiB(s.run->pid(), "RssAnon"))
          .integer("hwm_kib", statusKiB(s.run->pid(), "VmHWM"));
    }
    j.boolean("ok", s.error.empty());
    if (!s.error.empty()) j.text("error", s.error);
    emit(j);
  }
  return 0;
}

int measureStartup(const Args& args) {
  const std::string door = arg(args, "door", "");
  const std::string trivial = arg(args, "trivial", "");
  const long reps = argInt(args, "reps", 200);
  // Both programs run in this one node directory, so neither is given a different one to start in.
  NodeDir node("COM1:");

  std::vector<double> doorUs, trivialUs;
  std::string doorError, trivialError;
  for (long i = 0; i < reps; ++i) {
    // Door and baseline take turns within each repetition, so a slow spell of the machine falls on
    // both and not on one of them.
    for (bool isDoor : {true, false}) {
      DoorRun run(isDoor ? door : trivial, Road::CallerPty, &node);
      if (!run.waitPrompt()) {
        (isDoor ? doorError : trivialError) = whyNoPrompt(run);
        continue;
      }
      // The baseline is comparable only while it sends what the door sends, so its output is
      // checked byte for byte and a run that differs gives no time.
      if (!isDoor && run.caller.seen != "\r\n" + callerMenuPass()) {
        trivialError = "the trivial program sent other bytes than the door";
        continue;
      }
      // The end is the time stamp of the last byte received, not the moment waitPrompt() returned,
      // so the probe's own checking afterwards is left out.
      const double us = static_cast<double>(run.caller.lastByteNs - run.execNs()) / 1e3;
      (isDoor ? doorUs : trivialUs).push_back(us);
    }
    // Without this, a door that never shows its prompt could cost the full timeout in every
    // repetition. After one good start, later failures are recorded and the loop goes on.
    if (!doorError.empty() && doorUs.empty()) break;  // it will not start at all
  }
  for (bool isDoor : {true, false}) {
    const auto& v = isDoor ? doorUs : trivialUs;
    const auto& err = isDoor ? doorError : trivialError;
    Json j;
    j.text("measure", "startup").text("subject", isDoor ? "door" : "trivial");
    j.integer("reps", static_cast<std::int64_t>(v.size()))
        .num("median_us", quantile(v, 0.5))
        .num("p90_us", quantile(v, 0.9))
        .num("min_us", quantile(v, 0.0));
    j.boolean("ok", !v.empty() && err.empty());
    if (!err.empty()) j.text("error", err);
    emit(j);
  }
  return 0;
}

int measureEcho(const Args& args) {
  const std::string door = arg(args, "door", "");
  const std::string echo = arg(args, "echo", "");
  const long reps = argInt(args, "reps", 2000);
  const long warmUp = 20;

  struct Subject {
    std::string name;
    std::unique_ptr<DoorRun> run;
    std::vector<double> us;
    std::string error;
  };
  std::vector<Subject> subjects;
  subjects.push_back({"caller_pty", std::make_unique<DoorRun>(door, Road::CallerPty), {}, ""});
  subjects.push_back({"device", std::make_unique<DoorRun>(door, Road::Device), {}, ""});
  subjects.push_back({"bare_echo", std::make_unique<DoorRun>(echo, Road::CallerPty), {}, ""});
  for (auto& s : subjects) {
    if (!s.run->waitPrompt()) s.error = whyNoPrompt(*s.run);
  }

  // "1" and backspace in turn: the answer never grows past one byte, and the
  // door echoes each of them (backspace as the byte 8).
  std::vector<ProcSample> cpuBefore(subjects.size());
  for (long i = 0; i < warmUp + reps; ++i) {
    // The processor time is first read once the warm-up keys are done, so it covers the same keys
    // as the echo times.
    if (i == warmUp) {
      for (std::size_t k = 0; k < subjects.size(); ++k) {
        cpuBefore[k] = sampleProcess(subjects[k].run->pid());
      }
    }
    const char byte = (i % 2 == 0) ? '1' : '\b';
    for (auto& s : subjects) {
      // A subject that failed once is skipped from then on, so a lost echo costs its 5 s wait only
      // once and the others carry on.
      if (!s.error.empty()) continue;
      Stream& c = s.run->caller;
      // This is also the index at which the echo will land, which lets the check below compare
      // that byte with the one typed. The check tests got first, since without an echo there is no
      // byte there.
      const std::size_t before = c.seen.size();
      const std::int64_t t0 = nowNs();
      writeAll(s.run->callerInput(), std::string_view(&byte, 1));
      const bool got = pumpUntil(s.run->streams(), [&] { return c.seen.size() > before; }, 5s);
      if (!got || c.seen[before] != byte) {
        s.error = got ? "echo was not the byte typed" : "no echo within 5 s";
        continue;
      }
      if (i >= warmUp) s.us.push_back(static_cast<double>(c.lastByteNs - t0) / 1e3);
    }
  }
  for (std::size_t k = 0; k < subjects.size(); ++k) {
    auto& s = subjects[k];
    const ProcSample after = sampleProcess(s.run->pid());
    Json j;
    j.text("measure", "echo").text("subject", s.name);
    j.integer("reps", static_cast<std::int64_t>(s.us.size()))
        .num("median_us", quantile(s.us, 0.5))
        .num("p90_us", quantile(s.us, 0.9));
    // Spreads the processor time over the keys that were timed: 30 ms for 2000 keys is 30000 us /
    // 2000 = 15 us a key. With no timed key the figure is left out, which also avoids dividing by
    // zero.
    if (cpuBefore[k].ok && after.ok && !s.us.empty()) {
      j.num("cpu_per_key_us", static_cast<double>(after.cpuNs - cpuBefore[k].cpuNs) / 1e3 /
                                  static_cast<double>(s.us.size()));
    }
    j.boolean("ok", s.error.empty() && !s.us.empty());
    if (!s.error.empty()) j.text("error", s.error);
    emit(j);
  }
  return 0;
}

}  // namespace probe
