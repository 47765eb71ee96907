// A name resolver that never answers for one name, as a dead DNS server or a
// flaky network makes getaddrinfo hang: every other name resolves as usual.
// The end-to-end tests preload it as a library into the program; the unit
// tests have it linked in, where it takes the place of the C library's.
//
// When QY_TEST_NEVER_RESOLVES_LOG names a file, each lookup that hangs adds
// a line to it first, so a test knows that a request is resolving.

#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static const char kNeverResolves[] = "never-resolves.test";

static int hanging_lookups;

// How many lookups of the name hang now (for the unit tests).
int qy_never_resolves_hanging(void) { return __atomic_load_n(&hanging_lookups, __ATOMIC_SEQ_CST); }

typedef int (*getaddrinfo_fn)(const char*, const char*, const struct addrinfo*, struct addrinfo**);

int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints, struct addrinfo** res) {
  if (node != NULL && strcmp(node, kNeverResolves) == 0) {
    __atomic_add_fetch(&hanging_lookups, 1, __ATOMIC_SEQ_CST);
    const char* log = getenv("QY_TEST_NEVER_RESOLVES_LOG");
    if (log != NULL && *log != '\0') {
      int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
      if (fd >= 0) {
        static const char kLine[] = "never-resolves.test\n";
        if (write(fd, kLine, sizeof kLine - 1) < 0) {
          // Nothing to do: the test then waits in vain and says so.
        }
        close(fd);
      }
    }
    for (;;) pause();
  }
  static getaddrinfo_fn next = NULL;
  getaddrinfo_fn found = __atomic_load_n(&next, __ATOMIC_ACQUIRE);
  if (found == NULL) {
    found = (getaddrinfo_fn)dlsym(RTLD_NEXT, "getaddrinfo");
    __atomic_store_n(&next, found, __ATOMIC_RELEASE);
  }
  return found(node, service, hints, res);
}
