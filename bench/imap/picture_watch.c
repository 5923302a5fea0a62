// Watches one window's picture: after every change X reports (DAMAGE), and at least every 50 ms,
// reads the window's pixels and prints "MONOTONIC_NS 1" when the given colour is in them, "... 0"
// when it is not, once per change of that state. The time is CLOCK_MONOTONIC, as the benchmark's
// own clock, taken when the pixels were read.
//
//   picture_watch WINDOW_ID RRGGBB SECONDS
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static long long now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000000000LL + t.tv_nsec;
}

static int shows(Display* d, Window w, unsigned long colour) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(d, w, &a)) return -1;
  XImage* image = XGetImage(d, w, 0, 0, (unsigned)a.width, (unsigned)a.height, AllPlanes, ZPixmap);
  if (!image) return -1;
  int found = 0;
  for (int y = 0; y < a.height && !found; ++y)
    for (int x = 0; x < a.width; ++x)
      if ((XGetPixel(image, x, y) & 0xFFFFFF) == colour) {
        found = 1;
        break;
      }
  XDestroyImage(image);
  return found;
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: picture_watch WINDOW_ID RRGGBB SECONDS\n");
    return 2;
  }
  Window w = (Window)strtoul(argv[1], NULL, 0);
  unsigned long colour = strtoul(argv[2], NULL, 16);
  long long end = now_ns() + atoll(argv[3]) * 1000000000LL;
  Display* d = XOpenDisplay(NULL);
  if (!d) {
    fprintf(stderr, "picture_watch: no display\n");
    return 1;
  }
  int event, error;
  if (!XDamageQueryExtension(d, &event, &error)) {
    fprintf(stderr, "picture_watch: no DAMAGE extension\n");
    return 1;
  }
  XDamageCreate(d, w, XDamageReportNonEmpty);
  int state = -2;
  while (now_ns() < end) {
    int s = shows(d, w, colour);
    if (s < 0) return 0;  // the window is gone
    if (s != state) {
      printf("%lld %d\n", now_ns(), s);
      fflush(stdout);
      state = s;
    }
    struct pollfd p = {ConnectionNumber(d), POLLIN, 0};
    if (!XPending(d)) poll(&p, 1, 50);
    while (XPending(d)) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type == event + XDamageNotify)
        XDamageSubtract(d, ((XDamageNotifyEvent*)&e)->damage, None, None);
    }
  }
  XCloseDisplay(d);
  return 0;
}
