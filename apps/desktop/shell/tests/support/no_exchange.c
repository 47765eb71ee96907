// A file system that cannot exchange two names, as NFS, CIFS and most FUSE
// file systems are: renameat2 with RENAME_EXCHANGE fails with EINVAL, so an
// update takes its way of two renames. QY_TEST_KILL_AT_RENAME stops the
// process with SIGKILL at one point of that way, as a power cut would: "N"
// right before its Nth rename, "N+" right after it. The end-to-end tests
// preload it into the install helper.

#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

typedef int (*renameat2_fn)(int, const char*, int, const char*, unsigned int);
typedef int (*rename_fn)(const char*, const char*);

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
  if ((flags & RENAME_EXCHANGE) != 0) {
    errno = EINVAL;
    return -1;
  }
  static renameat2_fn next = NULL;
  if (next == NULL) next = (renameat2_fn)dlsym(RTLD_NEXT, "renameat2");
  return next(from_dir, from, to_dir, to, flags);
}

static void stop_if_asked(int count, int after) {
  const char* at = getenv("QY_TEST_KILL_AT_RENAME");
  if (at == NULL || *at == '\0') return;
  char* end = NULL;
  const long wanted = strtol(at, &end, 10);
  if (wanted == count && (*end == '+') == (after != 0)) kill(getpid(), SIGKILL);
}

int rename(const char* from, const char* to) {
  static rename_fn next = NULL;
  static int renames = 0;
  if (next == NULL) next = (rename_fn)dlsym(RTLD_NEXT, "rename");
  const int count = ++renames;
  stop_if_asked(count, 0);
  const int result = next(from, to);
  stop_if_asked(count, 1);
  return result;
}
