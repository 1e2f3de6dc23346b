// Fakes of the door's outside parts (the caller's line is in fake_link.h).
// Each records every call into one shared Trace ("send <bytes>", "line
// <bytes>", "key <bytes>", "wait", ...), so a test can check the order across
// parts, and each can be scripted. Header-only and free of GoogleTest, so that
// the unit tests and the fuzz targets share them.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "door/door_driver.h"
#include "door/door_parts.h"
#include "dropfile/drop_file.h"
#include "keyboard/keyboard.h"
#include "runtime/door_failure.h"
#include "runtime/program_ends.h"
#include "runtime/text.h"
#include "runtime/wait.h"
#include "screen/local_display.h"
#include "support/fake_link.h"

namespace lorvane::testing {

/// The local side: records clear, write, line and follow (followResize).
class FakeDisplay final : public LocalDisplay {
 public:
  explicit FakeDisplay(Trace& trace) : trace_(trace) {}
  void screenClear() override { trace_.add("clear"); }
  void screenWrite(std::string_view text) override { trace_.add("write", text); }
  void screenWriteLine(std::string_view text) override { trace_.add("line", text); }
  void followResize() override { trace_.add("follow"); }

 private:
  Trace& trace_;
};

/// The local keyboard: a queue of keys, one per poll ("nokey" when empty);
/// discardKeys empties it ("discard").
class FakeKeyboard final : public Keyboard {
 public:
  explicit FakeKeyboard(Trace& trace) : trace_(trace) {}
  void press(std::string_view key) { keys_.emplace_back(key); }
  std::size_t waitingKeys() const { return keys_.size(); }

  Text pollKey() override {
    if (keys_.empty()) {
      trace_.add("nokey");
      return {};
    }
    Text key = std::move(keys_.front());
    keys_.pop_front();
    trace_.add("key", key);
    return key;
  }
  void discardKeys() override {
    trace_.add("discard");
    keys_.clear();
  }
  WaitSource waitSource() override { return {}; }

 private:
  Trace& trace_;
  std::deque<Text> keys_;
};

/// Thrown by FakeWaiter when the door waits with nothing left to deliver:
/// the door would sleep for ever.
struct WaitedForever {};

/// The sleeping place, with a clock that only its sleeps move: each wait
/// runs the next scripted action (typically a key or received bytes
/// arriving), `afterMs` on from the wait's start, and says it was woken (or
/// what thenSees scripted); it tells the sources nothing of what it saw, so
/// they ask for themselves. A wait whose limit comes first ends at its limit,
/// woken, and keeps the action for a later wait; a wait with a limit and
/// nothing left to deliver sleeps out its limit.
class FakeWaiter final : public Waiter {
 public:
  explicit FakeWaiter(Trace& trace) : trace_(trace) {}
  void then(std::function<void()> action) { thenAfter(0, std::move(action)); }
  void thenAfter(std::int64_t afterMs, std::function<void()> action) {
    actions_.push_back({afterMs, std::move(action), WaitOutcome::Woken});
  }
  /// The next wait sees `outcome` at once, and delivers nothing.
  void thenSees(WaitOutcome outcome) { actions_.push_back({0, [] {}, outcome}); }
  int waits() const { return waits_; }
  std::size_t actionsLeft() const { return actions_.size(); }
  /// The limit of each wait, in order (-1: none).
  const std::vector<int>& limits() const { return limits_; }

  WaitOutcome waitForInput(WaitSource keyboard, WaitSource link, int limitMs) override {
    trace_.add("wait");
    // As a waiter must: what a source knew before the sleep holds no more.
    for (const WaitSource& source : {keyboard, link}) {
      if (source.seen != nullptr) source.seen->forget();
    }
    ++waits_;
    limits_.push_back(limitMs);
    if (actions_.empty()) {
      if (limitMs < 0) throw WaitedForever{};
      nowMs_ += limitMs;
      return WaitOutcome::Woken;
    }
    Delivery& next = actions_.front();
    if (limitMs >= 0 && next.afterMs > limitMs) {
      nowMs_ += limitMs;
      next.afterMs -= limitMs;
      return WaitOutcome::Woken;
    }
    nowMs_ += next.afterMs;
    auto action = std::move(next.action);
    const WaitOutcome outcome = next.outcome;
    actions_.pop_front();
    action();
    return outcome;
  }
  /// Records "pause" and moves the clock on; delivers nothing.
  void pause(int ms) override {
    trace_.add("pause");
    nowMs_ += ms;
  }
  std::int64_t nowMs() override { return nowMs_; }

 private:
  struct Delivery {
    std::int64_t afterMs;
    std::function<void()> action;
    WaitOutcome outcome;
  };
  Trace& trace_;
  std::deque<Delivery> actions_;
  std::vector<int> limits_;
  std::int64_t nowMs_ = 1'000'000;  // any start: the clock is not counted from 0
  int waits_ = 0;
};

/// The drop file's bytes in memory, with failures to inject.
class FakeStore final : public DropFileStore {
 public:
  explicit FakeStore(Trace& trace) : trace_(trace) {}
  std::optional<Text> content;              ///< no value: the file does not exist
  std::optional<std::string> failRead;      ///< message thrown by readDropFile
  std::optional<std::string> failWrite;     ///< message thrown by writeDropFile
  int writes = 0;

  void readDropFile(const std::function<bool(std::string_view)>& take) override {
    trace_.add("load");
    if (failRead) throw DoorFailure(*failRead, "readDropFile");
    if (!content) throw DoorFailure(failure::FILE_NOT_FOUND, "readDropFile");
    take(*content);
  }
  void writeDropFile(std::string_view bytes) override {
    trace_.add("save");
    if (failWrite) throw DoorFailure(*failWrite, "writeDropFile");
    content = Text(bytes);
    ++writes;
  }

 private:
  Trace& trace_;
};

/// The board's record: records each mode it is given ("record color",
/// "record mono").
class FakeBoard final : public BoardRecord {
 public:
  explicit FakeBoard(Trace& trace) : trace_(trace) {}
  void recordDisplayMode(DisplayMode mode, const DropFile&) override {
    trace_.add("record", mode == DisplayMode::ColorGraphics ? "color" : "mono");
  }

 private:
  Trace& trace_;
};

/// How the door's code ended the program, as FakeDoor::ending gives it.
struct ProgramEnded {
  std::string how;  ///< "end": it threw ProgramEnd
  bool nothingCanAnswer = false;  ///< as the ProgramEnd said
};

/// One set of fakes wired as the door's parts.
struct FakeDoor {
  Trace trace;
  FakeLink link{trace};
  FakeDisplay screen{trace};
  FakeKeyboard keyboard{trace};
  FakeWaiter waiter{trace};
  FakeStore store{trace};
  FakeBoard board{trace};
  DoorParts parts{link, screen, keyboard, waiter, store, board};

  /// Runs `body` (the door's code on these parts). When it ends the program
  /// (throws ProgramEnd), "end" is recorded in the trace at that point, after
  /// every call the door made, and ProgramEnded{"end", ...} is thrown in its
  /// place; anything else it throws passes as it is.
  template <typename Body>
  void ending(Body&& body) {
    try {
      body();
    } catch (const ProgramEnd& end) {
      trace.add("end");
      throw ProgramEnded{"end", end.nothingCanAnswer};
    }
  }

  /// As ending, with `body` (some of the door's steps) run as runDoor runs
  /// its course: a CarrierLost the link throws is caught and the door ends
  /// through its handler, onCarrierLost, as runDoor has it end.
  template <typename Body>
  void endingAsTheDoor(Body&& body) {
    ending([&] {
      try {
        body();
      } catch (const CarrierLost&) {
        onCarrierLost(parts);
      }
    });
  }

  /// The link opened on a port with carrier, watch mode 2 and the notice on,
  /// as the door runs while a caller is connected.
  void openWatchingCarrier() {
    link.linkOpen({1, 8, 38400});
    link.linkEnableCarrierNotice(true);
    link.linkSetCarrierWatch(2);
    trace.events.clear();
  }
};

}  // namespace lorvane::testing
