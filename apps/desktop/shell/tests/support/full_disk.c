// A data folder that fills up or turns read-only while the program runs, for
// the end-to-end tests: while the file named by QY_TEST_FULL_DISK_FLAG
// exists, a file whose name holds QY_TEST_FULL_DISK_MATCH can no longer be
// written. The flag file's first word says how: "full" fails the writes into
// a new file with ENOSPC, as a full disk does; "read-only" fails creating it
// with EROFS. Preloaded as a library; the files the store writes through are
// its temporary files, made with mkostemps.

#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define MAX_FULL 64

// The descriptors of files made while the disk was full; 0 marks a free slot
// (descriptor 0 is never such a file).
static volatile int full_fds[MAX_FULL];

static const char* base_name(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

// "full", "read-only" or NULL.
static const char* fault_for(const char* path) {
  const char* match = getenv("QY_TEST_FULL_DISK_MATCH");
  const char* flag = getenv("QY_TEST_FULL_DISK_FLAG");
  if (path == NULL || match == NULL || *match == '\0' || flag == NULL || *flag == '\0') return NULL;
  if (strstr(base_name(path), match) == NULL) return NULL;
  FILE* file = fopen(flag, "re");
  if (file == NULL) return NULL;
  char word[32] = {0};
  int read = fscanf(file, "%31s", word);
  fclose(file);
  if (read != 1) return NULL;
  if (strcmp(word, "full") == 0) return "full";
  if (strcmp(word, "read-only") == 0) return "read-only";
  return NULL;
}

static int is_full(int fd) {
  if (fd <= 0) return 0;
  for (int i = 0; i < MAX_FULL; i++) {
    if (full_fds[i] == fd) return 1;
  }
  return 0;
}

static void forget(int fd) {
  if (fd <= 0) return;
  for (int i = 0; i < MAX_FULL; i++) {
    if (full_fds[i] == fd) __sync_bool_compare_and_swap(&full_fds[i], fd, 0);
  }
}

static void remember(int fd) {
  for (int i = 0; i < MAX_FULL; i++) {
    if (__sync_bool_compare_and_swap(&full_fds[i], 0, fd)) return;
  }
}

typedef int (*mkostemps_fn)(char*, int, int);
typedef ssize_t (*write_fn)(int, const void*, size_t);
typedef int (*close_fn)(int);

int mkostemps(char* template_path, int suffix_length, int flags) {
  static mkostemps_fn next = NULL;
  if (next == NULL) next = (mkostemps_fn)dlsym(RTLD_NEXT, "mkostemps");
  const char* fault = fault_for(template_path);
  if (fault != NULL && strcmp(fault, "read-only") == 0) {
    errno = EROFS;
    return -1;
  }
  int fd = next(template_path, suffix_length, flags);
  if (fd > 0 && fault != NULL) remember(fd);
  return fd;
}

ssize_t write(int fd, const void* data, size_t length) {
  static write_fn next = NULL;
  if (next == NULL) next = (write_fn)dlsym(RTLD_NEXT, "write");
  if (is_full(fd)) {
    errno = ENOSPC;
    return -1;
  }
  return next(fd, data, length);
}

int close(int fd) {
  static close_fn next = NULL;
  if (next == NULL) next = (close_fn)dlsym(RTLD_NEXT, "close");
  forget(fd);
  return next(fd);
}
