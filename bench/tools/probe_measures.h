// The measures the probe takes of running doors; each prints JSON lines on
// standard output (one object per figure) and returns the exit code.
#pragma once

#include <map>
#include <string>

#include "support/door_texts.h"

namespace probe {

using Args = std::map<std::string, std::string>;

/// CPU, wake-ups and private memory of doors waiting at the prompt on each
/// road, and of the trivial program blocked in a read.
int measureWaiting(const Args& args);
/// Exec to the prompt's last byte at a pty caller: the door and the trivial program.
int measureStartup(const Args& args);
/// A caller's byte to its echo: the door on two roads and the bare pty echo.
int measureEcho(const Args& args);
/// Many doors at once, all answered, every drop file checked; as many trivial
/// programs at once before and after them, their CPU the baseline.
int measureNodes(const Args& args);
/// A caller sending bytes as fast as the pty takes them, to the end of the
/// storage for texts.
int measureBurst(const Args& args);
/// The door's CPU for answers of the given sizes.
int measureAnswers(const Args& args);
/// System calls per echoed key and per whole run, counted by strace -c, for
/// the door on two roads and the baselines.
int measureSyscalls(const Args& args);
/// A caller's hang-up at the prompt to the program's exit.
int measureHangup(const Args& args);

class DoorRun;
class Json;

/// The value of `--key`, or `fallback`.
std::string arg(const Args& args, const std::string& key, const std::string& fallback);
long argInt(const Args& args, const std::string& key, long fallback);
/// Prints one JSON line and flushes it.
void emit(const Json& j);
/// Why a run never reached its prompt, from what it left behind.
std::string whyNoPrompt(DoorRun& run);

/// The caller's bytes of one menu pass: a blank line first, the prompt last.
using lorvane::testing::callerMenuPass;
using lorvane::testing::CR_LF;

}  // namespace probe
