/*
 * Sets up two Desktop instances and one service process, then drives A's control window and B's
 * connect flow the way a person would: clicks, typed keys and the clipboard. The constructor
 * stores a problem string instead of failing, so a fixture can check it before any test step. Each
 * startService writes to a new numbered log file, and serviceLog joins them all, so counts span
 * service restarts. Page points are offsets inside a grab of the control window, so clicks follow
 * the window wherever it appears.
 */
#include "e2e/two_pcs.h"

#include <algorithm>
#include <regex>
#include <thread>

#include "ids.h"

namespace nvtest {

// Measured on a screenshot of the 980×700 control window.
const pagePoint kStopStartButton{128, 439};
const pagePoint kCopyButton{254, 439};
const pagePoint kIdField{650, 170};

twoPCs::twoPCs(int aWidth, int aHeight) : aw(aWidth), ah(aHeight), a(aWidth, aHeight) {
  // Returning early leaves problem_ set and skips the remaining steps, so svc may still be null.
  if (!a.ok() || !b.ok()) {
    problem_ = "no X server";
    return;
  }
  if (!startService()) {
    problem_ = "the service did not start\n" + serviceLog();
    return;
  }
  a.writeSettings(svc->apiBase(), svc->wsURL());
  b.writeSettings(svc->apiBase(), svc->wsURL());
}

bool twoPCs::startService(int port) {
  ServiceOptions so;
  // For example, the second start logs to service2.log, while the database path is the same file
  // on every run.
  so.stderrFile = (logs / ("service" + std::to_string(++serviceRuns_) + ".log")).string();
  so.port = port;
  so.db = (logs / "service.db").string();
  svc = std::make_unique<Service>(so);
  return svc->up();
}

std::string twoPCs::serviceLog() {
  std::string all;
  for (int i = 1; i <= serviceRuns_; ++i)
    all += readFile(logs / ("service" + std::to_string(i) + ".log"));
  return all;
}

size_t twoPCs::serviceLogCount(const std::string& what) {
  std::string s = serviceLog();
  size_t n = 0;
  // Searching again from at+1 also counts overlapping matches; "aa" occurs twice in "aaa".
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

xwindow twoPCs::waitNamed(Desktop& d, const std::string& name, std::chrono::milliseconds t) {
  auto w = d.look().find([&](xwindow x) { return d.look().name(x) == name; }, t);
  return w.value_or(0);
}

void twoPCs::clickPage(Desktop& d, xwindow w, pagePoint p) {
  auto img = d.look().grab(w);
  // When the window cannot be grabbed, no click is sent.
  if (img) d.click(img->x + p.x, img->y + p.y);
}

credentials twoPCs::shareA(std::string* err) {
  if (!controlA) {
    controlA = a.start({}, "control.log");
    winA = waitNamed(a, "Norvanta Remote");
  }
  if (!winA) {
    *err = "no control window on A\n" + a.log("control.log");
    return {};
  }
  credentials c;
  std::string clip;
  const std::regex re("ID: ([0-9]{3}-[0-9]{3}-[0-9]{3})\nŞifre: ([0-9]{3}-[0-9]{3})");
  // Copy is pressed again on every try, once a second for up to 60 s, until the clipboard holds
  // text matching the pattern.
  bool got = waitUntil(
      [&] {
        clickPage(a, winA, kCopyButton);
        clip = a.tool({"xclip", "-o", "-selection", "clipboard", "-t", "UTF8_STRING"}, 3000);
        std::smatch m;
        if (clip.starts_with("Norvanta Remote\n") && std::regex_search(clip, m, re)) {
          c = {m[1], m[2]};
          return true;
        }
        return false;
      },
      std::chrono::seconds(60), std::chrono::seconds(1));
  if (!got) {
    auto img = a.look().grab(winA);
    *err = "no credentials on A's clipboard (it holds \"" + clip + "\"; the window is at " +
           (img ? std::to_string(img->x) + "," + std::to_string(img->y) : "?") + ")\n" +
           a.log("control.log");
  }
  return c;
}

xwindow twoPCs::connectFromB(const credentials& c, std::string* err) {
  if (!controlB) {
    controlB = b.start({}, "control.log");
    winB = waitNamed(b, "Norvanta Remote");
    if (!winB) {
      *err = "no control window on B\n" + b.log("control.log");
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));  // the page's own start
  }
  // Taking this snapshot first means that an earlier viewer window with the same title is not
  // mistaken for the new one.
  const auto before = b.look().topLevels();
  clickPage(b, winB, kIdField);
  // Selecting all first makes the typed digits replace any previous entry.
  b.tool({"xdotool", "key", "ctrl+a"});
  // Nine digits move the focus on to the password field.
  b.tool({"xdotool", "type", "--delay", "30", nv::onlyDigits(c.id)});
  b.tool({"xdotool", "type", "--delay", "30", nv::onlyDigits(c.password)});
  b.tool({"xdotool", "key", "Return"});
  auto v = b.look().find(
      [&](xwindow x) {
        return b.look().name(x) == "Norvanta Remote — Uzak Masaüstü" &&
               std::find(before.begin(), before.end(), x) == before.end();
      },
      std::chrono::seconds(60));
  if (!v) *err = "no viewer window on B\n" + b.log("control.log");
  return v.value_or(0);
}

std::pair<int, int> twoPCs::onViewer(xwindow viewer, int ax, int ay) {
  auto img = b.look().grab(viewer);
  if (!img) return {-1, -1};
  // For example, with the viewer grabbed at x=100, w=992 and aw=1280, ax=640 gives
  // 100+6+640*980/1280 = 596.
  return {img->x + 6 + ax * (img->w - 12) / aw, img->y + 6 + ay * (img->h - 12) / ah};
}

bool twoPCs::viewerShows(xwindow viewer, int ax, int ay, rgb want, std::chrono::milliseconds t) {
  return waitUntil(
      [&] {
        auto [x, y] = onViewer(viewer, ax, ay);
        // A colour within 40 of the wanted value counts as a match, and the check is retried every
        // 100 ms until t runs out.
        return near(b.look().pixel(x, y), want, 40);
      },
      t, std::chrono::milliseconds(100));
}

}  // namespace nvtest
