/* paint_probe: when a program's window first shows a given colour, seen from
 * outside through the X server, the way a person at the screen would see it.
 *
 *   paint_probe X Y RMIN,GMIN,BMIN RMAX,GMAX,BMAX TIMEOUT_SECONDS
 *
 * Prints "ready" once it watches the screen, then reads a process id on
 * standard input. It waits for that process's top-level window (a child of the
 * root window, mapped, at least 200 by 200, whose _NET_WM_PID is that id) and
 * prints the CLOCK_MONOTONIC time, in seconds, at which the window's pixel X,Y
 * first lies within the range on every channel; "timeout" if that never
 * happens. With PAINT_PROBE_TRACE set, every change of that pixel goes to
 * standard error.
 *
 * Screen changes arrive as DAMAGE events, so the pixel is read right after
 * each drawing, not on a polling period; a 10 ms tick covers drawing that
 * reports no damage. The pixel is read from the root window: without a
 * compositing manager that is what the screen shows, whatever the window's
 * depth. Needs a window manager-less server such as the one bench/window.py
 * starts (a window manager would reparent the window). */
#define _POSIX_C_SOURCE 200809L
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static int parse_rgb(const char *text, int rgb[3]) {
  return sscanf(text, "%d,%d,%d", &rgb[0], &rgb[1], &rgb[2]) == 3;
}

static long window_pid(Display *dpy, Window w, Atom pid_atom) {
  Atom type;
  int format;
  unsigned long count, left;
  unsigned char *data = NULL;
  long pid = -1;
  if (XGetWindowProperty(dpy, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &left, &data) ==
          Success &&
      data != NULL && count == 1 && format == 32) {
    pid = (long)*(unsigned long *)data;
  }
  if (data != NULL) XFree(data);
  return pid;
}

/* One channel of a TrueColor pixel, scaled to 8 bits whatever the visual's masks. */
static int channel(unsigned long pixel, unsigned long mask) {
  if (mask == 0) return 0;
  const unsigned long value = (pixel & mask) >> __builtin_ctzl(mask);
  const int bits = __builtin_popcountl(mask);
  return (int)(bits >= 8 ? value >> (bits - 8) : value << (8 - bits));
}

/* Windows may vanish between the event and our look at them. */
static int ignore_errors(Display *dpy, XErrorEvent *error) {
  (void)dpy;
  (void)error;
  return 0;
}

int main(int argc, char **argv) {
  int low[3], high[3];
  if (argc != 6 || !parse_rgb(argv[3], low) || !parse_rgb(argv[4], high)) {
    fputs("usage: paint_probe X Y RMIN,GMIN,BMIN RMAX,GMAX,BMAX TIMEOUT_SECONDS\n", stderr);
    return 2;
  }
  const int px = atoi(argv[1]), py = atoi(argv[2]);
  const double timeout = atof(argv[5]);
  const int trace = getenv("PAINT_PROBE_TRACE") != NULL;

  Display *dpy = XOpenDisplay(NULL);
  if (dpy == NULL) {
    fputs("paint_probe: cannot open display\n", stderr);
    return 1;
  }
  int damage_event, damage_error;
  if (!XDamageQueryExtension(dpy, &damage_event, &damage_error)) {
    fputs("paint_probe: the X server has no DAMAGE extension\n", stderr);
    return 1;
  }
  XSetErrorHandler(ignore_errors);
  const Window root = DefaultRootWindow(dpy);
  const Atom pid_atom = XInternAtom(dpy, "_NET_WM_PID", False);
  XSelectInput(dpy, root, SubstructureNotifyMask);
  const Damage damage = XDamageCreate(dpy, root, XDamageReportNonEmpty);
  XSync(dpy, False);
  puts("ready");
  fflush(stdout);

  long pid;
  if (scanf("%ld", &pid) != 1) return 2;
  const double deadline = now() + timeout;

  Window target = None;
  int last_rgb = -1;
  while (now() < deadline) {
    struct pollfd fd = {ConnectionNumber(dpy), POLLIN, 0};
    if (XPending(dpy) == 0) poll(&fd, 1, 10);
    while (XPending(dpy) > 0) {
      XEvent event;
      XNextEvent(dpy, &event);
      if (event.type == MapNotify && target == None) {
        XWindowAttributes attributes;
        const Window w = event.xmap.window;
        if (window_pid(dpy, w, pid_atom) == pid && XGetWindowAttributes(dpy, w, &attributes) &&
            attributes.width >= 200 && attributes.height >= 200) {
          target = w;
        }
      } else if (event.type == damage_event + XDamageNotify) {
        XDamageSubtract(dpy, damage, None, None);
      }
    }
    if (target == None) continue;

    int rx, ry;
    Window child;
    if (!XTranslateCoordinates(dpy, target, root, px, py, &rx, &ry, &child)) continue;
    XImage *image = XGetImage(dpy, root, rx, ry, 1, 1, AllPlanes, ZPixmap);
    if (image == NULL) continue;
    const unsigned long pixel = XGetPixel(image, 0, 0);
    const int rgb[3] = {channel(pixel, image->red_mask), channel(pixel, image->green_mask),
                        channel(pixel, image->blue_mask)};
    XDestroyImage(image);
    const double seen = now();
    const int packed = rgb[0] << 16 | rgb[1] << 8 | rgb[2];
    if (trace && packed != last_rgb) fprintf(stderr, "%.6f %d,%d,%d\n", seen, rgb[0], rgb[1], rgb[2]);
    last_rgb = packed;
    int inside = 1;
    for (int i = 0; i < 3; ++i) inside = inside && rgb[i] >= low[i] && rgb[i] <= high[i];
    if (inside) {
      printf("%.6f\n", seen);
      return 0;
    }
  }
  puts("timeout");
  return 1;
}
