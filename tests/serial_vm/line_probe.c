/* line_probe: the guest's look at a serial line from beside the door.
 *
 *   line_probe show DEV               one line: speeds, format, flags, every
 *                                     control character, modem lines
 *   line_probe run DEV LIMIT_MS FOUND CMD..
 *                                     leaves DEV as a board might (cooked, 9600,
 *                                     7 data bits with even parity, the eighth
 *                                     bit stripped, HUPCL on, DTR and RTS up)
 *                                     with the changes FOUND names, holds it
 *                                     open, runs CMD (killed after LIMIT_MS)
 *                                     and says its own process id, how the
 *                                     line was found, CMD's process id, how
 *                                     the line is while CMD runs ("now", at
 *                                     each SIGUSR1), how it was left, the
 *                                     exit status and when CMD ended. The
 *                                     line is read on the descriptor held
 *                                     open: a new open would raise DTR and
 *                                     RTS itself. FOUND is "-" or a
 *                                     comma list of: crtscts, noclocal,
 *                                     parodd, cstopb (that setting), b0
 *                                     (speed 0, which drops DTR), lowered (DTR
 *                                     and RTS dropped), stdio (CMD gets the
 *                                     line as its standard input and output),
 *                                     dcd (CMD starts once DCD is up, 5 s at
 *                                     most), release (the line is closed
 *                                     before CMD starts, so that CMD's close
 *                                     is its last; "after" is then not read)
 *   line_probe carrier DEV down|up    down: the UART's loopback on with OUT2 off,
 *                                     so that DCD (which follows OUT2 there)
 *                                     drops; up: loopback off. Says when.
 *   line_probe call DEV LIMIT_MS TEXT ACTION [GO]
 *                                     the caller on DEV (a gadget's side): raw,
 *                                     waits for TEXT (and for the file GO to
 *                                     exist), then "2" (sends 2, wants 2 back
 *                                     as the next byte, sends CR, stays on the
 *                                     line) or "hangup" (closes the line and
 *                                     says when). Ends on SIGTERM or after
 *                                     LIMIT_MS.
 *   line_probe wait FILE TEXT MS      waits until FILE holds TEXT
 *   line_probe lines FILE             a drop file's lines: count, CR LF ends,
 *                                     lines 20 and 39
 *   line_probe breaks DEV             the breaks the driver counted on DEV
 *   line_probe rx DEV                 the bytes the driver received on DEV
 *   line_probe taken DEV RX MS        waits until the driver has received more
 *                                     than RX bytes on DEV and nothing of them
 *                                     waits to be read
 *
 * Built static, it runs in a guest that has nothing but busybox. Times are
 * CLOCK_MONOTONIC milliseconds, so that two calls can be compared.
 */
#include <asm/termbits.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

/* Linux's modem-control bits for the UART's OUT2 and loopback. */
#ifndef TIOCM_OUT2
#define TIOCM_OUT2 0x4000
#endif
#ifndef TIOCM_LOOP
#define TIOCM_LOOP 0x8000
#endif

static long long nowMs(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

static void sleepMs(long ms) {
  struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&t, NULL);
}

static int openLine(const char *dev) {
  int fd = open(dev, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) fprintf(stderr, "line_probe: %s: %s\n", dev, strerror(errno));
  return fd;
}

static int sizeBits(tcflag_t cflag) {
  switch (cflag & CSIZE) {
    case CS5: return 5;
    case CS6: return 6;
    case CS7: return 7;
    default: return 8;
  }
}

/* Everything a door changes on the line, on one line of text; HUPCL is kept
 * apart from the rest of the control flags, so that two readings can be
 * compared with it and without it. */
static int show(int fd, FILE *out) {
  struct termios2 t;
  int lines = 0;
  if (ioctl(fd, TCGETS2, &t) != 0) {
    fprintf(stderr, "line_probe: TCGETS2: %s\n", strerror(errno));
    return 1;
  }
  if (ioctl(fd, TIOCMGET, &lines) != 0) {
    fprintf(stderr, "line_probe: TIOCMGET: %s\n", strerror(errno));
    return 1;
  }
  char cc[2 * NCCS + 1];
  for (int i = 0; i < NCCS; ++i) snprintf(cc + 2 * i, 3, "%02x", t.c_cc[i]);
  fprintf(out,
          "ospeed=%u ispeed=%u bits=%d parenb=%d parodd=%d cstopb=%d crtscts=%d clocal=%d "
          "cread=%d hupcl=%d cflag=%o iflag=%o oflag=%o lflag=%o line=%u cc=%s vmin=%u vtime=%u "
          "echo=%d icanon=%d dtr=%d rts=%d dcd=%d\n",
          t.c_ospeed, t.c_ispeed, sizeBits(t.c_cflag), !!(t.c_cflag & PARENB),
          !!(t.c_cflag & PARODD), !!(t.c_cflag & CSTOPB), !!(t.c_cflag & CRTSCTS),
          !!(t.c_cflag & CLOCAL), !!(t.c_cflag & CREAD), !!(t.c_cflag & HUPCL),
          (unsigned)(t.c_cflag & ~HUPCL), (unsigned)t.c_iflag, (unsigned)t.c_oflag,
          (unsigned)t.c_lflag, (unsigned)t.c_line, cc, t.c_cc[VMIN], t.c_cc[VTIME],
          !!(t.c_lflag & ECHO), !!(t.c_lflag & ICANON), !!(lines & TIOCM_DTR),
          !!(lines & TIOCM_RTS), !!(lines & TIOCM_CAR));
  fflush(out);
  return 0;
}

static int has(const char *list, const char *word) {
  size_t n = strlen(word);
  for (const char *at = list; (at = strstr(at, word)) != NULL; at += n) {
    if ((at == list || at[-1] == ',') && (at[n] == '\0' || at[n] == ',')) return 1;
  }
  return 0;
}

/* A line as a board hands it over when it has used it in line mode, with
 * the caller online, and the changes `found` names. (A door that opens the
 * line itself cannot find DTR and RTS down: Linux raises both at every open
 * while the speed is not 0.) */
static int setAsABoardLeavesIt(int fd, const char *found) {
  struct termios2 t;
  int up = TIOCM_DTR | TIOCM_RTS;
  if (ioctl(fd, TCGETS2, &t) != 0) return -1;
  t.c_iflag = ICRNL | IXON | BRKINT | ISTRIP;
  t.c_oflag = OPOST | ONLCR;
  t.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | IEXTEN;
  t.c_cflag = B9600 | CS7 | PARENB | CREAD | HUPCL | CLOCAL;
  t.c_ispeed = t.c_ospeed = 9600;
  if (has(found, "crtscts")) t.c_cflag |= CRTSCTS;
  if (has(found, "noclocal")) t.c_cflag &= ~(tcflag_t)CLOCAL;
  if (has(found, "parodd")) t.c_cflag |= PARODD;
  if (has(found, "cstopb")) t.c_cflag |= CSTOPB;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  if (ioctl(fd, TCSETS2, &t) != 0) return -1;
  if (ioctl(fd, TIOCMBIS, &up) != 0) return -1;
  if (has(found, "b0")) {
    /* Speed 0 last: the driver drops DTR (and RTS) on the way to it. */
    t.c_cflag &= ~(tcflag_t)(CBAUD | CIBAUD);
    t.c_ispeed = t.c_ospeed = 0;
    if (ioctl(fd, TCSETS2, &t) != 0) return -1;
  }
  if (has(found, "lowered") || has(found, "b0")) return ioctl(fd, TIOCMBIC, &up);
  return 0;
}

static volatile sig_atomic_t showAsked;
static void onShow(int sig) {
  (void)sig;
  showAsked = 1;
}

static int run(const char *dev, long limitMs, const char *found, char **cmd) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = onShow;
  sigaction(SIGUSR1, &sa, NULL);
  printf("probe: %d\n", (int)getpid());
  int fd = openLine(dev);
  if (fd < 0) return 1;
  if (setAsABoardLeavesIt(fd, found) != 0) {
    fprintf(stderr, "line_probe: cannot set %s up: %s\n", dev, strerror(errno));
    return 1;
  }
  if (has(found, "dcd")) {
    /* A modem's carrier comes in a notification after the open. */
    long long until = nowMs() + 5000;
    int lines = 0;
    while (ioctl(fd, TIOCMGET, &lines) == 0 && !(lines & TIOCM_CAR) && nowMs() < until) {
      sleepMs(5);
    }
  }
  printf("found: ");
  if (show(fd, stdout) != 0) return 1;
  pid_t child = fork();
  if (child < 0) return 1;
  if (child == 0) {
    if (has(found, "stdio")) {
      /* The board's way: the line as the door's standard input and output,
       * blocking as a shell would hand it over. */
      int flags = fcntl(fd, F_GETFL);
      if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 || dup2(fd, 0) < 0 ||
          dup2(fd, 1) < 0) {
        _exit(126);
      }
    }
    execvp(cmd[0], cmd);
    _exit(127);
  }
  printf("pid: %d\n", (int)child);
  if (has(found, "release")) {
    close(fd);
    fd = -1;
  }
  long long deadline = nowMs() + limitMs;
  int status = 0;
  int killed = 0;
  for (;;) {
    pid_t r = waitpid(child, &status, WNOHANG);
    if (r == child) break;
    if (r < 0 && errno != EINTR) return 1;
    if (!killed && nowMs() >= deadline) {
      kill(child, SIGKILL);
      killed = 1;
    }
    if (showAsked && fd >= 0) {
      showAsked = 0;
      printf("now: ");
      if (show(fd, stdout) != 0) printf("\n");
    }
    sleepMs(5);
  }
  long long ended = nowMs();
  printf("after: ");
  if (fd < 0) printf("released\n");
  else if (show(fd, stdout) != 0) return 1;
  if (killed) printf("exit: killed after %ld ms\n", limitMs);
  else if (WIFEXITED(status)) printf("exit: %d\n", WEXITSTATUS(status));
  else printf("exit: signal %d\n", WTERMSIG(status));
  printf("ended-ms: %lld\n", ended);
  return 0;
}

static int carrier(const char *dev, const char *how) {
  int fd = openLine(dev);
  if (fd < 0) return 1;
  int loop = TIOCM_LOOP;
  int out2 = TIOCM_OUT2;
  int r;
  if (strcmp(how, "down") == 0) {
    r = ioctl(fd, TIOCMBIS, &loop);
    if (r == 0) r = ioctl(fd, TIOCMBIC, &out2);
  } else {
    r = ioctl(fd, TIOCMBIC, &loop);
    if (r == 0) r = ioctl(fd, TIOCMBIS, &out2);
  }
  long long at = nowMs();
  if (r != 0) {
    fprintf(stderr, "line_probe: modem lines of %s: %s\n", dev, strerror(errno));
    return 1;
  }
  printf("%lld\n", at);
  return 0;
}

static char *readFile(const char *path, size_t *size) {
  FILE *f = fopen(path, "rb");
  if (f == NULL) return NULL;
  size_t cap = 4096, n = 0;
  char *buf = malloc(cap + 1);
  size_t got;
  while (buf != NULL && (got = fread(buf + n, 1, cap - n, f)) > 0) {
    n += got;
    if (n == cap) {
      cap *= 2;
      buf = realloc(buf, cap + 1);
    }
  }
  fclose(f);
  if (buf != NULL) buf[n] = '\0';
  *size = n;
  return buf;
}

static int waitFor(const char *path, const char *text, long limitMs) {
  long long deadline = nowMs() + limitMs;
  size_t want = strlen(text);
  for (;;) {
    size_t n = 0;
    char *buf = readFile(path, &n);
    int found = 0;
    for (size_t i = 0; buf != NULL && want <= n && i + want <= n && !found; ++i) {
      found = memcmp(buf + i, text, want) == 0;
    }
    free(buf);
    if (found) return 0;
    if (nowMs() >= deadline) {
      fprintf(stderr, "line_probe: \"%s\" not in %s within %ld ms\n", text, path, limitMs);
      return 1;
    }
    sleepMs(10);
  }
}

static void copyLine(char *to, size_t cap, const char *from, size_t len) {
  if (len >= cap) len = cap - 1;
  memcpy(to, from, len);
  to[len] = '\0';
}

static int lines(const char *path) {
  size_t n = 0;
  char *buf = readFile(path, &n);
  if (buf == NULL) {
    fprintf(stderr, "line_probe: %s: %s\n", path, strerror(errno));
    return 1;
  }
  int count = 0, crlf = 0;
  char l20[64] = "", l39[64] = "";
  size_t start = 0;
  for (size_t i = 0; i < n; ++i) {
    if (buf[i] != '\n') continue;
    ++count;
    int cr = i > start && buf[i - 1] == '\r';
    crlf += cr;
    size_t len = i - start - (size_t)cr;
    if (count == 20) copyLine(l20, sizeof l20, buf + start, len);
    if (count == 39) copyLine(l39, sizeof l39, buf + start, len);
    start = i + 1;
  }
  printf("lines=%d crlf=%d unended=%d l20=%s l39=%s\n", count, crlf, start < n, l20, l39);
  free(buf);
  return 0;
}

/* The driver's counts of DEV. */
static int counts(const char *dev, struct serial_icounter_struct *c) {
  int fd = openLine(dev);
  if (fd < 0) return -1;
  int r = ioctl(fd, TIOCGICOUNT, c);
  if (r != 0) fprintf(stderr, "line_probe: TIOCGICOUNT on %s: %s\n", dev, strerror(errno));
  close(fd);
  return r;
}

static int count(const char *dev, int breaks) {
  struct serial_icounter_struct c;
  if (counts(dev, &c) != 0) return 1;
  printf("%d\n", breaks ? c.brk : c.rx);
  return 0;
}

/* The reader of the line (the door) has taken what came: the driver has
 * counted it and the line's input queue is empty again. */
static int taken(const char *dev, long before, long limitMs) {
  long long deadline = nowMs() + limitMs;
  int fd = openLine(dev);
  if (fd < 0) return 1;
  for (;;) {
    struct serial_icounter_struct c;
    int queued = -1;
    if (ioctl(fd, TIOCGICOUNT, &c) != 0 || ioctl(fd, TIOCINQ, &queued) != 0) {
      fprintf(stderr, "line_probe: counts of %s: %s\n", dev, strerror(errno));
      return 1;
    }
    if (c.rx > before && queued == 0) return 0;
    if (nowMs() >= deadline) {
      fprintf(stderr, "line_probe: %s: received %d (before %ld), %d waiting, after %ld ms\n", dev,
              c.rx, before, queued, limitMs);
      return 1;
    }
    sleepMs(2);
  }
}

static volatile sig_atomic_t stopCall;
static void onTerm(int sig) {
  (void)sig;
  stopCall = 1;
}

/* Reads what comes within the call's time into `got` (after `have` bytes)
 * until it holds `text` from `from` on; -1 when the time is over or the line
 * fails. */
static long readUntil(int fd, char *got, size_t cap, size_t *have, size_t from, const char *text,
                      long long deadline) {
  size_t want = strlen(text);
  for (;;) {
    for (size_t i = from; i + want <= *have; ++i) {
      if (memcmp(got + i, text, want) == 0) return (long)(i + want);
    }
    long long left = deadline - nowMs();
    if (left <= 0 || stopCall) return -1;
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, (int)left) < 0 && errno != EINTR) return -1;
    if (*have == cap) return -1;
    ssize_t n = read(fd, got + *have, cap - *have);
    if (n > 0) *have += (size_t)n;
    else if (n < 0 && errno != EAGAIN && errno != EINTR) return -1;
  }
}

static int call(const char *dev, long limitMs, const char *text, const char *action,
                const char *go) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = onTerm;
  sigaction(SIGTERM, &sa, NULL);
  int fd = openLine(dev);
  struct termios2 t;
  if (fd < 0 || ioctl(fd, TCGETS2, &t) != 0) return 1;
  /* Raw at once: a gadget's side echoes by default, back into the door. */
  t.c_iflag = 0;
  t.c_oflag = 0;
  t.c_lflag = 0;
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  if (ioctl(fd, TCSETS2, &t) != 0) return 1;
  printf("open-ms: %lld\n", nowMs());
  static char got[64 * 1024];
  size_t have = 0;
  long long deadline = nowMs() + limitMs;
  long at = readUntil(fd, got, sizeof got, &have, 0, text, deadline);
  if (at < 0) {
    printf("prompt: not seen\n");
    return 1;
  }
  printf("prompt: seen\n");
  while (go != NULL && access(go, F_OK) != 0) {
    if (stopCall || nowMs() >= deadline) {
      printf("go: not given\n");
      return 1;
    }
    sleepMs(5);
  }
  if (strcmp(action, "hangup") == 0) {
    close(fd);
    printf("closed-ms: %lld\n", nowMs());
    return 0;
  }
  if (strcmp(action, "2") == 0) {
    if (write(fd, "2", 1) != 1) return 1;
    if (readUntil(fd, got, sizeof got, &have, (size_t)at, "2", deadline) != at + 1) {
      printf("echo: not the next byte\n");
      return 1;
    }
    printf("echo: 2\n");
  }
  if (write(fd, "\r", 1) != 1) return 1;
  printf("sent: CR\n");
  /* On the line until told to go: closing it would take the carrier away. */
  while (!stopCall && nowMs() < deadline) {
    struct pollfd p = {fd, POLLIN, 0};
    poll(&p, 1, 100);
    if (p.revents & POLLIN) {
      char sink[256];
      ssize_t ignored = read(fd, sink, sizeof sink);
      (void)ignored;
    }
  }
  return 0;
}

int main(int argc, char **argv) {
  setvbuf(stdout, NULL, _IOLBF, 0);
  if (argc == 3 && strcmp(argv[1], "show") == 0) {
    int fd = openLine(argv[2]);
    return fd < 0 ? 1 : show(fd, stdout);
  }
  if (argc >= 6 && strcmp(argv[1], "run") == 0) {
    return run(argv[2], atol(argv[3]), argv[4], argv + 5);
  }
  if ((argc == 6 || argc == 7) && strcmp(argv[1], "call") == 0) {
    return call(argv[2], atol(argv[3]), argv[4], argv[5], argc == 7 ? argv[6] : NULL);
  }
  if (argc == 4 && strcmp(argv[1], "carrier") == 0) return carrier(argv[2], argv[3]);
  if (argc == 5 && strcmp(argv[1], "wait") == 0) return waitFor(argv[2], argv[3], atol(argv[4]));
  if (argc == 3 && strcmp(argv[1], "lines") == 0) return lines(argv[2]);
  if (argc == 3 && strcmp(argv[1], "breaks") == 0) return count(argv[2], 1);
  if (argc == 3 && strcmp(argv[1], "rx") == 0) return count(argv[2], 0);
  if (argc == 5 && strcmp(argv[1], "taken") == 0) {
    return taken(argv[2], atol(argv[3]), atol(argv[4]));
  }
  fprintf(stderr, "usage: line_probe show|run|carrier|call|wait|lines|breaks|rx|taken ...\n");
  return 2;
}
