#include "link/link_rules.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "dropfile/drop_file.h"
#include "support/door_fakes.h"

namespace lorvane {
namespace {

Text dropFileWithPort(const std::string& port, int lines = DROP_FILE_LINES) {
  Text bytes;
  for (int i = 1; i <= lines; ++i) bytes += (i == 1 ? port : std::string("x")) + "\r\n";
  return bytes;
}

// The road as main decides it: from the loaded drop file's line 1 and what
// LORVANE_COM1 and LORVANE_COM2 hold.
TEST(CallerRoad, LineOneAndTheEnvironmentDecide) {
  using Kind = CallerRoad::Kind;
  struct Case {
    const char* name;
    std::optional<Text> dropFile;  // no value: there is none
    std::map<std::string, std::string> env;
    // True in exactly the rows whose kind is Stdio, which holds onStdio() to agree with kind.
    bool stdio;
    Kind kind;
    std::string device;
  };
  // Each port looks at its own variable alone: COM1 stays on stdio when just LORVANE_COM2 names a
  // device. The port name matches in either case, the word stdio in lower case, so "STDIO" is a
  // device path.
  const Case cases[] = {
      {"com1_unset", dropFileWithPort("COM1:"), {}, true, Kind::Stdio, ""},
      {"com1_no_colon_lower_case", dropFileWithPort("com1"), {}, true, Kind::Stdio, ""},
      {"com2_named_stdio", dropFileWithPort("COM2:"), {{"LORVANE_COM2", "stdio"}}, true,
       Kind::Stdio, ""},
      {"com1_empty", dropFileWithPort("COM1:"), {{"LORVANE_COM1", ""}}, true, Kind::Stdio, ""},
      {"com1_a_device", dropFileWithPort("COM1:"), {{"LORVANE_COM1", "/dev/ttyS0"}}, false,
       Kind::Device, "/dev/ttyS0"},
      {"com2_its_own_device", dropFileWithPort("COM2"),
       {{"LORVANE_COM1", "/dev/ttyS0"}, {"LORVANE_COM2", "/dev/ttyUSB1"}}, false, Kind::Device,
       "/dev/ttyUSB1"},
      {"com1_with_only_com2_a_device", dropFileWithPort("COM1:"), {{"LORVANE_COM2", "/dev/ttyS1"}},
       true, Kind::Stdio, ""},
      {"com1_named_stdio_in_other_case_is_a_path", dropFileWithPort("COM1:"),
       {{"LORVANE_COM1", "STDIO"}}, false, Kind::Device, "STDIO"},
      {"com0_local", dropFileWithPort("COM0:"), {}, false, Kind::None, ""},
      {"com3_local", dropFileWithPort("COM3:"), {{"LORVANE_COM1", "/dev/ttyS0"}}, false, Kind::None,
       ""},
      {"no_drop_file", std::nullopt, {}, false, Kind::None, ""},
      {"short_drop_file", dropFileWithPort("COM1:", 51), {}, false, Kind::None, ""},
  };
  for (const Case& c : cases) {
    testing::Trace trace;
    testing::FakeStore store(trace);
    store.content = c.dropFile;
    // An unset variable reads as an empty string, so com1_unset and com1_empty give callerRoadFor
    // the same arguments.
    auto value = [&c](const char* name) -> std::string {
      auto it = c.env.find(name);
      return it == c.env.end() ? std::string() : it->second;
    };
    // A missing or 51-line file must not throw here; the failed load still passes through portOf
    // and ends as Kind::None.
    const CallerRoad road =
        callerRoadFor(portOf(tryLoadDropFile(store)), value("LORVANE_COM1"), value("LORVANE_COM2"));
    EXPECT_EQ(road.onStdio(), c.stdio) << c.name;
    EXPECT_EQ(road.kind, c.kind) << c.name;
    EXPECT_EQ(road.device, c.device) << c.name;
    EXPECT_EQ(store.writes, 0) << c.name;
  }
}

}  // namespace
}  // namespace lorvane
