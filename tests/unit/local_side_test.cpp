/*
 * Checks that LocalSide holds screen output and yields no keys until its road (stdio or local) is
 * chosen, then has the given factory build the display and keyboard once and replays what was
 * held. RoadSensingLink joins a link to the side: opening through it opens the wrapped link and
 * settles the side on the road that link reports. The doubles record into state owned by Fixture,
 * so a test can still read it after the side has destroyed them.
 */
#include "door/local_side.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lorvane {
namespace {

// Records the operations it is given, one line each.
struct RecordingDisplay final : LocalDisplay {
  explicit RecordingDisplay(std::vector<std::string>& log) : log_(log) {}
  void screenClear() override { log_.push_back("clear"); }
  void screenWrite(std::string_view t) override { log_.push_back("write " + std::string(t)); }
  void screenWriteLine(std::string_view t) override { log_.push_back("line " + std::string(t)); }
  std::vector<std::string>& log_;
};

// The alive flag lives outside the object, so its destruction stays visible to the test.
struct ScriptedKeyboard final : Keyboard {
  ScriptedKeyboard(std::vector<Text> keys, bool& alive) : keys_(std::move(keys)), alive_(alive) {
    alive_ = true;
  }
  ~ScriptedKeyboard() override { alive_ = false; }
  Text pollKey() override {
    if (keys_.empty()) return {};
    Text k = keys_.front();
    keys_.erase(keys_.begin());
    return k;
  }
  // 7 is only a recognisable value, to tell this keyboard's source from the -1 seen before the
  // road is chosen.
  WaitSource waitSource() const override { return {7, 3}; }
  std::vector<Text> keys_;
  bool& alive_;
};

// A link that does nothing but say which road it is on once opened.
struct RoadLink final : SerialLink {
  explicit RoadLink(bool stdio) : stdio_(stdio) {}
  void linkOpen(PortNumber, std::int16_t, std::int16_t, std::int16_t, std::int32_t,
                std::int16_t) override {
    opened = true;
  }
  void linkSetCarrierWatch(std::int16_t) override {}
  void linkSend(std::string_view t) override { sent += t; }
  void linkFlushInput() override {}
  std::int16_t linkInputWaiting() override { return 0; }
  std::int16_t linkReadByte() override { return 0; }
  void linkClose() override {}
  void linkEnableCarrierNotice(bool) override {}
  bool takeCarrierNotice() override { return false; }
  bool carrierPresent() override { return true; }
  bool isOpen() const override { return opened; }
  // False until opened, even on the stdio road, so asking too early would pick the local road and
  // fail the stdio pass below.
  bool usesStdio() const override { return opened && stdio_; }
  WaitSource waitSource() const override { return {}; }
  bool stdio_;
  bool opened = false;
  std::string sent;
};

struct Fixture {
  std::vector<std::string> log;
  std::vector<bool> roads;  // what the side was chosen with
  bool keyboardAlive = false;
  // The factory captures this Fixture, which therefore must stay in place. The side is declared
  // last so that it is destroyed first, because the keyboard's destructor still writes to
  // keyboardAlive.
  LocalSide side{[this](bool stdio) {
    roads.push_back(stdio);
    return LocalParts{std::make_unique<RecordingDisplay>(log),
                      std::make_unique<ScriptedKeyboard>(std::vector<Text>{"1"}, keyboardAlive)};
  }};
};

TEST(LocalSide, HoldsTheScreenUntilTheLinkIsOpenThenHandsItOn) {
  for (bool stdio : {false, true}) {
    Fixture f;
    RoadLink real(stdio);
    RoadSensingLink link(real, f.side);
    f.side.display().screenClear();
    f.side.display().screenWriteLine("held");
    EXPECT_TRUE(f.log.empty());
    EXPECT_TRUE(f.roads.empty());
    EXPECT_EQ(f.side.keyboard().pollKey(), "") << "no keys before the road is known";
    EXPECT_EQ(f.side.keyboard().waitSource().fd, -1);

    link.linkOpen(1, 0, 8, 0, 38400, 0);
    EXPECT_TRUE(real.opened);
    EXPECT_EQ(f.roads, std::vector<bool>{stdio});
    f.side.display().screenWrite("now");
    EXPECT_EQ(f.log, (std::vector<std::string>{"clear", "line held", "write now"}));
    EXPECT_EQ(f.side.keyboard().pollKey(), "1");
    EXPECT_EQ(f.side.keyboard().waitSource().fd, 7);
    // Settling again returns the road already chosen without another factory call, so roads keeps
    // its single entry.
    EXPECT_EQ(f.side.settle(), stdio) << "settling after the link opened keeps its road";
    EXPECT_EQ(f.roads.size(), 1u);
  }
}

TEST(LocalSide, WithNoLinkOpenedTheRoadIsLocal) {
  Fixture f;
  f.side.display().screenClear();
  // With nothing chosen yet, settle() itself picks false, builds the parts and replays the held
  // clear.
  EXPECT_FALSE(f.side.settle());
  EXPECT_EQ(f.roads, std::vector<bool>{false});
  EXPECT_EQ(f.log, std::vector<std::string>{"clear"}) << "the held clear comes before a report";
}

TEST(LocalSide, ReleasePutsTheKeyboardAwayAndSilencesTheScreen) {
  Fixture f;
  f.side.choose(false);
  EXPECT_TRUE(f.keyboardAlive);
  f.side.release();
  EXPECT_FALSE(f.keyboardAlive);
  // The display can still be called after release, but the text reaches no recorder.
  f.side.display().screenWriteLine("after");
  EXPECT_TRUE(f.log.empty());
  EXPECT_EQ(f.side.keyboard().pollKey(), "");
  // The one entry in roads comes from choose(false) above; this later call must not reach the
  // factory.
  f.side.choose(true);
  EXPECT_EQ(f.roads.size(), 1u) << "a released side is not made again";
}

TEST(RoadSensingLink, PassesEveryCallThrough) {
  Fixture f;
  RoadLink real(false);
  RoadSensingLink link(real, f.side);
  EXPECT_FALSE(link.isOpen());
  link.linkOpen(0, 0, 8, 0, 0, 0);
  link.linkSend("abc");
  EXPECT_EQ(real.sent, "abc");
  EXPECT_TRUE(link.isOpen());
  EXPECT_FALSE(link.usesStdio());
  EXPECT_TRUE(link.carrierPresent());
}

}  // namespace
}  // namespace lorvane
