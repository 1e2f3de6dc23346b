// The caller's line for tests of the door's logic: a SerialLink that records
// every call into a Trace shared with the other fakes, and can be scripted.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "link/serial_link.h"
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
/// linkInputWaiting with trickle(), or all at once after the next byte read
/// with receiveAfterNextRead()); hooks run before the n-th linkSend or
/// linkInputWaiting call (counted from 1); the carrier watch acts as the
/// link's table says for modes 1 and 2, the notice thrown as CarrierLost.
class FakeLink final : public SerialLink {
 public:
  explicit FakeLink(Trace& trace) : trace_(trace) {}

  void receive(std::string_view bytes) { buffer_.append(bytes); }
  void trickle(std::string_view bytes) { trickle_.append(bytes); }
  /// Bytes that arrive once the next received byte has been read: while the
  /// door is taking what was waiting.
  void receiveAfterNextRead(std::string_view bytes) { afterRead_.append(bytes); }
  void dropCarrier() { carrier_ = false; }
  void setCarrier(bool present) { carrier_ = present; }
  std::map<int, std::function<void()>> beforeSend;
  std::map<int, std::function<void()>> beforeWaiting;
  std::function<void()> afterFlush;
  /// Off: the polls ("waiting", and "read" of a byte) are not recorded, for a
  /// long run checked only on what the ends were given. A read with nothing
  /// waiting is recorded ("read none") all the same.
  bool recordPolls = true;

  /// What reached the caller, all sends joined.
  const Text& delivered() const { return delivered_; }
  /// Received bytes not yet read.
  std::string_view unread() const { return std::string_view(buffer_).substr(read_); }
  std::int16_t watchMode() const { return watch_; }

  void linkOpen(const LinkSettings& settings) override {
    trace_.add("open", std::to_string(settings.port) + "," + std::to_string(settings.dataBits) +
                           "," + std::to_string(settings.rate));
    open_ = settings.port != 0;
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
    read_ = 0;
    if (afterFlush) afterFlush();
  }
  std::int16_t linkInputWaiting() override {
    runHook(beforeWaiting, ++waitings_);
    if (!trickle_.empty()) {
      buffer_.push_back(trickle_.front());
      trickle_.erase(0, 1);
    }
    const bool lost = open_ && !carrier_ && watch_ == 2;
    const std::int16_t waiting = !lost && open_ && read_ < buffer_.size() ? 1 : 0;
    if (recordPolls) trace_.add("waiting", std::to_string(waiting));
    if (lost) raiseNotice();  // the look is recorded as giving 0, then the notice is thrown
    return waiting;
  }
  std::int16_t linkReadByte() override {
    if (!open_ || read_ == buffer_.size()) {
      trace_.add("read", "none");
      return 0;
    }
    const auto byte = static_cast<unsigned char>(buffer_[read_++]);
    buffer_.append(afterRead_);
    afterRead_.clear();
    if (recordPolls) trace_.add("read", std::string(1, static_cast<char>(byte)));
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
  bool carrierPresent() override { return !open_ || carrier_; }
  bool isOpen() const override { return open_; }
  WaitSource waitSource() override { return {}; }

 private:
  static void runHook(std::map<int, std::function<void()>>& hooks, int call) {
    auto hook = hooks.find(call);
    if (hook != hooks.end()) hook->second();
  }
  void raiseNotice() {
    if (noticeEnabled_) throw CarrierLost{};
  }

  Trace& trace_;
  bool open_ = false;
  bool carrier_ = true;
  std::int16_t watch_ = 2;
  bool noticeEnabled_ = false;
  int sends_ = 0;
  int waitings_ = 0;
  Text buffer_;  // received bytes; those before read_ are taken (a flood reads in linear time)
  std::size_t read_ = 0;
  Text trickle_;
  Text afterRead_;
  Text delivered_;
};

}  // namespace lorvane::testing
