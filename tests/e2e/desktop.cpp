/*
 * Builds one simulated PC for end-to-end tests: a private X server of the given size, a temporary
 * home holding XDG folders, and helpers that run the program or command-line tools with an
 * environment pointing at both. Everything launched through start or tool receives env(), so it
 * sees only this display and this home. TestWindow opens its own X connection, shows one
 * borderless window of a single colour, and turns the button and key events it receives into
 * strings, but only while pump runs.
 */
#include "e2e/desktop.h"

#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "support/service_fixture.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace nvtest {

Desktop::Desktop(int width, int height) : x_(width, height) {
  // These five folders back the XDG variables that env() exports; "run" is narrowed to 0700
  // because the XDG base directory rules require an owner-only runtime directory.
  for (const char* d : {"cfg", "data", "cache", "run", "Desktop"})
    std::filesystem::create_directories(home_.path() / d);
  ::chmod((home_.path() / "run").c_str(), 0700);
  // look_ stays null when the X server reported no display name, so ok() returns false and look()
  // must not be called.
  if (!x_.display().empty()) look_ = std::make_unique<xclient>(x_.display());
}

std::map<std::string, std::string> Desktop::env() const {
  return {{"DISPLAY", x_.display()},
          {"HOME", home_.path().string()},
          {"XDG_CONFIG_HOME", (home_.path() / "cfg").string()},
          {"XDG_DATA_HOME", (home_.path() / "data").string()},
          {"XDG_CACHE_HOME", (home_.path() / "cache").string()},
          {"XDG_RUNTIME_DIR", (home_.path() / "run").string()},
          {"XDG_DESKTOP_DIR", (home_.path() / "Desktop").string()},
          {"LANG", "C.UTF-8"},
          {"NO_AT_BRIDGE", "1"},
          {"SDL_RENDER_DRIVER", "software"},
          {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}};
}

void Desktop::writeSettings(const std::string& apiBase, const std::string& wsURL) {
  // The folder sits under the directory that env() exports as XDG_CONFIG_HOME.
  auto dir = home_.path() / "cfg" / "NorvantaRemote";
  std::filesystem::create_directories(dir);
  writeFile(dir / "config.json", "{\n  \"installation_id\": \"\",\n  \"api_base\": \"" + apiBase +
                                     "\",\n  \"ws_url\": \"" + wsURL + "\"\n}");
}

std::unique_ptr<Process> Desktop::start(const std::vector<std::string>& args,
                                        const std::string& logName) {
  ProcessOptions o;
  o.env = env();
  // The standard error file lives in the home folder, and log() reads it back by the same name.
  o.stderrFile = (home_.path() / logName).string();
  // dbus-run-session gives the program its own session bus, so the returned Process is that runner
  // and the program runs as its child.
  std::vector<std::string> argv{"dbus-run-session", "--", binPath("norvanta-remote")};
  argv.insert(argv.end(), args.begin(), args.end());
  return std::make_unique<Process>(argv, o);
}

std::string Desktop::log(const std::string& logName) const {
  return readFile(home_.path() / logName);
}

std::string Desktop::tool(const std::vector<std::string>& argv, int timeoutMs) {
  ProcessOptions o;
  o.env = env();
  o.captureStdout = true;
  Process p(argv, o);
  std::string out;
  // One deadline covers the whole run; each readLine waits only for the time still left, so a tool
  // that never closes its output costs at most timeoutMs.
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (auto line = p.readLine(std::chrono::duration_cast<std::chrono::milliseconds>(
             end - std::chrono::steady_clock::now()))) {
    out += *line + "\n";
  }
  // The exit status is ignored: whatever was read is returned even if the tool has not ended
  // within 2 s.
  p.wait(std::chrono::milliseconds(2000));
  return out;
}

void Desktop::click(int x, int y, int button) {
  // One xdotool run keeps the order; no --sync, which waits for good when
  // the pointer is already there.
  tool({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click",
        std::to_string(button)});
}

// Keeps Xlib types out of the header.
struct TestWindow::impl {
  Display* dpy = nullptr;
  Window win = 0;
};

TestWindow::TestWindow(const std::string& display, int x, int y, int w, int h, unsigned long rgb)
    : p_(std::make_unique<impl>()) {
  p_->dpy = XOpenDisplay(display.c_str());
  // If the connection fails, dpy stays null, every method returns at once, and events stays empty.
  if (!p_->dpy) return;
  XSetWindowAttributes a{};
  a.background_pixel = rgb;
  a.override_redirect = True;  // no window manager: placed exactly, always on top
  // Only these four kinds are selected, so pump sees button and key input and nothing else it
  // would record.
  a.event_mask = ButtonPressMask | ButtonReleaseMask | KeyPressMask | KeyReleaseMask;
  p_->win = XCreateWindow(p_->dpy, DefaultRootWindow(p_->dpy), x, y, static_cast<unsigned>(w),
                          static_cast<unsigned>(h), 0, CopyFromParent, InputOutput, CopyFromParent,
                          CWBackPixel | CWOverrideRedirect | CWEventMask, &a);
  XMapRaised(p_->dpy, p_->win);
  // Waits until the server has processed the map, so the window is on screen before the
  // constructor returns.
  XSync(p_->dpy, False);
}

TestWindow::~TestWindow() {
  if (p_->dpy) {
    if (p_->win) XDestroyWindow(p_->dpy, p_->win);
    XCloseDisplay(p_->dpy);
  }
}

void TestWindow::setColour(unsigned long rgb) {
  if (!p_->dpy) return;
  XSetWindowBackground(p_->dpy, p_->win, rgb);
  // Repaints with the new background; changing the attribute alone leaves the old colour visible
  // until the next expose.
  XClearWindow(p_->dpy, p_->win);
  XSync(p_->dpy, False);
}

void TestWindow::focus() {
  if (!p_->dpy) return;
  XRaiseWindow(p_->dpy, p_->win);
  // An override-redirect window is never given focus by a window manager, so focus is set
  // directly.
  XSetInputFocus(p_->dpy, p_->win, RevertToPointerRoot, CurrentTime);
  XSync(p_->dpy, False);
}

void TestWindow::pump(int ms) {
  if (!p_->dpy) return;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  // The do-while drains the queue at least once, even when ms is 0.
  do {
    while (XPending(p_->dpy)) {
      XEvent e;
      XNextEvent(p_->dpy, &e);
      if (e.type == ButtonPress || e.type == ButtonRelease) {
        // For example, button 1 pressed at window point (60,150) is recorded as "press 1 60 150".
        events.push_back(std::string(e.type == ButtonPress ? "press " : "release ") +
                         std::to_string(e.xbutton.button) + " " + std::to_string(e.xbutton.x) +
                         " " + std::to_string(e.xbutton.y));
      } else if (e.type == KeyPress || e.type == KeyRelease) {
        char buf[8] = {};
        KeySym ks = 0;
        // Only the keysym is used; pressing n records "key n", and an unnamed keysym records "key
        // ?".
        XLookupString(&e.xkey, buf, sizeof buf - 1, &ks, nullptr);
        const char* name = XKeysymToString(ks);
        events.push_back(std::string(e.type == KeyPress ? "key " : "keyup ") + (name ? name : "?"));
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  } while (std::chrono::steady_clock::now() < end);
}

}  // namespace nvtest
