// The slow fault tests, seconds each: a flood kept up for seconds, waits
// long enough to show that the door does no work while it has nothing to do,
// and a local stream that takes nothing, which the door waits for a while.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "door/door_driver.h"
#include "e2e/fault_tools.h"
#include "e2e/harness.h"
#include "runtime/door_failure.h"
#include "screen/plain_display.h"
#include "support/case_name.h"

namespace lorvane::e2e {
namespace {

class SlowFaults : public FaultTest {};

// Bytes 0 to 30 but 13: every chunk begins below 31 and is dropped whole.
unsigned char controlByte(std::mt19937& rng) {
  unsigned char b;
  do b = static_cast<unsigned char>(rng() % 31); while (b == '\r');
  return b;
}

TEST_F(SlowFaults, FloodOfControlBytesIsDroppedAndALoneReturnStillEndsIt) {
  Call call(false);
  ASSERT_TRUE(call.waitForPrompt()) << call.seen;
  const std::string menu = call.seen;
  const std::int64_t readBefore = testing::bytesRead(call.door->pid());
  std::mt19937 rng(7);
  Flood f = flood(call.device.master, call.door->pid(), 3s, rng, controlByte);
  EXPECT_LE(f.rssPeakKiB - f.rssAtStartKiB, MEMORY_GROWTH_BOUND_KIB);
  if (f.doorEnded) {
    // Allowed only as a single chunk longer than the storage for texts.
    Ended e = finish(*call.door);
    ASSERT_TRUE(endedCleanly(e));
    EXPECT_NE(e.local.find(reportOf(failure::OUT_OF_STRING_SPACE)), std::string::npos) << e.local;
  } else {
    // Every byte of the flood taken and judged, however far behind the door
    // fell: the lone return comes as a chunk of its own.
    ASSERT_TRUE(waitUntilTaken(call.door->pid(), readBefore, f.sent, 30s)) << "the door did not take the flood";
    call.seen += f.echoed;
    call.type("\r");
    Ended e = finish(*call.door);
    ASSERT_TRUE(endedCleanly(e)) << "a lone carriage return did not end the answer after the flood";
    readFor(call.device.master, call.seen, 200ms);
    EXPECT_EQ(call.seen, menu + CR_LF + CR_LF) << "a control chunk was echoed";
  }
  EXPECT_EQ(call.node.read("DOOR.SYS"), call.oldFile);
  EXPECT_EQ(call.node.entries(), std::vector<std::string>{"DOOR.SYS"});
}

struct NoKeysCase {
  const char* name;
  bool closePipe;          // fd 0 a pipe whose writer has gone
  void (*beforeExec)();    // or fd 0 replaced in the door's process
  friend void PrintTo(const NoKeysCase& c, std::ostream* os) { *os << c.name; }
};

class NoKeys : public SlowFaults, public ::testing::WithParamInterface<NoKeysCase> {};

constexpr long IDLE_TICKS_BOUND = 20;  // a spinning door burns ~200 in 2 s

// The local keyboard has no keys, but the caller is still on the line and
// may answer: the door waits, and does no work meanwhile.
TEST_P(NoKeys, WithTheCallerOnTheLineTheDoorWaitsWithoutWorkUntilStopped) {
  NodeDir node;
  const std::string com1File = joinCrLf(sampleLines("COM1:"));
  node.write("DOOR.SYS", com1File);
  Pty caller = Pty::open();
  DoorOptions o;
  o.env["LORVANE_COM1"] = caller.slaveName;
  o.closeStdin = GetParam().closePipe;
  o.beforeExec = GetParam().beforeExec;
  Door door(node, o);
  ASSERT_TRUE(door.waitFor(MENU_PROMPT)) << door.stdoutSeen;
  ASSERT_TRUE(waitUntilPolling(door.pid())) << "the door does not wait for the answer";
  auto before = cpuTicks(door.pid());
  ASSERT_TRUE(before.has_value());
  std::this_thread::sleep_for(2s);  // a window to measure the CPU time the wait takes
  auto after = cpuTicks(door.pid());
  ASSERT_TRUE(after.has_value()) << "the door ended with no answer given";
  EXPECT_LE(*after - *before, IDLE_TICKS_BOUND) << "the door works while it waits";
  ASSERT_FALSE(door.wait(0ms).has_value());
  ::kill(door.pid(), SIGTERM);
  auto status = door.wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << *status;
  EXPECT_EQ(node.read("DOOR.SYS"), com1File);
  EXPECT_EQ(node.entries(), std::vector<std::string>{"DOOR.SYS"});
}

INSTANTIATE_TEST_SUITE_P(
    Door, NoKeys,
    ::testing::Values(NoKeysCase{"pipe_at_end", true, nullptr},
                      NoKeysCase{"dev_null", false,
                                 [] {
                                   int fd = ::open("/dev/null", O_RDONLY);
                                   if (fd < 0 || ::dup2(fd, 0) < 0) ::_exit(125);
                                   ::close(fd);
                                 }},
                      NoKeysCase{"not_open_at_all", false, [] { ::close(0); }}),
    testing::CaseName());

// The local side a plain stream, a pipe whose reader takes nothing more (a
// board's log that stalls): full from the start, or filled while the door
// waits at the prompt, so that it meets it echoing the caller's key. The
// caller then hangs up; the door must still free the node, after its wait
// for the stream at most.
class HangUpWhileTheLocalStreamIsStalled : public SlowFaults,
                                           public ::testing::WithParamInterface<bool> {};

// Fills the pipe whose write end is `fd` through a description of its own
// that does not block, so the door's own (blocking) one is left as it is.
void fillPipe(int fd) {
  const int own = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(own, 0);
  const std::string block(4096, 'x');
  while (::write(own, block.data(), block.size()) > 0) {
  }
  while (::write(own, "x", 1) > 0) {
  }
  ::close(own);
}

// A door with the caller on COM1's pty and its standard output, the local
// stream, a pipe whose read end the test keeps and never reads; with
// `fullFromTheStart` the pipe is full before the door starts.
struct StalledStreamRun {
  explicit StalledStreamRun(bool fullFromTheStart) {
    node.write("DOOR.SYS", before);
    if (fullFromTheStart) fillPipe(stream.write);
    DoorOptions o;
    o.env["LORVANE_COM1"] = device.slaveName;
    o.fd1 = stream.write;
    o.beforeExec = noCoreFiles;
    door = std::make_unique<Door>(node, o);
  }
  NodeDir node;
  Pty device = Pty::open();
  const std::string before = joinCrLf(sampleLines("COM1:"));
  Pipe stream = Pipe::open();
  std::unique_ptr<Door> door;
};

TEST_P(HangUpWhileTheLocalStreamIsStalled, FreesTheNode) {
  const bool fromStart = GetParam();
  StalledStreamRun run(fromStart);
  ASSERT_FALSE(HasFatalFailure());
  auto& [node, device, before, stream, doorPtr] = run;
  Door& door = *doorPtr;
  std::string seen;
  if (fromStart) {
    ASSERT_TRUE(readUntil(device.master, seen, CR_LF)) << "the door sent nothing to the caller";
  } else {
    ASSERT_TRUE(readUntil(device.master, seen, MENU_PROMPT)) << seen;
    ASSERT_TRUE(waitUntilPolling(door.pid()));
    fillPipe(stream.write);
    writeAll(device.master, "1");
    ASSERT_TRUE(readUntil(device.master, seen, std::string(MENU_PROMPT) + "1")) << seen;
  }
  ASSERT_TRUE(waitUntilAsleep(door.pid()));

  device.closeMaster();
  Ended e = finish(door, 15s);
  ASSERT_TRUE(endedCleanly(e)) << "the door kept the node after the caller hung up";
  EXPECT_EQ(node.read("DOOR.SYS"), before);
  EXPECT_EQ(node.entries(), std::vector<std::string>{"DOOR.SYS"});
}

INSTANTIATE_TEST_SUITE_P(Door, HangUpWhileTheLocalStreamIsStalled, ::testing::Values(true, false),
                         [](const auto& row) { return row.param ? "from_the_start" : "at_the_prompt"; });

// The stream full from the start: the door waits for it once, and from then
// on leaves out at once what it cannot take, so the whole menu reaches the
// caller after that one wait and the answer is taken as on any run.
TEST_F(SlowFaults, AStalledStreamIsWaitedForOnceNotAtEveryWrite) {
  StalledStreamRun run(true);
  ASSERT_FALSE(HasFatalFailure());
  auto& [node, device, before, stream, doorPtr] = run;
  Door& door = *doorPtr;
  // The ceiling: one wait for the stream and a wide margin. A wait at every
  // write would hold each of the menu's dozen lines that long.
  constexpr auto ONE_WAIT_AND_A_MARGIN = std::chrono::milliseconds(5 * LOCAL_WRITE_WAIT_MS);
  std::string seen;
  ASSERT_TRUE(readUntil(device.master, seen, CR_LF + callerMenuPass(), ONE_WAIT_AND_A_MARGIN))
      << "the menu came a line per wait for the stream: " << seen;
  ASSERT_TRUE(waitUntilPolling(door.pid()));
  writeAll(device.master, "2");
  ASSERT_TRUE(readUntil(device.master, seen, callerMenuPass() + "2")) << seen;
  writeAll(device.master, "\r");
  Ended e = finish(door);
  ASSERT_TRUE(endedCleanly(e)) << "the door waited for the stream again";
  EXPECT_EQ(node.read("DOOR.SYS"), afterAnswer(sampleLines("COM1:"), 2));
}

// A failure while that stream takes nothing: the report, which goes there
// too, is waited for a while and then given up, and the door ends by itself.
TEST_F(SlowFaults, FailureWhileTheLocalStreamIsStalledStillEndsTheDoor) {
  StalledStreamRun run(false);
  auto& [node, device, before, stream, doorPtr] = run;
  Door& door = *doorPtr;
  std::string seen;
  ASSERT_TRUE(readUntil(device.master, seen, MENU_PROMPT)) << seen;
  ASSERT_TRUE(waitUntilPolling(door.pid()));
  fillPipe(stream.write);
  writeAll(device.master, "32768");
  ASSERT_TRUE(readUntil(device.master, seen, std::string(MENU_PROMPT) + "32768")) << seen;
  ASSERT_TRUE(waitUntilPolling(door.pid(), 15s));
  writeAll(device.master, "\r");

  Ended e = finish(door, 20s);
  ASSERT_TRUE(endedCleanly(e)) << "the door kept the node on its failure report";
  EXPECT_EQ(node.read("DOOR.SYS"), before);
}

}  // namespace
}  // namespace lorvane::e2e
