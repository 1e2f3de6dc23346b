#include "door/caller_road.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/door_fakes.h"

namespace lorvane {
namespace {

Text dropFileWithPort(const std::string& port, int lines = DROP_FILE_LINES) {
  Text bytes;
  for (int i = 1; i <= lines; ++i) bytes += (i == 1 ? port : std::string("x")) + "\r\n";
  return bytes;
}

TEST(CallerRoad, LineOneAndTheEnvironmentDecide) {
  struct Case {
    const char* name;
    std::optional<Text> dropFile;  // no value: there is none
    std::map<std::string, std::string> env;
    bool stdio;
  };
  const Case cases[] = {
      {"com1_unset", dropFileWithPort("COM1:"), {}, true},
      {"com1_no_colon_lower_case", dropFileWithPort("com1"), {}, true},
      {"com2_named_stdio", dropFileWithPort("COM2:"), {{"LORVANE_COM2", "stdio"}}, true},
      {"com1_empty", dropFileWithPort("COM1:"), {{"LORVANE_COM1", ""}}, true},
      {"com1_a_device", dropFileWithPort("COM1:"), {{"LORVANE_COM1", "/dev/ttyS0"}}, false},
      {"com1_with_only_com2_a_device", dropFileWithPort("COM1:"), {{"LORVANE_COM2", "/dev/ttyS1"}},
       true},
      {"com0_local", dropFileWithPort("COM0:"), {}, false},
      {"com3_local", dropFileWithPort("COM3:"), {}, false},
      {"no_drop_file", std::nullopt, {}, false},
      {"short_drop_file", dropFileWithPort("COM1:", 51), {}, false},
  };
  for (const Case& c : cases) {
    testing::Trace trace;
    testing::FakeStore store(trace);
    store.content = c.dropFile;
    auto getenv = [&c](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    EXPECT_EQ(callerOnStdioByDropFile(store, getenv), c.stdio) << c.name;
    EXPECT_EQ(store.writes, 0) << c.name;
  }
}

}  // namespace
}  // namespace lorvane
