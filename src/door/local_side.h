// The local screen and keyboard, chosen once the caller's road is known.
// Whether the caller is on standard input and output is only settled when
// the link opens (the port comes from the drop file), but the door clears
// the local screen before it reads the drop file: until the road is known
// the screen holds what it is given and the keyboard has no keys.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "door/keyboard.h"
#include "door/local_display.h"
#include "link/serial_link.h"

namespace lorvane {

/// The real local display and keyboard for one road.
struct LocalParts {
  std::unique_ptr<LocalDisplay> display;
  std::unique_ptr<Keyboard> keyboard;
};

class LocalSide {
 public:
  /// `make` builds the parts for a road (true: the caller is on stdio).
  explicit LocalSide(std::function<LocalParts(bool linkIsStdio)> make);
  ~LocalSide();
  LocalSide(const LocalSide&) = delete;
  LocalSide& operator=(const LocalSide&) = delete;

  /// The screen the door writes to; what it gets before the road is chosen
  /// is handed on, in order, once it is.
  LocalDisplay& display();
  /// The keyboard the door polls; no keys before the road is chosen.
  Keyboard& keyboard();

  /// Makes the parts for this road and hands them what the screen held.
  /// Only the first call counts.
  void choose(bool linkIsStdio);
  bool chosen() const { return chosen_; }
  /// Whether the caller is on stdio. Before any link was opened there is no
  /// caller's line: the road is then chosen as not stdio.
  bool settle();
  /// Drops the real parts, which puts the keyboard's terminal back; the door
  /// then writes nowhere and gets no keys.
  void release();

 private:
  class HeldDisplay;
  class HeldKeyboard;
  struct HeldWrite {
    enum Kind { CLEAR, WRITE, WRITE_LINE } kind;
    std::string text;
  };

  std::function<LocalParts(bool)> make_;
  std::unique_ptr<HeldDisplay> display_;
  std::unique_ptr<HeldKeyboard> keyboard_;
  LocalParts parts_;
  std::vector<HeldWrite> held_;
  bool chosen_ = false;
  bool linkIsStdio_ = false;
};

/// A link that passes every call to `link` and, once linkOpen is back, tells
/// `side` which road the caller is on.
class RoadSensingLink final : public SerialLink {
 public:
  RoadSensingLink(SerialLink& link, LocalSide& side) : link_(link), side_(side) {}

  void linkOpen(PortNumber port, std::int16_t interrupt, std::int16_t dataBits,
                std::int16_t parity, std::int32_t rate, std::int16_t flowControl) override {
    link_.linkOpen(port, interrupt, dataBits, parity, rate, flowControl);
    side_.choose(link_.usesStdio());
  }
  void linkSetCarrierWatch(std::int16_t mode) override { link_.linkSetCarrierWatch(mode); }
  void linkSend(std::string_view text) override { link_.linkSend(text); }
  void linkFlushInput() override { link_.linkFlushInput(); }
  std::int16_t linkInputWaiting() override { return link_.linkInputWaiting(); }
  std::int16_t linkReadByte() override { return link_.linkReadByte(); }
  void linkClose() override { link_.linkClose(); }
  void linkEnableCarrierNotice(bool enabled) override { link_.linkEnableCarrierNotice(enabled); }
  bool takeCarrierNotice() override { return link_.takeCarrierNotice(); }
  bool carrierPresent() override { return link_.carrierPresent(); }
  bool isOpen() const override { return link_.isOpen(); }
  bool usesStdio() const override { return link_.usesStdio(); }
  WaitSource waitSource() const override { return link_.waitSource(); }

 private:
  SerialLink& link_;
  LocalSide& side_;
};

}  // namespace lorvane
