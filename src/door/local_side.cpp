#include "door/local_side.h"

namespace lorvane {

// Writes go to the real display once there is one, and are held until then.
class LocalSide::HeldDisplay final : public LocalDisplay {
 public:
  explicit HeldDisplay(LocalSide& side) : side_(side) {}
  void screenClear() override {
    if (LocalDisplay* d = real()) {
      d->screenClear();
    } else if (!side_.chosen_) {
      // Once chosen_ is set, a missing display means the call is dropped, so held_ cannot grow
      // after release().
      side_.held_.push_back({HeldWrite::CLEAR, {}});
    }
  }
  void screenWrite(std::string_view text) override {
    if (LocalDisplay* d = real()) {
      d->screenWrite(text);
    } else if (!side_.chosen_) {
      // Copied, because the viewed bytes may be gone by the time choose() replays them.
      side_.held_.push_back({HeldWrite::WRITE, std::string(text)});
    }
  }
  void screenWriteLine(std::string_view text) override {
    if (LocalDisplay* d = real()) {
      d->screenWriteLine(text);
    } else if (!side_.chosen_) {
      side_.held_.push_back({HeldWrite::WRITE_LINE, std::string(text)});
    }
  }
  void followResize() override {
    if (LocalDisplay* d = real()) d->followResize();
  }
  bool isNull() const override {
    const LocalDisplay* d = side_.parts_.display.get();
    // Without a display the answer is false before the choice, as held writes may still reach a
    // screen, and true after it.
    return d != nullptr ? d->isNull() : side_.chosen_;
  }

 private:
  LocalDisplay* real() const { return side_.parts_.display.get(); }
  LocalSide& side_;
};

class LocalSide::HeldKeyboard final : public Keyboard {
 public:
  explicit HeldKeyboard(LocalSide& side) : side_(side) {}
  Text pollKey() override {
    Keyboard* k = side_.parts_.keyboard.get();
    return k != nullptr ? k->pollKey() : Text{};
  }
  WaitSource waitSource() const override {
    const Keyboard* k = side_.parts_.keyboard.get();
    return k != nullptr ? k->waitSource() : WaitSource{};
  }

 private:
  LocalSide& side_;
};

LocalSide::LocalSide(std::function<LocalParts(bool)> make)
    : make_(std::move(make)),
      display_(std::make_unique<HeldDisplay>(*this)),
      keyboard_(std::make_unique<HeldKeyboard>(*this)) {}

LocalSide::~LocalSide() = default;

LocalDisplay& LocalSide::display() { return *display_; }
Keyboard& LocalSide::keyboard() { return *keyboard_; }

void LocalSide::choose(bool linkIsStdio) {
  if (chosen_) return;
  // Set before make_ runs: if that throws, a later call returns at once and does not build again.
  chosen_ = true;
  linkIsStdio_ = linkIsStdio;
  parts_ = make_(linkIsStdio);
  std::vector<HeldWrite> held;
  held.swap(held_);
  if (LocalDisplay* d = parts_.display.get()) {
    for (const HeldWrite& w : held) {
      switch (w.kind) {
        case HeldWrite::CLEAR: d->screenClear(); break;
        case HeldWrite::WRITE: d->screenWrite(w.text); break;
        case HeldWrite::WRITE_LINE: d->screenWriteLine(w.text); break;
      }
    }
  }
}

bool LocalSide::settle() {
  // Has no effect if the road is already chosen; the answer is then the one stored by that first
  // choice.
  choose(false);
  return linkIsStdio_;
}

void LocalSide::release() {
  chosen_ = true;
  held_.clear();
  parts_.keyboard.reset();
  parts_.display.reset();
}

}  // namespace lorvane
