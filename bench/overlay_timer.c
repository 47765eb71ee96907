// Times one overlay as a user meets it. A "desktop" window covers the screen
// with what a screenshot of real work holds (a sidebar, lines of text, a
// photograph: the overlay's picture costs what a real one costs to encode and
// show), with marker squares in a pattern at a few spots; the timer starts
// the overlay (a hot key pressed through XTest, or a command run) and reports
// when a full-screen window is mapped and when the frozen desktop is painted
// in it: the first damage after the map whose pixels show the desktop's
// current pattern at the markers. Each round uses another pattern and shifts
// the content, so a frame left over from the last round does not count. Prints one line:
//   mapped_ms painted_ms
// or "timeout" when nothing was mapped within the limit.
//
//   overlay_timer desktop                  keep a desktop up until killed; a line "N" on
//                                          standard input repaints it with pattern N
//                                          and answers "ready N"
//   overlay_timer key N KEYSPEC            press e.g. ctrl+alt+r (modifiers ctrl alt shift super)
//   overlay_timer run N CMD [ARGS...]      run a command instead of pressing a key
#define _GNU_SOURCE
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// The desktop's pattern: colour bands that no overlay chrome looks like.
static unsigned long pattern_at(int x, int y, int n) {
  const unsigned r = 40 + ((x / 64 + n) % 4) * 50, g = 90 + ((y / 64 + n) % 3) * 60,
                 b = 200 - ((x / 128 + n) % 2) * 120;
  return (r << 16) | (g << 8) | b;
}

// The spots whose colour tells the current pattern, as fractions of the screen.
static const double spots[][2] = {{0.5, 0.5}, {0.4, 0.45}, {0.6, 0.55}};

static int spot_x(int w, size_t i) { return (int)(w * spots[i][0]) / 64 * 64; }
static int spot_y(int h, size_t i) { return (int)(h * spots[i][1]) / 64 * 64; }

// Screen-like content for round n: a dark sidebar, a title bar, lines of
// glyph-like strokes on a light page, and a noisy photograph on the right.
static unsigned long content_at(int x, int y, int w, int h, int n, unsigned* seed) {
  unsigned r = 246, g = 246, b = 248;
  if (y < h / 30) r = 222, g = 222, b = 226;
  if (x < w / 6) r = 38, g = 42, b = 54;
  if (x < w / 6 && ((y + n * 28) / 28) % 3 == 0 && x > 16 && x < w / 7) r = 90, g = 96, b = 120;
  const unsigned line = (unsigned)(y + n * 5) % 22, column = (unsigned)x % 9;
  if (x > w / 5 && x < w * 3 / 5 && y > h / 20 && line > 5 && line < 17 && column < 6 &&
      ((((unsigned)x / 9 + (unsigned)n) * 2654435761u + (unsigned)(y + n * 5) / 22 * 40503u) >> 28) < 13 &&
      ((column + line) % 3) != 0)
    r = g = b = 30;
  if (x > w * 2 / 3 && y > h / 8 && y < h * 3 / 5) {
    *seed = *seed * 1664525u + 1013904223u;
    const unsigned noise = *seed >> 24;
    r = ((unsigned)(x * 3 + y) / 7 + (unsigned)n * 11) % 256 / 2 + noise / 4;
    g = ((unsigned)(x + y * 2) / 5) % 256 / 2 + noise / 4;
    b = (((unsigned)x ^ (unsigned)y) & 255) / 2 + noise / 8;
  }
  return (r << 16) | (g << 8) | b;
}

static void paint(Display* d, Window win, GC gc, int w, int h, int n) {
  const int screen = DefaultScreen(d);
  XImage* img = XCreateImage(d, DefaultVisual(d, screen), (unsigned)DefaultDepth(d, screen), ZPixmap, 0, NULL,
                             (unsigned)w, (unsigned)h, 32, 0);
  if (img) img->data = malloc((size_t)img->bytes_per_line * (size_t)h);
  if (img && img->data) {
    unsigned seed = 12345u + (unsigned)n;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) XPutPixel(img, x, y, content_at(x, y, w, h, n, &seed));
    XPutImage(d, win, gc, img, 0, 0, 0, 0, (unsigned)w, (unsigned)h);
  }
  if (img) XDestroyImage(img);
  for (size_t i = 0; i < sizeof spots / sizeof spots[0]; ++i) {
    const int x = spot_x(w, i), y = spot_y(h, i);
    XSetForeground(d, gc, pattern_at(x, y, n));
    XFillRectangle(d, win, gc, x, y, 64, 64);
  }
  XSync(d, False);
}

static _Noreturn void desktop(Display* d) {
  const int screen = DefaultScreen(d);
  const int w = DisplayWidth(d, screen), h = DisplayHeight(d, screen);
  XSetWindowAttributes a = {0};
  a.override_redirect = True;
  Window win = XCreateWindow(d, RootWindow(d, screen), 0, 0, w, h, 0, CopyFromParent, InputOutput, CopyFromParent,
                             CWOverrideRedirect, &a);
  XSelectInput(d, win, ExposureMask);
  XMapWindow(d, win);
  GC gc = XCreateGC(d, win, 0, NULL);
  int n = 0;
  for (;;) {
    while (XPending(d)) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type == Expose && e.xexpose.count == 0) {
        paint(d, win, gc, w, h, n);
        printf("ready %d\n", n);
        fflush(stdout);
      }
    }
    fd_set set;
    FD_ZERO(&set);
    FD_SET(0, &set);
    FD_SET(ConnectionNumber(d), &set);
    select(ConnectionNumber(d) + 1, &set, NULL, NULL, NULL);
    if (FD_ISSET(0, &set)) {
      char line[32];
      if (!fgets(line, sizeof line, stdin)) exit(0);
      n = atoi(line);
      paint(d, win, gc, w, h, n);
      printf("ready %d\n", n);
      fflush(stdout);
    }
  }
}

static int close_to(unsigned long a, unsigned long b) {
  for (int shift = 0; shift < 24; shift += 8) {
    const int da = (int)((a >> shift) & 255) - (int)((b >> shift) & 255);
    if (da > 24 || da < -24) return 0;
  }
  return 1;
}

// The frozen desktop is on screen when the markers in the middle of the
// screen (which the entry animation barely moves) show the pattern.
static int pattern_shown(Display* d, Window root, int w, int h, int n) {
  for (size_t i = 0; i < sizeof spots / sizeof spots[0]; ++i) {
    const int x = spot_x(w, i) + 32, y = spot_y(h, i) + 32;
    XImage* img = XGetImage(d, root, x, y, 1, 1, AllPlanes, ZPixmap);
    if (!img) return 0;
    const unsigned long p = XGetPixel(img, 0, 0) & 0xffffff;
    XDestroyImage(img);
    if (!close_to(p, pattern_at(x, y, n))) return 0;
  }
  return 1;
}

static void press(Display* d, const char* spec) {
  char copy[128];
  snprintf(copy, sizeof copy, "%s", spec);
  KeyCode codes[8];
  int n = 0;
  for (char* part = strtok(copy, "+"); part && n < 8; part = strtok(NULL, "+")) {
    const char* name = part;
    if (!strcmp(part, "ctrl"))
      name = "Control_L";
    else if (!strcmp(part, "alt"))
      name = "Alt_L";
    else if (!strcmp(part, "shift"))
      name = "Shift_L";
    else if (!strcmp(part, "super"))
      name = "Super_L";
    codes[n++] = XKeysymToKeycode(d, XStringToKeysym(name));
  }
  for (int i = 0; i < n; ++i) XTestFakeKeyEvent(d, codes[i], True, CurrentTime);
  for (int i = n; i-- > 0;) XTestFakeKeyEvent(d, codes[i], False, CurrentTime);
  XFlush(d);
}

// A window that goes away while it is looked at is no reason to stop timing.
static int ignore_error(Display* d, XErrorEvent* e) {
  (void)d;
  (void)e;
  return 0;
}

int main(int argc, char** argv) {
  Display* d = XOpenDisplay(NULL);
  XSetErrorHandler(ignore_error);
  if (!d || argc < 2) {
    fprintf(stderr, "usage: overlay_timer desktop | key N KEYSPEC | run N CMD [ARGS...]\n");
    return 2;
  }
  if (!strcmp(argv[1], "desktop")) desktop(d);
  if (argc < 4) return 2;
  const int n = atoi(argv[2]);
  const int screen = DefaultScreen(d);
  const Window root = RootWindow(d, screen);
  const int w = DisplayWidth(d, screen), h = DisplayHeight(d, screen);
  int damage_event = 0, damage_error = 0;
  if (!XDamageQueryExtension(d, &damage_event, &damage_error)) {
    fprintf(stderr, "no DAMAGE extension\n");
    return 1;
  }
  XSelectInput(d, root, SubstructureNotifyMask);
  XSync(d, False);

  const double start = now_ms();
  if (!strcmp(argv[1], "key")) {
    press(d, argv[3]);
  } else {
    pid_t pid;
    if (posix_spawnp(&pid, argv[3], NULL, NULL, argv + 3, environ) != 0) {
      perror("spawn");
      return 1;
    }
  }

  double mapped = -1, painted = -1;
  Window overlay = 0;
  const double limit = start + 10000;
  const int fd = ConnectionNumber(d);
  while (painted < 0 && now_ms() < limit) {
    while (XPending(d)) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type == MapNotify && !overlay) {
        XWindowAttributes attrs;
        if (XGetWindowAttributes(d, e.xmap.window, &attrs) && attrs.width >= w && attrs.height >= h) {
          mapped = now_ms() - start;
          overlay = e.xmap.window;
          XDamageCreate(d, overlay, XDamageReportNonEmpty);
          // Sub-windows paint too (a reparenting manager's frame holds the client).
          Window root_back, parent, *children = NULL;
          unsigned count = 0;
          if (XQueryTree(d, overlay, &root_back, &parent, &children, &count))
            for (unsigned i = 0; i < count; ++i) {
              XWindowAttributes child;
              if (XGetWindowAttributes(d, children[i], &child) && child.class == InputOutput)
                XDamageCreate(d, children[i], XDamageReportNonEmpty);
            }
          if (children) XFree(children);
        }
      } else if (overlay && e.type == damage_event + XDamageNotify) {
        // An unpainted window still shows the old pixels: only a paint counts.
        XDamageNotifyEvent* de = (XDamageNotifyEvent*)&e;
        XDamageSubtract(d, de->damage, None, None);
        if (painted < 0 && pattern_shown(d, root, w, h, n)) painted = now_ms() - start;
      }
    }
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    struct timeval tv = {0, 2000};
    select(fd + 1, &set, NULL, NULL, &tv);
  }
  if (mapped < 0) {
    printf("timeout\n");
    return 0;
  }
  printf("%.1f %.1f\n", mapped, painted);
  return 0;
}
