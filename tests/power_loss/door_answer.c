/* door_answer: the caller's side of one door run on standard input and
 * output, as a board's pipe would carry it.
 *
 *   door_answer KEY LIMIT_MS PROGRAM [ARG...]
 *
 * Runs PROGRAM with its standard input and output on pipes (standard error
 * stays as it is), waits for the prompt, sends KEY, waits for its echo and
 * then sends Enter (CR), each in a write of its own, as a caller types. The
 * door's output is copied to standard output. The input pipe stays open
 * until PROGRAM has ended, so the door never sees the caller go. Exits with
 * PROGRAM's status; 3 when it is not done within LIMIT_MS (it is killed).
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static const char PROMPT[] = "Mode 1,2 or Enter > ";

static long long nowMs(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

int main(int argc, char **argv) {
  if (argc < 4 || strlen(argv[1]) != 1) {
    fprintf(stderr, "usage: door_answer KEY LIMIT_MS PROGRAM [ARG...]\n");
    return 2;
  }
  char key = argv[1][0];
  long long deadline = nowMs() + atol(argv[2]);
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
    perror("door_answer: pipe");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  pid_t pid = fork();
  if (pid < 0) {
    perror("door_answer: fork");
    return 2;
  }
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    execvp(argv[3], argv + 3);
    perror("door_answer: exec");
    _exit(127);
  }
  close(in[0]);
  close(out[1]);

  /* What the door sent since the prompt started, enough to find the prompt
   * and the echo after it. */
  char seen[4096];
  size_t seenLen = 0;
  int stage = 0; /* 0: waiting for the prompt, 1: for the echo, 2: Enter sent */
  char buf[1024];
  for (;;) {
    long long left = deadline - nowMs();
    if (left <= 0) {
      fprintf(stderr, "door_answer: the door was not done in time (%s)\n",
              stage == 0 ? "no prompt" : stage == 1 ? "no echo of the answer" : "it did not end");
      kill(pid, SIGKILL);
      waitpid(pid, NULL, 0);
      return 3;
    }
    struct pollfd p = {out[0], POLLIN, 0};
    int r = poll(&p, 1, (int)(left > 1000 ? 1000 : left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break; /* the door closed its output: it is ending */
    fwrite(buf, 1, (size_t)n, stdout);
    for (ssize_t i = 0; i < n; ++i) {
      if (seenLen == sizeof seen - 1) {
        memmove(seen, seen + sizeof seen / 2, sizeof seen / 2);
        seenLen -= sizeof seen / 2;
      }
      seen[seenLen++] = buf[i];
    }
    seen[seenLen] = '\0';
    if (stage == 0) {
      char *at = memmem(seen, seenLen, PROMPT, sizeof PROMPT - 1);
      if (at != NULL) {
        size_t after = (size_t)(at - seen) + sizeof PROMPT - 1;
        memmove(seen, seen + after, seenLen - after);
        seenLen -= after;
        if (write(in[1], &key, 1) != 1) break;
        stage = 1;
      }
    }
    if (stage == 1 && memchr(seen, key, seenLen) != NULL) {
      if (write(in[1], "\r", 1) != 1) break;
      stage = 2;
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  close(in[1]);
  fflush(stdout);
  if (stage != 2) fprintf(stderr, "door_answer: the door ended before the answer was sent\n");
  if (!WIFEXITED(status)) return 4;
  return stage == 2 ? WEXITSTATUS(status) : 5;
}
