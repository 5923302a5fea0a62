// Start-to-first-paint of an X11 program: starts COMMAND on $DISPLAY and prints, in
// milliseconds since just before its fork, when its first top-level window was mapped and when
// the first drawing landed in a mapped window of it (X Damage), then stops it by its PID.
//
//   first-paint [--timeout SECONDS] -- COMMAND [ARG...]
//
// Every top-level window created on the display gets a damage object at once, before it can be
// mapped, so no drawing is missed. The display should hold no other clients that create windows.
#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

namespace {

using Clock = std::chrono::steady_clock;

// A window may be gone before its damage object is made; such errors are not ours to stop on.
int IgnoreXError(Display*, XErrorEvent*) {
  return 0;
}

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Stops the child: SIGTERM, then SIGKILL after a second; reaps it.
void Stop(pid_t child) {
  kill(child, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (waitpid(child, nullptr, WNOHANG) == child) return;
    usleep(10000);
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
  double timeoutSeconds = 10;
  int first = 1;
  if (first + 1 < argc && std::strcmp(argv[first], "--timeout") == 0) {
    timeoutSeconds = std::atof(argv[first + 1]);
    first += 2;
  }
  if (first < argc && std::strcmp(argv[first], "--") == 0) ++first;
  if (first >= argc) {
    std::fprintf(stderr, "usage: %s [--timeout SECONDS] -- COMMAND [ARG...]\n", argv[0]);
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "first-paint: cannot open display\n");
    return 2;
  }
  int damageEvent = 0, damageError = 0;
  if (!XDamageQueryExtension(display, &damageEvent, &damageError)) {
    std::fprintf(stderr, "first-paint: no X Damage extension\n");
    return 2;
  }
  XSetErrorHandler(IgnoreXError);
  Window root = DefaultRootWindow(display);
  XSelectInput(display, root, SubstructureNotifyMask);
  XSync(display, False);

  Clock::time_point start = Clock::now();
  pid_t child = fork();
  if (child == 0) {
    execvp(argv[first], argv + first);
    _exit(127);
  }
  std::set<Window> mapped;
  double mapMs = -1, paintMs = -1;
  int fd = ConnectionNumber(display);
  while (paintMs < 0 && MsSince(start) < timeoutSeconds * 1000) {
    if (XPending(display) == 0) {
      pollfd p{fd, POLLIN, 0};
      poll(&p, 1, 50);
      int status;
      if (waitpid(child, &status, WNOHANG) == child) {
        std::fprintf(stderr, "first-paint: the program ended before it painted\n");
        return 1;
      }
      continue;
    }
    XEvent event;
    XNextEvent(display, &event);
    if (event.type == CreateNotify) {
      XDamageCreate(display, event.xcreatewindow.window, XDamageReportNonEmpty);
    } else if (event.type == MapNotify && event.xmap.event == root) {
      if (mapMs < 0) mapMs = MsSince(start);
      mapped.insert(event.xmap.window);
    } else if (event.type == damageEvent + XDamageNotify) {
      auto* damage = reinterpret_cast<XDamageNotifyEvent*>(&event);
      if (mapped.count(damage->drawable) != 0) paintMs = MsSince(start);
    }
  }
  Stop(child);
  if (paintMs < 0) {
    std::fprintf(stderr, "first-paint: no paint within %.1f s\n", timeoutSeconds);
    return 1;
  }
  std::printf("map_ms %.2f paint_ms %.2f\n", mapMs, paintMs);
  return 0;
}
