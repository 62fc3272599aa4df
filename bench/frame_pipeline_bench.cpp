// The host's frame pipeline (capture + shrink + encode) under Xvfb at three
// screen sizes, with a desktop-like picture on the screen. Prints ms and CPU
// per frame for each stage, the X server's CPU, the CPU share at 10 frames a
// second, and the ratio to TurboJPEG's bare encode of the same picture; then
// x11vnc's CPU per full frame of the same screen, asked for by a small RFB
// client of our own with Tight/JPEG at quality 68.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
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

// User + system CPU a process has used so far, in ms.
double processCpuMs(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), {});
  // A process that has gone reads as an empty file and gives 0.
  if (s.empty()) return 0;
  // The command name in parentheses can hold spaces, so parsing starts two characters after the
  // last ')'. The first token is then field 3 of the stat line.
  std::istringstream in(s.substr(s.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  // Fields 14 and 15 are user and system time in clock ticks; parsing stops after 15.
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  // Ticks to ms, e.g. 250 ticks at 100 ticks a second gives 2500 ms.
  return ticks * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Starts Xvfb with a w x h, 24-bit screen and learns its display name. A failed start leaves
// display empty, which run checks.
struct xserver {
  pid_t pid = -1;
  std::string display;
  xserver(int w, int h) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid = fork();
    // In the child, stdout becomes the pipe and stderr /dev/null. -displayfd 1 makes Xvfb write
    // the display number it chose to that pipe once it is ready.
    if (pid == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 2);
      const std::string screen = std::to_string(w) + "x" + std::to_string(h) + "x24";
      execlp("Xvfb", "Xvfb", "-displayfd", "1", "-screen", "0", screen.c_str(), "-noreset",
             "-nolisten", "tcp", static_cast<char*>(nullptr));
      // Reached only if exec fails. _exit leaves the parent's copied state alone, and the closed
      // pipe gives the parent an empty read.
      _exit(127);
    }
    close(fds[1]);
    char buf[32] = {};
    // Blocks until Xvfb writes its display number or the pipe closes.
    ssize_t n = read(fds[0], buf, sizeof buf - 1);
    close(fds[0]);
    // Cut at the newline and prefixed with a colon, e.g. "1\n" becomes ":1". On no output display
    // stays empty.
    if (n > 0) display = ":" + std::string(buf, strcspn(buf, "\n"));
  }
  ~xserver() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
  double cpuMs() const { return processCpuMs(pid); }
};

// Only differences of these readings are used; the two clocks are read around each stage in run.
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
  // If the display cannot be opened nothing is drawn and the benchmark goes on with a blank
  // screen.
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return;
  const int s = DefaultScreen(d);
  const Window root = RootWindow(d, s);
  std::vector<uint32_t> px(size_t(w) * h);
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> noise(-3, 3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // Red grows 30 to 90 across the screen, green 60 to 140 down it, blue stays at 120. Each
      // gets up to 3 of noise and is clamped to a byte.
      int r = 30 + 60 * x / w + noise(rng), g = 60 + 80 * y / h + noise(rng), b = 120 + noise(rng);
      px[size_t(y) * w + x] = uint32_t(std::clamp(r, 0, 255)) << 16 |
                              uint32_t(std::clamp(g, 0, 255)) << 8 |
                              uint32_t(std::clamp(b, 0, 255));
    }
  }
  // The photo: smooth shapes with fine texture, a third of the screen.
  const int px0 = w / 2, py0 = h / 10, pw = w * 2 / 5, ph = h / 2;
  // The photo is written into the same buffer at (w/2, h/10), pw by ph. Its noise is four times
  // the wallpaper's, up to 12 a channel.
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
  // The image wraps px in place at 32 bits a pixel.
  XImage* img = XCreateImage(d, DefaultVisual(d, s), 24, ZPixmap, 0,
                             reinterpret_cast<char*>(px.data()), unsigned(w), unsigned(h), 32, 0);
  GC gc = XCreateGC(d, root, 0, nullptr);
  XPutImage(d, root, gc, img, 0, 0, 0, 0, unsigned(w), unsigned(h));
  // XDestroyImage frees the image's data as well, so the pointer is cleared first to leave the
  // vector's memory to the vector.
  img->data = nullptr;
  XDestroyImage(img);
  // Windows with a title bar and lines of text.
  const int wins[][4] = {{w / 20, h / 12, w * 2 / 5, h * 3 / 4},
                         {w / 8, h / 2, w / 2, h * 2 / 5},
                         {w * 3 / 5, h * 2 / 3, w / 3, h / 4}};
  const char* words[] = {
      "remote",   "support", "session", "frame",  "int main(void) {",  "return 0;",
      "Norvanta", "ekran",   "dosya",   "0x1F3A", "#include <stdio.h>"};
  // pickWord ranges over all 11 words; each text line gets 2 to 9 of them.
  std::uniform_int_distribution<int> pickWord(0, 10), pickLen(2, 9);
  for (const auto& r : wins) {
    XSetForeground(d, gc, 0xF4F4F4);
    XFillRectangle(d, root, gc, r[0], r[1], unsigned(r[2]), unsigned(r[3]));
    XSetForeground(d, gc, 0x2B5797);
    // A 28-pixel title bar. Text lines then run 16 pixels apart from 46 pixels below the window
    // top to 6 above its bottom.
    XFillRectangle(d, root, gc, r[0], r[1], unsigned(r[2]), 28);
    XSetForeground(d, gc, 0x202020);
    for (int y = r[1] + 46; y < r[1] + r[3] - 6; y += 16) {
      std::string line;
      for (int k = pickLen(rng); k > 0; --k) line += std::string(words[pickWord(rng)]) + " ";
      XDrawString(d, root, gc, r[0] + 8, y, line.c_str(), int(line.size()));
    }
  }
  XFreeGC(d, gc);
  // Sends all drawing and waits for the server, so the first capture sees the finished desktop.
  XSync(d, False);
  XCloseDisplay(d);
}

// x11vnc on a display, on a loopback port, killed at the end.
struct vncServer {
  pid_t pid = -1;
  int port = 0;
  // x11vnc's output goes to /dev/null. Nothing waits for it to listen; rfbClient::connectTo
  // retries for that.
  vncServer(const std::string& display, int p) : port(p) {
    pid = fork();
    if (pid == 0) {
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      const std::string ps = std::to_string(p);
      execlp("x11vnc", "x11vnc", "-display", display.c_str(), "-rfbport", ps.c_str(), "-localhost",
             "-nopw", "-forever", "-shared", "-noxdamage", "-nocursor", "-quiet",
             static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~vncServer() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
  double cpuMs() const { return processCpuMs(pid); }
};

// Just enough RFB 3.8 to ask for whole frames in Tight/JPEG and read them.
class rfbClient {
 public:
  ~rfbClient() {
    if (fd_ >= 0) close(fd_);
  }
  // A new socket for each of up to 100 tries, 100 ms apart. A successful connect goes straight on
  // to the handshake.
  bool connectTo(int port) {
    for (int i = 0; i < 100; ++i) {  // x11vnc takes a moment to listen
      fd_ = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return handshake();
      close(fd_);
      fd_ = -1;
      usleep(100000);
    }
    return false;
  }
  int width = 0, height = 0;

  // One whole-screen update; its bytes, or 0 on failure.
  size_t fullFrame() {
    uint8_t req[10] = {3, 0, 0, 0, 0, 0};  // not incremental, from (0, 0)
    // Width and height are big-endian in bytes 6 to 9, so the whole screen is requested.
    req[6] = uint8_t(width >> 8), req[7] = uint8_t(width), req[8] = uint8_t(height >> 8),
    req[9] = uint8_t(height);
    if (!sendAll(req, sizeof req)) return 0;
    for (;;) {
      // got_ counts every byte read. The difference is the whole update message, headers included.
      size_t before = got_;
      uint8_t type = 0;
      if (!readN(&type, 1)) return 0;
      if (type == 0) {
        uint8_t h[3];
        if (!readN(h, 3)) return 0;
        // The rectangle count is big-endian in the last two bytes after the message type.
        const int rects = h[1] << 8 | h[2];
        for (int i = 0; i < rects; ++i) {
          if (!readRect()) return 0;
        }
        return got_ - before;
      }
      if (type == 2) continue;  // bell
      if (type == 3) {          // cut text
        uint8_t h[7];
        if (!readN(h, 7)) return 0;
        // The text length is the big-endian 32 bits after three padding bytes; the text is read
        // and dropped.
        std::vector<uint8_t> t(u32(h + 3));
        if (!readN(t.data(), t.size())) return 0;
        continue;
      }
      return 0;  // colour maps are never asked for
    }
  }

 private:
  // Big-endian 32 bits, as RFB sends all multi-byte numbers.
  static uint32_t u32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
  }
  // Loops over partial sends. MSG_NOSIGNAL turns a closed peer into an error rather than SIGPIPE.
  bool sendAll(const void* p, size_t n) {
    auto* c = static_cast<const char*>(p);
    while (n > 0) {
      ssize_t k = ::send(fd_, c, n, MSG_NOSIGNAL);
      if (k <= 0) return false;
      c += k, n -= size_t(k);
    }
    return true;
  }
  // Every byte read here adds to got_, which fullFrame uses for frame size.
  bool readN(void* p, size_t n) {
    auto* c = static_cast<char*>(p);
    while (n > 0) {
      ssize_t k = ::recv(fd_, c, n, 0);
      if (k <= 0) return false;
      c += k, n -= size_t(k), got_ += size_t(k);
    }
    return true;
  }
  bool skip(size_t n) {
    // Discards n bytes through a buffer of at most 64 KiB. n of 0 reads nothing and succeeds.
    std::vector<char> b(std::min<size_t>(n, 1 << 16));
    while (n > 0) {
      size_t k = std::min(n, b.size());
      if (!readN(b.data(), k)) return false;
      n -= k;
    }
    return true;
  }
  // Tight's compact length: the first two bytes give 7 bits each, with 0x80 meaning another byte
  // follows, and a third byte gives 8 bits. For example, 0x90 0x4E is 16 + 78 * 128 = 10000.
  bool compactLength(size_t& len) {
    uint8_t b = 0;
    len = 0;
    for (int i = 0; i < 3; ++i) {
      if (!readN(&b, 1)) return false;
      len |= size_t(i < 2 ? b & 0x7F : b) << (7 * i);
      if (i < 2 && !(b & 0x80)) break;
    }
    return true;
  }
  // RFB 3.8 setup in protocol order: version, security types, security result, ClientInit,
  // ServerInit, then the pixel format and encodings this client wants.
  bool handshake() {
    char ver[12];
    if (!readN(ver, 12) || !sendAll("RFB 003.008\n", 12)) return false;
    uint8_t n = 0;
    if (!readN(&n, 1) || n == 0) return false;
    std::vector<uint8_t> types(n);
    if (!readN(types.data(), n)) return false;
    // Security type 1 must be offered and is chosen. The server's 32-bit result must be 0.
    if (std::find(types.begin(), types.end(), 1) == types.end()) return false;
    uint8_t none = 1, shared = 1, result[4];
    if (!sendAll(&none, 1) || !readN(result, 4) || u32(result) != 0) return false;
    // A shared flag of 1 lets other clients keep their connections.
    if (!sendAll(&shared, 1)) return false;
    uint8_t init[24];
    if (!readN(init, 24)) return false;
    width = init[0] << 8 | init[1], height = init[2] << 8 | init[3];
    // The 24-byte ServerInit holds the big-endian size first and the name length at offset 20; the
    // name itself is skipped.
    if (!skip(u32(init + 20))) return false;
    // 32 bits a pixel, depth 24, true colour: Tight then sends 3-byte pixels.
    const uint8_t fmt[20] = {0, 0, 0, 0, 32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0};
    if (!sendAll(fmt, sizeof fmt)) return false;
    // Tight; JPEG quality level 7 of 9; the fine quality 68 and 4:2:0
    // subsampling where the server knows them; compression level 1.
    const int32_t encs[] = {7, -32 + 7, -512 + 68, -768 + 1, -256 + 1};
    // The SetEncodings header carries the count in its last byte. Each encoding follows as a
    // big-endian 32-bit two's-complement value.
    std::vector<uint8_t> m = {2, 0, 0, uint8_t(std::size(encs))};
    for (int32_t e : encs) {
      uint32_t u = uint32_t(e);
      m.insert(m.end(), {uint8_t(u >> 24), uint8_t(u >> 16), uint8_t(u >> 8), uint8_t(u)});
    }
    return sendAll(m.data(), m.size());
  }
  // Reads one rectangle and skips its pixel data. Only raw and Tight are accepted; any other
  // encoding fails the frame.
  bool readRect() {
    uint8_t h[12];
    if (!readN(h, 12)) return false;
    const int w = h[4] << 8 | h[5], hh = h[6] << 8 | h[7];
    const int32_t enc = int32_t(u32(h + 8));
    // Raw data is width times height times 4, from the 32-bit pixel format set in the handshake.
    if (enc == 0) return skip(size_t(w) * hh * 4);  // raw
    if (enc != 7) return false;
    uint8_t ctrl = 0;
    if (!readN(&ctrl, 1)) return false;
    // The high nibble of the control byte picks the kind. 8, 9 and 10 are whole-rectangle forms; 0
    // to 7 are basic compression, and bit 4 means a filter byte follows.
    const int comp = ctrl >> 4;
    size_t len = 0;
    if (comp == 8) return skip(3);                                        // fill
    if (comp == 9 || comp == 10) return compactLength(len) && skip(len);  // JPEG (or PNG)
    if (comp > 7) return false;
    int filter = 0, colours = 0;
    if (comp & 4) {
      uint8_t f = 0;
      if (!readN(&f, 1)) return false;
      filter = f;
    }
    size_t raw = size_t(w) * hh * 3;
    // With filter 1 a colour count less one and 3-byte palette entries follow. Two colours pack 1
    // bit a pixel with rows rounded to bytes, e.g. w = 10, h = 4 gives 2 * 4 = 8 bytes; more
    // colours take a byte a pixel.
    if (filter == 1) {
      uint8_t c = 0;
      if (!readN(&c, 1)) return false;
      colours = c + 1;
      if (!skip(size_t(colours) * 3)) return false;
      raw = colours == 2 ? size_t((w + 7) / 8) * hh : size_t(w) * hh;
    }
    // Data under 12 bytes comes uncompressed with no length, e.g. those 8 bytes; larger data
    // carries a compact length.
    if (raw < 12) return skip(raw);
    return compactLength(len) && skip(len);
  }

  int fd_ = -1;
  size_t got_ = 0;
};

// x11vnc's own CPU and the X server's for whole frames of the screen.
void x11vncFrames(const xserver& x, int frames) {
  int port = 0;
  {
    // Binding port 0 makes the kernel pick a free port. Its number is read and the socket closed
    // so x11vnc can bind it.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    close(fd);
  }
  vncServer vnc(x.display, port);
  rfbClient c;
  // The first frame proves x11vnc works and warms it up; it is not counted.
  if (!c.connectTo(port) || c.fullFrame() == 0) {
    std::printf("  x11vnc: could not be driven here\n\n");
    return;
  }
  // The CPU baselines are taken after that first frame, so only the measured frames count.
  const double v0 = vnc.cpuMs(), x0 = x.cpuMs();
  size_t bytes = 0;
  int done = 0;
  for (; done < frames; ++done) {
    size_t b = c.fullFrame();
    if (b == 0) break;
    bytes += b;
  }
  if (done == 0) {
    std::printf("  x11vnc: no frames\n\n");
    return;
  }
  // CPU per frame for x11vnc and for the X server, each over the number of frames that actually
  // arrived.
  const double vMs = (vnc.cpuMs() - v0) / done, xMs = (x.cpuMs() - x0) / done;
  std::printf(
      "  x11vnc, Tight/JPEG quality 68, whole %dx%d frames: %.2f ms CPU + X server %.2f ms "
      "= %.2f ms a frame, %.0f KB a frame (%d frames)\n\n",
      c.width, c.height, vMs, xMs, vMs + xMs, double(bytes) / done / 1024, done);
}

void run(int w, int h, int frames) {
  xserver x(w, h);
  if (x.display.empty()) {
    std::printf("%dx%d: Xvfb did not start\n", w, h);
    return;
  }
  paintDesktop(x.display, w, h);
  // The capture source reads the Xvfb display just painted. No display means no figures for this
  // size.
  auto src = nv::newX11ScreenSource(x.display.c_str());
  if (src->displayCount() < 1) return;
  const nv::rect b = *src->displayBounds(0);
  // The shrink target for a 1440 limit. When its width equals the screen's, the shrink step is
  // skipped and costs nothing.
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
    // The scaled picture goes to scaled, then v is pointed at it, so the encoder sees the shrunk
    // frame.
    if (fd.width != w) {
      scaler.scale(v, {scaled.data(), fd.width, fd.height, ptrdiff_t{fd.width} * 4});
      v = {scaled.data(), fd.width, fd.height, ptrdiff_t{fd.width} * 4};
    }
    double w2 = wallMs(), c2 = threadCpuMs();
    auto jpeg = enc.encode(v, img->order, 68);
    double w3 = wallMs(), c3 = threadCpuMs();
    bytes += jpeg->size();
    // Each stage adds its wall and thread-CPU deltas. Only this thread's CPU counts; the X
    // server's is measured apart.
    capW += w1 - w0, capC += c1 - c0, shrW += w2 - w1, shrC += c2 - c1, encW += w3 - w2,
        encC += c3 - c2;
    // The last capture is kept so the bare encode works on the same picture.
    last = *img;
  }
  // The X server's CPU per frame over the whole loop, reported beside capture.
  const double xsMs = (x.cpuMs() - xs0) / frames;

  // TurboJPEG alone on the same full picture: default flags, its own buffers.
  std::vector<uint8_t> full(size_t(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    // Copies row by row to drop any stride padding, so TurboJPEG gets a packed BGRX picture with a
    // pitch of w * 4.
    std::memcpy(&full[size_t(y) * w * 4], last.view.data + y * last.view.stride, size_t(w) * 4);
  }
  tjhandle tj = tjInitCompress();
  double bareW = 0, bareC = 0;
  for (int i = 0; i < frames; ++i) {
    unsigned char* out = nullptr;
    unsigned long size = 0;
    double w0 = wallMs(), c0 = threadCpuMs();
    // Same quality 68 and 4:2:0 as the comparison of interest. out starts null, so TurboJPEG
    // allocates the result and tjFree releases it each time.
    tjCompress2(tj, full.data(), w, w * 4, h, TJPF_BGRX, &out, &size, TJSAMP_420, 68, 0);
    bareW += wallMs() - w0, bareC += threadCpuMs() - c0;
    tjFree(out);
  }
  tjDestroy(tj);

  const double n = frames;
  // Total CPU adds the X server's share to this thread's three stages. Ten frames a second of 12
  // ms each gives 12 * 10 / 1000 * 100 = 12 %.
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
      "pipeline CPU / bare = %.2f\n",
      w, h, bareW / n, bareC / n, total / (bareC / n));
  // Starts and stops its own x11vnc on this Xvfb before the server is torn down at the end of run.
  x11vncFrames(x, frames);
}

}  // namespace

int main(int argc, char** argv) {
  // Frames per screen size, 60 when no argument is given.
  const int frames = argc > 1 ? std::atoi(argv[1]) : 60;
  run(1920, 1080, frames);
  run(2560, 1440, frames);
  run(3840, 2160, frames);
  return 0;
}
