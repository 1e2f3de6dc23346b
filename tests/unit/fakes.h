// Fakes of the door's outside parts. Each records every call into one shared
// Trace ("send <bytes>", "line <bytes>", "key <bytes>", "wait", ...), so a
// test can check the order across parts, and each can be scripted.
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

#include "door/door_parts.h"
#include "door/drop_file.h"
#include "door/keyboard.h"
#include "door/local_display.h"
#include "link/serial_link.h"
#include "runtime/door_failure.h"
#include "runtime/program_ends.h"
#include "runtime/text.h"
#include "runtime/wait.h"

namespace lorvane::testing {

/// Every call the fakes saw, in order: a word, then a blank and the bytes.
struct Trace {
  std::vector<std::string> events;

  void add(std::string_view word, std::string_view bytes = {}) {
    std::string event(word);
    if (!bytes.empty()) event.append(" ").append(bytes);
    events.push_back(std::move(event));
  }
  /// The events whose word is one of `words`, in order.
  std::vector<std::string> only(std::initializer_list<std::string_view> words) const {
    std::vector<std::string> kept;
    for (const std::string& event : events) {
      const std::string_view word = std::string_view(event).substr(0, event.find(' '));
      for (std::string_view w : words) {
        if (word == w) {
          kept.push_back(event);
          break;
        }
      }
    }
    return kept;
  }
  /// What both ends were given: sends, local writes and clears.
  std::vector<std::string> output() const { return only({"send", "write", "line", "clear"}); }
};

/// The caller's line. Received bytes are fed with receive() (or one byte per
/// linkInputWaiting with trickle()); hooks run before the n-th linkSend or
/// linkInputWaiting call (counted from 1); the carrier watch acts as the
/// link's table says for modes 1 and 2.
class FakeLink final : public SerialLink {
 public:
  explicit FakeLink(Trace& trace) : trace_(trace) {}

  void receive(std::string_view bytes) { buffer_.append(bytes); }
  void trickle(std::string_view bytes) { trickle_.append(bytes); }
  void dropCarrier() { carrier_ = false; }
  void setCarrier(bool present) { carrier_ = present; }
  std::map<int, std::function<void()>> beforeSend;
  std::map<int, std::function<void()>> beforeWaiting;
  std::function<void()> afterFlush;

  /// What reached the caller, all sends joined.
  const Text& delivered() const { return delivered_; }
  /// Received bytes not yet read.
  const Text& unread() const { return buffer_; }
  std::int16_t watchMode() const { return watch_; }

  void linkOpen(PortNumber port, std::int16_t interrupt, std::int16_t dataBits,
                std::int16_t parity, std::int32_t rate, std::int16_t flowControl) override {
    trace_.add("open", std::to_string(port) + "," + std::to_string(interrupt) + "," +
                           std::to_string(dataBits) + "," + std::to_string(parity) + "," +
                           std::to_string(rate) + "," + std::to_string(flowControl));
    open_ = port != 0;
  }
  void linkSetCarrierWatch(std::int16_t mode) override {
    trace_.add("watch", std::to_string(mode));
    watch_ = mode;
  }
  void linkSend(std::string_view text) override {
    trace_.add("send", text);
    runHook(beforeSend, ++sends_);
    if (!open_ || text.empty()) return;
    if (carrier_) {
      delivered_.append(text);
    } else if (watch_ == 2) {
      raiseNotice();  // the first byte finds no carrier: nothing more is sent
    }                 // mode 1: every byte is dropped, the send goes on
  }
  void linkFlushInput() override {
    trace_.add("flush");
    buffer_.clear();
    if (afterFlush) afterFlush();
  }
  std::int16_t linkInputWaiting() override {
    runHook(beforeWaiting, ++waitings_);
    if (!trickle_.empty()) {
      buffer_.push_back(trickle_.front());
      trickle_.erase(0, 1);
    }
    std::int16_t waiting = open_ && !buffer_.empty() ? 1 : 0;
    if (open_ && !carrier_ && watch_ == 2) {
      raiseNotice();
      waiting = 0;
    }
    trace_.add("waiting", std::to_string(waiting));
    return waiting;
  }
  std::int16_t linkReadByte() override {
    if (!open_ || buffer_.empty()) {
      trace_.add("read", "none");
      return 0;
    }
    const auto byte = static_cast<unsigned char>(buffer_.front());
    buffer_.erase(0, 1);
    trace_.add("read", std::string(1, static_cast<char>(byte)));
    return byte;
  }
  void linkClose() override {
    trace_.add("close");
    open_ = false;
  }
  void linkEnableCarrierNotice(bool enabled) override {
    trace_.add("notice", enabled ? "on" : "off");
    noticeEnabled_ = enabled;
  }
  bool takeCarrierNotice() override { return std::exchange(noticePending_, false); }
  bool carrierPresent() override { return !open_ || carrier_; }
  bool isOpen() const override { return open_; }
  bool usesStdio() const override { return false; }
  WaitSource waitSource() const override { return {}; }

 private:
  static void runHook(std::map<int, std::function<void()>>& hooks, int call) {
    auto hook = hooks.find(call);
    if (hook != hooks.end()) hook->second();
  }
  void raiseNotice() {
    if (noticeEnabled_) noticePending_ = true;
  }

  Trace& trace_;
  bool open_ = false;
  bool carrier_ = true;
  std::int16_t watch_ = 2;
  bool noticeEnabled_ = false;
  bool noticePending_ = false;
  int sends_ = 0;
  int waitings_ = 0;
  Text buffer_;
  Text trickle_;
  Text delivered_;
};

/// The local side: records clear, write and line.
class FakeDisplay final : public LocalDisplay {
 public:
  explicit FakeDisplay(Trace& trace) : trace_(trace) {}
  void screenClear() override { trace_.add("clear"); }
  void screenWrite(std::string_view text) override { trace_.add("write", text); }
  void screenWriteLine(std::string_view text) override { trace_.add("line", text); }

 private:
  Trace& trace_;
};

/// The local keyboard: a queue of keys, one per poll ("nokey" when empty).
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
  WaitSource waitSource() const override { return {}; }

 private:
  Trace& trace_;
  std::deque<Text> keys_;
};

/// Thrown by FakeWaiter when the door waits with nothing left to deliver:
/// the door would sleep for ever.
struct WaitedForever {};

/// The sleeping place: each wait runs the next scripted action (typically a
/// key or received bytes arriving).
class FakeWaiter final : public Waiter {
 public:
  explicit FakeWaiter(Trace& trace) : trace_(trace) {}
  void then(std::function<void()> action) { actions_.push_back(std::move(action)); }
  int waits() const { return waits_; }
  std::size_t actionsLeft() const { return actions_.size(); }

  void waitForInput(WaitSource, WaitSource) override {
    trace_.add("wait");
    ++waits_;
    if (actions_.empty()) throw WaitedForever{};
    auto action = std::move(actions_.front());
    actions_.pop_front();
    action();
  }

 private:
  Trace& trace_;
  std::deque<std::function<void()>> actions_;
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

/// How the program ended, thrown by FakeEnds in place of ending the process.
struct ProgramEnded {
  std::string how;      ///< "end" or "report"
  std::string message;  ///< the failure's message for "report"
};

class FakeEnds final : public ProgramEnds {
 public:
  explicit FakeEnds(Trace& trace) : trace_(trace) {}
  [[noreturn]] void endProgram() override {
    trace_.add("end");
    throw ProgramEnded{"end", {}};
  }
  [[noreturn]] void reportFailure(const DoorFailure& failure) override {
    trace_.add("report", failure.message());
    throw ProgramEnded{"report", failure.message()};
  }

 private:
  Trace& trace_;
};

/// One set of fakes wired as the door's parts.
struct FakeDoor {
  Trace trace;
  FakeLink link{trace};
  FakeDisplay screen{trace};
  FakeKeyboard keyboard{trace};
  FakeWaiter waiter{trace};
  FakeStore store{trace};
  FakeEnds ends{trace};
  DoorParts parts{link, screen, keyboard, waiter, store, ends};

  /// The link opened on a port with carrier, watch mode 2 and the notice on,
  /// as the door runs while a caller is connected.
  void openWatchingCarrier() {
    link.linkOpen(1, 0, 8, 0, 38400, 0);
    link.linkEnableCarrierNotice(true);
    link.linkSetCarrierWatch(2);
    trace.events.clear();
  }
};

}  // namespace lorvane::testing
