#include "runtime/signals.h"

#include <csignal>

namespace lorvane {
namespace {
volatile sig_atomic_t hangup = 0;
}  // namespace

bool hangupSignalled() { return hangup != 0; }

}  // namespace lorvane
