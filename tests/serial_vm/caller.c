/* caller: the host's side of the serial guest. It is the caller on the
 * guest's second UART or on its emulated FTDI adapter and does what the
 * guest's init asks on its console.
 *
 *   caller DIR LIMIT_S
 *
 * DIR holds QEMU's sockets (console.sock, line.sock for the UART, usb.sock
 * for the adapter, monitor.sock) and its trace (trace.log); everything seen
 * is logged to DIR/console.log and DIR/line.log. The guest's console lines:
 *
 *   @@ plan N              N cases follow
 *   @@ use ttyS|ttyUSB     the line the commands below are about (the UART
 *                          at first)
 *   @@ mark                forget what the line brought so far; the trace
 *                          counts from here
 *   @@ expect MS TEXT      wait until the line has brought TEXT (after the
 *                          last one expected)
 *   @@ next MS TEXT        the same, but TEXT must be the very next bytes
 *   @@ nexthex MS HEX      next, with TEXT given in hex
 *   @@ send HEX            send these bytes on the line
 *   @@ break               a BREAK on the line (QEMU's monitor)
 *   @@ trace RATE BITS     the last setting the guest's driver gave the UART
 *                          or adapter since the mark must be RATE (the
 *                          adapter's divisor within 0.5 %), no parity, BITS
 *                          data bits and one stop bit
 *   @@ device              the answer says the adapter's last rate and data
 *                          bits since the mark ("=ok baud=B data=D")
 *   @@ modem DTR RTS       DTR and RTS as the driver last set them on the
 *                          adapter since the mark must be these (1 or 0)
 *   @@ done                the cases are over
 *   ok N - NAME            a case passed
 *   not ok N - NAME: WHY   a case failed
 *
 * Each @@ line other than plan, use and done is answered on the console:
 * "=ok" (for device with what it found) or "=fail WHY". Prints the case
 * lines and "N passed, N failed"; exits 0 only when all N planned cases
 * passed within LIMIT_S seconds.
 */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#define LINE_MAX_BYTES 4096
#define RECEIVED_MAX (256 * 1024)

static long long nowMs(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

static const char *dir;
static int consoleFd = -1, monitorFd = -1;
/* The UART's and the adapter's far ends; lineFd is the one in use. */
static int uartFd = -1, usbFd = -1, lineFd = -1;
static int onUsb;
static FILE *consoleLog, *lineLog;

/* What the line brought since the mark; the next expect looks from `cursor`. */
static char received[RECEIVED_MAX];
static size_t receivedLen, cursor;
static long traceMark;

/* An expect being waited for. */
static int expecting;
static int expectNext; /* TEXT must come right at the cursor */
static char expectText[LINE_MAX_BYTES];
static long long expectDeadline;

static int planned = -1, passed, failed, done;

static int connectTo(const char *name, long long deadline) {
  struct sockaddr_un a = {.sun_family = AF_UNIX};
  if ((size_t)snprintf(a.sun_path, sizeof a.sun_path, "%s/%s", dir, name) >= sizeof a.sun_path) {
    fprintf(stderr, "caller: the path of %s/%s is too long for a socket\n", dir, name);
    return -1;
  }
  for (;;) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, (struct sockaddr *)&a, sizeof a) == 0) return fd;
    close(fd);
    if (nowMs() >= deadline) {
      fprintf(stderr, "caller: cannot connect to %s: %s\n", a.sun_path, strerror(errno));
      return -1;
    }
    struct timespec t = {0, 20 * 1000000L};
    nanosleep(&t, NULL);
  }
}

static int writeAll(int fd, const char *bytes, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, bytes, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return -1;
    bytes += w;
    n -= (size_t)w;
  }
  return 0;
}

static void answer(const char *fmt, ...) {
  char text[LINE_MAX_BYTES];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(text, sizeof text - 1, fmt, ap);
  va_end(ap);
  if (n < 0) n = 0;
  if ((size_t)n > sizeof text - 2) n = (int)sizeof text - 2;
  text[n++] = '\n';
  /* The console log shows each answer after the line it answers. */
  fprintf(consoleLog, "  %.*s", n, text);
  fflush(consoleLog);
  if (writeAll(consoleFd, text, (size_t)n) != 0) fprintf(stderr, "caller: console write failed\n");
}

static int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

static void sendBytes(const char *hex) {
  char bytes[LINE_MAX_BYTES];
  size_t n = 0;
  while (hex[0] != '\0' && hex[1] != '\0') {
    int hi = hexValue(hex[0]), lo = hexValue(hex[1]);
    if (hi < 0 || lo < 0) {
      answer("=fail bad hex");
      return;
    }
    bytes[n++] = (char)(hi * 16 + lo);
    hex += 2;
  }
  if (writeAll(lineFd, bytes, n) != 0) answer("=fail the line is gone");
  else answer("=ok");
}

static void sendBreak(void) {
  /* The human monitor: one command, then the prompt that follows it. */
  const char *command = onUsb ? "chardev-send-break usb\n" : "chardev-send-break line\n";
  if (writeAll(monitorFd, command, strlen(command)) != 0) {
    answer("=fail the monitor is gone");
    return;
  }
  answer("=ok");
}

/* 1 found, 0 not yet, -1 never (other bytes came first). */
static int expectFound(void) {
  size_t want = strlen(expectText);
  if (expectNext) {
    size_t have = receivedLen - cursor;
    size_t n = have < want ? have : want;
    if (memcmp(received + cursor, expectText, n) != 0) return -1;
    if (have < want) return 0;
    cursor += want;
    return 1;
  }
  for (size_t i = cursor; i + want <= receivedLen; ++i) {
    if (memcmp(received + i, expectText, want) == 0) {
      cursor = i + want;
      return 1;
    }
  }
  return 0;
}

/* `text` with every byte outside printable ASCII as \xHH: an answer is one
 * console line. */
static const char *shown(const char *text, size_t n) {
  static char out[4 * LINE_MAX_BYTES + 1];
  size_t o = 0;
  for (size_t i = 0; i < n && o + 5 < sizeof out; ++i) {
    unsigned char c = (unsigned char)text[i];
    if (c >= 0x20 && c < 0x7f && c != '\\') out[o++] = (char)c;
    else o += (size_t)snprintf(out + o, 5, "\\x%02x", c);
  }
  out[o] = '\0';
  return out;
}

static void lookAtExpect(void) {
  if (!expecting) return;
  int found = expectFound();
  if (found == 1) {
    expecting = 0;
    answer("=ok");
  } else if (found < 0) {
    expecting = 0;
    size_t have = receivedLen - cursor, want = strlen(expectText);
    char wanted[4 * LINE_MAX_BYTES + 1];
    snprintf(wanted, sizeof wanted, "%s", shown(expectText, want));
    answer("=fail \"%s\" not the next bytes received (\"%s\" came)", wanted,
           shown(received + cursor, have < want ? have : want));
  } else if (nowMs() >= expectDeadline) {
    expecting = 0;
    answer("=fail \"%s\" not received", shown(expectText, strlen(expectText)));
  }
}

/* Calls `see` with each line of the trace after the mark. */
static int readTrace(void (*see)(const char *line, void *into), void *into) {
  char path[4096];
  snprintf(path, sizeof path, "%s/trace.log", dir);
  FILE *f = fopen(path, "r");
  if (f == NULL) {
    answer("=fail no trace: %s", strerror(errno));
    return -1;
  }
  char line[1024];
  if (fseek(f, traceMark, SEEK_SET) == 0) {
    while (fgets(line, sizeof line, f) != NULL) see(line, into);
  }
  fclose(f);
  return 0;
}

/* What the driver last gave the UART or the adapter. */
struct Setting {
  unsigned long long baud;
  char parity;
  int data, stop;
  int haveBaud, haveData;
};

static void seeSetting(const char *line, void *into) {
  struct Setting *s = into;
  const char *at;
  if ((at = strstr(line, "serial_update_parameters")) != NULL && !onUsb &&
      (at = strstr(at, "baudrate=")) != NULL &&
      sscanf(at, "baudrate=%llu parity='%c' data=%d stop=%d", &s->baud, &s->parity, &s->data,
             &s->stop) == 4) {
    s->haveBaud = s->haveData = 1;
  }
  if ((at = strstr(line, "usb_serial_set_baud")) != NULL && onUsb &&
      (at = strstr(at, "baud rate ")) != NULL && sscanf(at, "baud rate %llu", &s->baud) == 1) {
    s->haveBaud = 1;
  }
  if ((at = strstr(line, "usb_serial_set_data")) != NULL && onUsb &&
      (at = strstr(at, "parity ")) != NULL &&
      sscanf(at, "parity %c, data bits %d, stop bits %d", &s->parity, &s->data, &s->stop) == 3) {
    s->haveData = 1;
  }
}

static int lastSetting(struct Setting *s) {
  memset(s, 0, sizeof *s);
  if (readTrace(seeSetting, s) != 0) return -1;
  if (!s->haveBaud || !s->haveData) {
    answer("=fail no %s setting traced since the case began", onUsb ? "adapter" : "UART");
    return -1;
  }
  return 0;
}

static void checkTrace(long rate, int bits) {
  struct Setting s;
  if (lastSetting(&s) != 0) return;
  /* The UART's divisor is exact for the rates asked of it; the adapter's
   * comes within a fraction of a per cent, a standard rate in its place
   * (19200 for 14400) far off. */
  unsigned long long want = (unsigned long long)rate;
  unsigned long long off = s.baud > want ? s.baud - want : want - s.baud;
  int rateOk = onUsb ? off * 1000 <= want * 5 : off == 0;
  if (rateOk && s.parity == 'N' && s.data == bits && s.stop == 1) {
    answer("=ok");
  } else {
    answer("=fail the %s was given baudrate=%llu parity=%c data=%d stop=%d",
           onUsb ? "adapter" : "UART", s.baud, s.parity, s.data, s.stop);
  }
}

static void reportDevice(void) {
  struct Setting s;
  if (lastSetting(&s) == 0) answer("=ok baud=%llu data=%d", s.baud, s.data);
}

/* DTR and RTS from the adapter's modem-control requests (request 1: the
 * low byte the levels, the high byte which of them to set). */
struct Modem {
  int dtr, rts;
};

static void seeModem(const char *line, void *into) {
  struct Modem *m = into;
  const char *at = strstr(line, "usb_serial_handle_control");
  unsigned request = 0, value = 0;
  if (at == NULL || (at = strstr(at, "got control ")) == NULL ||
      sscanf(at, "got control %x, value %x", &request, &value) != 2 || request != 0x4001) {
    return;
  }
  if (value & 0x100) m->dtr = value & 1;
  if (value & 0x200) m->rts = (value & 2) != 0;
}

static void checkModem(int dtr, int rts) {
  struct Modem m = {-1, -1};
  if (readTrace(seeModem, &m) != 0) return;
  if (m.dtr == dtr && m.rts == rts) answer("=ok");
  else answer("=fail the adapter was last given DTR=%d RTS=%d (-1: not since the case began)",
              m.dtr, m.rts);
}

static void mark(void) {
  receivedLen = cursor = 0;
  char path[4096];
  snprintf(path, sizeof path, "%s/trace.log", dir);
  FILE *f = fopen(path, "r");
  traceMark = 0;
  if (f != NULL) {
    if (fseek(f, 0, SEEK_END) == 0) traceMark = ftell(f);
    fclose(f);
  }
  answer("=ok");
}

static void consoleLine(char *line) {
  fprintf(consoleLog, "%s\n", line);
  fflush(consoleLog);
  if (strncmp(line, "ok ", 3) == 0) {
    ++passed;
    printf("%s\n", line);
  } else if (strncmp(line, "not ok ", 7) == 0) {
    ++failed;
    printf("%s\n", line);
  }
  fflush(stdout);
  if (strncmp(line, "@@ ", 3) != 0) return;
  char *command = line + 3;
  if (strncmp(command, "plan ", 5) == 0) {
    planned = atoi(command + 5);
  } else if (strcmp(command, "done") == 0) {
    done = 1;
  } else if (strcmp(command, "mark") == 0) {
    mark();
  } else if (strncmp(command, "send ", 5) == 0) {
    sendBytes(command + 5);
  } else if (strncmp(command, "use ", 4) == 0) {
    onUsb = strcmp(command + 4, "ttyUSB") == 0;
    lineFd = onUsb ? usbFd : uartFd;
    receivedLen = cursor = 0;
  } else if (strcmp(command, "device") == 0) {
    reportDevice();
  } else if (strncmp(command, "modem ", 6) == 0) {
    int dtr = -1, rts = -1;
    if (sscanf(command + 6, "%d %d", &dtr, &rts) == 2) checkModem(dtr, rts);
    else answer("=fail bad modem command");
  } else if (strcmp(command, "break") == 0) {
    sendBreak();
  } else if (strncmp(command, "trace ", 6) == 0) {
    long rate = 0;
    int bits = 0;
    if (sscanf(command + 6, "%ld %d", &rate, &bits) == 2) checkTrace(rate, bits);
    else answer("=fail bad trace command");
  } else if (strncmp(command, "expect ", 7) == 0 || strncmp(command, "next ", 5) == 0 ||
             strncmp(command, "nexthex ", 8) == 0) {
    expectNext = command[0] == 'n';
    int hex = command[4] == 'h';
    char *text = NULL;
    long ms = strtol(strchr(command, ' ') + 1, &text, 10);
    if (text == NULL || *text != ' ') {
      answer("=fail bad expect command");
      return;
    }
    if (hex) {
      size_t n = 0;
      for (const char *h = text + 1; h[0] != '\0' && h[1] != '\0' && n + 1 < sizeof expectText;
           h += 2) {
        expectText[n++] = (char)(hexValue(h[0]) * 16 + hexValue(h[1]));
      }
      expectText[n] = '\0';
    } else {
      snprintf(expectText, sizeof expectText, "%s", text + 1);
    }
    expecting = 1;
    expectDeadline = nowMs() + ms;
    lookAtExpect();
  } else {
    answer("=fail unknown command");
  }
}

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: caller DIR LIMIT_S\n");
    return 2;
  }
  dir = argv[1];
  const long long deadline = nowMs() + atol(argv[2]) * 1000;
  char path[4096];
  snprintf(path, sizeof path, "%s/console.log", dir);
  consoleLog = fopen(path, "w");
  snprintf(path, sizeof path, "%s/line.log", dir);
  lineLog = fopen(path, "w");
  if (consoleLog == NULL || lineLog == NULL) {
    fprintf(stderr, "caller: cannot write the logs in %s\n", dir);
    return 1;
  }
  const long long connectBy = nowMs() + 10000;
  consoleFd = connectTo("console.sock", connectBy);
  uartFd = consoleFd < 0 ? -1 : connectTo("line.sock", connectBy);
  /* The adapter is plugged in once its chardev has someone on it. */
  usbFd = uartFd < 0 ? -1 : connectTo("usb.sock", connectBy);
  monitorFd = usbFd < 0 ? -1 : connectTo("monitor.sock", connectBy);
  lineFd = uartFd;
  if (monitorFd < 0) {
    printf("not ok - QEMU's sockets\n0 passed, 1 failed\n");
    return 1;
  }

  char consoleBuf[LINE_MAX_BYTES];
  size_t consoleLen = 0;
  int consoleOpen = 1;
  while (!done && consoleOpen) {
    long long left = (expecting && expectDeadline < deadline ? expectDeadline : deadline) - nowMs();
    if (nowMs() >= deadline) break;
    struct pollfd p[4] = {{consoleFd, POLLIN, 0},
                          {uartFd, POLLIN, 0},
                          {monitorFd, POLLIN, 0},
                          {usbFd, POLLIN, 0}};
    int r = poll(p, 4, left < 0 ? 0 : (int)left);
    if (r < 0 && errno != EINTR) break;
    char buf[4096];
    for (int i = 1; i < 4; i += 2) {
      if (p[i].revents == 0) continue;
      int *fd = i == 1 ? &uartFd : &usbFd;
      ssize_t n = read(*fd, buf, sizeof buf);
      if (n <= 0) {
        if (lineFd == *fd) lineFd = -1;
        *fd = -1;
        continue;
      }
      fwrite(buf, 1, (size_t)n, lineLog);
      fflush(lineLog);
      /* What the other line brings is logged and dropped. */
      if (*fd != lineFd) continue;
      if (receivedLen + (size_t)n > RECEIVED_MAX) receivedLen = cursor = 0;
      memcpy(received + receivedLen, buf, (size_t)n);
      receivedLen += (size_t)n;
    }
    if (p[2].revents != 0) {
      /* The monitor's banner and prompts: read and dropped. */
      if (read(monitorFd, buf, sizeof buf) <= 0) monitorFd = -1;
    }
    if (p[0].revents != 0) {
      ssize_t n = read(consoleFd, buf, sizeof buf);
      if (n <= 0) consoleOpen = 0;
      for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] == '\r') continue;
        if (buf[i] == '\n' || consoleLen == sizeof consoleBuf - 1) {
          consoleBuf[consoleLen] = '\0';
          consoleLen = 0;
          consoleLine(consoleBuf);
        } else {
          consoleBuf[consoleLen++] = buf[i];
        }
      }
    }
    lookAtExpect();
  }

  if (!done) {
    printf("not ok - the guest %s before its cases were over (see %s/console.log)\n",
           consoleOpen ? "did not finish" : "stopped", dir);
    ++failed;
  } else if (planned != passed + failed) {
    printf("not ok - %d cases planned, %d reported\n", planned, passed + failed);
    ++failed;
  }
  printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 && done ? 0 : 1;
}
