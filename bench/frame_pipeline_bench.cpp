// The host's frame pipeline (capture + shrink + encode) under Xvfb at three
// screen sizes, with a desktop-like picture on the screen. Prints ms and CPU
// per frame for each stage, the X server's CPU, the CPU share at 10 frames a
// second, and the ratio to TurboJPEG's bare encode of the same picture.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "capture.h"
#include "platform/screen_x11_linux.h"

// Last: the X headers define macros such as None and Status.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

struct xserver {
  pid_t pid = -1;
  std::string display;
  xserver(int w, int h) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid = fork();
    if (pid == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 2);
      const std::string screen = std::to_string(w) + "x" + std::to_string(h) + "x24";
      execlp("Xvfb", "Xvfb", "-displayfd", "1", "-screen", "0", screen.c_str(), "-noreset",
             "-nolisten", "tcp", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    char buf[32] = {};
    ssize_t n = read(fds[0], buf, sizeof buf - 1);
    close(fds[0]);
    if (n > 0) display = ":" + std::string(buf, strcspn(buf, "\n"));
  }
  ~xserver() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
  // user + system CPU of the server in ms.
  double cpuMs() const {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), {});
    std::istringstream in(s.substr(s.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && in >> field; ++i) {
      if (i == 14 || i == 15) ticks += std::stod(field);
    }
    return ticks * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
};

double threadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}
double wallMs() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A desktop: soft gradient wallpaper, a photo, and windows full of text.
void paintDesktop(const std::string& display, int w, int h) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return;
  const int s = DefaultScreen(d);
  const Window root = RootWindow(d, s);
  std::vector<uint32_t> px(size_t(w) * h);
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> noise(-3, 3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      int r = 30 + 60 * x / w + noise(rng), g = 60 + 80 * y / h + noise(rng), b = 120 + noise(rng);
      px[size_t(y) * w + x] = uint32_t(std::clamp(r, 0, 255)) << 16 |
                              uint32_t(std::clamp(g, 0, 255)) << 8 |
                              uint32_t(std::clamp(b, 0, 255));
    }
  }
  // The photo: smooth shapes with fine texture, a third of the screen.
  const int px0 = w / 2, py0 = h / 10, pw = w * 2 / 5, ph = h / 2;
  for (int y = 0; y < ph; ++y) {
    for (int x = 0; x < pw; ++x) {
      const double u = double(x) / pw, v = double(y) / ph;
      int r = int(128 + 90 * std::sin(6 * u + 2 * v) + 20 * std::sin(80 * u * v) + noise(rng) * 4);
      int g = int(110 + 80 * std::cos(5 * v - 3 * u) + 25 * std::sin(60 * v) + noise(rng) * 4);
      int b = int(90 + 70 * std::sin(9 * u * v + 1) + noise(rng) * 4);
      px[size_t(py0 + y) * w + px0 + x] = uint32_t(std::clamp(r, 0, 255)) << 16 |
                                          uint32_t(std::clamp(g, 0, 255)) << 8 |
                                          uint32_t(std::clamp(b, 0, 255));
    }
  }
  XImage* img = XCreateImage(d, DefaultVisual(d, s), 24, ZPixmap, 0,
                             reinterpret_cast<char*>(px.data()), unsigned(w), unsigned(h), 32, 0);
  GC gc = XCreateGC(d, root, 0, nullptr);
  XPutImage(d, root, gc, img, 0, 0, 0, 0, unsigned(w), unsigned(h));
  img->data = nullptr;
  XDestroyImage(img);
  // Windows with a title bar and lines of text.
  const int wins[][4] = {{w / 20, h / 12, w * 2 / 5, h * 3 / 4},
                         {w / 8, h / 2, w / 2, h * 2 / 5},
                         {w * 3 / 5, h * 2 / 3, w / 3, h / 4}};
  const char* words[] = {
      "remote",   "support", "session", "frame",  "int main(void) {",  "return 0;",
      "Norvanta", "ekran",   "dosya",   "0x1F3A", "#include <stdio.h>"};
  std::uniform_int_distribution<int> pickWord(0, 10), pickLen(2, 9);
  for (const auto& r : wins) {
    XSetForeground(d, gc, 0xF4F4F4);
    XFillRectangle(d, root, gc, r[0], r[1], unsigned(r[2]), unsigned(r[3]));
    XSetForeground(d, gc, 0x2B5797);
    XFillRectangle(d, root, gc, r[0], r[1], unsigned(r[2]), 28);
    XSetForeground(d, gc, 0x202020);
    for (int y = r[1] + 46; y < r[1] + r[3] - 6; y += 16) {
      std::string line;
      for (int k = pickLen(rng); k > 0; --k) line += std::string(words[pickWord(rng)]) + " ";
      XDrawString(d, root, gc, r[0] + 8, y, line.c_str(), int(line.size()));
    }
  }
  XFreeGC(d, gc);
  XSync(d, False);
  XCloseDisplay(d);
}

void run(int w, int h, int frames) {
  xserver x(w, h);
  if (x.display.empty()) {
    std::printf("%dx%d: Xvfb did not start\n", w, h);
    return;
  }
  paintDesktop(x.display, w, h);
  auto src = nv::newX11ScreenSource(x.display.c_str());
  if (src->displayCount() < 1) return;
  const nv::rect b = *src->displayBounds(0);
  const nv::frameDims fd = nv::shrunkSize(w, h, 1440);
  nv::bilinearScaler scaler;
  nv::jpegEncoder enc;
  std::vector<uint8_t> scaled(size_t(fd.width) * fd.height * 4);
  double capW = 0, capC = 0, shrW = 0, shrC = 0, encW = 0, encC = 0;
  size_t bytes = 0;
  nv::capturedImage last;
  const double xs0 = x.cpuMs();
  for (int i = 0; i < frames; ++i) {
    double w0 = wallMs(), c0 = threadCpuMs();
    auto img = src->capture(b);
    double w1 = wallMs(), c1 = threadCpuMs();
    nv::imageView v = img->view;
    if (fd.width != w) {
      scaler.scale(v, {scaled.data(), fd.width, fd.height, ptrdiff_t{fd.width} * 4});
      v = {scaled.data(), fd.width, fd.height, ptrdiff_t{fd.width} * 4};
    }
    double w2 = wallMs(), c2 = threadCpuMs();
    auto jpeg = enc.encode(v, img->order, 68);
    double w3 = wallMs(), c3 = threadCpuMs();
    bytes += jpeg->size();
    capW += w1 - w0, capC += c1 - c0, shrW += w2 - w1, shrC += c2 - c1, encW += w3 - w2,
        encC += c3 - c2;
    last = *img;
  }
  const double xsMs = (x.cpuMs() - xs0) / frames;

  // TurboJPEG alone on the same full picture: default flags, its own buffers.
  std::vector<uint8_t> full(size_t(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    std::memcpy(&full[size_t(y) * w * 4], last.view.data + y * last.view.stride, size_t(w) * 4);
  }
  tjhandle tj = tjInitCompress();
  double bareW = 0, bareC = 0;
  for (int i = 0; i < frames; ++i) {
    unsigned char* out = nullptr;
    unsigned long size = 0;
    double w0 = wallMs(), c0 = threadCpuMs();
    tjCompress2(tj, full.data(), w, w * 4, h, TJPF_BGRX, &out, &size, TJSAMP_420, 68, 0);
    bareW += wallMs() - w0, bareC += threadCpuMs() - c0;
    tjFree(out);
  }
  tjDestroy(tj);

  const double n = frames;
  const double ownCpu = (capC + shrC + encC) / n, total = ownCpu + xsMs;
  std::printf("%dx%d -> %dx%d, %s capture, JPEG %.0f KB a frame (%d frames)\n", w, h, fd.width,
              fd.height, nv::x11ScreenUsesShm(*src) ? "MIT-SHM" : "XGetImage", bytes / n / 1024,
              frames);
  std::printf("  capture  %6.2f ms wall  %6.2f ms CPU (+ X server %.2f ms CPU)\n", capW / n,
              capC / n, xsMs);
  std::printf("  shrink   %6.2f ms wall  %6.2f ms CPU\n", shrW / n, shrC / n);
  std::printf("  encode   %6.2f ms wall  %6.2f ms CPU\n", encW / n, encC / n);
  std::printf(
      "  total    %6.2f ms wall  %6.2f ms CPU with the X server -> %.1f %% of one core at "
      "10 frames/s\n",
      (capW + shrW + encW) / n, total, total * 10.0 / 1000.0 * 100.0);
  std::printf(
      "  TurboJPEG bare encode of the full %dx%d picture: %.2f ms wall, %.2f ms CPU; "
      "pipeline CPU / bare = %.2f\n\n",
      w, h, bareW / n, bareC / n, total / (bareC / n));
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::atoi(argv[1]) : 60;
  run(1920, 1080, frames);
  run(2560, 1440, frames);
  run(3840, 2160, frames);
  return 0;
}
