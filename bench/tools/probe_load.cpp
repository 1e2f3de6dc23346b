// The door under load: many nodes at once, a caller who floods the line, and
// answers of growing size.
#include <sys/wait.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "probe_door.h"
#include "probe_measures.h"

namespace probe {
namespace {

std::vector<long> parseSizes(const std::string& list) {
  std::vector<long> sizes;
  std::stringstream s(list);
  for (std::string item; std::getline(s, item, ',');) sizes.push_back(std::stol(item));
  return sizes;
}

// Printable bytes that never read as a number (the first is a letter, there
// are no digits), already upper case, so the door echoes them unchanged.
std::string printable(std::size_t size) {
  static const std::string PATTERN = "XYZ ABCDEFGHIJKLMNOPQRSTUVW";
  std::string s;
  s.reserve(size);
  while (s.size() < size) s += PATTERN;
  s.resize(size);
  return s;
}

// The sample drop file after the answer 2: lines 20 and 39 set, all else kept.
std::string withMonoText() { return lorvane::testing::afterAnswer(sampleLines("COM1:"), 2); }

// The drop file as the run left it, against what it should hold.
bool dropFileIs(const DoorRun& run, const std::string& want) {
  return run.node().exists("DOOR.SYS") && run.node().read("DOOR.SYS") == want &&
         run.node().entries() == std::vector<std::string>{"DOOR.SYS"};
}

Road roadFrom(const std::string& name) {
  if (name == "device") return Road::Device;
  if (name == "device_pipes") return Road::DevicePipes;
  if (name == "caller_pipes") return Road::CallerPipes;
  return Road::CallerPty;
}

// `count` trivial C doors at once, each on its own pty and node directory,
// as the doors are run below: all at the prompt, then "2" to each, which ends
// it. Their CPU in microseconds, or -1 when one of them did not end cleanly.
std::int64_t trivialNodesCpuUs(const std::string& trivial, std::size_t count) {
  std::vector<std::unique_ptr<DoorRun>> runs;
  std::vector<Stream*> all;
  for (std::size_t i = 0; i < count; ++i) {
    runs.push_back(std::make_unique<DoorRun>(trivial, Road::CallerPty));
    for (Stream* st : runs.back()->streams()) all.push_back(st);
  }
  auto every = [&](auto&& test) {
    return std::all_of(runs.begin(), runs.end(), [&](auto& r) { return test(*r); });
  };
  pumpUntil(all, [&] { return every([](DoorRun& r) { return r.promptShown() || r.outputEnded(); }); },
            60s);
  const bool prompted = every([](DoorRun& r) { return r.promptShown(); });
  for (auto& r : runs) writeAll(r->callerInput(), "2");
  std::int64_t cpuUs = 0;
  bool clean = prompted;
  for (auto& r : runs) {
    auto ended = r->finish(60s);
    if (!ended || !exitedZero(ended->status)) {
      clean = false;
      continue;
    }
    cpuUs += ended->cpuUs;
  }
  return clean ? cpuUs : -1;
}

}  // namespace

int measureNodes(const Args& args) {
  const std::string door = arg(args, "door", "");
  const std::string trivial = arg(args, "trivial", "");
  const auto count = static_cast<std::size_t>(argInt(args, "count", 200));
  // The baseline, in the same run: a plain C program doing the least of the
  // same (the menu's bytes out, one byte in), as many at once, once before
  // the doors and once after, so that a machine whose load changes meanwhile
  // weighs on both alike.
  const std::int64_t trivialBeforeUs = trivial.empty() ? -1 : trivialNodesCpuUs(trivial, count);
  std::vector<std::unique_ptr<DoorRun>> runs;
  std::vector<Stream*> all;
  for (std::size_t i = 0; i < count; ++i) {
    runs.push_back(std::make_unique<DoorRun>(door, Road::CallerPty));
    for (Stream* st : runs.back()->streams()) all.push_back(st);
  }
  const std::int64_t t0 = runs.front()->execNs();
  auto every = [&](auto&& test) {
    return std::all_of(runs.begin(), runs.end(), [&](auto& r) { return test(*r); });
  };
  std::string error;

  pumpUntil(all, [&] { return every([](DoorRun& r) { return r.promptShown() || r.outputEnded(); }); },
            60s);
  const bool prompted = every([](DoorRun& r) { return r.promptShown(); });
  const std::int64_t tPrompts = nowNs();
  if (!prompted) error = "not every door reached the prompt";
  std::size_t answered = 0;
  if (prompted) {
    // "2", its echo, then the carriage return alone: two chunks for each door.
    for (auto& r : runs) writeAll(r->callerInput(), "2");
    const std::string echoed = callerMenuPass() + "2";
    auto echoSeen = [&](DoorRun& r) {
      return r.caller.seen.size() >= echoed.size() &&
             r.caller.seen.compare(r.caller.seen.size() - echoed.size(), echoed.size(), echoed) == 0;
    };
    if (!pumpUntil(all, [&] { return every(echoSeen); }, 60s)) error = "not every door echoed 2";
    for (auto& r : runs) writeAll(r->callerInput(), "\r");
    answered = runs.size();
  }

  std::int64_t cpuUs = 0;
  std::size_t right = 0;
  std::string firstWrong;
  const std::string wantDropFile = withMonoText();
  const std::string wantCaller = CR_LF + callerMenuPass() + "2" + CR_LF + CR_LF;
  for (auto& r : runs) {
    auto ended = r->finish(60s);
    if (!ended) continue;
    cpuUs += ended->cpuUs;
    const bool ok = exitedZero(ended->status) && r->caller.seen == wantCaller &&
                    dropFileIs(*r, wantDropFile) && r->errors.seen.empty();
    if (ok) ++right;
    else if (firstWrong.empty()) firstWrong = "node " + r->node().path() + ": " +
                                              (exitedZero(ended->status) ? "output or drop file differs"
                                                                         : "did not exit 0");
  }
  const std::int64_t t1 = nowNs();
  if (error.empty() && right != count) error = firstWrong.empty() ? "a door did not end" : firstWrong;
  const std::int64_t trivialAfterUs = trivial.empty() ? -1 : trivialNodesCpuUs(trivial, count);
  const std::int64_t trivialCpuUs =
      trivialBeforeUs < 0 || trivialAfterUs < 0 ? -1 : (trivialBeforeUs + trivialAfterUs) / 2;

  Json j;
  j.text("measure", "nodes").integer("count", static_cast<std::int64_t>(count))
      .integer("answered", static_cast<std::int64_t>(answered))
      .integer("right", static_cast<std::int64_t>(right))
      .num("prompts_ms", static_cast<double>(tPrompts - t0) / 1e6)
      .num("wall_ms", static_cast<double>(t1 - t0) / 1e6)
      .num("cpu_ms", static_cast<double>(cpuUs) / 1e3)
      .num("trivial_cpu_ms", trivialCpuUs < 0 ? -1.0 : static_cast<double>(trivialCpuUs) / 1e3)
      .num("trivial_before_ms", static_cast<double>(trivialBeforeUs) / 1e3)
      .num("trivial_after_ms", static_cast<double>(trivialAfterUs) / 1e3)
      .boolean("ok", error.empty());
  if (!error.empty()) j.text("error", error);
  emit(j);
  return 0;
}

int measureBurst(const Args& args) {
  const std::string door = arg(args, "door", "");
  const auto bytes = static_cast<std::size_t>(argInt(args, "bytes", 1 << 20));
  DoorRun run(door, Road::Device);
  Json j;
  j.text("measure", "burst").integer("bytes", static_cast<std::int64_t>(bytes));
  if (!run.waitPrompt()) {
    emit(j.boolean("ok", false).text("error", whyNoPrompt(run)));
    return 0;
  }
  pumpQuiet(run.streams(), 50ms, 500ms);
  const ProcSample atPrompt = sampleProcess(run.pid());
  const std::size_t before = run.caller.seen.size();
  const std::string flood = printable(bytes);

  // The failure report on the sysop's terminal waits for a key there; the
  // probe presses one once the report's own pause is over.
  std::optional<Ended> ended;
  std::int64_t hitKeySeen = 0, lastKey = 0;
  auto doorEnded = [&] {
    if (!ended) ended = run.finish(0ms);
    if (ended) return true;
    if (hitKeySeen == 0 && run.local.seen.find("Hit any key") != std::string::npos) hitKeySeen = nowNs();
    const std::int64_t now = nowNs();
    if (hitKeySeen != 0 && now - hitKeySeen > 700000000 && now - lastKey > 500000000) {
      writeAll(run.localInput(), "x");
      lastKey = now;
    }
    return false;
  };
  const std::int64_t t0 = nowNs();
  const std::size_t sent = sendWhilePumping(run.callerInput(), flood, run.streams(), doorEnded);
  // The answer may still be short of the limit (bytes lost on the way): once
  // nothing has come back for a while, the door is only waiting.
  std::size_t echoedBefore = 0;
  std::int64_t lastChange = nowNs();
  pumpUntil(run.streams(), [&] {
    if (doorEnded()) return true;
    const std::size_t now = run.caller.seen.size() + run.local.seen.size();
    if (now != echoedBefore) {
      echoedBefore = now;
      lastChange = nowNs();
    }
    return hitKeySeen == 0 && nowNs() - lastChange > 3000000000;
  }, 30s);
  const std::int64_t t1 = nowNs();

  const std::string report = "Out of string space in module ";
  const bool reported = run.local.seen.find(report) != std::string::npos;
  const bool untouched = dropFileIs(run, run.node().original());
  j.integer("sent", static_cast<std::int64_t>(sent))
      .integer("echoed", static_cast<std::int64_t>(run.caller.seen.size() - before))
      .boolean("out_of_string_space", reported)
      .boolean("exit_zero", ended && exitedZero(ended->status))
      .boolean("drop_file_untouched", untouched)
      .num("wall_ms", static_cast<double>(t1 - t0) / 1e6)
      .num("cpu_ms", ended ? static_cast<double>(ended->cpuUs * 1000 - atPrompt.cpuNs) / 1e6 : -1)
      .num("total_cpu_ms", ended ? static_cast<double>(ended->cpuUs) / 1e3 : -1);
  std::string error;
  if (!ended) {
    error = "the door did not end: its answer holds the " +
            std::to_string(run.caller.seen.size() - before) +
            " bytes it echoed and it waits for more; the rest of the burst was lost";
  }
  else if (!reported) error = "no \"Out of string space\" report on the local side";
  else if (!exitedZero(ended->status)) error = "exit status " + std::to_string(ended->status);
  else if (!untouched) error = "the drop file changed";
  j.boolean("ok", error.empty());
  if (!error.empty()) j.text("error", error);
  emit(j);
  return 0;
}

namespace {

struct TakenIn {
  double cpuMs = 0;       // from the prompt to the last echo
  double totalCpuMs = 0;  // the whole run (the door only)
  std::string error;
};

// Types `size` bytes at the program's prompt in pieces, each once the one
// before has come back: the link's receive buffer holds 2 KiB, and what comes
// while it is full may be lost, which would leave the answer short. A door
// then gets the carriage return alone and must end with its drop file as it
// was; the bare echo is killed.
TakenIn takeIn(const std::string& binary, Road road, std::size_t size, std::size_t piece,
               bool isDoor) {
  TakenIn t;
  DoorRun run(binary, road);
  if (!run.waitPrompt()) {
    t.error = whyNoPrompt(run);
    return t;
  }
  pumpQuiet(run.streams(), 50ms, 500ms);
  const ProcSample atPrompt = sampleProcess(run.pid());
  const std::size_t before = run.caller.seen.size();
  const std::string answer = printable(size);
  bool allBack = true;
  for (std::size_t at = 0; at < answer.size() && allBack; at += piece) {
    const std::size_t n = std::min(piece, answer.size() - at);
    sendWhilePumping(run.callerInput(), std::string_view(answer).substr(at, n), run.streams(),
                     [] { return false; });
    allBack = pumpUntil(run.streams(), [&] { return run.caller.seen.size() >= before + at + n; }, 10s);
  }
  if (!allBack) {
    t.error = "the echo stopped short (" + std::to_string(run.caller.seen.size() - before) +
              " bytes came back)";
    return t;
  }
  // The program waits again now: what it used since the prompt is the cost
  // of taking the answer in.
  pumpQuiet(run.streams(), 30ms, 2s);
  const ProcSample echoed = sampleProcess(run.pid());
  t.cpuMs = static_cast<double>(echoed.cpuNs - atPrompt.cpuNs) / 1e6;
  if (run.caller.seen.compare(before, answer.size(), answer) != 0) t.error = "echo differs";
  if (!isDoor) return t;

  writeAll(run.callerInput(), "\r");
  auto ended = run.finish(30s);
  if (!ended || !exitedZero(ended->status)) {
    t.error = ended ? "exit status " + std::to_string(ended->status) : "did not end";
  } else if (t.error.empty() && !dropFileIs(run, run.node().original())) {
    t.error = "the drop file changed";
  }
  if (ended) t.totalCpuMs = static_cast<double>(ended->cpuUs) / 1e3;
  return t;
}

}  // namespace

int measureAnswers(const Args& args) {
  const std::string door = arg(args, "door", "");
  const std::string echo = arg(args, "echo", "");
  const auto sizes = parseSizes(arg(args, "sizes", "2048,4096,8192,16384,32767"));
  const long reps = argInt(args, "reps", 3);
  const Road road = roadFrom(arg(args, "road", "caller_pty"));
  const auto piece = static_cast<std::size_t>(argInt(args, "piece", 1024));

  struct Figures {
    std::vector<double> cpuMs, totalMs, bareMs;
    std::string error, bareError;
  };
  std::vector<Figures> f(sizes.size());
  for (long rep = 0; rep < reps; ++rep) {
    for (std::size_t k = 0; k < sizes.size(); ++k) {
      const auto size = static_cast<std::size_t>(sizes[k]);
      if (f[k].error.empty()) {
        TakenIn t = takeIn(door, road, size, piece, true);
        if (t.error.empty()) {
          f[k].cpuMs.push_back(t.cpuMs);
          f[k].totalMs.push_back(t.totalCpuMs);
        }
        f[k].error = t.error;
      }
      if (!echo.empty() && f[k].bareError.empty()) {
        TakenIn t = takeIn(echo, Road::CallerPty, size, piece, false);
        if (t.error.empty()) f[k].bareMs.push_back(t.cpuMs);
        f[k].bareError = t.error;
      }
    }
  }
  for (std::size_t k = 0; k < sizes.size(); ++k) {
    Json j;
    j.text("measure", "answers").text("road", roadName(road)).integer("size", sizes[k]);
    j.integer("piece", static_cast<std::int64_t>(piece));
    j.integer("reps", static_cast<std::int64_t>(f[k].cpuMs.size()))
        .num("cpu_ms", quantile(f[k].cpuMs, 0.5))
        .num("cpu_ms_min", quantile(f[k].cpuMs, 0.0))
        .num("total_cpu_ms", quantile(f[k].totalMs, 0.5))
        .num("bare_echo_cpu_ms", quantile(f[k].bareMs, 0.5));
    j.boolean("ok", f[k].error.empty() && !f[k].cpuMs.empty());
    if (!f[k].error.empty()) j.text("error", f[k].error);
    if (!f[k].bareError.empty()) j.text("bare_echo_error", f[k].bareError);
    emit(j);
  }
  return 0;
}

}  // namespace probe
