// Process entry of the Quillory shell.

#include <malloc.h>

#include <cstdlib>

#include "lib.hpp"

int main() {
  // Frame-sized buffers (a 4K frame is 33 MB) go back to the system as soon
  // as they are freed. Left to itself glibc raises this threshold to the
  // largest block freed so far, and then keeps such blocks in its heaps.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  // The same for the web process, which inherits this environment: it
  // decodes the frozen frame and draws monitor-sized canvases, and would
  // otherwise keep each of those blocks in its heap after a capture.
  setenv("MALLOC_MMAP_THRESHOLD_", "1048576", 0);
  return quillory::run();
}
