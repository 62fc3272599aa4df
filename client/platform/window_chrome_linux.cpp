// applyViewerWindowChrome on X11: the window found by its title gets an
// orange border colour and the dark theme hint that GTK-style window
// managers read. X11 has no caption or caption-text colour to set.
// Our header first: Xlib defines Status and None as macros.
#include "viewer_stream.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <memory>
#include <string>

namespace nv {

namespace {

struct displayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};

std::string netWMName(Display* d, Window w) {
  Atom prop = XInternAtom(d, "_NET_WM_NAME", False);
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom type = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  std::string name;
  if (XGetWindowProperty(d, w, prop, 0, 1024, False, utf8, &type, &format, &n, &after, &data) ==
          Success &&
      data) {
    if (type == utf8 && format == 8) name.assign(reinterpret_cast<char*>(data), n);
    XFree(data);
  }
  return name;
}

std::string wmName(Display* d, Window w) {
  XTextProperty tp{};
  std::string name;
  if (!XGetWMName(d, w, &tp) || !tp.value) return name;
  char** list = nullptr;
  int count = 0;
  if (Xutf8TextPropertyToTextList(d, &tp, &list, &count) >= Success && list && count > 0) {
    name = list[0];
  }
  if (list) XFreeStringList(list);
  XFree(tp.value);
  return name;
}

// Depth-first from the root: frames of a reparenting window manager sit
// between the root and the client window.
Window findByTitle(Display* d, Window w, const std::string& title, int depth) {
  if (depth > 0) {
    std::string name = netWMName(d, w);
    if (name.empty()) name = wmName(d, w);
    if (name == title) return w;
  }
  if (depth >= 3) return None;
  Window root = None, parent = None;
  Window* kids = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(d, w, &root, &parent, &kids, &n)) return None;
  Window found = None;
  for (unsigned int i = 0; i < n && found == None; ++i) {
    found = findByTitle(d, kids[i], title, depth + 1);
  }
  if (kids) XFree(kids);
  return found;
}

int ignoreErrors(Display*, XErrorEvent*) { return 0; }

}  // namespace

void applyViewerWindowChrome(const std::string& title) {
  std::unique_ptr<Display, displayCloser> d(XOpenDisplay(nullptr));
  if (!d) return;
  // Windows may vanish while we walk the tree; such errors mean nothing here.
  auto* previous = XSetErrorHandler(ignoreErrors);
  Window w = findByTitle(d.get(), DefaultRootWindow(d.get()), title, 0);
  if (w != None) {
    XColor border{};
    border.red = 255 * 257;
    border.green = 144 * 257;
    border.blue = 30 * 257;
    border.flags = DoRed | DoGreen | DoBlue;
    if (XAllocColor(d.get(), DefaultColormap(d.get(), DefaultScreen(d.get())), &border)) {
      XSetWindowBorder(d.get(), w, border.pixel);
    }
    Atom variant = XInternAtom(d.get(), "_GTK_THEME_VARIANT", False);
    Atom utf8 = XInternAtom(d.get(), "UTF8_STRING", False);
    static const char kDark[] = "dark";
    XChangeProperty(d.get(), w, variant, utf8, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(kDark), 4);
  }
  XSync(d.get(), False);
  XSetErrorHandler(previous);
}

}  // namespace nv
