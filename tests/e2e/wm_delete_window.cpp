// wm-delete-window: asks a top-level window to close the way a window manager does when
// the user clicks the title bar's close button: a WM_PROTOCOLS client message carrying
// WM_DELETE_WINDOW, sent to the window itself. The window's program then decides what to
// do (brovik logs its close record and ends). Unlike destroying the window from outside
// (xdotool windowclose), this runs the program's own close path.
//
// Usage: wm-delete-window WINDOW   (decimal or 0x-hex id; the display comes from DISPLAY)
// Exit status: 0 sent, 1 the window does not take part in WM_DELETE_WINDOW or is gone,
// 2 bad usage or no display.

#include <X11/Xlib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

int xErrorCode = 0;

int recordXError(Display*, XErrorEvent* event) {
  xErrorCode = event->error_code;
  return 0;
}

bool parseWindow(const char* text, Window& window) {
  errno = 0;
  char* end = nullptr;
  const unsigned long value = std::strtoul(text, &end, 0);
  if (errno != 0 || end == text || *end != '\0' || value == 0) return false;
  window = static_cast<Window>(value);
  return true;
}

// A window manager sends WM_DELETE_WINDOW only to a window that lists it in its
// WM_PROTOCOLS property.
bool takesDeleteWindow(Display* display, Window window, Atom deleteWindow) {
  Atom* protocols = nullptr;
  int count = 0;
  if (XGetWMProtocols(display, window, &protocols, &count) == 0) return false;
  bool found = false;
  for (int i = 0; i < count; ++i) found = found || protocols[i] == deleteWindow;
  XFree(protocols);
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  Window window = 0;
  if (argc != 2 || !parseWindow(argv[1], window)) {
    std::fprintf(stderr, "usage: wm-delete-window WINDOW\n");
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "wm-delete-window: cannot open display \"%s\"\n", XDisplayName(nullptr));
    return 2;
  }
  XSetErrorHandler(recordXError);

  const Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
  const Atom deleteWindow = XInternAtom(display, "WM_DELETE_WINDOW", False);
  const bool takes = takesDeleteWindow(display, window, deleteWindow);
  XSync(display, False);
  if (xErrorCode != 0 || !takes) {
    std::fprintf(stderr, "wm-delete-window: window 0x%lx %s\n", window,
                 xErrorCode != 0 ? "does not exist" : "does not list WM_DELETE_WINDOW");
    XCloseDisplay(display);
    return 1;
  }

  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = protocols;
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(deleteWindow);
  event.xclient.data.l[1] = CurrentTime;
  const Status sent = XSendEvent(display, window, False, NoEventMask, &event);
  XSync(display, False);
  const bool ok = sent != 0 && xErrorCode == 0;
  if (!ok) std::fprintf(stderr, "wm-delete-window: sending to window 0x%lx failed\n", window);
  XCloseDisplay(display);
  return ok ? 0 : 1;
}
