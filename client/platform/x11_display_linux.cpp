#include "platform/x11_display_linux.h"

#include <X11/Xlib.h>

#include <map>
#include <mutex>

namespace nv {

namespace {

// Xlib's error handler is process-wide. Ours records errors of our own
// connections and passes every other one to the handler it replaced (GTK's,
// in the control process).
struct errorBook {
  std::recursive_mutex mu;  // held across XCloseDisplay, whose sync may call back
  std::map<Display*, int> last;
  XErrorHandler previous = nullptr;
};

errorBook& book() {
  // Never destroyed: at exit, threads joined by other statics' destructors
  // (sharing sessions) still close their connections through it.
  static union holder {
    errorBook b;
    holder() : b() {}
    ~holder() {}
  } h;
  return h.b;
}

int onXError(Display* d, XErrorEvent* e) {
  XErrorHandler prev = nullptr;
  {
    std::lock_guard lk(book().mu);
    auto it = book().last.find(d);
    if (it != book().last.end()) {
      if (it->second == 0) it->second = e->error_code;
      return 0;
    }
    prev = book().previous;
  }
  return prev ? prev(d, e) : 0;
}

}  // namespace

Result<std::unique_ptr<x11Display>> x11Display::open(const char* name) {
  static std::once_flag once;
  std::call_once(once, [] {
    XErrorHandler prev = XSetErrorHandler(onXError);
    std::lock_guard lk(book().mu);
    book().previous = prev;
  });
  Display* d = XOpenDisplay(name && *name ? name : nullptr);
  if (!d) {
    const char* shown = name && *name ? name : XDisplayName(nullptr);
    return makeError(std::string("cannot open X display \"") + (shown ? shown : "") + "\"");
  }
  {
    std::lock_guard lk(book().mu);
    book().last[d] = 0;
  }
  return std::unique_ptr<x11Display>(new x11Display(d));
}

x11Display::~x11Display() {
  // Under the lock, so a new connection at the same address is not unbooked.
  std::lock_guard lk(book().mu);
  XCloseDisplay(dpy_);
  book().last.erase(dpy_);
}

int x11Display::takeError() {
  std::lock_guard lk(book().mu);
  int e = book().last[dpy_];
  book().last[dpy_] = 0;
  return e;
}

int x11Display::syncAndTakeError() {
  XSync(dpy_, False);
  return takeError();
}

}  // namespace nv
