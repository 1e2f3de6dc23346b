// The drop file: reading and writing its form in memory, and loading and
// saving it through a real directory (where the two flushes of a save, file
// and directory, cost far more than the bytes).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "dropfile/drop_file.h"
#include "dropfile/posix_drop_file_store.h"
#include "runtime/door_failure.h"

namespace {

using namespace lorvane;

// A drop file as a board leaves it: 52 CR LF lines of the usual lengths.
std::string typicalDropFile() {
  static const char* const LINES[DROP_FILE_LINES] = {
      "COM1:", "38400", "8", "1", "38400", "Y", "Y", "Y", "Y", "Mara Quill",
      "Eastbrook, OR", "555-0142", "555-0142", "SECRET", "30", "112", "05/14/24", "3600", "60",
      "GR", "24", "N", "1,2,3,4,5,6,7", "7", "12/31/99", "14", "Y", "0", "0", "0", "999999",
      "05/14/24", "C:\\BBS\\FILES\\", "C:\\BBS\\MAIL\\", "Sysop Name", "Mara", "00:05", "Y",
      "N", "Y", "7", "0", "05/14/24", "12:30", "12:45", "32768", "0", "12", "3", "Comment",
      "0", "100"};
  std::string out;
  for (const char* line : LINES) out += std::string(line) + "\r\n";
  return out;
}

void BM_ParseDropFile(benchmark::State& state) {
  const std::string bytes = typicalDropFile();
  for (auto _ : state) benchmark::DoNotOptimize(parseDropFile(bytes));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_ParseDropFile);

void BM_FormatDropFile(benchmark::State& state) {
  const DropFile dropFile = parseDropFile(typicalDropFile());
  for (auto _ : state) benchmark::DoNotOptimize(formatDropFile(dropFile));
}
BENCHMARK(BM_FormatDropFile);

// A 1 MiB line: read only as far as TEXT_MAX, then "Out of string space".
void BM_ParseHugeLine(benchmark::State& state) {
  const std::string bytes(std::size_t{1} << 20, 'x');
  for (auto _ : state) {
    try {
      parseDropFile(bytes);
    } catch (const DoorFailure& f) {
      benchmark::DoNotOptimize(f.message().size());
    }
  }
}
BENCHMARK(BM_ParseHugeLine);

// A node directory under /tmp (or $TMPDIR) holding the typical drop file.
class NodeDirectory {
 public:
  NodeDirectory() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base != nullptr ? base : "/tmp") + "/lorvane-bench-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
    PosixDropFileStore(path_).writeDropFile(typicalDropFile());
  }
  ~NodeDirectory() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void BM_LoadDropFile(benchmark::State& state) {
  NodeDirectory node;
  PosixDropFileStore store(node.path());
  for (auto _ : state) benchmark::DoNotOptimize(loadDropFile(store));
}
BENCHMARK(BM_LoadDropFile);

void BM_SaveDropFile(benchmark::State& state) {
  NodeDirectory node;
  PosixDropFileStore store(node.path());
  DropFile dropFile = loadDropFile(store);
  bool mono = false;
  for (auto _ : state) {
    mono = !mono;
    dropFile.setLine(DROP_LINE_DISPLAY_MODE, mono ? "NG" : "GR");
    dropFile.setLine(DROP_LINE_MONO_FLAG, mono ? "Y" : "N");
    saveDropFile(dropFile, store);
  }
}
BENCHMARK(BM_SaveDropFile)->UseRealTime();

}  // namespace
