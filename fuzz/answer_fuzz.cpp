// Fuzzes the typed-line reader's judging of chunks. The input is cut into
// pieces that the caller's line and the local keyboard deliver, one delivery
// each time the reader sleeps, ending with a lone carriage return. A plain
// model of the judging, written here, says what the answer must be and what
// both ends must have been given; the reader must match it exactly. So an
// erase is made exactly when the answer holds a byte, the answer holds no
// a..z, and every appended chunk is echoed exactly once at each end. The
// door's parts are the tests' traced fakes (tests/support/door_fakes.h).
//
// Input: five header bytes, then pieces separated by the first header byte.
//   [0] separator      [1] keyboard mark: the piece is local keys
//   [2] late mark: the second half of the piece arrives while it is gathered
//   [3] together mark: the piece comes in the same delivery as the next one
//   [4] repeat mark: the next byte n, then a body sent (n + 1) * 16 times
// The first piece is waiting on the line when the reader starts (what the
// caller sent once the prompt was on its way) and is its first chunk.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "door/answer_reader.h"
#include "runtime/door_failure.h"
#include "runtime/text.h"
#include "shown_bytes.h"
#include "support/door_fakes.h"

namespace {

using lorvane::DoorFailure;
using lorvane::Text;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "answer_fuzz: %s\n", what.c_str());
  std::abort();
}

/// What the two ends were given, in order: "send ...", "write ...", "line ...".
using Events = std::vector<std::string>;

/// One delivery: the keys it puts on the keyboard (one chunk each), the
/// bytes already waiting on the line, and those that arrive while they are
/// being gathered.
struct Delivery {
  std::vector<Text> keys;
  Text early;
  Text late;
};

struct Script {
  Text typedAhead;
  std::vector<Delivery> deliveries;
};

Script scriptFrom(std::string_view input) {
  Script script;
  if (input.size() < 5) {
    script.deliveries.push_back({{}, "\r", {}});
    return script;
  }
  const char separator = input[0];
  const char keyboardMark = input[1];
  const char lateMark = input[2];
  const char togetherMark = input[3];
  const char repeatMark = input[4];
  std::vector<std::string_view> pieces;
  std::string_view rest = input.substr(5);
  for (;;) {
    const std::size_t cut = rest.find(separator);
    pieces.push_back(rest.substr(0, cut));
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  script.typedAhead = Text(pieces.front());

  Delivery delivery;
  for (std::size_t p = 1; p < pieces.size(); ++p) {
    std::string_view piece = pieces[p];
    bool together = false;
    if (!piece.empty() && piece.front() == togetherMark) {
      together = true;
      piece.remove_prefix(1);
    }
    if (!piece.empty() && piece.front() == keyboardMark) {
      piece.remove_prefix(1);
      // One byte a key, but a 0 takes the byte after it: an extended key.
      for (std::size_t k = 0; k < piece.size(); ++k) {
        if (piece[k] != '\0') {
          delivery.keys.emplace_back(1, piece[k]);
        } else if (k + 1 < piece.size()) {
          delivery.keys.emplace_back(piece.substr(k, 2));
          ++k;
        }
      }
    } else if (!piece.empty() && piece.front() == lateMark) {
      piece.remove_prefix(1);
      const std::size_t half = (piece.size() + 1) / 2;
      delivery.early += piece.substr(0, half);
      delivery.late += piece.substr(half);
    } else if (piece.size() >= 2 && piece.front() == repeatMark) {
      const auto times = (static_cast<std::size_t>(static_cast<unsigned char>(piece[1])) + 1) * 16;
      for (std::size_t t = 0; t < times; ++t) delivery.early += piece.substr(2);
    } else {
      delivery.early += piece;
    }
    if (!together) {
      script.deliveries.push_back(std::move(delivery));
      delivery = Delivery{};
    }
  }
  script.deliveries.push_back(std::move(delivery));
  script.deliveries.push_back({{}, "\r", {}});
  return script;
}

// ---- The model --------------------------------------------------------------

struct Outcome {
  Events trace;
  Text answer;
  bool outOfSpace = false;
  bool lastChunkMayBeEchoed = false;  // the failing chunk's echo may come or not
  Text lastEcho;
  std::size_t deliveriesUsed = 0;
  std::size_t keysLeft = 0;
  Text lineLeft;
};

bool endsLine(std::string_view chunk) {
  // A lone carriage return; also CR LF and CR NUL, which network terminals
  // send for Enter in one burst.
  return chunk == std::string_view("\r", 1) || chunk == std::string_view("\r\n", 2) ||
         chunk == std::string_view("\r\0", 2);
}

/// Judges one chunk; returns false when the reading has ended. A lone DEL
/// from the caller erases as 8 does; from the keyboard it is a byte.
bool judge(Outcome& out, Text chunk, bool fromCaller) {
  if (chunk == "\x08" || (fromCaller && chunk == "\x7f")) {
    if (!out.answer.empty()) {
      out.trace.push_back("send \x08");
      out.trace.push_back("line \x1d \x1d");
      out.answer.pop_back();
    }
    return true;
  }
  if (endsLine(chunk)) return false;
  for (char& c : chunk) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  const auto first = static_cast<unsigned char>(chunk[0]);
  if (first > 31 || (first == 31 && chunk.size() > 1)) {
    if (out.answer.size() + chunk.size() > lorvane::TEXT_MAX) {
      out.outOfSpace = true;
      out.lastChunkMayBeEchoed = true;
      out.lastEcho = chunk;
      return false;
    }
    out.trace.push_back("send " + chunk);
    out.trace.push_back("write " + chunk);
    out.answer += chunk;
  }
  return true;
}

Outcome modelReading(const Script& script) {
  Outcome out;
  if (!script.typedAhead.empty()) {
    if (script.typedAhead.size() > lorvane::TEXT_MAX) {
      out.outOfSpace = true;
      return out;
    }
    if (!judge(out, script.typedAhead, true)) return out;
  }
  for (const Delivery& d : script.deliveries) {
    ++out.deliveriesUsed;
    for (std::size_t k = 0; k < d.keys.size(); ++k) {
      if (!judge(out, d.keys[k], false)) {
        out.keysLeft = d.keys.size() - k - 1;
        out.lineLeft = d.early;
        return out;
      }
    }
    if (d.early.empty()) continue;
    const Text chunk = d.early + d.late;
    if (chunk.size() > lorvane::TEXT_MAX) {
      out.outOfSpace = true;  // too long to gather: fails before any echo
      return out;
    }
    if (!judge(out, chunk, true)) return out;
  }
  return out;
}

// ---- The run ------------------------------------------------------------------

// Calls the reader has no business making, by the word (or the whole event)
// the fakes record.
bool strayCall(const std::string& event, std::string& what) {
  static const std::pair<std::string_view, std::string_view> STRAY[] = {
      {"open", "the reader opened the link"},
      {"close", "the reader closed the link"},
      {"read none", "linkReadByte with nothing waiting"},
      {"load", "the reader read the drop file"},
      {"save", "the reader wrote the drop file"},
      {"end", "the reader ended the program"},
  };
  const std::string_view word = std::string_view(event).substr(0, event.find(' '));
  for (const auto& [stray, message] : STRAY) {
    if (word == stray || event == stray) {
      what = message;
      return true;
    }
  }
  return false;
}

std::string traceText(const Events& trace) {
  std::string out;
  for (const std::string& event : trace) out += "\n    " + shownBytes(event);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Script script = scriptFrom(std::string_view(reinterpret_cast<const char*>(data), size));
  const Outcome expected = modelReading(script);

  // Each sleep of the reader brings the next delivery. Sleeping with input
  // waiting, or after the last delivery, is a fault of the reader. The
  // reader is run with no limits on waiting: the clock stands still.
  lorvane::testing::FakeDoor door;
  door.openWatchingCarrier();
  door.link.recordPolls = false;  // a chunk of TEXT_MAX bytes would make 65534 events
  door.link.receive(script.typedAhead);
  std::size_t delivered = 0;
  auto nothingWaiting = [&door] {
    if (door.keyboard.waitingKeys() != 0) fail("the reader slept with a key waiting");
    if (!door.link.unread().empty()) fail("the reader slept with bytes waiting on the line");
  };
  for (const Delivery& d : script.deliveries) {
    door.waiter.then([&door, &d, &delivered, &nothingWaiting] {
      nothingWaiting();
      door.link.receive(d.early);
      // The rest of a late piece arrives while the chunk is being gathered.
      door.link.receiveAfterNextRead(d.late);
      for (const Text& key : d.keys) door.keyboard.press(key);
      ++delivered;
    });
  }
  door.waiter.then([&nothingWaiting] {
    nothingWaiting();
    fail("the reader goes on after a lone carriage return");
  });

  Text answer;
  bool outOfSpace = false;
  std::string failure;
  bool failed = false;
  try {
    door.ending([&] { answer = lorvane::readAnswer(door.parts); });
  } catch (const DoorFailure& f) {
    failure = f.message();
    failed = true;
  } catch (const lorvane::testing::ProgramEnded&) {
    // Recorded in the trace as "end": a stray call below.
  }
  std::string stray;
  for (const std::string& event : door.trace.events) {
    if (strayCall(event, stray)) fail(stray);
  }
  if (failed) {
    if (failure != lorvane::failure::OUT_OF_STRING_SPACE) {
      fail("the reader failed with \"" + failure + "\"");
    }
    outOfSpace = true;
  }
  const Events trace = door.trace.output();

  if (outOfSpace != expected.outOfSpace) {
    fail(outOfSpace ? "the reader ran out of string space, the answer being only " +
                          std::to_string(expected.answer.size()) + " bytes"
                    : "an answer past TEXT_MAX was taken: " + std::to_string(answer.size()));
  }
  Events wanted = expected.trace;
  if (expected.lastChunkMayBeEchoed && trace.size() == wanted.size() + 2) {
    wanted.push_back("send " + expected.lastEcho);
    wanted.push_back("write " + expected.lastEcho);
  }
  if (trace != wanted) {
    fail("the ends were given" + traceText(trace) + "\n  instead of" + traceText(wanted));
  }
  if (outOfSpace) return 0;

  for (const char c : answer) {
    if (c >= 'a' && c <= 'z')
      fail("a lower-case letter in the answer \"" + shownBytes(answer) + "\"");
  }
  if (answer != expected.answer) {
    fail("the answer is \"" + shownBytes(answer) + "\", not \"" + shownBytes(expected.answer) +
         "\"");
  }
  if (delivered != expected.deliveriesUsed || door.keyboard.waitingKeys() != expected.keysLeft ||
      door.link.unread() != expected.lineLeft) {
    fail("the line did not end where the lone carriage return (or CR LF) was");
  }
  return 0;
}
