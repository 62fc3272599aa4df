// Two PCs on one machine (an X server, home and settings each) and one
// service on loopback, driven the way their users would drive them.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "e2e/desktop.h"
#include "support/service_fixture.h"

namespace nvtest {

// A point of the control page, from the window's top-left corner (the page
// layout is fixed and its fonts are embedded).
struct pagePoint {
  int x, y;
};
extern const pagePoint kStopStartButton, kCopyButton, kIdField;

struct credentials {
  std::string id, password;  // as shown: 123-456-789, 123-456
};

class twoPCs {
 public:
  // The sharing PC's screen; the supporter's is 1600×1000.
  explicit twoPCs(int aWidth = 1280, int aHeight = 800);
  // Empty when both screens and the service are up.
  const std::string& problem() const { return problem_; }

  // (Re)starts the service on a port (0: a free one) with the same database.
  bool startService(int port = 0);
  std::string serviceLog();
  size_t serviceLogCount(const std::string& what);

  xwindow waitNamed(Desktop& d, const std::string& name,
                    std::chrono::milliseconds t = std::chrono::seconds(60));
  void clickPage(Desktop& d, xwindow w, pagePoint p);

  // Starts A's control program and learns its ID and password the way a
  // person would: "Kopyala", then the clipboard. Empty id on failure (why in *err).
  credentials shareA(std::string* err);
  // Types the credentials into B's control page and presses Enter; the
  // viewer window that opens on B, or 0.
  xwindow connectFromB(const credentials& c, std::string* err);

  // Where a point of A's screen appears on B's screen: the frame fills the
  // viewer window less 6 pixels a side.
  std::pair<int, int> onViewer(xwindow viewer, int ax, int ay);
  bool viewerShows(xwindow viewer, int ax, int ay, rgb want,
                   std::chrono::milliseconds t = std::chrono::seconds(30));

  TempDir logs;
  std::unique_ptr<Service> svc;
  const int aw, ah;
  Desktop a, b{1600, 1000};
  std::unique_ptr<Process> controlA, controlB;
  xwindow winA = 0, winB = 0;

 private:
  int serviceRuns_ = 0;
  std::string problem_;
};

}  // namespace nvtest
