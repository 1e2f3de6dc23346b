// bench_probe: measures the door as a board runs it, on ptys and pipes, and
// prints what it saw as JSON lines for bench/run to put into its table.
//
//   bench_probe MEASURE --door PATH [--trivial PATH] [--echo PATH] [--key value ...]
//
// MEASURE is one of: waiting, startup, echo, nodes, burst, answers, syscalls, hangup.
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "probe_measures.h"

namespace {

void usage() {
  std::fprintf(stderr,
               "usage: bench_probe waiting|startup|echo|nodes|burst|answers|syscalls|hangup\n"
               "       --door PATH [--strace PATH] [--keys N]\n"
               "       [--trivial PATH] [--echo PATH] [--seconds N] [--reps N] [--count N]\n"
               "       [--bytes N] [--sizes N,N,...] [--road caller_pty|device]\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    usage();
    return 2;
  }
  probe::Args args;
  for (int i = 2; i + 1 < argc; i += 2) {
    if (std::strncmp(argv[i], "--", 2) != 0) {
      usage();
      return 2;
    }
    args[argv[i] + 2] = argv[i + 1];
  }
  if (args.count("door") == 0) {
    usage();
    return 2;
  }
  // The programs start in node directories: their paths must not be relative.
  for (const char* key : {"door", "trivial", "echo", "strace"}) {
    auto it = args.find(key);
    if (it == args.end()) continue;
    char* full = ::realpath(it->second.c_str(), nullptr);
    if (full == nullptr) {
      std::fprintf(stderr, "bench_probe: no program %s\n", it->second.c_str());
      return 2;
    }
    it->second = full;
    std::free(full);
  }
  // A write to a pipe whose reader is gone is an error to see, not a death.
  ::signal(SIGPIPE, SIG_IGN);
  // Hundreds of doors hold two descriptors each here.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }

  const std::string measure = argv[1];
  try {
    if (measure == "waiting") return probe::measureWaiting(args);
    if (measure == "startup") return probe::measureStartup(args);
    if (measure == "echo") return probe::measureEcho(args);
    if (measure == "nodes") return probe::measureNodes(args);
    if (measure == "burst") return probe::measureBurst(args);
    if (measure == "answers") return probe::measureAnswers(args);
    if (measure == "syscalls") return probe::measureSyscalls(args);
    if (measure == "hangup") return probe::measureHangup(args);
  } catch (const std::exception& e) {
    // A pty, pipe, node directory or program that could not be had.
    std::fprintf(stderr, "bench_probe: %s\n", e.what());
    return 2;
  }
  usage();
  return 2;
}
