#include "runtime/emergency.h"

#include <atomic>
#include <csignal>
#include <cstring>
#include <sys/ioctl.h>
#include <unistd.h>

namespace lorvane {
namespace {

constexpr int SLOTS = 8;
constexpr std::size_t ARG_MAX = 64;
constexpr std::size_t PATH_MAX_BYTES = 4096;

enum SlotKind : int { EMPTY = 0, TERMIOS = 1, IOCTL = 2 };

// Filled and emptied by ordinary code, read by signal handlers: `kind` is
// written last when filling and first when emptying, so a handler never sees
// a half-written slot as in use.
struct Slot {
  volatile sig_atomic_t kind = EMPTY;
  unsigned long order = 0;  // when it was filled: a freed slot is filled again later
  int fd = -1;
  struct termios settings {};
  unsigned long request = 0;
  unsigned char arg[ARG_MAX] = {};
};

Slot slots[SLOTS];
unsigned long filled = 0;
char tempFile[PATH_MAX_BYTES];
int tempFileDirectory = AT_FDCWD;
volatile sig_atomic_t tempFileSet = 0;

int freeSlot() {
  for (int i = 0; i < SLOTS; ++i) {
    if (slots[i].kind == EMPTY) return i;
  }
  return -1;
}

}  // namespace

int emergencyRememberTermios(int fd, const struct termios& original) {
  int i = freeSlot();
  if (i < 0) return -1;
  slots[i].order = ++filled;
  slots[i].fd = fd;
  slots[i].settings = original;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  slots[i].kind = TERMIOS;
  return i;
}

int emergencyRememberIoctl(int fd, unsigned long request, const void* arg, std::size_t size) {
  if (size > ARG_MAX) return -1;
  int i = freeSlot();
  if (i < 0) return -1;
  slots[i].order = ++filled;
  slots[i].fd = fd;
  slots[i].request = request;
  std::memcpy(slots[i].arg, arg, size);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  slots[i].kind = IOCTL;
  return i;
}

void emergencyForget(int slot) {
  if (slot >= 0 && slot < SLOTS) slots[slot].kind = EMPTY;
}

void emergencySetTempFile(const char* path, int directory) {
  tempFileSet = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  if (path == nullptr) return;
  std::size_t n = std::strlen(path);
  if (n >= PATH_MAX_BYTES) return;
  std::memcpy(tempFile, path, n + 1);
  tempFileDirectory = directory;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  tempFileSet = 1;
}

namespace {

// The slot in use that was filled last, or -1.
int newestInUse() {
  int newest = -1;
  for (int i = 0; i < SLOTS; ++i) {
    if (slots[i].kind != EMPTY && (newest < 0 || slots[i].order > slots[newest].order)) newest = i;
  }
  return newest;
}

}  // namespace

void emergencyRestoreAll() {
  // Newest first: settings saved on one terminal by several owners each hold
  // what the one before had set, and the oldest hold what the door found.
  for (int i = newestInUse(); i >= 0; i = newestInUse()) {
    Slot& s = slots[i];
    if (s.kind == TERMIOS) {
      tcsetattr(s.fd, TCSANOW, &s.settings);
    } else if (s.kind == IOCTL) {
      ioctl(s.fd, s.request, s.arg);
    }
    s.kind = EMPTY;
  }
  if (tempFileSet) {
    tempFileSet = 0;
    unlinkat(tempFileDirectory, tempFile, 0);
  }
}

}  // namespace lorvane
