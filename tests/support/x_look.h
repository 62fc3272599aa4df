// Looking at and acting on an X display as a test: top-level windows, their
// pixels, and what a window manager would send. No Xlib macros leak from here.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

struct _XDisplay;

namespace nvtest {

struct rgb {
  int r = 0, g = 0, b = 0;
};
bool near(rgb a, rgb b, int tol = 12);
inline std::ostream& operator<<(std::ostream& o, rgb c) {
  return o << "rgb(" << c.r << "," << c.g << "," << c.b << ")";
}

using xwindow = unsigned long;

class xclient {
 public:
  explicit xclient(const std::string& display);
  ~xclient();
  xclient(const xclient&) = delete;
  xclient& operator=(const xclient&) = delete;
  bool ok() const { return d_ != nullptr; }

  // Viewable children of the root window.
  std::vector<xwindow> topLevels();
  std::string wmClass(xwindow w);
  std::string name(xwindow w);
  // A property of type name (8-bit as text, 32-bit as its first number).
  std::string property(xwindow w, const char* name, const char* type);
  bool isDialog(xwindow w);
  std::optional<xwindow> find(const std::function<bool(xwindow)>& pred,
                              std::chrono::milliseconds t);
  // The viewer's window (WM_CLASS "norvanta-remote").
  std::optional<xwindow> viewerWindow(std::chrono::milliseconds t = std::chrono::seconds(20));
  std::optional<xwindow> dialog(std::chrono::milliseconds t = std::chrono::seconds(10));
  bool exists(xwindow w);

  struct image {
    int x = 0, y = 0, w = 0, h = 0;  // on the root window
    std::vector<rgb> px;
    rgb at(int px_, int py) const { return px[static_cast<size_t>(py) * w + px_]; }
  };
  std::optional<image> grab(xwindow win);
  rgb pixel(int rootX, int rootY);
  // The pointer on the root window.
  std::pair<int, int> pointer();

  // What a window manager sends when the close button is pressed.
  void pressCloseButton(xwindow w);

 private:
  _XDisplay* d_;
};

// Centre of the leftmost button face ("Evet") of a message box image, on the root.
std::optional<std::pair<int, int>> yesButton(const xclient::image& box);

}  // namespace nvtest
