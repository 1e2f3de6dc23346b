#include "runtime/signals.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <initializer_list>
#include <unistd.h>

#include "runtime/emergency.h"

namespace lorvane {
namespace {

volatile sig_atomic_t hangup = 0;
int wakePipe[2] = {-1, -1};
bool installed = false;

// Room for the crash handler when the fault is a stack overflow.
constexpr std::size_t ALT_STACK_BYTES = 64 * 1024;
alignas(16) unsigned char altStack[ALT_STACK_BYTES];

void onHangup(int) {
  int saved = errno;
  hangup = 1;
  if (wakePipe[1] >= 0) {
    char b = 'h';
    // A full pipe already wakes the waiter; the byte may be dropped.
    ssize_t ignored = write(wakePipe[1], &b, 1);
    (void)ignored;
  }
  errno = saved;
}

// The signals a fault in the door itself raises; they are never held off.
constexpr int CRASH_SIGNALS[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGSYS, SIGTRAP};
// The signals from outside whose default action ends the process, besides
// the hang-up and those the door ignores; the real-time ones are added.
constexpr int OUTSIDE_ENDING_SIGNALS[] = {
    SIGTERM, SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU, SIGVTALRM, SIGPROF, SIGIO, SIGPWR,
#ifdef SIGSTKFLT
    SIGSTKFLT,  // not on every architecture
#endif
};

// The outside signals that end the door, the real-time ones included.
sigset_t outsideEndingSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : OUTSIDE_ENDING_SIGNALS) sigaddset(&set, sig);
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) sigaddset(&set, sig);
  return set;
}

// Only the handlers change the counts; the door's own thread only reads them.
volatile sig_atomic_t resizes = 0;
volatile sig_atomic_t continues = 0;

void wakeWaiter(char b) {
  if (wakePipe[1] >= 0) {
    ssize_t ignored = write(wakePipe[1], &b, 1);
    (void)ignored;
  }
}

void onResize(int) {
  int saved = errno;
  resizes = resizes + 1;
  wakeWaiter('w');
  errno = saved;
}

void onContinue(int) {
  int saved = errno;
  continues = continues + 1;
  wakeWaiter('c');
  errno = saved;
}


void setHandler(int sig, void (*handler)(int), int flags, const sigset_t* mask = nullptr) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sa.sa_flags = flags;
  if (mask != nullptr) {
    sa.sa_mask = *mask;
  } else {
    sigemptyset(&sa.sa_mask);
  }
  sigaction(sig, &sa, nullptr);
}

// Every signal that ends the door. The other fatal signals are held off while
// the settings go back, so a second one cannot cut the restoring short; the
// disposition is already the default again (SA_RESETHAND), so raising the
// signal once it is unblocked ends the process by it.
void onFatal(int sig) {
  emergencyRestoreAll();
  setHandler(sig, SIG_DFL, 0);
  sigset_t self;
  sigemptyset(&self);
  sigaddset(&self, sig);
  sigprocmask(SIG_UNBLOCK, &self, nullptr);
  raise(sig);
}

void useAltStack() {
  stack_t current{};
  if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return;
  stack_t ours{};
  ours.ss_sp = altStack;
  ours.ss_size = ALT_STACK_BYTES;
  sigaltstack(&ours, nullptr);
}

}  // namespace

bool hangupSignalled() { return hangup != 0; }

sigset_t stopSignals() {
  sigset_t set = outsideEndingSignals();
  for (int sig : {SIGHUP, SIGINT, SIGQUIT}) sigaddset(&set, sig);
  return set;
}

void installSignalHandlers() {
  if (installed) return;
  installed = true;

  if (pipe2(wakePipe, O_NONBLOCK | O_CLOEXEC) != 0) {
    wakePipe[0] = wakePipe[1] = -1;  // the waiter then relies on EINTR alone
  }

  for (int sig : {SIGINT, SIGQUIT, SIGTSTP, SIGTTOU, SIGPIPE, SIGXFSZ}) {
    setHandler(sig, SIG_IGN, 0);
  }
  // No SA_RESTART: a write blocked on a caller who no longer reads must come
  // back with EINTR, so the link looks at its carrier again.
  setHandler(SIGHUP, onHangup, 0);
  // A resize must not cut short what the door is doing; the wake-up byte is
  // enough to end a wait.
  setHandler(SIGWINCH, onResize, SA_RESTART);
  // Going on after a stop: the terminals are set up again and the screen
  // drawn again at the door's next steps, since a shell may have set its own
  // settings and written over the screen meanwhile.
  setHandler(SIGCONT, onContinue, SA_RESTART);

  useAltStack();
  sigset_t fatal = outsideEndingSignals();
  for (int sig : CRASH_SIGNALS) sigaddset(&fatal, sig);
  sigaddset(&fatal, SIGHUP);
  const int flags = static_cast<int>(SA_RESETHAND | SA_ONSTACK);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGHUP && sigismember(&fatal, sig) == 1) setHandler(sig, onFatal, flags, &fatal);
  }

  // A mask is inherited across exec: a board that started the door from a
  // thread holding signals off would otherwise keep its stop (SIGTERM), the
  // hang-up and the resize from ever reaching it.
  sigset_t actedOn = fatal;
  sigaddset(&actedOn, SIGWINCH);
  sigaddset(&actedOn, SIGCONT);
  sigprocmask(SIG_UNBLOCK, &actedOn, nullptr);
}

int signalWakeFd() { return wakePipe[0]; }

unsigned long resizeSignals() { return static_cast<unsigned long>(resizes); }

unsigned long continueSignals() { return static_cast<unsigned long>(continues); }

}  // namespace lorvane
