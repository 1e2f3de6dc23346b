/* replay_log: puts the writes that the kernel's log-writes target recorded
 * onto another device, in the order it recorded them, and stops at every
 * point a power cut could have left the disk in. The target records a FUA
 * write once it is complete and an ordinary write once a flush after it has
 * come, so every prefix of the record is a state the disk may be found in.
 *
 *   replay_log LOG TARGET [--from MARK] [--to MARK] [--each COMMAND [--state FILE]]
 *
 * The log's writes are applied to TARGET in order from the first. Without
 * --to every entry is applied; with it, the entries up to the mark named
 * MARK. With --each, COMMAND (run by /bin/sh) is run once for every state
 * of TARGET from the mark named by --from (the first entry without it) to
 * the end: the state at the mark itself, then the state after every entry
 * that changes the disk (a write, FUA or not, or a discard). A flush without
 * data adds no state of its own: what it promises is already the state
 * after the write before it. TARGET is synced before each run; with --state,
 * FILE is made a copy of it first (its data, its holes left as holes, so a
 * sparse file copies fast), for COMMAND to mount and write to while TARGET
 * keeps the state for the next entry. COMMAND sees STATE (0 at the mark,
 * then 1, 2 ...), ENTRY (the entry's number in the log), FLAGS (flush, fua,
 * discard, as words) and LAST (1 for the last state). At the end it prints
 * "states N bad M", M counting the runs that exited non-zero, and exits 1
 * when M is not 0.
 *
 * The log: the first block holds the super block (magic, version, number of
 * entries, block size); each entry is one block whose start is the entry's
 * header (the target's first sector, the number of sectors, flags and the
 * length of inline data: a mark's name follows the header in the same
 * block), then, for a write, its data. Sectors and data are counted in the
 * log's block size. The log is read with O_DIRECT, so that no page cache
 * stands between it and the disk; so is TARGET written where it takes
 * O_DIRECT (a device; a file on tmpfs does not, and needs none).
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#define LOG_MAGIC 0x6a736677736872ULL
#define LOG_VERSION 1ULL
#define FLAG_FLUSH (1ULL << 0)
#define FLAG_FUA (1ULL << 1)
#define FLAG_DISCARD (1ULL << 2)
#define FLAG_MARK (1ULL << 3)
#define FLAG_METADATA (1ULL << 4)
/* Data is moved in pieces of at most this many bytes. */
#define CHUNK (1024 * 1024)

struct entry {
  uint64_t sector;
  uint64_t sectors;
  uint64_t flags;
  uint64_t dataLen;
};

static const char *logPath;
static const char *targetPath;
static int logFd = -1;
static int targetFd = -1;
static uint32_t blockSize;
static char *block;  /* one block, aligned for O_DIRECT */
static char *chunk;  /* CHUNK bytes, aligned */

static void die(const char *what) {
  fprintf(stderr, "replay_log: %s: %s\n", what, strerror(errno));
  exit(2);
}

static void dieBad(const char *what) {
  fprintf(stderr, "replay_log: %s: %s\n", logPath, what);
  exit(2);
}

static uint64_t le64(const unsigned char *p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

static void readAt(int fd, void *buf, size_t len, uint64_t offset) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = pread(fd, (char *)buf + done, len - done, (off_t)(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) die("read");
    if (n == 0) dieBad("the log ends inside an entry");
    done += (size_t)n;
  }
}

static void writeAt(int fd, const void *buf, size_t len, uint64_t offset) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = pwrite(fd, (const char *)buf + done, len - done, (off_t)(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) die("write to the target");
    done += (size_t)n;
  }
}

/* Reads the entry whose header block starts at `offset`; a mark's name goes
 * to `mark` (at most markSize - 1 bytes). Returns the offset of the next
 * entry. */
static uint64_t readEntry(uint64_t offset, struct entry *e, char *mark, size_t markSize) {
  readAt(logFd, block, blockSize, offset);
  const unsigned char *p = (const unsigned char *)block;
  e->sector = le64(p);
  e->sectors = le64(p + 8);
  e->flags = le64(p + 16);
  e->dataLen = le64(p + 24);
  mark[0] = '\0';
  offset += blockSize;
  if (e->flags & FLAG_MARK) {
    if (e->dataLen >= markSize || e->dataLen > blockSize - 32) dieBad("a mark's name is too long");
    memcpy(mark, block + 32, e->dataLen);
    mark[e->dataLen] = '\0';
    return offset;
  }
  if (e->dataLen != 0) dieBad("an entry with inline data, which this tool does not replay");
  if (e->flags & FLAG_DISCARD) return offset;
  if (e->sectors > UINT64_MAX / blockSize) dieBad("an entry's length is out of range");
  return offset + e->sectors * blockSize;
}

/* Puts the entry whose data starts at `dataOffset` onto the target: its
 * data, or zeros for a discard (what a discarded range reads back as on the
 * devices the tests use). */
static void applyEntry(const struct entry *e, uint64_t dataOffset) {
  if (e->flags & FLAG_MARK) return;
  uint64_t bytes = e->sectors * blockSize;
  uint64_t to = e->sector * blockSize;
  if (e->flags & FLAG_DISCARD) memset(chunk, 0, CHUNK);
  for (uint64_t done = 0; done < bytes;) {
    size_t n = bytes - done > CHUNK ? CHUNK : (size_t)(bytes - done);
    if (!(e->flags & FLAG_DISCARD)) readAt(logFd, chunk, n, dataOffset + done);
    writeAt(targetFd, chunk, n, to + done);
    done += n;
  }
}

static int changesDisk(const struct entry *e) {
  return !(e->flags & FLAG_MARK) && e->sectors != 0;
}

static void flagWords(uint64_t flags, char *out, size_t size) {
  snprintf(out, size, "%s%s%s", (flags & FLAG_FLUSH) ? "flush " : "", (flags & FLAG_FUA) ? "fua " : "",
           (flags & FLAG_DISCARD) ? "discard " : "");
  size_t len = strlen(out);
  if (len > 0) out[len - 1] = '\0';
}

/* Makes `path` a copy of the target: the same size, its data regions
 * copied, its holes left as holes. */
static void copyTarget(const char *path) {
  int out = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) die(path);
  int in = open(targetPath, O_RDONLY | O_CLOEXEC);
  if (in < 0) die(targetPath);
  off_t size = lseek(in, 0, SEEK_END);
  if (size < 0 || ftruncate(out, size) != 0) die(path);
  for (off_t at = lseek(in, 0, SEEK_DATA); at >= 0 && at < size;) {
    off_t end = lseek(in, at, SEEK_HOLE);
    if (end < 0) die(targetPath);
    while (at < end) {
      size_t n = end - at > CHUNK ? CHUNK : (size_t)(end - at);
      readAt(in, chunk, n, (uint64_t)at);
      writeAt(out, chunk, n, (uint64_t)at);
      at += (off_t)n;
    }
    at = lseek(in, end, SEEK_DATA);
  }
  if (close(out) != 0) die(path);
  close(in);
}

/* Runs the command on the state the target is in now; returns whether it
 * passed. */
static int runEach(const char *command, const char *statePath, unsigned long state, uint64_t entryNo,
                   uint64_t flags, int last) {
  if (fsync(targetFd) != 0) die("sync the target");
  if (statePath != NULL) copyTarget(statePath);
  char value[64];
  snprintf(value, sizeof value, "%lu", state);
  setenv("STATE", value, 1);
  snprintf(value, sizeof value, "%" PRIu64, entryNo);
  setenv("ENTRY", value, 1);
  flagWords(flags, value, sizeof value);
  setenv("FLAGS", value, 1);
  setenv("LAST", last ? "1" : "0", 1);
  fflush(stdout);
  pid_t pid = fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    close(logFd);
    close(targetFd);
    execl("/bin/sh", "sh", "-c", command, (char *)NULL);
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) die("wait");
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int main(int argc, char **argv) {
  const char *from = NULL, *to = NULL, *each = NULL, *statePath = NULL;
  if (argc < 3) {
    fprintf(stderr, "usage: replay_log LOG TARGET [--from MARK] [--to MARK] [--each COMMAND [--state FILE]]\n");
    return 2;
  }
  logPath = argv[1];
  for (int i = 3; i < argc; i += 2) {
    if (i + 1 >= argc) {
      fprintf(stderr, "replay_log: %s needs a value\n", argv[i]);
      return 2;
    }
    if (strcmp(argv[i], "--from") == 0) from = argv[i + 1];
    else if (strcmp(argv[i], "--to") == 0) to = argv[i + 1];
    else if (strcmp(argv[i], "--each") == 0) each = argv[i + 1];
    else if (strcmp(argv[i], "--state") == 0) statePath = argv[i + 1];
    else {
      fprintf(stderr, "replay_log: unknown option %s\n", argv[i]);
      return 2;
    }
  }
  logFd = open(argv[1], O_RDONLY | O_DIRECT | O_CLOEXEC);
  if (logFd < 0) die(argv[1]);
  targetPath = argv[2];
  targetFd = open(targetPath, O_WRONLY | O_DIRECT | O_CLOEXEC);
  if (targetFd < 0 && errno == EINVAL) targetFd = open(targetPath, O_WRONLY | O_CLOEXEC);
  if (targetFd < 0) die(targetPath);
  if (posix_memalign((void **)&chunk, 4096, CHUNK) != 0) die("memory");
  readAt(logFd, chunk, 4096, 0);
  const unsigned char *super = (const unsigned char *)chunk;
  if (le64(super) != LOG_MAGIC) dieBad("not a log-writes log (no magic)");
  if (le64(super + 8) != LOG_VERSION) dieBad("a log version this tool does not know");
  uint64_t entries = le64(super + 16);
  blockSize = (uint32_t)super[24] | (uint32_t)super[25] << 8 | (uint32_t)super[26] << 16 | (uint32_t)super[27] << 24;
  if (blockSize < 512 || blockSize > 4096 || (blockSize & (blockSize - 1)) != 0) dieBad("a block size out of range");
  if (posix_memalign((void **)&block, 4096, blockSize) != 0) die("memory");

  /* First pass: where the marks are, so that a missing one is said before
   * anything is written. */
  uint64_t fromEntry = 0, toEntry = entries;
  int fromSeen = from == NULL, toSeen = to == NULL;
  char mark[512];
  struct entry e;
  uint64_t offset = blockSize;
  for (uint64_t i = 0; i < entries; ++i) {
    offset = readEntry(offset, &e, mark, sizeof mark);
    if (!(e.flags & FLAG_MARK)) continue;
    if (!fromSeen && strcmp(mark, from) == 0) {
      fromEntry = i;
      fromSeen = 1;
    }
    if (!toSeen && fromSeen && strcmp(mark, to) == 0) {
      toEntry = i + 1;
      toSeen = 1;
    }
  }
  if (!fromSeen || !toSeen) {
    fprintf(stderr, "replay_log: %s: no mark \"%s\"%s\n", logPath, fromSeen ? to : from,
            fromSeen ? " after the first mark" : "");
    return 2;
  }

  /* The last entry that changes the disk, so that its state is the last. */
  uint64_t lastChange = fromEntry;
  offset = blockSize;
  for (uint64_t i = 0; i < toEntry; ++i) {
    offset = readEntry(offset, &e, mark, sizeof mark);
    if (i > fromEntry && changesDisk(&e)) lastChange = i;
  }

  unsigned long states = 0, bad = 0;
  offset = blockSize;
  for (uint64_t i = 0; i < toEntry; ++i) {
    uint64_t dataOffset = offset + blockSize;
    offset = readEntry(offset, &e, mark, sizeof mark);
    applyEntry(&e, dataOffset);
    if (each == NULL || i < fromEntry) continue;
    if (i == fromEntry || changesDisk(&e)) {
      if (!runEach(each, statePath, states, i, e.flags, i == lastChange)) ++bad;
      ++states;
    }
  }
  if (fsync(targetFd) != 0) die("sync the target");
  if (each != NULL) printf("states %lu bad %lu\n", states, bad);
  return bad == 0 ? 0 : 1;
}
