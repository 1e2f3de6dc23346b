#include "door/answer_reader.h"

#include <cstdint>
#include <string_view>

#include "door/menu_texts.h"
#include "door/two_way_console.h"
#include "runtime/program_ends.h"

namespace lorvane {
namespace {

constexpr const char* PLACE = "readAnswer";

constexpr std::string_view ERASE_CHUNK{"\x08", 1};
// Most terminals today send DEL for Backspace; from the caller, alone, it
// erases as 8 does. Local keys come from the keyboard with its erase key
// already turned into 8.
constexpr std::string_view DELETE_CHUNK{"\x7f", 1};
constexpr std::string_view END_CHUNK{"\x0d", 1};
// Network terminals send Enter as CR LF or CR NUL, in one burst; a caller on
// such a line could otherwise never end the answer.
constexpr std::string_view END_CHUNK_CRLF{"\x0d\x0a", 2};
constexpr std::string_view END_CHUNK_CRNUL{"\x0d\x00", 2};
// The local screen has no backspace byte: left, blank, left.
constexpr std::string_view LOCAL_ERASE{"\x1d\x20\x1d", 3};
// A chunk is taken only when it is greater than this text.
constexpr std::string_view TAKE_ABOVE{"\x1f", 1};

// Takes every byte waiting on the link as one chunk; bytes that arrive while
// it gathers join it. A flood that would make the chunk pass the storage for
// texts fails before it is read further.
Text gatherChunk(DoorParts& parts) {
  Text chunk;
  for (;;) {
    if (parts.link.linkInputWaiting() == 0) return chunk;
    ensureTextRoom(chunk.size() + 1, PLACE);
    chunk.push_back(static_cast<char>(static_cast<unsigned char>(parts.link.linkReadByte())));
  }
}

bool endsLine(std::string_view chunk) {
  return chunk == END_CHUNK || chunk == END_CHUNK_CRLF || chunk == END_CHUNK_CRNUL;
}

// The warning before a limit, on a line of its own at both ends (the
// caller's cursor stands behind the prompt, maybe behind part of an
// answer), then the prompt and the answer so far again, so that typing
// goes on where it is seen.
void warnOfTheEnd(DoorParts& parts, std::string_view answer) {
  sayBlank(parts);
  sayLine(parts, RETURN_WARNING);
  sayPrompt(parts, MENU_PROMPT);
  if (!answer.empty()) sayEcho(parts, answer);
}

}  // namespace

Text readAnswer(DoorParts& parts, const AnswerLimits& limits) {
  Text answer;
  AnswerDeadline deadline(limits, parts.waiter.nowMs());

  for (;;) {
    // One polling cycle: the keyboard is always asked first; bytes waiting
    // on the link stay there until a cycle finds no key.
    Text chunk = parts.keyboard.pollKey();
    bool fromCaller = false;
    if (chunk.empty()) {
      if (parts.link.linkInputWaiting() == 0) {
        // Nothing came: a limit on waiting may be due, else sleep until it.
        switch (deadline.due(parts.waiter.nowMs())) {
          case AnswerDeadline::Due::End:
            return {};  // as after Enter alone
          case AnswerDeadline::Due::Warning:
            warnOfTheEnd(parts, answer);
            continue;
          case AnswerDeadline::Due::Nothing:
            break;
        }
        switch (parts.waiter.waitForInput(parts.keyboard.waitSource(), parts.link.waitSource(),
                                          deadline.msUntilDue(parts.waiter.nowMs()))) {
          case WaitOutcome::Woken:
            break;
          case WaitOutcome::Resized:
            // The picture is mended while the door waits too.
            parts.screen.followResize();
            break;
          case WaitOutcome::NothingCanAnswer:
            endAsNothingCanAnswer();
        }
        continue;
      }
      chunk = gatherChunk(parts);
      fromCaller = true;
    }
    // Any key or byte, taken into the answer or not, begins the count again.
    deadline.activity(parts.waiter.nowMs());

    if (chunk == ERASE_CHUNK || (fromCaller && chunk == DELETE_CHUNK)) {
      if (!answer.empty()) {
        sayBoth(parts, ERASE_CHUNK, LOCAL_ERASE);
        answer.pop_back();
      }
      continue;
    }
    if (endsLine(chunk)) return answer;

    upperCaseAscii(chunk);
    // std::string_view compares as unsigned bytes, a prefix being the lesser.
    if (std::string_view(chunk) > TAKE_ABOVE) {
      sayEcho(parts, chunk);
      ensureTextRoom(answer.size() + chunk.size(), PLACE);
      answer += chunk;
    }
  }
}

}  // namespace lorvane
