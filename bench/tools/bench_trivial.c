/* The start-up, memory and system-call baseline: a trivial C program, built
 * with the door's optimisation, that sets the caller's line raw, sends the
 * bytes of the door's first menu in the same pieces (one write a line; the
 * probe checks they are the door's bytes) and reads one byte. */
#include <errno.h>
#include <termios.h>
#include <unistd.h>

static const char *const PIECES[] = {
    "\r\n",
    "\r\n",
    "Lorvane v1.02 (Lorvn02)\r\n",
    "by the lorvane developers, 2026\r\n",
    "\r\n",
    "Home board: Lantern Hill BBS, 555-0147, Millbrook\r\n",
    "\r\n",
    "Choose Display Mode\r\n",
    ".\r\n",
    "1 - Color Graphics \r\n",
    "2 - Mono Text \r\n",
    "Enter - No Change\r\n",
    ".\r\n",
    "Mode 1,2 or Enter > ",
};

static void send(const char *text) {
  size_t left = 0;
  while (text[left] != '\0') ++left;
  while (left > 0) {
    ssize_t n = write(1, text, left);
    if (n <= 0) return;
    text += n;
    left -= (size_t)n;
  }
}

int main(void) {
  struct termios raw;
  if (tcgetattr(0, &raw) == 0) {
    cfmakeraw(&raw);
    tcsetattr(0, TCSANOW, &raw);
  }
  for (size_t i = 0; i < sizeof PIECES / sizeof PIECES[0]; ++i) send(PIECES[i]);
  char byte;
  while (read(0, &byte, 1) < 0 && errno == EINTR) {
  }
  return 0;
}
