/*
 * Wraps one Xlib display connection for tests that inspect windows and pixels. topLevels lists the
 * viewable children of the root, and each lookup (class, name, property, dialog type) queries a
 * single window. find polls topLevels with a predicate until a timeout. grab and pixel copy screen
 * contents into rgb values, pressCloseButton sends the window manager's close request, and
 * yesButton locates a button in a grabbed image by its colour.
 */
#include "support/x_look.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdlib>

#include "support/process.h"

namespace nvtest {

namespace {
// Windows come and go while we look: their errors are not ours.
int ignoreXErrors(Display*, XErrorEvent*) { return 0; }
}  // namespace

// Each channel must be within tol on its own; the total difference is not limited.
bool near(rgb a, rgb b, int tol) {
  return std::abs(a.r - b.r) <= tol && std::abs(a.g - b.g) <= tol && std::abs(a.b - b.b) <= tol;
}

xclient::xclient(const std::string& display) : d_(XOpenDisplay(display.c_str())) {
  // The handler is installed for the whole process, even when the display failed to open.
  XSetErrorHandler(ignoreXErrors);
}

xclient::~xclient() {
  if (d_) XCloseDisplay(d_);
}

std::vector<xwindow> xclient::topLevels() {
  Window root = 0, parent = 0, *kids = nullptr;
  unsigned n = 0;
  std::vector<xwindow> out;
  // Xlib lists the children bottom-most first, so find returns the lowest matching window in the
  // stacking order.
  if (XQueryTree(d_, DefaultRootWindow(d_), &root, &parent, &kids, &n)) {
    for (unsigned i = 0; i < n; ++i) {
      XWindowAttributes a{};
      // Unmapped windows are skipped here, so exists treats them as gone.
      if (XGetWindowAttributes(d_, kids[i], &a) && a.map_state == IsViewable) {
        out.push_back(kids[i]);
      }
    }
    if (kids) XFree(kids);
  }
  return out;
}

std::string xclient::wmClass(xwindow w) {
  XClassHint h{};
  std::string s;
  if (XGetClassHint(d_, w, &h)) {
    // Only the class part of WM_CLASS is returned; the instance part is freed unused.
    if (h.res_class) s = h.res_class;
    XFree(h.res_name);
    XFree(h.res_class);
  }
  return s;
}

std::string xclient::name(xwindow w) {
  std::string s = property(w, "_NET_WM_NAME", "UTF8_STRING");
  // An empty _NET_WM_NAME also falls back to the older WM_NAME.
  return s.empty() ? property(w, "WM_NAME", "STRING") : s;
}

std::string xclient::property(xwindow w, const char* name, const char* type) {
  Atom prop = XInternAtom(d_, name, False), want = XInternAtom(d_, type, False), got = 0;
  int fmt = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  std::string s;
  // The length is counted in 32-bit units, so at most 4096 bytes are read; any remainder is left
  // off.
  if (XGetWindowProperty(d_, w, prop, 0, 1024, False, want, &got, &fmt, &n, &after, &data) ==
          Success &&
      data) {
    if (got == want && fmt == 8) s.assign(reinterpret_cast<char*>(data), n);
    // Xlib returns 32-bit property items as an array of long, hence the cast; only the first item
    // is kept.
    if (got == want && fmt == 32 && n > 0) s = std::to_string(*reinterpret_cast<long*>(data));
    XFree(data);
  }
  return s;
}

bool xclient::isDialog(xwindow w) {
  Atom type = XInternAtom(d_, "_NET_WM_WINDOW_TYPE", False);
  Atom dialog = XInternAtom(d_, "_NET_WM_WINDOW_TYPE_DIALOG", False);
  Atom got = 0;
  int fmt = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  bool yes = false;
  if (XGetWindowProperty(d_, w, type, 0, 16, False, XA_ATOM, &got, &fmt, &n, &after, &data) ==
          Success &&
      data) {
    // Only the first window type in the list is compared, so a dialog type listed later is not
    // seen.
    yes = n > 0 && reinterpret_cast<Atom*>(data)[0] == dialog;
    XFree(data);
  }
  return yes;
}

std::optional<xwindow> xclient::find(const std::function<bool(xwindow)>& pred,
                                     std::chrono::milliseconds t) {
  std::optional<xwindow> found;
  waitUntil(
      [&] {
        for (xwindow w : topLevels()) {
          if (pred(w)) {
            found = w;
            return true;
          }
        }
        return false;
      },
      t, std::chrono::milliseconds(50));
  return found;
}

std::optional<xwindow> xclient::viewerWindow(std::chrono::milliseconds t) {
  return find([&](xwindow w) { return wmClass(w) == "norvanta-remote"; }, t);
}

std::optional<xwindow> xclient::dialog(std::chrono::milliseconds t) {
  return find([&](xwindow w) { return isDialog(w); }, t);
}

bool xclient::exists(xwindow w) {
  for (xwindow x : topLevels()) {
    if (x == w) return true;
  }
  return false;
}

std::optional<xclient::image> xclient::grab(xwindow win) {
  XWindowAttributes a{};
  if (!XGetWindowAttributes(d_, win, &a)) return std::nullopt;
  XImage* img = XGetImage(d_, win, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
  if (!img) return std::nullopt;
  image out;
  Window child = 0;
  // Records where the window's origin lies on the root, so image positions can be mapped back, as
  // yesButton does.
  XTranslateCoordinates(d_, win, DefaultRootWindow(d_), 0, 0, &out.x, &out.y, &child);
  out.w = a.width;
  out.h = a.height;
  out.px.resize(static_cast<size_t>(a.width) * a.height);
  for (int y = 0; y < a.height; ++y) {
    for (int x = 0; x < a.width; ++x) {
      unsigned long p = XGetPixel(img, x, y);
      // Channels come from bits 16–23, 8–15 and 0–7 of each pixel value, read as red, green and
      // blue.
      out.px[static_cast<size_t>(y) * a.width + x] = {static_cast<int>((p >> 16) & 255),
                                                      static_cast<int>((p >> 8) & 255),
                                                      static_cast<int>(p & 255)};
    }
  }
  XDestroyImage(img);
  return out;
}

rgb xclient::pixel(int x, int y) {
  XImage* img = XGetImage(d_, DefaultRootWindow(d_), x, y, 1, 1, AllPlanes, ZPixmap);
  if (!img) return {-1, -1, -1};
  unsigned long p = XGetPixel(img, 0, 0);
  XDestroyImage(img);
  return {static_cast<int>((p >> 16) & 255), static_cast<int>((p >> 8) & 255),
          static_cast<int>(p & 255)};
}

std::pair<int, int> xclient::pointer() {
  Window root = 0, child = 0;
  int rx = -1, ry = -1, wx = 0, wy = 0;
  unsigned mask = 0;
  XQueryPointer(d_, DefaultRootWindow(d_), &root, &child, &rx, &ry, &wx, &wy, &mask);
  return {rx, ry};
}

void xclient::pressCloseButton(xwindow w) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(d_, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(d_, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(d_, w, False, NoEventMask, &e);
  // Flushing sends the event now instead of leaving it in Xlib's output buffer.
  XFlush(d_);
}

std::optional<std::pair<int, int>> yesButton(const xclient::image& img) {
  // SDL's message box draws its buttons in one flat face colour.
  const rgb face{105, 102, 99};
  int bestRow = -1, bestCount = 0;
  // Picks the row with the most face-coloured pixels; on a tie the earlier, upper row is kept.
  for (int y = 0; y < img.h; ++y) {
    int n = 0;
    for (int x = 0; x < img.w; ++x) n += near(img.at(x, y), face, 2);
    if (n > bestCount) {
      bestCount = n;
      bestRow = y;
    }
  }
  // Twenty or fewer matches counts as no button in the image.
  if (bestCount <= 20) return std::nullopt;
  int start = 0;
  while (start < img.w && !near(img.at(start, bestRow), face, 2)) ++start;
  int end = start;
  while (end + 1 < img.w && near(img.at(end + 1, bestRow), face, 2)) ++end;
  // Returns the centre of the first run in that row: a run from x 40 to 119 gives 79, shifted by
  // the image's root position.
  return std::make_pair(img.x + (start + end) / 2, img.y + bestRow);
}

}  // namespace nvtest
