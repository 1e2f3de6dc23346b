/* caller: the host's side of the serial guest. It is the caller on the
 * guest's second UART and does what the guest's init asks on its console.
 *
 *   caller DIR LIMIT_S
 *
 * DIR holds QEMU's sockets (console.sock, line.sock, monitor.sock) and its
 * trace (trace.log); everything seen is logged to DIR/console.log and
 * DIR/line.log. The guest's console lines:
 *
 *   @@ plan N              N cases follow
 *   @@ mark                forget what the line brought so far; the trace
 *                          counts from here
 *   @@ expect MS TEXT      wait until the line has brought TEXT (after the
 *                          last one expected)
 *   @@ next MS TEXT        the same, but TEXT must be the very next bytes
 *   @@ send HEX            send these bytes on the line
 *   @@ break               a BREAK on the line (QEMU's monitor)
 *   @@ trace RATE BITS     the last setting the guest's driver gave the UART
 *                          since the mark must be RATE, no parity, BITS data
 *                          bits and one stop bit
 *   @@ done                the cases are over
 *   ok N - NAME            a case passed
 *   not ok N - NAME: WHY   a case failed
 *
 * Each @@ line other than plan and done is answered on the console: "=ok" or
 * "=fail WHY". Prints the case lines and "N passed, N failed"; exits 0 only
 * when all N planned cases passed within LIMIT_S seconds.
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
static int consoleFd = -1, lineFd = -1, monitorFd = -1;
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
  static const char command[] = "chardev-send-break line\n";
  if (writeAll(monitorFd, command, sizeof command - 1) != 0) {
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

static void lookAtExpect(void) {
  if (!expecting) return;
  int found = expectFound();
  if (found == 1) {
    expecting = 0;
    answer("=ok");
  } else if (found < 0) {
    expecting = 0;
    answer("=fail \"%s\" not the next bytes received", expectText);
  } else if (nowMs() >= expectDeadline) {
    expecting = 0;
    answer("=fail \"%s\" not received", expectText);
  }
}

/* The last serial_update_parameters line after the mark. */
static void checkTrace(long rate, int bits) {
  char path[4096];
  snprintf(path, sizeof path, "%s/trace.log", dir);
  FILE *f = fopen(path, "r");
  if (f == NULL) {
    answer("=fail no trace: %s", strerror(errno));
    return;
  }
  char line[1024], last[1024] = "";
  if (fseek(f, traceMark, SEEK_SET) == 0) {
    while (fgets(line, sizeof line, f) != NULL) {
      if (strstr(line, "serial_update_parameters") != NULL) strcpy(last, line);
    }
  }
  fclose(f);
  last[strcspn(last, "\n")] = '\0';
  const char *at = strstr(last, "baudrate=");
  unsigned long long baud = 0;
  char parity = '?';
  int data = 0, stop = 0;
  if (at == NULL ||
      sscanf(at, "baudrate=%llu parity='%c' data=%d stop=%d", &baud, &parity, &data, &stop) != 4) {
    answer("=fail no UART setting traced since the case began");
    return;
  }
  if (baud == (unsigned long long)rate && parity == 'N' && data == bits && stop == 1) {
    answer("=ok");
  } else {
    answer("=fail the UART was given baudrate=%llu parity=%c data=%d stop=%d", baud, parity, data,
           stop);
  }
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
  } else if (strcmp(command, "break") == 0) {
    sendBreak();
  } else if (strncmp(command, "trace ", 6) == 0) {
    long rate = 0;
    int bits = 0;
    if (sscanf(command + 6, "%ld %d", &rate, &bits) == 2) checkTrace(rate, bits);
    else answer("=fail bad trace command");
  } else if (strncmp(command, "expect ", 7) == 0 || strncmp(command, "next ", 5) == 0) {
    expectNext = command[0] == 'n';
    char *text = NULL;
    long ms = strtol(command + (expectNext ? 5 : 7), &text, 10);
    if (text == NULL || *text != ' ') {
      answer("=fail bad expect command");
      return;
    }
    snprintf(expectText, sizeof expectText, "%s", text + 1);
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
  lineFd = consoleFd < 0 ? -1 : connectTo("line.sock", connectBy);
  monitorFd = lineFd < 0 ? -1 : connectTo("monitor.sock", connectBy);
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
    struct pollfd p[3] = {{consoleFd, POLLIN, 0}, {lineFd, POLLIN, 0}, {monitorFd, POLLIN, 0}};
    int r = poll(p, 3, left < 0 ? 0 : (int)left);
    if (r < 0 && errno != EINTR) break;
    char buf[4096];
    if (p[1].revents != 0) {
      ssize_t n = read(lineFd, buf, sizeof buf);
      if (n > 0) {
        fwrite(buf, 1, (size_t)n, lineLog);
        fflush(lineLog);
        if (receivedLen + (size_t)n > RECEIVED_MAX) receivedLen = cursor = 0;
        memcpy(received + receivedLen, buf, (size_t)n);
        receivedLen += (size_t)n;
      } else {
        lineFd = -1;
      }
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
