// A slow disk for some files, as a USB stick or an NFS home is: fsync or
// rename of a file whose name holds QY_TEST_SLOW_DISK_MATCH waits
// QY_TEST_SLOW_DISK_MS first (QY_TEST_SLOW_DISK_STEP names which: "fsync",
// the default, or "rename"). The end-to-end tests preload it as a library.
//
// When QY_TEST_SLOW_DISK_LOG names a file, each fsync and rename of such a
// file adds "<step> start <name>" before it and "<step> end <name>" after
// it, so a test knows where a write is.

#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static const char* base_name(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

static int matches(const char* path) {
  const char* match = getenv("QY_TEST_SLOW_DISK_MATCH");
  return path != NULL && match != NULL && *match != '\0' && strstr(base_name(path), match) != NULL;
}

static void note(const char* step, const char* what, const char* path) {
  const char* log = getenv("QY_TEST_SLOW_DISK_LOG");
  if (log == NULL || *log == '\0') return;
  char line[PATH_MAX + 64];
  int length = snprintf(line, sizeof line, "%s %s %s\n", step, what, base_name(path));
  if (length <= 0 || (size_t)length >= sizeof line) return;
  int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // One write per line: the lines of several threads never mix.
  if (write(fd, line, (size_t)length) < 0) {
    // Nothing to do: the test then waits in vain and says so.
  }
  close(fd);
}

static void wait_if_slowed(const char* step) {
  const char* which = getenv("QY_TEST_SLOW_DISK_STEP");
  if (which == NULL || *which == '\0') which = "fsync";
  const char* ms = getenv("QY_TEST_SLOW_DISK_MS");
  if (strcmp(which, step) != 0 || ms == NULL) return;
  long millis = strtol(ms, NULL, 10);
  struct timespec pause = {millis / 1000, (millis % 1000) * 1000000L};
  while (nanosleep(&pause, &pause) != 0) {
  }
}

typedef int (*fsync_fn)(int);
typedef int (*rename_fn)(const char*, const char*);

int fsync(int fd) {
  static fsync_fn next = NULL;
  if (next == NULL) next = (fsync_fn)dlsym(RTLD_NEXT, "fsync");
  char link[64];
  char path[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t length = readlink(link, path, sizeof path - 1);
  if (length <= 0) return next(fd);
  path[length] = '\0';
  if (!matches(path)) return next(fd);
  note("fsync", "start", path);
  wait_if_slowed("fsync");
  int result = next(fd);
  note("fsync", "end", path);
  return result;
}

int rename(const char* from, const char* to) {
  static rename_fn next = NULL;
  if (next == NULL) next = (rename_fn)dlsym(RTLD_NEXT, "rename");
  if (!matches(from) && !matches(to)) return next(from, to);
  note("rename", "start", from);
  wait_if_slowed("rename");
  int result = next(from, to);
  note("rename", "end", to);
  return result;
}
